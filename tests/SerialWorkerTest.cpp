#include "core/SerialWorker.h"

#include <gtest/gtest.h>

#include <atomic>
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
