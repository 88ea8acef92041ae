#pragma once

#include "core/ApiRecords.h"
#include "core/SerialWorker.h"
#include "core/Downloader.h"
#include "platform/StartGuard.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>

namespace qlm
{
class ApiClient;
class Log;

// Keeps the manager itself up to date: checks for a newer release, and downloads, verifies and
// launches its installer, then asks the application to quit so the installer can replace it.
// Jobs run one at a time on a thread of their own; results reach the message thread.
class SelfUpdate : public juce::ChangeBroadcaster
{
public:
    struct State
    {
        bool checked = false;
        bool updateAvailable = false;
        UpdateInfo latest;
        juce::String error;
    };

    using CheckCallback = std::function<void (State)>;
    using ProgressCallback = std::function<void (const juce::String& text, double fraction)>;
    using DoneCallback = std::function<void (bool ok, const juce::String& message)>;

    SelfUpdate (ApiClient& api, Log& log);
    ~SelfUpdate() override;

    // Message thread.
    State state() const;
    void check (CheckCallback callback);
    void downloadAndInstall (ProgressCallback onProgress, DoneCallback onDone);

    // What the quit step calls 600 ms after the installer was handed over. By default it asks the
    // running application object, if any, to quit; tests put their own here.
    std::function<void()> quitRequest;

    static constexpr const char* currentVersion = "1.0.8";
    static constexpr int quitDelayMs = 600;

private:
    using Self = juce::WeakReference<SelfUpdate>;

    State checkJob();
    void downloadJob (const Self& self, const ProgressCallback& onProgress, const DoneCallback& onDone);
    void checkDone (const State& result, const CheckCallback& callback);
    // They touch nothing of the object: only the weak reference, which was taken on the
    // message thread.
    static void postProgress (const Self& self, const ProgressCallback& onProgress, const juce::String& text,
                              double fraction);
    static void postDone (const Self& self, const DoneCallback& onDone, bool ok, const juce::String& message);
    static void postQuit (const Self& self);

    std::atomic<bool> shuttingDown{false};
    StartGuard starts; // closed by the destructor: no installer starts after the window closed
    ApiClient& api;
    Log& log;
    Downloader downloader;
    juce::CriticalSection lock;
    State current;
    SerialWorker worker;

    JUCE_DECLARE_WEAK_REFERENCEABLE (SelfUpdate)
    JUCE_DECLARE_NON_COPYABLE (SelfUpdate)
};
} // namespace qlm
