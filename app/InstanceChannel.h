#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

namespace qlm
{
// One running copy per user. The copy holds a lock and listens at a local endpoint beside it
// (same user only); a second start knocks there. The running copy answers either that it has
// raised its window, or, once its window has closed and it only finishes work before it ends,
// what that work is: the second start then shows that and waits for the lock. The framework's
// own mechanism is not used where the channel is: its hand-over needs the running copy's message
// loop, which has ended while a closed copy waits for its work.
class InstanceChannel
{
public:
    // Where this build uses the channel instead of the framework's mechanism.
    static bool needed() noexcept;

    // Takes the lock when no other copy of this user holds it; kept until the process ends.
    static bool claim();

    struct Answer
    {
        enum Kind
        {
            None,  // nobody answered in time: no copy listens (yet, or any more), or it hangs
            Taken, // the running copy took the command line and raised its window
            Wait   // the running copy's window has closed; it ends once its work has
        };
        Kind kind = None;
        juce::String notice; // Wait: what it finishes, for the user
    };

    // Second start: hands the command line to the copy that holds the lock.
    static Answer knock (const juce::String& commandLine, int timeoutMs);

    // Running copy: calls back on the message thread for every start that knocks.
    explicit InstanceChannel (std::function<void (const juce::String&)> onAnotherStart);
    ~InstanceChannel();

    // The window has gone and the message loop will run no more: from now on every start that
    // knocks is told to wait, with this notice.
    void closing (const juce::String& notice);

private:
    struct Listener;
    std::unique_ptr<Listener> listener;
};
} // namespace qlm
