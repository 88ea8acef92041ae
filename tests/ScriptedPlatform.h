#pragma once

#include "core/Sha256.h"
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
        juce::String sha256;  // of the program's content when it was started
        int holdsAtStart = 0; // holds not yet ended when it was started
    };

    juce::String platformName() override { return name; }
    juce::String computerName() override { return "test"; }
    bool isElevated() override { return false; }
    ProcessResult runProcess (juce::StringArray, int) override { return {}; }
    bool openUrl (juce::String) override { return false; }

    // The starts below keep to the guard as the real platform does: checked and made under it,
    // the wait (onInstallerRun) after it.
    ProcessResult runElevatedAndWait (juce::File program, juce::String parameters, StartGuard* guard) override
    {
        call (&ScriptedPlatform::onStartRequested);
        StartGuard::Start check (guard);
        if (!check.allowed())
            return refusal();

        ProcessResult result;
        {
            std::lock_guard<std::mutex> g (lock);
            runs.push_back ({program, parameters, true, program.existsAsFile(), sha256OfFile (program), openHolds});
            if (installRun.started && installRun.exitCode == 0)
                current = afterInstall;
            result = installRun;
        }
        call (&ScriptedPlatform::onStarting);
        check.started();
        call (&ScriptedPlatform::onInstallerRun);
        return result;
    }

    ProcessResult runElevated (juce::File program, juce::String parameters, StartGuard* guard) override
    {
        call (&ScriptedPlatform::onStartRequested);
        StartGuard::Start check (guard);
        if (!check.allowed())
            return refusal();

        {
            std::lock_guard<std::mutex> g (lock);
            runs.push_back ({program, parameters, false, program.existsAsFile(), sha256OfFile (program), openHolds});
        }
        call (&ScriptedPlatform::onStarting);
        return handOver;
    }

    ProcessResult refusal()
    {
        std::lock_guard<std::mutex> g (lock);
        ++refusedStarts;
        ProcessResult result;
        result.refused = true;
        result.error = StartGuard::refusedText;
        return result;
    }

    // Runs the hook (if set) on the caller's thread, outside the lock.
    void call (std::function<void()> ScriptedPlatform::*hook)
    {
        std::function<void()> copy;
        {
            std::lock_guard<std::mutex> g (lock);
            copy = this->*hook;
        }
        if (copy)
            copy();
    }

    bool verifySignature (juce::File file, const SignatureInfo& expected, juce::String& detail) override
    {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> g (lock);
            lastSignature = expected;
            signedFile = file;
            detail = signatureDetail;
            hook = onVerifySignature;
        }
        if (hook)
            hook();
        return signatureOk;
    }

    Detection detect (const Manifest&) override
    {
        call (&ScriptedPlatform::onDetect);
        std::lock_guard<std::mutex> g (lock);
        ++detections;
        return current;
    }

    bool uninstall (const Manifest&, const Detection&, juce::String& error, StartGuard* guard) override
    {
        StartGuard::Start check (guard);
        if (!check.allowed())
        {
            error = refusal().error;
            return false;
        }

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
        call (&ScriptedPlatform::onRunningProcesses);
        std::lock_guard<std::mutex> g (lock);
        askedNames = names;
        return running;
    }

    // Like Windows, the held file is read and started by its own name. With snapshotHolds the
    // hold is a copy of the file made when it is taken, standing for the open file of the
    // simulated host, which keeps the held content whatever is later put under the name.
    std::unique_ptr<HeldFile> holdFile (const juce::File& file) override
    {
        std::lock_guard<std::mutex> g (lock);
        if (!holdsWork || !file.existsAsFile())
            return nullptr;
        ++holds;
        ++openHolds;
        auto held = file;
        if (snapshotHolds)
        {
            held = file.getSiblingFile (file.getFileName() + ".held" + juce::String (holds));
            file.copyFileTo (held);
        }
        return std::make_unique<Hold> (*this, held, snapshotHolds);
    }

    struct Hold : HeldFile
    {
        Hold (ScriptedPlatform& p, const juce::File& f, bool copy) : owner (p), file (f), isCopy (copy) {}
        ~Hold() override
        {
            std::lock_guard<std::mutex> g (owner.lock);
            --owner.openHolds;
            if (isCopy)
                file.deleteFile();
        }
        juce::String path() const override { return file.getFullPathName(); }
        ScriptedPlatform& owner;
        juce::File file;
        bool isCopy;
    };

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
    std::function<void()> onInstallerRun;    // likewise, while the installer "runs"
    std::function<void()> onStartRequested;  // likewise, when a start is asked for, before the guard
    std::function<void()> onStarting;        // likewise, while a start is being made (under the guard)
    std::function<void()> onDetect;          // likewise, before each detection
    std::function<void()> onRunningProcesses; // likewise, before the running-process answer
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
    bool holdsWork = true;
    bool snapshotHolds = false;
    int holds = 0, openHolds = 0;
    juce::File signedFile; // the file the last signature check was given
    int detections = 0;
    int uninstalls = 0;
    int refusedStarts = 0; // starts the closed guard refused
};
} // namespace qlm::testing
