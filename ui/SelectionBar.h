#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace qlm
{
// The strip above a list of tickable rows: select-all toggle, counter and one action button.
// It knows nothing of products; the owner feeds it counts through update and hears the clicks.
class SelectionBar : public juce::Component
{
public:
    SelectionBar (const juce::String& actionText, juce::Colour actionColour, const juce::String& actionTooltip);

    void update (int selected, int selectable, bool busy);

    void resized() override;
    void paint (juce::Graphics& g) override;

    std::function<void (bool)> onSelectAll;
    std::function<void()> onAction;

private:
    juce::ToggleButton selectAllToggle;
    juce::Label counter;
    juce::TextButton actionButton;
    bool updating = false;

    JUCE_DECLARE_NON_COPYABLE (SelectionBar)
};
} // namespace qlm
