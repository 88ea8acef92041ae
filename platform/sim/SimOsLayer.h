#pragma once

#include "platform/OsLayer.h"
#include "platform/sim/AuthenticodeVerifier.h"
#include "platform/sim/RegistryHive.h"
#include "platform/sim/WineRunner.h"

#include <functional>
#include <mutex>

namespace qlm
{
// The OS layer on systems other than Windows: a simulated Windows host. Windows programs
// run through Wine in a prefix, the registry is the prefix's HKEY_LOCAL_MACHINE hive,
// drive letters name the prefix's drives, processes come from /proc, signatures are
// checked with libcrypto against a trust store, credentials go to the Secret Service, and
// the process counts as elevated when it runs as root.
class SimOsLayer final : public OsLayer
{
public:
    struct Options
    {
        juce::File prefix;     // the Wine prefix, created on the first start of a Windows program
        juce::File trustStore; // PEM bundle or certificate folder; File() is the system's CA bundle
        juce::File wine = WineRunner::installedWine();
        juce::File wineServer = WineRunner::installedWineServer();
        // The Authenticode check of one file; empty: AuthenticodeVerifier with the trust store.
        std::function<AuthenticodeVerifier::Result (const juce::File&)> verify;

        // QELO_WINE_PREFIX / QELO_TRUST_STORE, else "wine_prefix" / "trust_store" of
        // "settings.json", when they name absolute paths; else the folder "wine" in the
        // application data folder and the system's CA bundle.
        static Options fromSettings();
    };

    explicit SimOsLayer (const Options& options);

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
    juce::uint32 verifyTrust (const juce::String& path) override;
    juce::String signerThumbprint (const juce::String& path) override;
    TrustCheck checkTrust (const juce::String& path) override;
    std::unique_ptr<HeldFile> holdFile (const juce::String& path) override;
    PathKind pathKind (const juce::String& path) override;
    juce::String environmentVariable (const juce::String& name) override;
    juce::String desktopFolder() override;

    const WinePrefix& prefix() const noexcept { return winePrefix; }

private:
    WinePrefix winePrefix;
    WineRunner runner;
    juce::File trustStore;
    std::function<AuthenticodeVerifier::Result (const juce::File&)> verify;

    std::mutex hiveLock;
    RegistryHive hive;
    juce::Time hiveTime;
    juce::int64 hiveSize = -1;

    // A host path (as the framework names downloaded files) or a Windows path in the prefix.
    juce::File hostFile (const juce::String& path) const;
    // The machine hive's path for a full key path, or false for any other root key.
    static bool machineKey (const juce::String& keyPath, juce::String& relative);
    template <typename Reader> auto withHive (Reader&& reader);
};
} // namespace qlm
