#include "ui/Shell.h"

namespace qlm::Shell
{
namespace
{
std::function<void (const juce::URL&)>& opener()
{
    static std::function<void (const juce::URL&)> current;
    return current;
}
} // namespace

void open (const juce::URL& url)
{
    if (opener())
        opener() (url);
    else
        url.launchInDefaultBrowser();
}

void revealFolder (const juce::File& folder)
{
    if (opener())
        opener() (juce::URL (folder));
    else
        folder.startAsProcess();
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
