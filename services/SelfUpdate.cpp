/*
 * Checks the server for a newer release of the manager and, on request, downloads, verifies and
 * launches its installer, all on a serial worker thread, with results posted to the message
 * thread. check and downloadAndInstall each queue one job. Each job runs under a CancelScope bound
 * to shuttingDown, and it reaches the message thread only through callAsync lambdas that hold a
 * weak reference taken on the message thread, so those lambdas do nothing once the object is gone.
 * downloadJob fills missing grant fields from the state stored by the last completed check. The
 * destructor raises shuttingDown, closes the start guard, waits for the worker and clears the
 * weak-reference master last.
 */
#include "services/SelfUpdate.h"

#include "core/ApiClient.h"
#include "core/ErrorMessages.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/Versions.h"
#include "core/WebTransfer.h"
#include "platform/IPlatform.h"
#include "platform/PlatformNames.h"
#include "services/InstallManager.h"

namespace qlm
{
// getInstance is null when no application object runs, and then the default request does nothing.
SelfUpdate::SelfUpdate (ApiClient& a, Log& l) : api (a), log (l), downloader (l)
{
    quitRequest = []
    {
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
    };
}

SelfUpdate::~SelfUpdate()
{
    // Ends the exchange or download under way. A step no flag reaches (a signature check) is
    // waited for, never killed, and launches nothing once it ends.
    shuttingDown = true;
    starts.close();
    // The busy branch only adds log lines around the wait; the unconditional stop below also
    // covers an idle worker.
    if (worker.busy())
    {
        log.write (Log::Info, "selfupdate", "quitting: waiting for the update step under way to end");
        worker.stop();
        log.write (Log::Info, "selfupdate", "quitting: the update step under way has ended");
    }
    worker.stop();
    masterReference.clear();
}

SelfUpdate::State SelfUpdate::state() const
{
    // Locked because checkDone writes current on the message thread while downloadJob reads it on
    // the worker thread.
    const juce::ScopedLock sl (lock);
    return current;
}

void SelfUpdate::check (CheckCallback callback)
{
    juce::WeakReference<SelfUpdate> self (this);

    worker.add (
        [this, self, callback = std::move (callback)]
        {
            // Ties the API calls inside checkJob to shuttingDown, so the destructor can cut the
            // exchange short instead of waiting for it.
            const CancelScope scope (shuttingDown);
            auto result = checkJob();

            juce::MessageManager::callAsync (
                [self, result, callback]
                {
                    // The result was copied into the lambda; it is stored and reported only if the
                    // object still exists when the message thread runs it.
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

    // Any transport failure or non-2xx status gives a state that is checked, carries an error and
    // has updateAvailable false.
    if (response.networkError || response.status < 200 || response.status > 299)
    {
        result.error = friendlyMessage (response.error());
        log.write (Log::Warning, "selfupdate", "check failed");
        return result;
    }

    result.latest = parseUpdateInfo (response.json);
    // An empty version from the server never counts as an update, whatever compareVersions would
    // return.
    result.updateAvailable =
        result.latest.version.isNotEmpty() && compareVersions (result.latest.version, currentVersion) > 0;
    log.write (Log::Info, "selfupdate",
               "latest " + Log::fromServer (result.latest.version) + (result.updateAvailable ? " (update available)" : " (up to date)"));
    return result;
}

void SelfUpdate::checkDone (const State& result, const CheckCallback& callback)
{
    {
        // Stored before the change message, so a listener that calls state() in its handler sees
        // the new result.
        const juce::ScopedLock sl (lock);
        current = result;
    }

    sendChangeMessage();

    if (callback)
        callback (result);
}

void SelfUpdate::downloadAndInstall (ProgressCallback onProgress, DoneCallback onDone)
{
    // Taken here, on the message thread: reports the worker has posted may run after the
    // object and its weak-reference master are gone.
    juce::WeakReference<SelfUpdate> self (this);

    worker.add (
        [this, self, onProgress = std::move (onProgress), onDone = std::move (onDone)]
        {
            const CancelScope scope (shuttingDown);
            downloadJob (self, onProgress, onDone);
        });
}

void SelfUpdate::downloadJob (const Self& self, const ProgressCallback& onProgress, const DoneCallback& onDone)
{
    // Taken under the lock; if no check has completed, this is a default State with empty fields.
    const auto latest = state().latest;

    postProgress (self, onProgress, "Requesting download...", -1.0);

    const auto response = api.selfUpdateDownload (platformName(), archName());
    if (response.networkError || response.status < 200 || response.status > 299)
        return postDone (self, onDone, false, friendlyMessage (response.error()));

    auto grant = parseDownloadGrant (response.json);

    // Fields the grant leaves empty or zero fall back to the last check's values. For example, a
    // grant with size 0 takes latest.size, and the downloader and the checksum then use that size.
    if (grant.sha256.isEmpty())
        grant.sha256 = latest.sha256;
    if (grant.size == 0)
        grant.size = latest.size;
    if (grant.signature.type.isEmpty())
        grant.signature = latest.signature;

    const bool windows = platformName() == "windows";
    // Whichever name is chosen still goes through downloadTarget. A refused name ends the job with
    // a generic message, and the reason goes only to the log.
    const auto fileName =
        grant.filename.isNotEmpty() ? grant.filename
                                    : juce::String ("QeloLicenseManager_update") + (windows ? ".exe" : ".pkg");
    juce::String why;
    const auto destination = downloadTarget (Settings::downloadsDirectory(), fileName, why);
    if (destination == juce::File())
    {
        log.write (Log::Warning, "selfupdate", "installer file name refused (" + why + "): " + Log::fromServer (fileName));
        return postDone (self, onDone, false, "Unable to download installer.");
    }

    const auto headers = "X-Qelo-Client: " + api.userAgent() + "\r\n";
    const auto address = api.buildUrl (grant.url);

    // self and onProgress are captured by reference because download returns before this frame
    // ends. Passing &shuttingDown lets the destructor stop the transfer. The percentage is
    // truncated: a fraction of 0.456 shows "Downloading 45%".
    const auto result = downloader.download (
        address, headers, destination, grant.size,
        [this, &self, &onProgress] (double fraction, juce::int64, juce::int64)
        { postProgress (self, onProgress, "Downloading " + juce::String ((int)(fraction * 100.0)) + "%", fraction); },
        &shuttingDown);

    if (!result.ok)
        return postDone (self, onDone, false, result.userMessage);

    postProgress (self, onProgress, "Verifying package...", -1.0);

    // The file that runs is the file that was checked: held from before the checksum until
    // it has been started, and read and started through the hold.
    HeldInstaller installer (result.file);
    // The same detail string carries the reason for whichever check fails; each failure shows the
    // user the same message.
    juce::String detail;
    if (!verifySha256 (installer, grant.sha256, grant.size, detail))
    {
        log.write (Log::Error, "selfupdate", "checksum: " + detail);
        return postDone (self, onDone, false, "Installer verification failed.");
    }

    if (!verifySignature (installer, grant.signature, detail))
    {
        log.write (Log::Error, "selfupdate", "signature: " + detail);
        return postDone (self, onDone, false, "Installer verification failed.");
    }

    // The window has closed meanwhile: an installer that appears after it would surprise the user.
    // The start checks it again under the guard the destructor closes.
    const auto quitting = [this]
    {
        log.write (Log::Info, "selfupdate", "package verified, but quitting: the installer was not started");
    };
    if (shuttingDown.load())
        return quitting();

    log.write (Log::Info, "selfupdate", "package verified, launching installer");
    postProgress (self, onProgress, "Installing update...", -1.0);

    if (windows)
    {
        // Passing &starts lets the guard refuse the launch once the destructor has closed it. A
        // refusal logs and posts nothing.
        const auto run = platform().runElevated (
            installer.heldFile(), "/SILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /SELFUPDATE=1", &starts);
        if (run.refused)
            return quitting();
        if (!run.started)
            return postDone (self, onDone, false, run.error);

        log.write (Log::Info, "selfupdate", "installer started, quitting so it can replace the executable");
        postDone (self, onDone, true, "Installing the update - QELO License Manager will close and reopen.");
        // Posted after the done report, so the message thread shows the result before it arms the
        // quit timer.
        postQuit (self);
        return;
    }

    // On other platforms the job waits for the installer to finish and does not quit; the message
    // asks the user to restart instead.
    const auto run = platform().runElevatedAndWait (installer.heldFile(), {}, &starts);
    if (run.refused)
        return quitting();
    if (!run.started)
        return postDone (self, onDone, false, run.error);

    postDone (self, onDone, true, "The update has been installed. Please restart QELO License Manager.");
}

void SelfUpdate::postProgress (const Self& self, const ProgressCallback& onProgress, const juce::String& text,
                               double fraction)
{
    juce::MessageManager::callAsync (
        [self, onProgress, text, fraction]
        {
            // Static and given only copies, so nothing of the object is touched until self proves
            // it still exists on the message thread.
            if (self.get() != nullptr && onProgress)
                onProgress (text, fraction);
        });
}

void SelfUpdate::postDone (const Self& self, const DoneCallback& onDone, bool ok, const juce::String& message)
{
    juce::MessageManager::callAsync (
        [self, onDone, ok, message]
        {
            if (self.get() != nullptr && onDone)
                onDone (ok, message);
        });
}

void SelfUpdate::postQuit (const Self& self)
{
    juce::MessageManager::callAsync (
        [self]
        {
            // The timer is the framework's own, so the request still comes should the service go first.
            if (auto* service = self.get(); service != nullptr && service->quitRequest)
                juce::Timer::callAfterDelay (quitDelayMs, service->quitRequest);
        });
}
} // namespace qlm
