/*
 * Checks that platform() hands out one shared instance, here a WindowsPlatform reporting "windows"
 * and "x64", even when first reached from several threads at once. It also checks that
 * ScopedPlatformOverride swaps in a replacement platform or OS layer for a scope, that an inner
 * override shadows only its own kind of seam, and that each one restores the previous object when
 * it ends.
 */
#include "FakeOsLayer.h"

#include "platform/IPlatform.h"
#include "platform/PlatformNames.h"
#include "platform/ScopedPlatformOverride.h"
#include "platform/WindowsPlatform.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace qlm;

namespace
{
TEST (PlatformInstance, FirstCallsFromSeveralThreadsShareOneObject)
{
    // Each thread writes only its own slot, so the vector needs no lock, and joining before
    // reading makes every write visible here.
    std::vector<IPlatform*> seen (8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back ([&seen, i] { seen[i] = &platform(); });
    for (auto& t : threads)
        t.join();

    for (auto* p : seen)
        EXPECT_EQ (p, seen[0]);
    EXPECT_NE (dynamic_cast<WindowsPlatform*> (seen[0]), nullptr);
    EXPECT_EQ (platformName(), "windows");
    EXPECT_EQ (archName(), "x64");
}

TEST (PlatformInstance, OverridesNestAndRestore)
{
    auto& real = platform();
    WindowsPlatform replacement;
    FakeOsLayer os, inner;
    os.environment["A"] = "outer";
    inner.environment["A"] = "inner";
    {
        ScopedPlatformOverride platformSeam (replacement);
        ScopedPlatformOverride layerSeam (os);
        EXPECT_EQ (&platform(), &replacement);
        EXPECT_EQ (&osLayer(), &os);
        {
            // This override replaces only the OS layer, so expandEnvironmentPath reads from inner
            // while platform() still returns replacement.
            ScopedPlatformOverride nested (inner);
            EXPECT_EQ (expandEnvironmentPath ("%A%"), "inner");
            EXPECT_EQ (&platform(), &replacement);
        }
        EXPECT_EQ (expandEnvironmentPath ("%A%"), "outer");
    }
    EXPECT_EQ (&platform(), &real);
    EXPECT_NE (&osLayer(), &os);
}
} // namespace
