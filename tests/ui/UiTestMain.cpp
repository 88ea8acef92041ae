#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

// As the service tests: a private home per process, so settings and logs start empty.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    auto home = juce::File::createTempFile ("qlm-ui-home");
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
