#pragma once

#include "platform/sim/WinePrefix.h"

#include <functional>

namespace qlm
{
// Starts programs the way the simulated Windows host does: a Windows program (a PE file)
// through Wine in the prefix, any other file directly. No shell is involved: the parameter
// text is split into arguments by the rules Windows programs use.
class WineRunner
{
public:
    struct Outcome
    {
        bool started = false;
        int exitCode = -1; // once known; -1 when the program was killed
        int error = 0;     // Windows error number when it did not start (2, 5, 193)
    };

    // wine: the loader (wine64); server: wineserver. File() for either means "not installed".
    WineRunner (const WinePrefix& prefix, const juce::File& wine, const juce::File& server);
    explicit WineRunner (const WinePrefix& prefix);

    static juce::File installedWine();
    // The Windows program that relays a waited program's whole exit code, when it was built.
    static juce::File exitCodeRelay();
    static juce::File installedWineServer();
    bool hasWine() const;

    // Waits for the program and then for the prefix's wineserver, so what the program wrote
    // to the registry is in the hive file; without waiting, exitCode is 0 once it started.
    // inheritedFd: a descriptor of this process that the program keeps (open without
    // close-on-exec), or -1. The program is then "/proc/self/fd/<inheritedFd>", and it is
    // started as "/proc/<its own process id>/fd/<inheritedFd>", a name that other processes
    // (the wine server) can open too, for as long as the program runs.
    // started (when set) is called once a waited program runs, before the wait.
    Outcome start (const juce::File& program, const juce::String& parameters, bool wait, int inheritedFd = -1,
                   const std::function<void()>& started = {}) const;

    // Creates the prefix on first use (wineboot); safe against other processes doing the same.
    bool ensurePrefix() const;

    // Blocks until the prefix's wineserver has saved and ended, at most timeoutMs.
    void waitForServer (int timeoutMs = 60000) const;

    static bool isPortableExecutable (const juce::File& file);
    static juce::StringArray splitCommandLine (const juce::String& text);

private:
    WinePrefix prefix;
    juce::File wine, server;

    Outcome run (const juce::StringArray& args, bool wait, int timeoutMs = -1, int inheritedFd = -1,
                 int programIndex = -1, const std::function<void()>& started = {}) const;
};
} // namespace qlm
