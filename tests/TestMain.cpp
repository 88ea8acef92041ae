#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>

// Each test process gets a home of its own, so the per-user application data
// folder (settings, logs, cache) starts empty and is never the developer's.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    auto home = juce::File::createTempFile ("qlm-home");
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    unsetenv ("QELO_API_BASE");

    int rc = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        rc = RUN_ALL_TESTS();
    }
    home.deleteRecursively();
    return rc;
}
