#pragma once

#include <juce_core/juce_core.h>

namespace qlm
{
// The text with the letters of every script in lower case. The framework's own conversion
// follows the C library's locale, which in a program's default "C" locale folds only ASCII.
juce::String lowerCaseAllLetters (const juce::String& text);
} // namespace qlm
