#pragma once

#include "core/Log.h"

namespace qlm
{
// Where the platform layer writes its few log lines (a marker path or uninstall path it
// would not use). The application context points it at the program's log for its life,
// tests at theirs; while none is set the lines are dropped. Scopes nest; whoever sets
// one keeps the log alive, and the platform's callers stopped, until the scope ends.
class ScopedPlatformLog
{
public:
    explicit ScopedPlatformLog (Log& log);
    ~ScopedPlatformLog();

    ScopedPlatformLog (const ScopedPlatformLog&) = delete;
    ScopedPlatformLog& operator= (const ScopedPlatformLog&) = delete;

private:
    Log* previous;
};

// Any thread.
void writePlatformLog (Log::Level level, const juce::String& category, const juce::String& message);
} // namespace qlm
