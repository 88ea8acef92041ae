/*
 * Keeps the refresh token as one credential entry through osLayer(), stored as raw UTF-8 bytes
 * under a fixed target and user name.
 */
#include "platform/CredentialStore.h"

#include "platform/OsLayer.h"

namespace qlm
{
namespace
{
const juce::String target = "QeloAudio/LicenseManager/refresh";
const juce::String userName = "qelo";
constexpr juce::uint32 errorNotFound = 1168;
} // namespace

bool CredentialStore::writeRefreshToken (const juce::String& token, juce::String& error)
{
    // No terminating zero is stored, so the read rebuilds the text from the byte count alone.
    const juce::MemoryBlock blob (token.toRawUTF8(), token.getNumBytesAsUTF8());
    juce::uint32 errorCode = 0;
    if (osLayer().credentialWrite (target, userName, blob, errorCode))
        return true;

    error = "Windows Credential Manager refused the write (error " + juce::String (errorCode) + ").";
    return false;
}

juce::String CredentialStore::readRefreshToken()
{
    juce::MemoryBlock blob;
    if (!osLayer().credentialRead (target, blob) || blob.isEmpty())
        return {};
    return juce::String::fromUTF8 (static_cast<const char*> (blob.getData()), (int)blob.getSize());
}

bool CredentialStore::deleteRefreshToken()
{
    juce::uint32 errorCode = 0;
    // A delete failing with errorNotFound still succeeds, since afterwards no entry remains either
    // way.
    return osLayer().credentialDelete (target, errorCode) || errorCode == errorNotFound;
}
} // namespace qlm
