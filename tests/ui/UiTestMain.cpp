#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

#include <X11/Xlib.h>

namespace
{
// The framework installs its X error handler only for a real application; without it, Xlib ends
// the process at the first harmless error (a window property asked for on a display that has no
// window manager). A test process ignores them as the application does.
int ignoreXError (Display*, XErrorEvent*)
{
    return 0;
}
} // namespace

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
        XSetErrorHandler (ignoreXError);
        rc = RUN_ALL_TESTS();
    }
    home.deleteRecursively();
    return rc;
}
