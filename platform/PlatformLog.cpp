/*
 * Sends platform log lines to the log the innermost live scope set, dropping them while none is
 * set.
 */
#include "platform/PlatformLog.h"

#include <atomic>

namespace qlm
{
namespace
{
std::atomic<Log*> current{nullptr};
} // namespace

ScopedPlatformLog::ScopedPlatformLog (Log& log) : previous (current.exchange (&log)) {}

ScopedPlatformLog::~ScopedPlatformLog()
{
    // Puts back the outer scope's log, so scopes have to end innermost first.
    current = previous;
}

void writePlatformLog (Log::Level level, const juce::String& category, const juce::String& message)
{
    if (auto* log = current.load())
        log->write (level, category, message);
}
} // namespace qlm
