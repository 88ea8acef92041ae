#pragma once

#include <juce_core/juce_core.h>

namespace qlm
{
// A file held open so that, until the hold ends, the file read and started through path() is
// the file that was opened, whatever another process does to its name meanwhile. On Windows
// a handle that shares neither writing nor deletion, so the file can be neither changed,
// replaced, renamed nor deleted (nor a folder above it renamed) while held, and path() is
// the file's final path; on the simulated host an open descriptor, and path() names that
// descriptor. Ending the hold (destroying the object) closes it.
class HeldFile
{
public:
    virtual ~HeldFile() = default;

    // The path to read and start the held file through.
    virtual juce::String path() const = 0;
};
} // namespace qlm
