#pragma once

#include "platform/IPlatform.h"

#include <functional>
#include <mutex>
#include <vector>

namespace qlm::testing
{
// A platform for the install and self-update services: one product whose detection changes
// when an installer runs or an uninstall succeeds, with scripted answers and a record of calls.
struct ScriptedPlatform : IPlatform
{
    struct Run
    {
        juce::File program;
        juce::String parameters;
        bool wait;
        bool fileExisted;
    };

    juce::String platformName() override { return name; }
    juce::String computerName() override { return "test"; }
    bool isElevated() override { return false; }
    ProcessResult runProcess (juce::StringArray, int) override { return {}; }
    bool openUrl (juce::String) override { return false; }

    ProcessResult runElevatedAndWait (juce::File program, juce::String parameters) override
    {
        std::lock_guard<std::mutex> g (lock);
        runs.push_back ({program, parameters, true, program.existsAsFile()});
        if (installRun.started && installRun.exitCode == 0)
            current = afterInstall;
        return installRun;
    }

    ProcessResult runElevated (juce::File program, juce::String parameters) override
    {
        std::lock_guard<std::mutex> g (lock);
        runs.push_back ({program, parameters, false, program.existsAsFile()});
        return handOver;
    }

    bool verifySignature (juce::File, const SignatureInfo& expected, juce::String& detail) override
    {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> g (lock);
            lastSignature = expected;
            detail = signatureDetail;
            hook = onVerifySignature;
        }
        if (hook)
            hook();
        return signatureOk;
    }

    Detection detect (const Manifest&) override
    {
        std::lock_guard<std::mutex> g (lock);
        ++detections;
        return current;
    }

    bool uninstall (const Manifest&, const Detection&, juce::String& error) override
    {
        std::function<void()> hook;
        bool ok;
        {
            std::lock_guard<std::mutex> g (lock);
            ++uninstalls;
            error = uninstallError;
            if (uninstallOk && uninstallRemoves)
                current = {};
            ok = uninstallOk;
            hook = onUninstall;
        }
        if (hook)
            hook();
        return ok;
    }

    juce::String silentArgs (const Manifest&) override { return "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART"; }

    juce::StringArray runningProcesses (const juce::StringArray& names) override
    {
        std::lock_guard<std::mutex> g (lock);
        askedNames = names;
        return running;
    }

    static Detection installedAs (const juce::String& version)
    {
        Detection d;
        d.installed = true;
        d.version = version;
        d.source = "registry test";
        return d;
    }

    std::vector<Run> recordedRuns()
    {
        std::lock_guard<std::mutex> g (lock);
        return runs;
    }

    std::mutex lock;
    juce::String name = "windows";
    bool signatureOk = true;
    juce::String signatureDetail = "signed by the expected signer";
    std::function<void()> onVerifySignature; // runs on the caller's thread
    std::function<void()> onUninstall;       // likewise
    SignatureInfo lastSignature;
    ProcessResult installRun{true, 0, {}, {}};
    ProcessResult handOver{true, -1, {}, {}};
    Detection current;
    Detection afterInstall = installedAs ("1.2.0");
    bool uninstallOk = true;
    bool uninstallRemoves = true;
    juce::String uninstallError;
    juce::StringArray running;
    juce::StringArray askedNames;
    std::vector<Run> runs;
    int detections = 0;
    int uninstalls = 0;
};
} // namespace qlm::testing
