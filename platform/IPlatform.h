#pragma once

#include "core/ApiRecords.h"
#include "platform/Detection.h"
#include "platform/HeldFile.h"
#include "platform/ProcessResult.h"
#include "platform/StartGuard.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace qlm
{
// Everything the services need from the operating system beyond the framework's
// files, streams and registry reader. Reached through platform().
class IPlatform
{
public:
    virtual ~IPlatform() = default;

    virtual juce::String platformName() = 0;
    virtual juce::String computerName() = 0;
    virtual bool isElevated() = 0;
    // With a guard, the start is checked and made under it (StartGuard): once it is closed
    // nothing starts, and the answer is refused, with StartGuard::refusedText as the error.
    virtual ProcessResult runElevatedAndWait (juce::File program, juce::String parameters,
                                              StartGuard* guard = nullptr) = 0;
    virtual ProcessResult runElevated (juce::File program, juce::String parameters, StartGuard* guard = nullptr) = 0;
    virtual ProcessResult runProcess (juce::StringArray arguments, int timeoutMs) = 0;
    virtual bool openUrl (juce::String address) = 0;
    virtual bool verifySignature (juce::File file, const SignatureInfo& expected, juce::String& detail) = 0;
    virtual Detection detect (const Manifest& manifest) = 0;
    virtual bool uninstall (const Manifest& manifest, const Detection& detection, juce::String& error,
                            StartGuard* guard = nullptr) = 0;
    virtual juce::String silentArgs (const Manifest& manifest) = 0;
    virtual juce::StringArray runningProcesses (const juce::StringArray& names) = 0;

    // Holds the file from before its checks until it has been started, so that the file
    // that runs is the file that was checked (HeldFile). Null when it cannot be held; a
    // platform that cannot hold files at all answers null, and nothing is started.
    virtual std::unique_ptr<HeldFile> holdFile (const juce::File&) { return nullptr; }

    // The user's Desktop folder as the shell reports it; File() when it reports none.
    virtual juce::File desktopFolder() { return {}; }

    static std::unique_ptr<IPlatform> create();
};
} // namespace qlm
