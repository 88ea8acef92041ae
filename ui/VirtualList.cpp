#include "ui/VirtualList.h"

#include <map>

namespace qlm
{
VirtualList::VirtualList (int height) : rowHeight (height)
{
    setViewedComponent (&content, false);
    setScrollBarsShown (true, false);
}

VirtualList::~VirtualList()
{
    setViewedComponent (nullptr, false);
    slots.clear();
}

void VirtualList::setNumRows (int count)
{
    numRows = juce::jmax (0, count);
    stale = true;
    resized();
    if (stale) // the size did not change, so the viewport did not report a new visible area
        placeRows();
}

void VirtualList::refreshRows()
{
    stale = true;
    placeRows();
}

juce::Component* VirtualList::rowComponentFor (int index) const
{
    for (const auto& slot : slots)
        if (slot->index == index && index >= 0)
            return slot->component.get();
    return nullptr;
}

void VirtualList::resized()
{
    // The bar is decided here rather than read back, since the viewport learns it only after this.
    const auto height = rowHeight * numRows;
    const auto barShown = height > getHeight();
    content.setSize (juce::jmax (0, getWidth() - (barShown ? getScrollBarThickness() : 0)), height);
    juce::Viewport::resized();
}

void VirtualList::visibleAreaChanged (const juce::Rectangle<int>&)
{
    placeRows();
}

void VirtualList::placeRows()
{
    if (placing || rowHeight <= 0)
        return;
    const juce::ScopedValueSetter<bool> guard (placing, true);

    const auto viewTop = getViewPositionY();
    const auto first = juce::jlimit (0, numRows, viewTop / rowHeight - spareRows);
    const auto last = juce::jlimit (first, numRows, (viewTop + getViewHeight() + rowHeight - 1) / rowHeight + spareRows);
    const auto feedAll = std::exchange (stale, false);

    // Components already showing a wanted key keep it; the others are free for the other rows.
    std::map<juce::String, Slot*> byKey;
    for (auto& slot : slots)
        if (slot->index >= 0)
            byKey.emplace (slot->key, slot.get());

    struct Wanted
    {
        juce::String key;
        Slot* slot = nullptr;
    };
    std::vector<Wanted> wanted ((size_t)(last - first));
    for (int i = first; i < last; ++i)
    {
        auto& w = wanted[(size_t)(i - first)];
        w.key = keyOf ? keyOf (i) : juce::String (i);
        if (const auto found = byKey.find (w.key); found != byKey.end())
        {
            w.slot = found->second;
            w.slot->index = -2; // bound
            byKey.erase (found);
        }
    }

    std::vector<Slot*> freeSlots;
    for (auto& slot : slots)
        if (slot->index != -2)
            freeSlots.push_back (slot.get());

    size_t nextFree = 0;
    const auto width = content.getWidth();
    for (int i = first; i < last; ++i)
    {
        auto& w = wanted[(size_t)(i - first)];
        const auto fresh = w.slot == nullptr;
        if (fresh && nextFree < freeSlots.size())
            w.slot = freeSlots[nextFree++];
        else if (fresh)
        {
            // The pool grows only to what the largest view has needed.
            slots.push_back (std::make_unique<Slot>());
            w.slot = slots.back().get();
            w.slot->component = makeRow ? makeRow() : std::make_unique<juce::Component>();
            content.addChildComponent (*w.slot->component);
        }

        auto& row = *w.slot->component;
        w.slot->index = i;
        w.slot->key = w.key;
        row.setBounds (0, rowHeight * i, width, rowHeight);
        if ((fresh || feedAll) && showRow)
            showRow (row, i);
        row.setVisible (true);
    }

    // The unused ones wait hidden and hold no key, so nothing stale is matched by it later.
    for (; nextFree < freeSlots.size(); ++nextFree)
    {
        auto* slot = freeSlots[nextFree];
        slot->index = -1;
        slot->key = {};
        slot->component->setVisible (false);
    }
}
} // namespace qlm
