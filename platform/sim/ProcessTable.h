#pragma once

#include <juce_core/juce_core.h>

namespace qlm
{
// The running processes of this machine, named as Windows would list them: the executable's
// file name, and for a program running under Wine its Windows program's file name.
class ProcessTable
{
public:
    // In the order of the process table; kernel threads and ended processes are left out.
    static juce::StringArray executableNames (const juce::File& procRoot = juce::File ("/proc"));
};
} // namespace qlm
