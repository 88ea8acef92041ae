#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

namespace qlm
{
// One running copy per user. Where the framework cannot hand a second start over (Linux: its
// lock is one file in /var/tmp for every user, and it never tells the running copy), the copy
// holds a lock file in the user's application data folder and listens on a local socket beside
// it; a second start knocks there and ends. Elsewhere the framework's own mechanism is used and
// this class does nothing.
class InstanceChannel
{
public:
    // Where this build uses the channel instead of the framework's mechanism.
    static bool needed() noexcept;

    // At start: true when this process is the user's only copy and goes on; false when a
    // running copy holds the lock (the command line has been handed to it where it listens).
    static bool claimOrHandOver (const juce::String& commandLine);

    // Second start: true when a running copy of this user took the command line.
    static bool handOver (const juce::String& commandLine);

    // Running copy: calls back on the message thread for every start that knocks.
    explicit InstanceChannel (std::function<void (const juce::String&)> onAnotherStart);
    ~InstanceChannel();

    static juce::File socketFile();

private:
    struct Listener;
    std::unique_ptr<Listener> listener;
};
} // namespace qlm
