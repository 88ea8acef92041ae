#pragma once

#include <juce_core/juce_core.h>

// Helpers of the simulated Windows host's tests.
namespace qlm::simtest
{
// Runs a tool without a shell; its exit code, or -1 when it did not start or finish.
inline int runTool (const juce::StringArray& args, juce::String* output = nullptr)
{
    juce::ChildProcess child;
    if (!child.start (args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return -1;
    auto text = child.readAllProcessOutput();
    if (output != nullptr)
        *output = text;
    if (!child.waitForProcessToFinish (60000))
        return -1;
    return (int)child.getExitCode();
}

// The small Windows program built with MinGW-w64; File() when the build had no MinGW-w64.
inline juce::File probeProgram()
{
#ifdef QLM_SIM_PROBE
    return juce::File (QLM_SIM_PROBE);
#else
    return {};
#endif
}

// A folder removed with everything in it when the test ends.
struct TempFolder
{
    juce::File folder = juce::File::createTempFile ("qlm-sim");
    TempFolder() { folder.createDirectory(); }
    ~TempFolder() { folder.deleteRecursively(); }
    juce::File operator/ (const char* name) const { return folder.getChildFile (name); }
};
} // namespace qlm::simtest

namespace qlm::simtest
{
// The Wine prefix all test processes of a build share: made once, on first use.
inline juce::File sharedWinePrefix()
{
    auto fromEnvironment = juce::SystemStats::getEnvironmentVariable ("QLM_TEST_WINE_PREFIX", {});
    if (fromEnvironment.isNotEmpty())
        return juce::File (fromEnvironment);
#ifdef QLM_TEST_WINE_PREFIX
    return juce::File (QLM_TEST_WINE_PREFIX);
#else
    return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("qlm-test-wine-prefix");
#endif
}

inline juce::File demoInstaller (const char* name)
{
#ifdef QLM_DEMO_DIR
    return juce::File (QLM_DEMO_DIR).getChildFile (name);
#else
    juce::ignoreUnused (name);
    return {};
#endif
}
} // namespace qlm::simtest
