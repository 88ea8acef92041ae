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
} // namespace qlm
