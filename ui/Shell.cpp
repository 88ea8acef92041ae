#include "ui/Shell.h"

#if JUCE_LINUX
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;
#endif

namespace qlm::Shell
{
namespace
{
std::function<void (const juce::URL&)>& opener()
{
    static std::function<void (const juce::URL&)> current;
    return current;
}

#if JUCE_LINUX
// The framework tries xdg-open and then six browsers by name, and every one that is missing
// says so on the terminal. xdg-open alone finds the desktop's browser or file manager; what it
// has to say stays off the terminal. The shell leaves it running on its own and ends at once,
// so nothing is left to wait for.
void xdgOpen (const juce::String& target)
{
    const char* argv[] = {"sh", "-c", "xdg-open \"$1\" </dev/null >/dev/null 2>&1 &", "sh", target.toRawUTF8(), nullptr};
    pid_t shell = 0;
    if (posix_spawn (&shell, "/bin/sh", nullptr, nullptr, const_cast<char**> (argv), environ) == 0)
        waitpid (shell, nullptr, 0);
}
#endif
} // namespace

void open (const juce::URL& url)
{
    if (opener())
        opener() (url);
    else
#if JUCE_LINUX
        xdgOpen (url.toString (true));
#else
        url.launchInDefaultBrowser();
#endif
}

void revealFolder (const juce::File& folder)
{
    if (opener())
        opener() (juce::URL (folder));
    else
#if JUCE_LINUX
        xdgOpen (folder.getFullPathName());
#else
        folder.startAsProcess();
#endif
}

ScopedOpener::ScopedOpener (std::function<void (const juce::URL&)> replacement) : previous (std::move (opener()))
{
    opener() = std::move (replacement);
}

ScopedOpener::~ScopedOpener()
{
    opener() = std::move (previous);
}
} // namespace qlm::Shell
