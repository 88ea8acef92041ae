#pragma once

#include <juce_core/juce_core.h>

namespace qlm
{
// Orders two version texts as the API and the installed-product detection write them.
// Returns -1 when a is older than b, 1 when newer, 0 when they count as equal.
// Components of any length compare by their numeric value (no 32-bit limit).
int compareVersions (const juce::String& a, const juce::String& b);
} // namespace qlm
