#include "ui/ProgressOverlay.h"

#include "ui/ShownText.h"
#include "ui/Theme.h"

namespace qlm
{
namespace
{
constexpr int cardWidth = 460;
constexpr int cardHeight = 190;

// Only these phases can still be stopped; from verification on the installer owns the machine.
bool canCancelDuring (const juce::String& text)
{
    return text.startsWith ("Downloading") || text.startsWith ("Preparing") || text.startsWith ("Requesting");
}
} // namespace

ProgressOverlay::ProgressOverlay (InstallManager& manager) : installManager (manager)
{
    Theme::styleLabel (title, 18.0f, juce::Font::bold, Theme::text);
    title.setJustificationType (juce::Justification::centred);
    Theme::styleLabel (status, 14.0f, juce::Font::plain, Theme::grey);
    status.setJustificationType (juce::Justification::centred);

    bar.setPercentageDisplay (false);
    Theme::setButtonColour (cancelButton, Theme::secondary);
    cancelButton.onClick = [this] { cancel(); };

    addAndMakeVisible (title);
    addAndMakeVisible (status);
    addAndMakeVisible (bar);
    addAndMakeVisible (cancelButton);

    // Focus starts on the overlay itself, so keys typed during the run press nothing until the
    // user moves it to Cancel.
    setWantsKeyboardFocus (true);
    setAlwaysOnTop (true);
    setVisible (false);
}

ProgressOverlay::~ProgressOverlay()
{
    juce::Desktop::getInstance().removeFocusChangeListener (this);
    coverSiblings (false);
}

void ProgressOverlay::show (const juce::String& titleText, bool canBeCancelled)
{
    cancellable = canBeCancelled;
    title.setText (ShownText::forLabel (titleText), juce::dontSendNotification);
    status.setText ("Preparing...", juce::dontSendNotification);
    progress = -1.0;
    cancelButton.setEnabled (cancellable);

    coverSiblings (true);
    setVisible (true);
    toFront (true);
    juce::Desktop::getInstance().addFocusChangeListener (this);
    startTimer (50);
}

void ProgressOverlay::setProgress (const juce::String& text, double fraction)
{
    status.setText (ShownText::forLabel (text), juce::dontSendNotification);
    progress = fraction;
    // Truncated as the status line's own percentage is, so the two never disagree.
    bar.setTextToDisplay (fraction >= 0.0 ? juce::String ((int)(fraction * 100.0)) + "%" : juce::String());
    cancelButton.setEnabled (cancellable && canCancelDuring (text) && !installManager.cancelPointPassed.load());
}

void ProgressOverlay::hide()
{
    stopTimer();
    juce::Desktop::getInstance().removeFocusChangeListener (this);
    setVisible (false);
    coverSiblings (false);
}

// Clicks are swallowed by hitTest; keys need more: Tab would walk into the header, the tabs and
// the pages, and Return would press what it reached. Disabled, nothing below takes focus.
void ProgressOverlay::coverSiblings (bool cover)
{
    if (!cover)
    {
        for (auto& component : covered)
            if (component != nullptr)
                component->setEnabled (true);
        covered.clear();
        return;
    }

    if (auto* parent = getParentComponent())
    {
        for (auto* sibling : parent->getChildren())
        {
            if (sibling != this && sibling->isEnabled() && !covered.contains (sibling))
            {
                covered.add (sibling);
                sibling->setEnabled (false);
            }
        }
    }
}

// A window that gets the focus back hands it to what had it last, possibly a button below.
void ProgressOverlay::globalFocusChanged (juce::Component* focused)
{
    auto* parent = getParentComponent();
    if (isVisible() && focused != nullptr && parent != nullptr && parent->isParentOf (focused) && focused != this
        && !isParentOf (focused))
        grabKeyboardFocus();
}

void ProgressOverlay::cancel()
{
    // The worker reads the flag between chunks and steps; the outcome then ends the run.
    installManager.cancelRequested.store (true);
    cancelButton.setEnabled (false);
    status.setText ("Cancelling...", juce::dontSendNotification);

    if (onCancel)
        onCancel();
}

InstallManager::ProgressCallback ProgressOverlay::progressCallback()
{
    return [safe = juce::Component::SafePointer<ProgressOverlay> (this)] (InstallManager::Progress progress) {
        if (safe != nullptr)
            safe->setProgress (progress.text, progress.fraction);
    };
}

bool ProgressOverlay::hitTest (int, int)
{
    return true;
}

juce::Rectangle<int> ProgressOverlay::cardArea() const
{
    return {(getWidth() - cardWidth) / 2, (getHeight() - cardHeight) / 2, cardWidth, cardHeight};
}

void ProgressOverlay::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black.withAlpha ((juce::uint8)0xa6));
    Theme::drawCard (g, cardArea(), 10.0f, Theme::panel, Theme::outline);
}

void ProgressOverlay::resized()
{
    const auto card = cardArea();
    const auto cx = card.getX();
    const auto cy = card.getY();

    title.setBounds (cx + 24, cy + 18, 412, 30);
    status.setBounds (cx + 24, cy + 56, 412, 24);
    bar.setBounds (cx + 24, cy + 90, 412, 22);
    cancelButton.setBounds (cx + 180, cy + 126, 100, 30);
}

void ProgressOverlay::timerCallback()
{
    // The report that says so may still be on its way when the download has already ended.
    if (installManager.cancelPointPassed.load())
        cancelButton.setEnabled (false);

    // Keeps the indeterminate bar sweeping.
    repaint();
}
} // namespace qlm
