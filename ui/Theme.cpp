/*
 * Holds the shared styling: a font factory, label and editor styling, card drawing, date
 * formatting, logo loading and a LookAndFeel that sets the palette and draws buttons, toggles,
 * editors, menus, alerts and progress bars. The logo can be decoded ahead of time: preloadLogo
 * starts one background decode, and logo waits for it before reading the image cache, so the two
 * never decode at the same time. The palette names such as yellow, outline and field are used here
 * without being defined.
 */
#include "ui/Theme.h"

#include "BinaryData.h"

#include <future>

namespace qlm::Theme
{
juce::Font font (float height, int styleFlags)
{
    return juce::Font (height, styleFlags);
}

juce::Font displayFont (float height)
{
    // The installed faces are listed on every call. The first of three preferred faces that is
    // present, matched without regard to case, is used in bold; otherwise the default face in
    // bold.
    const auto installed = juce::Font::findAllTypefaceNames();

    for (const auto* name : { "Segoe UI Semibold", "Helvetica Neue", "Arial" })
        if (installed.contains (name, false))
            return juce::Font (name, height, juce::Font::bold);

    return juce::Font (height, juce::Font::bold);
}

void styleLabel (juce::Label& label, float height, int styleFlags, juce::Colour colour)
{
    label.setFont (font (height, styleFlags));
    label.setColour (juce::Label::textColourId, colour);
    label.setJustificationType (juce::Justification::centredLeft);
}

void styleTextEditor (juce::TextEditor& editor, const juce::String& placeholder)
{
    editor.setFont (font (15.0f));
    editor.setIndents (8, 6);

    // An empty placeholder leaves the editor's empty-state text as it was.
    if (placeholder.isNotEmpty())
        editor.setTextToShowWhenEmpty (placeholder, grey);
}

void setButtonColour (juce::Button& button, juce::Colour colour)
{
    // A toggled-on button draws with its "on" colour, so the active tab needs both.
    button.setColour (juce::TextButton::buttonColourId, colour);
    button.setColour (juce::TextButton::buttonOnColourId, colour);
}

void drawCard (juce::Graphics& g, juce::Rectangle<int> area, float radius, juce::Colour fill, juce::Colour outlineColour)
{
    const auto r = area.toFloat();
    g.setColour (fill);
    g.fillRoundedRectangle (r, radius);

    g.setColour (outlineColour);
    // The outline is inset half a pixel and shrunk by one, so its 1 px stroke falls inside the
    // area; the clamps keep tiny areas from going negative.
    g.drawRoundedRectangle (r.getX() + 0.5f, r.getY() + 0.5f, juce::jmax (0.0f, r.getWidth() - 1.0f),
                            juce::jmax (0.0f, r.getHeight() - 1.0f), radius, 1.0f);
}

juce::String formatDate (const juce::String& iso8601)
{
    // Empty input gives empty output instead of a parse attempt.
    if (iso8601.isEmpty())
        return {};

    const auto time = juce::Time::fromISO8601 (iso8601);
    // A parse result at or before zero milliseconds counts as a failed parse, and then the first
    // ten characters, the date part of an ISO string, are shown as they are.
    if (time.toMilliseconds() > 0)
        return juce::String (time.getDayOfMonth()) + " " + time.getMonthName (false) + " " + juce::String (time.getYear());

    return iso8601.substring (0, 10);
}

namespace
{
juce::Image cachedLogo()
{
    // The image cache returns the already decoded image on later calls while it stays cached, so
    // the background decode and this read share one result.
    return juce::ImageCache::getFromMemory (BinaryData::logoreversed_png, BinaryData::logoreversed_pngSize);
}

std::shared_future<void>& logoDecode()
{
    // One future shared by preloadLogo and logo; it stays invalid until preloadLogo runs.
    static std::shared_future<void> pending;
    return pending;
}
} // namespace

void preloadLogo()
{
    // Only the first call starts a decode; later calls find the future valid and do nothing.
    if (!logoDecode().valid())
        logoDecode() = std::async (std::launch::async, [] { cachedLogo(); }).share();
}

juce::Image logo()
{
    // A decode already under way fills the cache; decoding again alongside it would only cost.
    if (logoDecode().valid())
        logoDecode().wait();

    return cachedLogo();
}

int logoWidthAt (const juce::Image& image, int height)
{
    if (!image.isValid() || image.getHeight() <= 0)
        return 0;

    // Keeps the aspect ratio: a 400x100 image at height 30 gives 400 * 30 / 100 = 120. An invalid
    // image or zero height gives 0.
    return juce::roundToInt ((double)image.getWidth() * height / image.getHeight());
}

LookAndFeel::LookAndFeel()
{
    // Sets the palette once for every component that uses this look; buttons and toggles then take
    // these defaults unless setButtonColour overrides them.
    setColour (juce::ResizableWindow::backgroundColourId, window);
    setColour (juce::Label::textColourId, text);
    setColour (juce::TextEditor::textColourId, text);
    setColour (juce::TextEditor::backgroundColourId, field);
    setColour (juce::TextEditor::highlightColourId, secondary);
    setColour (juce::TextEditor::focusedOutlineColourId, yellow);
    setColour (juce::TextEditor::outlineColourId, outline);
    setColour (juce::CaretComponent::caretColourId, yellow);
    setColour (juce::TextButton::textColourOffId, text);
    setColour (juce::TextButton::textColourOnId, text);
    setColour (juce::TextButton::buttonColourId, secondary);
    setColour (juce::PopupMenu::backgroundColourId, panel);
    setColour (juce::PopupMenu::textColourId, text);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, secondary);
    setColour (juce::PopupMenu::highlightedTextColourId, text);
    setColour (juce::ToggleButton::textColourId, text);
    setColour (juce::ToggleButton::tickColourId, yellow);
    setColour (juce::ToggleButton::tickDisabledColourId, grey);
    setColour (juce::ScrollBar::thumbColourId, outline);
    setColour (juce::AlertWindow::backgroundColourId, panel);
    setColour (juce::AlertWindow::textColourId, text);
    setColour (juce::AlertWindow::outlineColourId, outline);
    setColour (juce::ProgressBar::backgroundColourId, field);
    setColour (juce::ProgressBar::foregroundColourId, amber);
    setColour (juce::HyperlinkButton::textColourId, yellow);
    setColour (juce::TooltipWindow::backgroundColourId, panel);
    setColour (juce::TooltipWindow::textColourId, text);
    setColour (juce::TooltipWindow::outlineColourId, outline);
}

void LookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                                        bool highlighted, bool down)
{
    auto base = backgroundColour;

    // A disabled button shows no hover or pressed state.
    if (!button.isEnabled())
        base = base.withMultipliedSaturation (0.3f).withMultipliedBrightness (0.6f);
    else if (down)
        base = base.darker (0.25f);
    else if (highlighted)
        base = base.brighter (0.15f);

    // A vertical gradient from slightly brighter at the top to darker at the bottom gives the
    // raised look.
    const auto top = base.brighter (0.12f);
    const auto bottom = base.darker (0.15f);

    // With one pixel off each size and a 0.5 offset, the 1 px outline stays inside the bounds; the
    // clamps cover zero-sized buttons.
    const auto w = (float)juce::jmax (button.getWidth() - 1, 0);
    const auto h = (float)juce::jmax (button.getHeight() - 1, 0);
    const juce::Rectangle<float> r (0.5f, 0.5f, w, h);

    g.setGradientFill (juce::ColourGradient (top, 0.0f, 0.5f, bottom, 0.0f, h + 0.5f, false));
    g.fillRoundedRectangle (r, 5.0f);

    g.setColour (juce::Colours::black.withAlpha ((juce::uint8)0x73));
    g.drawRoundedRectangle (r, 5.0f, 1.0f);

    g.setColour (juce::Colours::white.withAlpha ((juce::uint8)0x1a));
    g.drawLine (4.5f, 1.5f, (float)button.getWidth() - 4.5f, 1.5f, 1.0f);
}

juce::Font LookAndFeel::getTextButtonFont (juce::TextButton&, int buttonHeight)
{
    // 55% of the button height, capped at 15: a 24 px button gets 13.2, and a 30 px one gets 15.
    return font (juce::jmin ((float)buttonHeight * 0.55f, 15.0f), juce::Font::bold);
}

void LookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& toggle, bool highlighted, bool)
{
    // A 16 px box centred vertically at x 2; the tick path's points are offsets inside that box.
    const auto y = (float)toggle.getHeight() * 0.5f - 8.0f;
    const juce::Rectangle<float> box (2.0f, y, 16.0f, 16.0f);

    g.setColour (field);
    g.fillRoundedRectangle (box, 3.0f);
    g.setColour (highlighted ? yellow : outline);
    g.drawRoundedRectangle (box, 3.0f, 1.0f);

    if (toggle.getToggleState())
    {
        juce::Path tick;
        tick.startNewSubPath (5.0f, y + 8.0f);
        tick.lineTo (9.0f, y + 12.0f);
        tick.lineTo (15.0f, y + 3.0f);
        g.setColour (yellow);
        g.strokePath (tick, juce::PathStrokeType (2.0f));
    }

    g.setColour (toggle.isEnabled() ? text : grey);
    g.setFont (font (14.0f));
    // The label starts at x 24, past the box, on one line with no horizontal squeezing.
    g.drawFittedText (toggle.getButtonText(), 24, 0, juce::jmax (toggle.getWidth() - 24, 0), toggle.getHeight(),
                      juce::Justification::centredLeft, 1, 1.0f);
}

void LookAndFeel::fillTextEditorBackground (juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    g.setColour (editor.findColour (juce::TextEditor::backgroundColourId));
    g.fillRoundedRectangle (0.0f, 0.0f, (float)width, (float)height, 4.0f);
}

void LookAndFeel::drawTextEditorOutline (juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    // Passing true counts focus held by the editor's children, so the outline stays highlighted
    // while its inner text area has focus.
    g.setColour (editor.hasKeyboardFocus (true) ? yellow : outline);
    g.drawRoundedRectangle (0.5f, 0.5f, (float)width - 1.0f, (float)height - 1.0f, 4.0f, 1.0f);
}

void LookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    g.fillAll (panel);
    g.setColour (outline);
    g.drawRect (0, 0, width, height, 1);
}

juce::Font LookAndFeel::getPopupMenuFont() { return font (14.0f); }
juce::Font LookAndFeel::getAlertWindowTitleFont() { return font (17.0f, juce::Font::bold); }
juce::Font LookAndFeel::getAlertWindowMessageFont() { return font (14.0f); }
juce::Font LookAndFeel::getAlertWindowFont() { return font (14.0f); }

juce::AlertWindow* LookAndFeel::createAlertWindow (const juce::String& title, const juce::String& message,
                                                   const juce::String& button1, const juce::String& button2,
                                                   const juce::String& button3, juce::MessageBoxIconType iconType,
                                                   int numButtons, juce::Component* associatedComponent)
{
    // The base class builds the window. Its child buttons are then collected: the first gets
    // Return, the last gets Escape, and any in between get no shortcut. A single button gets both.
    auto* alert = LookAndFeel_V4::createAlertWindow (title, message, button1, button2, button3, iconType, numButtons,
                                                     associatedComponent);

    juce::Array<juce::Button*> buttons;
    for (auto* child : alert->getChildren())
        if (auto* button = dynamic_cast<juce::Button*> (child))
            buttons.add (button);

    for (auto* button : buttons)
    {
        button->clearShortcuts();
        if (button == buttons.getFirst())
            button->addShortcut (juce::KeyPress (juce::KeyPress::returnKey));
        if (button == buttons.getLast())
            button->addShortcut (juce::KeyPress (juce::KeyPress::escapeKey));
    }
    return alert;
}

void LookAndFeel::drawProgressBar (juce::Graphics& g, juce::ProgressBar&, int width, int height, double progress,
                                   const juce::String& textToShow)
{
    const auto w = (float)width;
    const auto h = (float)height;

    g.setColour (field);
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 4.0f);

    // Any value outside 0 to 1, such as the -1 the overlay uses, draws the indeterminate sweep
    // instead of a fill.
    if (progress >= 0.0 && progress <= 1.0)
    {
        g.setColour (amber);
        // The fill width is the fraction of the width minus 2 for the inset: at w 412 and progress
        // 0.5 that is 206 - 2 = 204.
        g.fillRoundedRectangle (1.0f, 1.0f, juce::jmax (juce::jmax ((float)progress * w, 0.0f) - 2.0f, 0.0f),
                                juce::jmax (h - 2.0f, 0.0f), 3.0f);
    }
    else
    {
        // One sweep every 900 ms; the owner repaints to move it.
        const auto t = (double)juce::Time::getMillisecondCounter();
        // phase is the fraction of the current 900 ms cycle. The 60 px block ends at x and is
        // clipped to the inner area, so it slides in from the left; near phase 0 it is empty and
        // nothing is drawn.
        const auto phase = t / 900.0 - std::floor (t / 900.0);
        const auto x = (float)(phase * w);
        const auto block = juce::Rectangle<float> (x - 60.0f, 1.0f, 60.0f, h - 2.0f)
                               .getIntersection ({ 1.0f, 1.0f, w - 2.0f, h - 2.0f });

        if (!block.isEmpty())
        {
            g.setColour (amber.withAlpha ((juce::uint8)0xcc));
            g.fillRoundedRectangle (block, 3.0f);
        }
    }

    g.setColour (outline);
    g.drawRoundedRectangle (0.5f, 0.5f, juce::jmax (w - 1.0f, 0.0f), juce::jmax (h - 1.0f, 0.0f), 4.0f, 1.0f);

    // The text is drawn last, over the fill and outline, on one centred line.
    if (textToShow.isNotEmpty())
    {
        g.setColour (text);
        g.setFont (font (12.0f));
        g.drawFittedText (textToShow, 0, 0, width, height, juce::Justification::centred, 1, 1.0f);
    }
}
} // namespace qlm::Theme
