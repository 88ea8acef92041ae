#pragma once

#include <juce_graphics/juce_graphics.h>

// Layout steps that take what is wanted or, when less is left, what is left: a window made
// very small clips its children instead of giving them negative sizes.
namespace qlm::Layout
{
inline juce::Rectangle<int> takeTop (juce::Rectangle<int>& area, int amount)
{
    return area.removeFromTop (juce::jlimit (0, juce::jmax (0, area.getHeight()), amount));
}

inline juce::Rectangle<int> takeBottom (juce::Rectangle<int>& area, int amount)
{
    return area.removeFromBottom (juce::jlimit (0, juce::jmax (0, area.getHeight()), amount));
}

inline juce::Rectangle<int> takeLeft (juce::Rectangle<int>& area, int amount)
{
    return area.removeFromLeft (juce::jlimit (0, juce::jmax (0, area.getWidth()), amount));
}

inline juce::Rectangle<int> takeRight (juce::Rectangle<int>& area, int amount)
{
    return area.removeFromRight (juce::jlimit (0, juce::jmax (0, area.getWidth()), amount));
}

// An inset that never turns a narrow or low area negative.
inline juce::Rectangle<int> inset (juce::Rectangle<int> r, int dx, int dy)
{
    return { r.getX() + dx, r.getY() + dy, juce::jmax (0, r.getWidth() - 2 * dx), juce::jmax (0, r.getHeight() - 2 * dy) };
}
} // namespace qlm::Layout
