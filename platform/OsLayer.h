#pragma once

#include "platform/HeldFile.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace qlm
{
// The few operating-system calls the platform logic needs, kept behind one small
// interface so that all the rules above them run and are tested on any host.
// Paths are Windows paths given as text; registry key paths are full paths such as
// "HKEY_LOCAL_MACHINE\SOFTWARE\...\" and are always read in the 64-bit view.
class OsLayer
{
public:
    virtual ~OsLayer() = default;

    virtual bool registryKeyExists (const juce::String& keyPath) = 0;
    // The value as text, empty when the key or the value is absent.
    virtual juce::String registryString (const juce::String& keyPath, const juce::String& valueName) = 0;

    // One generic credential per target, kept for this user on this computer.
    // On failure errorCode receives the system error number.
    virtual bool credentialWrite (const juce::String& target, const juce::String& userName,
                                  const juce::MemoryBlock& blob, juce::uint32& errorCode) = 0;
    virtual bool credentialRead (const juce::String& target, juce::MemoryBlock& blob) = 0;
    virtual bool credentialDelete (const juce::String& target, juce::uint32& errorCode) = 0;

    // The executable file names of the running processes, in snapshot order;
    // false when no snapshot could be taken.
    virtual bool processNames (juce::StringArray& names) = 0;

    // True only when the process token could be read and reports elevation.
    virtual bool tokenIsElevated() = 0;

    struct ShellStart
    {
        bool started = false;
        juce::uint32 errorCode = 0; // the system error when not started
        juce::String failureText;   // set instead of a code when this host cannot start programs at all
        bool hasProcess = false;    // a process handle came back (waiting starts only)
        int exitCode = -1;          // read after waiting, -1 when unreadable
    };

    // The shell's "runas" start; with wait, blocks until the program ends, and calls started
    // (when set) once the program runs, before the wait.
    virtual ShellStart shellRunAs (const juce::String& program, const juce::String& parameters, bool wait,
                                   const std::function<void()>& started = {}) = 0;

    // The code of the generic Authenticode verification of the file.
    virtual juce::uint32 verifyTrust (const juce::String& path) = 0;
    // The SHA-1 hash of the first signer's certificate, 40 upper-case hex digits; empty on any failure.
    virtual juce::String signerThumbprint (const juce::String& path) = 0;

    struct TrustCheck
    {
        juce::uint32 code = 0;
        juce::String thumbprint;
    };
    // Both answers above for one file. A layer that learns both from one look at the file
    // (the simulated host) answers them from that one look.
    virtual TrustCheck checkTrust (const juce::String& path) { return {verifyTrust (path), signerThumbprint (path)}; }

    // Opens the file and holds it (HeldFile); null when it cannot be opened or held.
    virtual std::unique_ptr<HeldFile> holdFile (const juce::String& path) = 0;

    enum class PathKind
    {
        none,
        file,
        folder
    };
    virtual PathKind pathKind (const juce::String& path) = 0;

    // Empty when unset.
    virtual juce::String environmentVariable (const juce::String& name) = 0;

    // The user's shell folders as the system knows them where they may lie elsewhere than
    // in the profile (Documents, Desktop, Downloads, Music, Pictures, Videos, redirected for
    // example to a cloud folder); empty where the layer knows none beyond the environment.
    virtual juce::StringArray userShellFolders() { return {}; }

    // The user's Desktop folder as the shell reports it; empty when it reports none.
    virtual juce::String desktopFolder() { return {}; }

    // The layer of this build: the Win32 calls on Windows, the host's own layer elsewhere.
    static std::unique_ptr<OsLayer> createDefault();
};

// The process-wide layer, created on first use (or the one a test put in place).
OsLayer& osLayer();
} // namespace qlm
