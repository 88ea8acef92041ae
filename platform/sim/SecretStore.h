#pragma once

#include <juce_core/juce_core.h>

namespace qlm
{
// The Linux counterpart of the Credential Manager: generic credentials in the Secret
// Service (libsecret), one item per target name and user name, read and deleted by target.
// When no Secret Service answers, nothing is stored anywhere. Answers use the Windows error
// numbers of the same cases.
class SecretStore
{
public:
    enum Error : juce::uint32
    {
        ok = 0,
        notFound = 1168,      // ERROR_NOT_FOUND
        noLogonSession = 1312 // ERROR_NO_SUCH_LOGON_SESSION: no credential store to talk to
    };

    static juce::uint32 write (const juce::String& target, const juce::String& userName, const juce::MemoryBlock& blob);
    static juce::uint32 read (const juce::String& target, juce::MemoryBlock& blob);
    static juce::uint32 remove (const juce::String& target);
};
} // namespace qlm
