#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

namespace qlm
{
// A second start of the program tells the running copy through a local socket in the user's
// application data folder. Only where the framework cannot do this itself (Linux); elsewhere
// the class does nothing.
class InstanceChannel
{
public:
    // Where this build needs the channel at all.
    static bool needed() noexcept;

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
