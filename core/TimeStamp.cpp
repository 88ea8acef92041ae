/*
 * Formats a time as local ISO 8601, with every conversion serialised by one process-wide mutex.
 */
#include "core/TimeStamp.h"

#include <mutex>

namespace qlm
{
juce::String localTimeStamp (juce::Time time)
{
    static std::mutex conversion;
    const std::lock_guard<std::mutex> g (conversion);
    return time.toISO8601 (true);
}
} // namespace qlm
