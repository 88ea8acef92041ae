#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qlm
{
// Runs jobs one at a time, in the order given, on a thread of its own (started with the first
// job, and named when a name is given). Stopping drops the jobs not yet begun and waits for the
// one under way however long it takes: a thread killed in the middle of its work leaves locks
// held and files half written, so owners make their jobs end promptly through their cancel
// flags instead. A job that throws (std::bad_alloc) is passed over and the next one runs: the
// program goes on without what that job would have made.
class SerialWorker
{
public:
    SerialWorker() = default;
    explicit SerialWorker (juce::String threadName) : name (std::move (threadName)) {}
    ~SerialWorker();

    // Ignored once stopped.
    void add (std::function<void()> job);

    // Drops the jobs not yet begun and returns once the thread has ended. True when a job was
    // under way and has been waited for.
    bool stop();

    // True while a job runs or waits to.
    bool busy() const;

private:
    void run();

    const juce::String name;
    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool running = false;
    bool stopping = false;
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE (SerialWorker)
};

// Asks a framework thread to end and waits for it without a time limit: the framework's own
// stop kills a thread that outlasts its wait.
void endThread (juce::Thread& thread);
} // namespace qlm
