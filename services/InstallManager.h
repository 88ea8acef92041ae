#pragma once

#include "core/Downloader.h"
#include "core/SerialWorker.h"
#include "platform/Detection.h"
#include "platform/StartGuard.h"
#include "services/Catalog.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <optional>

namespace qlm
{
class ApiClient;
class Settings;
class Log;

// One install, update or uninstall of one owned product at a time, on a thread of its own.
// Progress and the outcome reach the message thread through the callbacks given to start.
class InstallManager : public juce::Thread
{
public:
    enum class Operation
    {
        Install = 0,
        Update = 1,
        Uninstall = 2
    };

    struct Progress
    {
        juce::String text;
        double fraction = -1.0; // negative: indeterminate
    };

    struct Outcome
    {
        bool ok = false;
        bool cancelled = false; // stopped by the cancel flag; a fault while it was up is no cancel
        juce::String message;
        Detection detection;
    };

    using ProgressCallback = std::function<void (Progress)>;
    using DoneCallback = std::function<void (Outcome)>;

    InstallManager (ApiClient& api, Catalog& catalog, Settings& settings, Log& log);
    ~InstallManager() override;

    // Message thread. While an operation runs, onDone (when set) is called at once with a refusal.
    void start (Operation operation, const Catalog::Entry& entry, ProgressCallback onProgress, DoneCallback onDone);

    // The audio hosts running now, without ".exe".
    static juce::StringArray runningDaws();
    static juce::StringArray dawProcessNames();

    // The window has closed: the operation under way ends as it can (a download at once), and
    // no installer or uninstaller starts from now on; one that has started runs to its end.
    // Returns at once, or once a start being made has been made. The destructor calls it.
    void requestQuit();

    // The id of the entry being worked on while busy, else empty.
    juce::String currentEntryId() const;

    // What is being worked on while busy, else nothing (a later start is told what it waits for).
    struct Work
    {
        Operation operation = Operation::Install;
        juce::String displayName;
    };
    std::optional<Work> currentWork() const;

    std::atomic<bool> busy{false};
    std::atomic<bool> cancelRequested{false};
    // Up once the running operation reads cancelRequested no more: its download has ended (an
    // uninstall never reads it). Cleared by each accepted start.
    std::atomic<bool> cancelPointPassed{false};

private:
    void run() override;

    Outcome doInstallOrUpdate (const Catalog::Entry& entry, bool isUpdate);
    Outcome doUninstall (const Catalog::Entry& entry);
    void report (const juce::String& text, double fraction);
    void deliverProgress (const Progress& progress);
    void deliverOutcome (const Outcome& outcome, const juce::String& entryId);

    ApiClient& api;
    Catalog& catalog;
    Settings& settings;
    Log& log;
    Downloader downloader;
    StartGuard starts;

    Operation operation = Operation::Install;
    Catalog::Entry entry;
    ProgressCallback onProgress;
    DoneCallback onDone;
    juce::CriticalSection lock;

    JUCE_DECLARE_WEAK_REFERENCEABLE (InstallManager)
    JUCE_DECLARE_NON_COPYABLE (InstallManager)
};

// Shared by the installer and the self-updater. A server-given file name, accepted only when it
// names a plain file directly inside the folder: no folder part, drive, "..", or device name.
// Returns an invalid File (and writes why) otherwise.
juce::File downloadTarget (const juce::File& folder, const juce::String& fileName, juce::String& why);
} // namespace qlm
