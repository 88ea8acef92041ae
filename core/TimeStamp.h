#pragma once

#include <juce_core/juce_core.h>

namespace qlm
{
// The local time in ISO 8601 with separators, milliseconds and the offset from UTC ("Z" when
// none), as the log lines and the cache files carry it. Every time stamp of the program is made
// here, one at a time: the C library converts local time under a lock of its own that
// ThreadSanitizer does not see, and its conversions hand out the same static zone name to every
// thread, so two at once would be reported as a race.
juce::String localTimeStamp (juce::Time time = juce::Time::getCurrentTime());
} // namespace qlm
