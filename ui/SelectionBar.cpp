/*
 * Builds the strip above a tickable list from a select-all toggle, a counter label and one action
 * button. The owner pushes counts and a busy flag through update, and update sets the toggle, the
 * counter text and the enabled states from them. Clicks go back to the owner through onSelectAll
 * and onAction. The updating flag keeps update's own toggle change from being reported as a user
 * click.
 */
#include "ui/SelectionBar.h"

#include "ui/Theme.h"

namespace qlm
{
SelectionBar::SelectionBar (const juce::String& actionText, juce::Colour actionColour, const juce::String& actionTooltip)
{
    selectAllToggle.setTooltip ("Tick every row below");
    addAndMakeVisible (selectAllToggle);

    Theme::styleLabel (counter, 13.0f, juce::Font::plain, Theme::grey);
    addAndMakeVisible (counter);

    actionButton.setButtonText (actionText);
    actionButton.setColour (juce::TextButton::buttonColourId, actionColour);
    actionButton.setTooltip (actionTooltip);
    addAndMakeVisible (actionButton);

    selectAllToggle.onClick = [this]
    {
        // update sets the toggle without notification, but the flag keeps it from ever
        // reaching the owner should the framework still call back.
        if (!updating && onSelectAll)
            onSelectAll (selectAllToggle.getToggleState());
    };
    actionButton.onClick = [this]
    {
        if (onAction)
            onAction();
    };

    // Starts as an empty list: toggle clear and disabled, counter blank, action disabled.
    update (0, 0, false);
}

void SelectionBar::update (int selected, int selectable, bool busy)
{
    updating = true;
    // Ticked only when at least one row is selectable and all of them are selected: 3 of 3 ticks
    // it, while 2 of 3 or 0 of 0 leaves it clear.
    selectAllToggle.setToggleState (selectable >= 1 && selected == selectable, juce::dontSendNotification);
    updating = false;

    selectAllToggle.setEnabled (selectable >= 1 && !busy);

    // With any selection the counter reads "2 of 5 selected"; with none but selectable rows,
    // "Select all"; with nothing selectable it stays blank.
    juce::String text;
    if (selected >= 1)
        text << selected << " of " << selectable << " selected";
    else if (selectable >= 1)
        text = "Select all";
    counter.setText (text, juce::dontSendNotification);

    actionButton.setEnabled (selected >= 1 && !busy);
}

void SelectionBar::resized()
{
    // The bottom pixel is left for the separator that paint draws, and jmin keeps a zero-height
    // bar from going negative.
    auto area = getLocalBounds().withTrimmedBottom (juce::jmin (1, getHeight()));

    // Each slice is clamped to the width that is left, so a narrow bar shrinks slices to zero
    // rather than below it.
    selectAllToggle.setBounds (area.removeFromLeft (juce::jmin (26, area.getWidth())));

    // The button keeps its size and sits centred on its slot, even a slot narrower than it.
    const auto slot = area.removeFromRight (juce::jmin (130, area.getWidth()));
    // For example, a 130x40 slot at x 500 puts the 120x30 button at x 505 and 5 px down; a
    // narrower slot gives a negative offset, so the button overhangs both sides.
    actionButton.setBounds (slot.getX() + (slot.getWidth() - 120) / 2, slot.getY() + (slot.getHeight() - 30) / 2, 120, 30);

    counter.setBounds (area.withTrimmedRight (juce::jmin (12, area.getWidth())));
}

void SelectionBar::paint (juce::Graphics& g)
{
    g.setColour (Theme::separator);
    g.fillRect (0, getHeight() - 1, getWidth(), 1);
}
} // namespace qlm
