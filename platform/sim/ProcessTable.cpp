#include "platform/sim/ProcessTable.h"

#include <fcntl.h>
#include <unistd.h>

namespace qlm
{
namespace
{
juce::String readLink (const juce::File& link)
{
    char buffer[4096];
    const auto n = readlink (link.getFullPathName().toRawUTF8(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    buffer[n] = 0;
    return juce::String::fromUTF8 (buffer).upToLastOccurrenceOf (" (deleted)", false, false);
}

// The first NUL-terminated entry of /proc/<pid>/cmdline (files there report size 0).
juce::String firstArgument (const juce::File& cmdline)
{
    const int fd = open (cmdline.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buffer[4096];
    const auto n = read (fd, buffer, sizeof buffer - 1);
    close (fd);
    if (n <= 0)
        return {};
    buffer[n] = 0;
    return juce::String::fromUTF8 (buffer);
}

juce::String lastComponent (const juce::String& path)
{
    return path.fromLastOccurrenceOf ("/", false, false).fromLastOccurrenceOf ("\\", false, false);
}

bool isWineLoader (const juce::String& name)
{
    return name == "wine64" || name == "wine" || name == "wine64-preloader" || name == "wine-preloader";
}
} // namespace

juce::StringArray ProcessTable::executableNames (const juce::File& procRoot)
{
    juce::StringArray names;
    for (const auto& entry : juce::RangedDirectoryIterator (procRoot, false, "*", juce::File::findDirectories))
    {
        auto dir = entry.getFile();
        if (!dir.getFileName().containsOnly ("0123456789"))
            continue;
        const auto exe = lastComponent (readLink (dir.getChildFile ("exe")));
        const auto first = firstArgument (dir.getChildFile ("cmdline"));
        // Wine keeps the Windows program's path (or the one it was started with) as argv[0].
        juce::String name;
        if (exe.isNotEmpty() && !(isWineLoader (exe) && first.isNotEmpty()))
            name = exe;
        else
            name = lastComponent (first); // a Wine program, or a process whose executable we may not read
        if (name.isNotEmpty())
            names.add (name);
    }
    return names;
}
} // namespace qlm
