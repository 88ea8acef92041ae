#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace qlm
{
// A start that finds the user's copy still finishing work after its window closed (or not
// answering yet): a small window says what it waits for, and a thread of its own keeps trying
// the lock and knocking. Whatever ends the wait is called back on the message thread.
class WaitingStart : private juce::Thread
{
public:
    struct Callbacks
    {
        std::function<void()> claimed;    // this process holds the lock now: open the program
        std::function<void()> handedOver; // a copy that listens took the start and raised its window
        std::function<void()> closed;     // the user closed the waiting window
    };

    WaitingStart (const juce::String& commandLine, const juce::String& notice, Callbacks callbacks);
    ~WaitingStart() override;

    // The notice a start shows when the running copy has not answered.
    static juce::String noAnswerNotice();

private:
    class Window;

    void run() override;
    void post (std::function<void (WaitingStart&)> call);

    const juce::String commandLine;
    Callbacks callbacks;
    std::unique_ptr<Window> window;

    JUCE_DECLARE_WEAK_REFERENCEABLE (WaitingStart)
    JUCE_DECLARE_NON_COPYABLE (WaitingStart)
};
} // namespace qlm
