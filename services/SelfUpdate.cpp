#include "services/SelfUpdate.h"

#include "core/ApiClient.h"
#include "core/ErrorMessages.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/Versions.h"
#include "platform/IPlatform.h"
#include "platform/PlatformNames.h"
#include "services/InstallManager.h"

namespace qlm
{
SelfUpdate::SelfUpdate (ApiClient& a, Log& l) : api (a), log (l), downloader (l)
{
    quitRequest = []
    {
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
    };

    // Made on the owner's thread, so the pool thread only ever reads the shared pointer.
    masterReference.getSharedPointer (this);
}

SelfUpdate::~SelfUpdate()
{
    shuttingDown = true;
    pool.removeAllJobs (true, shutdownWaitMs);
    masterReference.clear();
}

SelfUpdate::State SelfUpdate::state() const
{
    const juce::ScopedLock sl (lock);
    return current;
}

void SelfUpdate::check (CheckCallback callback)
{
    juce::WeakReference<SelfUpdate> self (this);

    pool.addJob (
        [this, self, callback = std::move (callback)]
        {
            auto result = checkJob();

            juce::MessageManager::callAsync (
                [self, result, callback]
                {
                    if (auto* service = self.get())
                        service->checkDone (result, callback);
                });
        });
}

SelfUpdate::State SelfUpdate::checkJob()
{
    State result;
    result.checked = true;

    const auto response = api.selfUpdateLatest (platformName(), archName());

    if (response.networkError || response.status < 200 || response.status > 299)
    {
        result.error = friendlyMessage (response.error());
        log.write (Log::Warning, "selfupdate", "check failed");
        return result;
    }

    result.latest = parseUpdateInfo (response.json);
    result.updateAvailable =
        result.latest.version.isNotEmpty() && compareVersions (result.latest.version, currentVersion) > 0;
    log.write (Log::Info, "selfupdate",
               "latest " + result.latest.version + (result.updateAvailable ? " (update available)" : " (up to date)"));
    return result;
}

void SelfUpdate::checkDone (const State& result, const CheckCallback& callback)
{
    {
        const juce::ScopedLock sl (lock);
        current = result;
    }

    sendChangeMessage();

    if (callback)
        callback (result);
}

void SelfUpdate::downloadAndInstall (ProgressCallback onProgress, DoneCallback onDone)
{
    pool.addJob ([this, onProgress = std::move (onProgress), onDone = std::move (onDone)]
                 { downloadJob (onProgress, onDone); });
}

void SelfUpdate::downloadJob (const ProgressCallback& onProgress, const DoneCallback& onDone)
{
    const auto latest = state().latest;

    postProgress (onProgress, "Requesting download...", -1.0);

    const auto response = api.selfUpdateDownload (platformName(), archName());
    if (response.networkError || response.status < 200 || response.status > 299)
        return postDone (onDone, false, friendlyMessage (response.error()));

    auto grant = parseDownloadGrant (response.json);

    if (grant.sha256.isEmpty())
        grant.sha256 = latest.sha256;
    if (grant.size == 0)
        grant.size = latest.size;
    if (grant.signature.type.isEmpty())
        grant.signature = latest.signature;

    const bool windows = platformName() == "windows";
    const auto fileName =
        grant.filename.isNotEmpty() ? grant.filename
                                    : juce::String ("QeloLicenseManager_update") + (windows ? ".exe" : ".pkg");
    juce::String why;
    const auto destination = downloadTarget (Settings::downloadsDirectory(), fileName, why);
    if (destination == juce::File())
    {
        log.write (Log::Warning, "selfupdate", "installer file name refused (" + why + "): " + fileName);
        return postDone (onDone, false, "Unable to download installer.");
    }

    const auto headers = "X-Qelo-Client: " + api.userAgent() + "\r\n";
    const auto address = api.buildUrl (grant.url);

    const auto result = downloader.download (
        address, headers, destination, grant.size,
        [this, &onProgress] (double fraction, juce::int64, juce::int64)
        { postProgress (onProgress, "Downloading " + juce::String ((int)(fraction * 100.0)) + "%", fraction); },
        &shuttingDown);

    if (!result.ok)
        return postDone (onDone, false, result.userMessage);

    postProgress (onProgress, "Verifying package...", -1.0);

    // The file that runs is the file that was checked: held from before the checksum until
    // it has been started, and read and started through the hold.
    HeldInstaller installer (result.file);
    juce::String detail;
    if (!verifySha256 (installer, grant.sha256, grant.size, detail))
    {
        log.write (Log::Error, "selfupdate", "checksum: " + detail);
        return postDone (onDone, false, "Installer verification failed.");
    }

    if (!verifySignature (installer, grant.signature, detail))
    {
        log.write (Log::Error, "selfupdate", "signature: " + detail);
        return postDone (onDone, false, "Installer verification failed.");
    }

    log.write (Log::Info, "selfupdate", "package verified, launching installer");
    postProgress (onProgress, "Installing update...", -1.0);

    if (windows)
    {
        const auto run = platform().runElevated (
            installer.heldFile(), "/SILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /SELFUPDATE=1");
        if (!run.started)
            return postDone (onDone, false, run.error);

        log.write (Log::Info, "selfupdate", "installer started, quitting so it can replace the executable");
        postDone (onDone, true, "Installing the update - QELO License Manager will close and reopen.");
        postQuit();
        return;
    }

    const auto run = platform().runElevatedAndWait (installer.heldFile(), {});
    if (!run.started)
        return postDone (onDone, false, run.error);

    postDone (onDone, true, "The update has been installed. Please restart QELO License Manager.");
}

void SelfUpdate::postProgress (const ProgressCallback& onProgress, const juce::String& text, double fraction)
{
    juce::WeakReference<SelfUpdate> self (this);
    juce::MessageManager::callAsync (
        [self, onProgress, text, fraction]
        {
            if (self.get() != nullptr && onProgress)
                onProgress (text, fraction);
        });
}

void SelfUpdate::postDone (const DoneCallback& onDone, bool ok, const juce::String& message)
{
    juce::WeakReference<SelfUpdate> self (this);
    juce::MessageManager::callAsync (
        [self, onDone, ok, message]
        {
            if (self.get() != nullptr && onDone)
                onDone (ok, message);
        });
}

void SelfUpdate::postQuit()
{
    juce::WeakReference<SelfUpdate> self (this);
    juce::MessageManager::callAsync (
        [self]
        {
            // The timer is the framework's own, so the request still comes should the service go first.
            if (auto* service = self.get(); service != nullptr && service->quitRequest)
                juce::Timer::callAfterDelay (quitDelayMs, service->quitRequest);
        });
}
} // namespace qlm
