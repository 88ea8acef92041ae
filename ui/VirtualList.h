#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace qlm
{
// A scrolling list of equal-height rows that has components only for the rows in view and a few
// around them: a list of thousands costs what the screen shows. Row components are made by the
// owner, fed again as they scroll into view, and follow their key (the owner's id for the row),
// so a change that keeps a row's key keeps its component.
class VirtualList : public juce::Viewport
{
public:
    explicit VirtualList (int rowHeight);
    ~VirtualList() override;

    std::function<std::unique_ptr<juce::Component>()> makeRow;
    std::function<juce::String (int index)> keyOf;
    std::function<void (juce::Component& row, int index)> showRow;

    // The owner's list changed: every row component in view is fed again.
    void setNumRows (int count);
    int getNumRows() const noexcept { return numRows; }

    // Feeds every row component in view again, for a change of what the rows show.
    void refreshRows();

    // The row component showing this index, or null when it is out of view.
    juce::Component* rowComponentFor (int index) const;

    void resized() override;
    void visibleAreaChanged (const juce::Rectangle<int>&) override;

    // Rows beyond the visible ones on each side, so a scroll step shows rows already laid out.
    static constexpr int spareRows = 2;

private:
    void placeRows();

    struct Slot
    {
        std::unique_ptr<juce::Component> component;
        int index = -1; // the row shown; -1 idle and hidden
        juce::String key;
    };

    const int rowHeight;
    int numRows = 0;
    bool stale = false; // every slot in use must be fed again
    bool placing = false;
    juce::Component content;
    std::vector<std::unique_ptr<Slot>> slots;

    JUCE_DECLARE_NON_COPYABLE (VirtualList)
};
} // namespace qlm
