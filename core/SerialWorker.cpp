/*
 * Runs queued jobs one at a time on a single std::thread that starts lazily. add appends under the
 * mutex and wakes the condition variable; run takes one job, marks it running and executes it
 * outside the lock; stop sets stopping, takes the queue away and joins. stopping is never cleared,
 * so a stopped worker takes no further jobs.
 */
#include "core/SerialWorker.h"

namespace qlm
{
SerialWorker::~SerialWorker()
{
    stop();
}

void SerialWorker::add (std::function<void()> job)
{
    {
        const std::lock_guard<std::mutex> g (lock);
        if (stopping)
            return;
        jobs.push_back (std::move (job));
        // The thread is started under the lock on the first accepted job, so two concurrent adds
        // cannot both start one.
        if (!thread.joinable())
            thread = std::thread ([this] { run(); });
    }
    wake.notify_one();
}

bool SerialWorker::stop()
{
    bool wasRunning = false;
    std::deque<std::function<void()>> dropped;
    {
        const std::lock_guard<std::mutex> g (lock);
        stopping = true;
        wasRunning = running;
        dropped.swap (jobs);
    }
    wake.notify_one();

    // The id check stops a job that calls stop on its own worker from joining itself, which
    // std::thread reports by throwing.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
        thread.join();
    // The dropped jobs' captures are released here, outside the lock.
    return wasRunning;
}

bool SerialWorker::busy() const
{
    const std::lock_guard<std::mutex> g (lock);
    return running || !jobs.empty();
}

void SerialWorker::run()
{
    if (name.isNotEmpty())
        juce::Thread::setCurrentThreadName (name);
    for (;;)
    {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> g (lock);
            // running is cleared before each wait, so busy turns false once the last job has
            // returned and the queue is empty.
            running = false;
            wake.wait (g, [this] { return stopping || !jobs.empty(); });
            if (stopping)
                return;
            job = std::move (jobs.front());
            jobs.pop_front();
            running = true;
        }
        try
        {
            job();
        }
        catch (...) // std::bad_alloc: that job's work is not had, the program runs on
        {
        }
    }
}

void endThread (juce::Thread& thread)
{
    thread.signalThreadShouldExit();
    thread.notify();
    thread.waitForThreadToExit (-1);
}
} // namespace qlm
