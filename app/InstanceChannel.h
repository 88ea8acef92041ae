#pragma once

#include "app/InstanceTransport.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qlm
{
// One running copy per user. The copy holds a lock and listens at a local endpoint (same user
// only, on both ends); a second start knocks there. The running copy answers either that it has
// raised its window, or, once its window has closed and it only finishes work before it ends,
// what that work is: the second start then shows that and waits for the lock. A start that waits
// keeps its own lock and endpoint the same way, so that later starts raise its window instead of
// opening another. The framework's own mechanism is not used where the channel is: its hand-over
// needs the running copy's message loop, which has ended while a closed copy waits for its work.
class InstanceChannel
{
public:
    enum class Role
    {
        Program,     // the program itself
        WaitingStart // the window of a start that waits for the program
    };

    // Where this build uses the channel instead of the framework's mechanism.
    static bool needed() noexcept;

    struct Claim
    {
        InstanceTransport::Lock::State state = InstanceTransport::Lock::Unavailable;
        juce::String cause; // Unavailable: why, for the log
        std::shared_ptr<void> hold;
    };

    // Takes the role's lock when no other process of this user holds it. The program's is kept
    // until the process ends; a waiting start's as long as the returned hold lives.
    static Claim claim (Role role = Role::Program);

    struct Answer
    {
        enum Kind
        {
            Unreachable, // no copy of this user could be reached (none listens, or only someone else)
            NoAnswer,    // a copy of this user was reached but has not answered (yet)
            Taken,       // the running copy took the command line and raised its window
            Wait         // the running copy's window has closed; it ends once its work has
        };
        Kind kind = Unreachable;
        juce::String notice; // Wait: what it finishes, for the user
    };

    // Second start: hands the command line to the copy that holds the role's lock.
    static Answer knock (const juce::String& commandLine, int timeoutMs, Role role = Role::Program);

    // What a start makes of whoever served the endpoint and of what it replied (nothing when it
    // did not within the time): only a process of this user is heard.
    static Answer judge (InstanceTransport::Peer peer, const std::optional<std::string>& reply);

    // Running copy: calls back on the message thread for every start that knocks.
    explicit InstanceChannel (std::function<void (const juce::String&)> onAnotherStart, Role role = Role::Program);
    ~InstanceChannel();

    // Why this copy cannot be reached by later starts; empty when it listens.
    juce::String problem() const;

    // The window has gone and the message loop will run no more: from now on every start that
    // knocks is told to wait, with this notice.
    void closing (const juce::String& notice);

private:
    struct Listener;
    std::unique_ptr<Listener> listener;
};
} // namespace qlm
