/*
 * Stands in for the platform layer in tests. Each override answers from a public field the test
 * fills in beforehand, and several overrides also record what was asked (shell starts, path
 * queries, environment reads, holds taken and ended), so a test can check both the calls and their
 * order afterwards. Nothing is reset between calls, so a reused instance shows records from every
 * earlier call. Each held file writes its end event back into the fake that made it when it is
 * destroyed, so a hold must not outlive that fake.
 */
#pragma once

#include "platform/OsLayer.h"

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace qlm
{
// A scripted OS layer: tests fill in what the system holds and read back what was asked.
class FakeOsLayer : public OsLayer
{
public:
    // One recorded shellRunAs call, appended to starts in call order.
    struct Start
    {
        juce::String program, parameters;
        bool wait;
    };

    // registry: key path -> (value name -> text)
    std::map<juce::String, std::map<juce::String, juce::String>> registry;
    // Blobs stored by credentialWrite, keyed by target; a second write to the same target replaces
    // the first.
    std::map<juce::String, juce::MemoryBlock> credentials;
    juce::uint32 credentialWriteError = 0; // non-zero: writes fail with this code
    juce::StringArray processes;
    bool snapshotFails = false;
    bool elevated = false;
    // Template for what shellRunAs returns. A start that does not wait always has hasProcess
    // cleared, whatever this template says.
    ShellStart nextStart;
    std::vector<Start> starts;
    std::function<void()> whileWaiting; // called while a waited program "runs"
    // Per-path results for verifyTrust. A path missing here gets a fixed non-zero code, so a test
    // must list a path with 0 to get 0 back.
    std::map<juce::String, juce::uint32> trustCodes;
    std::map<juce::String, juce::String> thumbprints;
    std::map<juce::String, PathKind> paths;
    std::map<juce::String, juce::String> environment;
    int environmentReads = 0;
    juce::StringArray shellFolders;
    juce::StringArray pathQueries; // every path pathKind was asked about, in order
    // holdFile: the paths that cannot be held, the held name given to each path (else the
    // path itself), and every hold taken and ended, in order ("hold P" / "end P").
    std::set<juce::String> unholdable;
    std::map<juce::String, juce::String> heldNames;
    juce::StringArray holdEvents;

    // The defaults make every shell start succeed with a process and exit code 0, so tests only
    // need to script failures.
    FakeOsLayer()
    {
        nextStart.started = true;
        nextStart.hasProcess = true;
        nextStart.exitCode = 0;
    }

    // A key counts as existing only if the test added it to registry, even with no values under
    // it.
    bool registryKeyExists (const juce::String& keyPath) override { return registry.count (keyPath) > 0; }

    // Returns an empty string both for a missing key and for a missing value name, so the caller
    // cannot tell the two apart.
    juce::String registryString (const juce::String& keyPath, const juce::String& valueName) override
    {
        auto key = registry.find (keyPath);
        if (key == registry.end())
            return {};
        auto value = key->second.find (valueName);
        return value == key->second.end() ? juce::String() : value->second;
    }

    // With credentialWriteError set, nothing is stored and lastCredentialUser keeps its earlier
    // value. Otherwise a fresh copy of the blob is stored through copyOf.
    bool credentialWrite (const juce::String& target, const juce::String& userName, const juce::MemoryBlock& blob,
                          juce::uint32& errorCode) override
    {
        if (credentialWriteError != 0)
        {
            errorCode = credentialWriteError;
            return false;
        }
        lastCredentialUser = userName;
        credentials[target] = copyOf (blob);
        return true;
    }

    bool credentialRead (const juce::String& target, juce::MemoryBlock& blob) override
    {
        auto entry = credentials.find (target);
        if (entry == credentials.end())
            return false;
        blob = copyOf (entry->second);
        return true;
    }

    // errorCode is written only on failure. Deleting a target that was never stored fails with the
    // fixed code 1168.
    bool credentialDelete (const juce::String& target, juce::uint32& errorCode) override
    {
        if (credentials.erase (target) > 0)
            return true;
        errorCode = 1168;
        return false;
    }

    // When snapshotFails is set, names is left exactly as the caller passed it in.
    bool processNames (juce::StringArray& names) override
    {
        if (snapshotFails)
            return false;
        names = processes;
        return true;
    }

    bool tokenIsElevated() override { return elevated; }

    // Every call is recorded first, even one whose scripted start fails. With wait false, the
    // result reports no process and neither callback fires. With wait true and a process, started
    // runs and then whileWaiting runs, both on the calling thread before the result is returned.
    ShellStart shellRunAs (const juce::String& program, const juce::String& parameters, bool wait,
                           const std::function<void()>& started) override
    {
        starts.push_back ({program, parameters, wait});
        auto start = nextStart;
        if (!wait)
            start.hasProcess = false;
        if (wait && start.hasProcess)
        {
            if (started)
                started();
            if (whileWaiting)
                whileWaiting();
        }
        return start;
    }

    juce::uint32 verifyTrust (const juce::String& path) override
    {
        auto code = trustCodes.find (path);
        return code == trustCodes.end() ? 0x800B0100u : code->second;
    }

    juce::String signerThumbprint (const juce::String& path) override
    {
        auto thumbprint = thumbprints.find (path);
        return thumbprint == thumbprints.end() ? juce::String() : thumbprint->second;
    }

    // Each query is logged before the lookup, repeats included, so pathQueries shows both how many
    // calls were made and their order.
    PathKind pathKind (const juce::String& path) override
    {
        pathQueries.add (path);
        auto kind = paths.find (path);
        return kind == paths.end() ? PathKind::none : kind->second;
    }

    // Counts every read, misses included; an unset variable reads as an empty string.
    juce::String environmentVariable (const juce::String& name) override
    {
        ++environmentReads;
        auto value = environment.find (name);
        return value == environment.end() ? juce::String() : value->second;
    }

    // A path in unholdable returns null and logs nothing. Otherwise "hold P" is logged now and
    // "end P" when the returned object is destroyed. P is always the path asked for, even when
    // heldNames gives a different name for path() to report.
    std::unique_ptr<HeldFile> holdFile (const juce::String& path) override
    {
        if (unholdable.count (path) > 0)
            return nullptr;
        holdEvents.add ("hold " + path);
        auto name = heldNames.find (path);
        return std::make_unique<Hold> (*this, path, name == heldNames.end() ? path : name->second);
    }

    juce::StringArray userShellFolders() override { return shellFolders; }

    juce::String lastCredentialUser;

private:
    // Holds a reference to the fake, so it must be destroyed first. Its end event uses the
    // original path, not the held name.
    struct Hold : HeldFile
    {
        Hold (FakeOsLayer& o, const juce::String& p, const juce::String& n) : os (o), original (p), name (n) {}
        ~Hold() override { os.holdEvents.add ("end " + original); }
        juce::String path() const override { return name; }
        FakeOsLayer& os;
        juce::String original, name;
    };

    // The framework's copy assignment hands null to memcpy for an empty block.
    static juce::MemoryBlock copyOf (const juce::MemoryBlock& block)
    {
        return juce::MemoryBlock (block.getData(), block.getSize());
    }
};
} // namespace qlm
