#pragma once

#include <juce_core/juce_core.h>

namespace qlm
{
// What a process start gave.
struct ProcessResult
{
    bool started = false;
    int exitCode = -1;
    juce::String output; // standard output and error, child processes only
    juce::String error;  // user-facing reason when the start failed
    bool refused = false; // not started because the program is quitting (StartGuard closed)
};
} // namespace qlm
