#include "core/SerialWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace qlm;

// Jobs run in order, one at a time; stopping drops those not begun, waits for the one under way
// however long it runs, and turns away what comes after.
TEST (SerialWorkerTest, StopDropsWhatHasNotBegunAndWaitsForWhatHas)
{
    juce::WaitableEvent entered, letGo;
    std::vector<int> ran; // written by the worker only, read after it has ended
    std::atomic<bool> stopReturned{false};

    auto worker = std::make_unique<SerialWorker>();
    worker->add ([&] { ran.push_back (1); });
    worker->add (
        [&]
        {
            ran.push_back (2);
            entered.signal();
            letGo.wait (-1);
            // Still waited for: stop has not returned while this runs.
            ran.push_back (stopReturned ? -1 : 3);
        });
    worker->add ([&] { ran.push_back (4); });
    ASSERT_TRUE (entered.wait (10000));
    EXPECT_TRUE (worker->busy());

    std::thread releaser (
        [&]
        {
            juce::Thread::sleep (200);
            letGo.signal();
        });
    EXPECT_TRUE (worker->stop());
    stopReturned = true;
    releaser.join();

    worker->add ([&] { ran.push_back (5); });
    worker.reset();
    EXPECT_EQ (ran, (std::vector<int>{1, 2, 3}));
}

// A job that throws (out of memory, say) is passed over: the worker goes on with the next, on
// its thread of the name it was given.
TEST (SerialWorkerTest, AJobThatThrowsIsPassedOver)
{
    juce::WaitableEvent done;
    std::string name; // written by the worker before `done`, read after
    SerialWorker worker ("Pictures");
    worker.add ([] { throw std::bad_alloc(); });
    worker.add (
        [&]
        {
            name = "ran";
#if JUCE_LINUX
            char buffer[32] = {};
            pthread_getname_np (pthread_self(), buffer, sizeof (buffer));
            name = buffer;
#endif
            done.signal();
        });
    ASSERT_TRUE (done.wait (10000));
    worker.stop();
#if JUCE_LINUX
    EXPECT_EQ (name, "Pictures");
#else
    EXPECT_EQ (name, "ran");
#endif
}
