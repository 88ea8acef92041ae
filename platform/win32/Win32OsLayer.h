/*
 * Declares the Windows implementation of OsLayer. Each override maps one operation onto the Win32
 * call or framework wrapper that performs it, and the class keeps no state of its own.
 */
#pragma once

#include "platform/OsLayer.h"

namespace qlm
{
// The OS layer of the Windows build: the Win32 calls themselves, nothing more.
class Win32OsLayer final : public OsLayer
{
public:
    bool registryKeyExists (const juce::String& keyPath) override;
    juce::String registryString (const juce::String& keyPath, const juce::String& valueName) override;
    bool credentialWrite (const juce::String& target, const juce::String& userName, const juce::MemoryBlock& blob,
                          juce::uint32& errorCode) override;
    bool credentialRead (const juce::String& target, juce::MemoryBlock& blob) override;
    bool credentialDelete (const juce::String& target, juce::uint32& errorCode) override;
    bool processNames (juce::StringArray& names) override;
    bool tokenIsElevated() override;
    ShellStart shellRunAs (const juce::String& program, const juce::String& parameters, bool wait,
                           const std::function<void()>& started = {}) override;
    // Returns WinVerifyTrust's status unchanged; 0 means the signature verified.
    juce::uint32 verifyTrust (const juce::String& path) override;
    juce::String signerThumbprint (const juce::String& path) override;
    PathKind pathKind (const juce::String& path) override;
    juce::String environmentVariable (const juce::String& name) override;
    // Returns nullptr for a missing file, a folder or a link. Otherwise the file stays held until
    // the result is destroyed.
    std::unique_ptr<HeldFile> holdFile (const juce::String& path) override;
    juce::StringArray userShellFolders() override;
    juce::String desktopFolder() override;
};
} // namespace qlm
