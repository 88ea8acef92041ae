#pragma once

#include "platform/IPlatform.h"

namespace qlm
{
// The Windows platform: the rules of detection, uninstall, signature checks and
// elevated starts, over the calls of the OS layer (osLayer()). Holds no state.
class WindowsPlatform final : public IPlatform
{
public:
    juce::String platformName() override;
    juce::String computerName() override;
    bool isElevated() override;
    ProcessResult runElevatedAndWait (juce::File program, juce::String parameters,
                                      StartGuard* guard = nullptr) override;
    ProcessResult runElevated (juce::File program, juce::String parameters, StartGuard* guard = nullptr) override;
    ProcessResult runProcess (juce::StringArray arguments, int timeoutMs) override;
    bool openUrl (juce::String address) override;
    bool verifySignature (juce::File file, const SignatureInfo& expected, juce::String& detail) override;
    Detection detect (const Manifest& manifest) override;
    bool uninstall (const Manifest& manifest, const Detection& detection, juce::String& error,
                    StartGuard* guard = nullptr) override;
    juce::String silentArgs (const Manifest& manifest) override;
    juce::StringArray runningProcesses (const juce::StringArray& names) override;
    std::unique_ptr<HeldFile> holdFile (const juce::File& file) override;
    juce::File desktopFolder() override;
};

// The path with its %NAME% references replaced by the environment's values.
juce::String expandEnvironmentPath (const juce::String& path);

// The SHA-1 thumbprint of the file's signer certificate, upper-case hex; empty when unsigned.
juce::String signerThumbprint (const juce::File& file);
} // namespace qlm
