#pragma once

#include <juce_core/juce_core.h>

namespace qlm
{
// The remembered refresh token: one generic entry of the Windows Credential Manager.
class CredentialStore
{
public:
    // False with error set to the system's reason when the entry could not be written.
    static bool writeRefreshToken (const juce::String& token, juce::String& error);
    // Empty when there is no entry or it cannot be read.
    static juce::String readRefreshToken();
    // True when no entry remains, also when there was none.
    static bool deleteRefreshToken();
};
} // namespace qlm
