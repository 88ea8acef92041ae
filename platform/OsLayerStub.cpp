// The layer of builds that are not for Windows and have no simulated Windows host:
// nothing is installed, nothing is running, nothing is signed, and every start fails
// with a reason saying why.
#ifndef _WIN32

#include "platform/OsLayer.h"

namespace qlm
{
namespace
{
constexpr juce::uint32 errorNotSupported = 50;             // ERROR_NOT_SUPPORTED
constexpr juce::uint32 errorNotFound = 1168;               // ERROR_NOT_FOUND
constexpr juce::uint32 trustProviderUnknown = 0x800B0001u; // TRUST_E_PROVIDER_UNKNOWN

class OsLayerStub final : public OsLayer
{
public:
    bool registryKeyExists (const juce::String&) override { return false; }
    juce::String registryString (const juce::String&, const juce::String&) override { return {}; }

    bool credentialWrite (const juce::String&, const juce::String&, const juce::MemoryBlock&,
                          juce::uint32& errorCode) override
    {
        errorCode = errorNotSupported;
        return false;
    }

    bool credentialRead (const juce::String&, juce::MemoryBlock&) override { return false; }

    bool credentialDelete (const juce::String&, juce::uint32& errorCode) override
    {
        errorCode = errorNotFound;
        return false;
    }

    bool processNames (juce::StringArray&) override { return false; }
    bool tokenIsElevated() override { return false; }

    ShellStart shellRunAs (const juce::String&, const juce::String&, bool) override
    {
        ShellStart start;
        start.errorCode = errorNotSupported;
        start.failureText = "Windows programs cannot be started on this system.";
        return start;
    }

    juce::uint32 verifyTrust (const juce::String&) override { return trustProviderUnknown; }
    juce::String signerThumbprint (const juce::String&) override { return {}; }
    PathKind pathKind (const juce::String&) override { return PathKind::none; }

    juce::String environmentVariable (const juce::String& name) override
    {
        return juce::SystemStats::getEnvironmentVariable (name, {});
    }
};
} // namespace

std::unique_ptr<OsLayer> OsLayer::createDefault()
{
    return std::make_unique<OsLayerStub>();
}
} // namespace qlm

#endif
