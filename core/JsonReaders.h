#pragma once

#include <juce_core/juce_core.h>

namespace qlm
{
// Readers for single members of parsed API answers. None fails: a value that is not an
// object (arrays included), a missing member or a null member gives the caller's fallback;
// a scalar of another JSON kind is converted.
juce::String jsonString (const juce::var& value, const char* key, const juce::String& fallback);
int jsonInt (const juce::var& value, const char* key, int fallback);
juce::int64 jsonInt64 (const juce::var& value, const char* key, juce::int64 fallback);
bool jsonBool (const juce::var& value, const char* key, bool fallback);

// Every element of an array member as text (null gives the empty text), none skipped;
// anything else gives the empty list.
juce::StringArray jsonStringArray (const juce::var& value, const char* key);

// A copy of the member; void when missing or when the value is not an object.
juce::var jsonGet (const juce::var& value, const char* key);

// Far deeper than any answer or file of ours. The framework's parser recurses once per
// level, so a text of tens of thousands of "[" would overflow the stack: such a text is
// refused before it reaches the parser.
constexpr int maxJsonNesting = 128;

// False when the text's arrays and objects nest deeper than maxJsonNesting. Quoted text is
// skipped the way the framework's parser reads it, so brackets in strings do not count.
bool jsonNestingWithinLimit (const juce::String& text);

// The framework's parse of the text; void when it is not JSON or nests too deeply.
juce::var parseJson (const juce::String& text);
} // namespace qlm
