#pragma once

#include "app/InstanceChannel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace qlm
{
// A start that finds the user's copy still finishing work after its window closed (or not
// answering, or out of reach): a small window says what it waits for, and a thread of its own
// keeps trying the lock and knocking. Whatever ends the wait is called back on the message
// thread. While it waits it holds the waiting start's lock and listens, so a later start brings
// this window to the front instead of opening a second one.
class WaitingStart : private juce::Thread
{
public:
    struct Callbacks
    {
        // This process may open the program now: it holds the lock, or (the cause given) the lock
        // cannot be taken at all and no copy can be reached any more.
        std::function<void (const juce::String& lockProblem)> claimed;
        std::function<void()> handedOver; // a copy that listens took the start and raised its window
        std::function<void()> closed;     // the user closed the waiting window
    };

    // `waitingLock`: the waiting start's lock, held by this start.
    WaitingStart (const juce::String& commandLine, const juce::String& notice, std::shared_ptr<void> waitingLock,
                  Callbacks callbacks);
    ~WaitingStart() override;

    // The notice a start shows when the running copy was reached but has not answered.
    static juce::String noAnswerNotice();
    // The notice a start shows when a copy holds the lock but cannot be reached.
    static juce::String unreachableNotice();

private:
    class Window;

    void run() override;
    void post (std::function<void (WaitingStart&)> call);

    const juce::String commandLine;
    Callbacks callbacks;
    std::shared_ptr<void> waitingLock;
    std::unique_ptr<Window> window;
    std::unique_ptr<InstanceChannel> channel;

    JUCE_DECLARE_WEAK_REFERENCEABLE (WaitingStart)
    JUCE_DECLARE_NON_COPYABLE (WaitingStart)
};
} // namespace qlm
