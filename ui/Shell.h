#pragma once

#include <juce_core/juce_core.h>

#include <functional>

// The desktop's browser and folder view. Tests replace the opener so that nothing is launched.
namespace qlm::Shell
{
// Opens a web address in the default browser, or a folder in the file manager.
void open (const juce::URL& url);
void revealFolder (const juce::File& folder);

// Replaces what open and revealFolder do while it lives (for tests).
class ScopedOpener
{
public:
    explicit ScopedOpener (std::function<void (const juce::URL&)> opener);
    ~ScopedOpener();

private:
    std::function<void (const juce::URL&)> previous;
};
} // namespace qlm::Shell
