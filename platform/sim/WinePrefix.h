#pragma once

#include <juce_core/juce_core.h>

namespace qlm
{
// The folder of a Wine prefix and the mapping of Windows paths onto it: "C:\..." is the
// prefix's "drive_c", any other drive letter X its "drive_x".
class WinePrefix
{
public:
    explicit WinePrefix (const juce::File& folder);

    const juce::File& folder() const noexcept { return root; }
    juce::File systemHive() const { return root.getChildFile ("system.reg"); }
    juce::File driveFolder (juce::juce_wchar letter) const;

    // The host file a Windows path names: drive-absolute ("C:\x", "c:/x"), rooted on the
    // system drive ("\x") or "\\?\C:\x". Components match existing names without case, as
    // on Windows; "." and ".." are resolved and never climb above the drive's root.
    // Relative paths, UNC paths and devices give File().
    juce::File hostPath (const juce::String& windowsPath) const;

    // The Windows name of a host file: on one of the prefix's drives when it lies inside one,
    // else on Wine's drive Z:, which is the host's root folder.
    juce::String windowsPath (const juce::File& hostFile) const;

private:
    juce::File root;
};
} // namespace qlm
