#include "services/InstallManager.h"

#include "core/ApiClient.h"
#include "core/ApiRecords.h"
#include "core/ErrorMessages.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/UrlOrigin.h"
#include "core/WebTransfer.h"
#include "platform/IPlatform.h"
#include "platform/PlatformNames.h"

namespace qlm
{
namespace
{
const char* const manifestInvalidText = "The product information could not be loaded. Please refresh and try again.";
const char* const downloadFailedText = "Unable to download installer.";
const char* const verificationFailedText = "Installer verification failed.";

bool isDeviceName (const juce::String& fileName)
{
    static const juce::StringArray devices{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};

    // Windows ignores the extension and trailing spaces of a device name ("nul.txt", "COM1 .exe").
    const auto base = fileName.upToFirstOccurrenceOf (".", false, false).trimEnd().toUpperCase();
    if (devices.contains (base))
        return true;

    if (base.length() != 4 || !(base.startsWith ("COM") || base.startsWith ("LPT")))
        return false;

    // The superscript digits one, two and three count as digits here too (U+00B9, U+00B2, U+00B3).
    const auto number = base[3];
    return juce::CharacterFunctions::isDigit (number) || number == 0xb9 || number == 0xb2 || number == 0xb3;
}

// Characters that do not show, or that reorder what is shown: the name the user and the log
// see would not be the name of the file. Controls (C0, DEL, C1), the format characters
// (Unicode category Cf: soft hyphen, bidirectional marks, embeddings, overrides and isolates,
// zero-width characters, the word joiner and invisible operators, the byte-order mark, the
// interlinear annotations, tags), the line and paragraph separators, and the invisible
// fillers and selectors (combining grapheme joiner, Hangul fillers, variation selectors).
bool isHiddenCharacter (juce::juce_wchar c)
{
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
        return true;

    static const juce::juce_wchar ranges[][2] = {
        {0x00ad, 0x00ad},   {0x034f, 0x034f},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
        {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x115f, 0x1160},   {0x17b4, 0x17b5},
        {0x180b, 0x180f},   {0x200b, 0x200f},   {0x2028, 0x202e},   {0x2060, 0x206f},   {0x3164, 0x3164},
        {0xfe00, 0xfe0f},   {0xfeff, 0xfeff},   {0xffa0, 0xffa0},   {0xfff0, 0xfffb},   {0x110bd, 0x110bd},
        {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe0fff},
    };
    for (const auto& range : ranges)
        if (c >= range[0] && c <= range[1])
            return true;
    return false;
}
} // namespace

juce::File downloadTarget (const juce::File& folder, const juce::String& fileName, juce::String& why)
{
    if (fileName.isEmpty())
        why = "empty file name";
    else if (fileName.containsAnyOf ("/\\:"))
        why = "file name with a folder or drive part";
    else if (fileName.containsOnly (". "))
        why = "file name of dots";
    else if (isDeviceName (fileName))
        why = "reserved device name";
    else
    {
        for (auto p = fileName.getCharPointer(); !p.isEmpty(); ++p)
        {
            if (isHiddenCharacter (*p))
            {
                why = "control, format or invisible character in file name";
                return {};
            }
        }

        const auto target = folder.getChildFile (fileName);
        if (target.getParentDirectory() == folder)
            return target;

        why = "file name outside the downloads folder";
    }
    return {};
}

//==============================================================================
InstallManager::InstallManager (ApiClient& a, Catalog& c, Settings& s, Log& l)
    : juce::Thread ("QlmInstall"), api (a), catalog (c), settings (s), log (l), downloader (l)
{
    // Made here, on the owner's thread, so the worker only ever reads the shared pointer.
    masterReference.getSharedPointer (this);
}

InstallManager::~InstallManager()
{
    // A download ends at the cancel flag; a signature check or an installer already started
    // cannot be stopped and is waited for, however long it takes: a killed worker could leave an
    // install half done. The worker logs how it ended.
    requestQuit();
    if (isThreadRunning())
    {
        log.write (Log::Info, "install", "quitting: waiting for the operation under way to end");
        endThread (*this);
        log.write (Log::Info, "install", "quitting: the operation under way has ended");
    }
    masterReference.clear();
}

void InstallManager::requestQuit()
{
    cancelRequested = true;
    signalThreadShouldExit();
    starts.close();
}

juce::StringArray InstallManager::dawProcessNames()
{
    return {"ProTools.exe",
            "Ableton Live 12 Suite.exe",
            "Ableton Live 12 Standard.exe",
            "Ableton Live 12 Lite.exe",
            "Ableton Live 11 Suite.exe",
            "Ableton Live 11 Standard.exe",
            "Ableton Live 11 Lite.exe",
            "Ableton Live 10 Suite.exe",
            "Cubase12.exe",
            "Cubase13.exe",
            "Cubase14.exe",
            "Nuendo12.exe",
            "Nuendo13.exe",
            "Nuendo14.exe",
            "reaper.exe",
            "Studio One.exe",
            "FL64.exe",
            "FL.exe",
            "Bitwig Studio.exe",
            "LUNA.exe",
            "Cakewalk.exe",
            "Waveform12.exe",
            "Waveform13.exe",
            "Reason.exe",
            "Mixcraft.exe",
            "Samplitude.exe",
            "Sequoia.exe",
            "Sonar.exe",
            "AudioPluginHost.exe",
            "pluginval.exe"};
}

juce::StringArray InstallManager::runningDaws()
{
    juce::StringArray hosts;

    for (auto name : platform().runningProcesses (dawProcessNames()))
    {
        const int ext = name.toLowerCase().lastIndexOf (".exe");
        hosts.add (ext >= 0 ? name.substring (0, ext) : name);
    }
    return hosts;
}

juce::String InstallManager::currentEntryId() const
{
    const juce::ScopedLock sl (lock);
    return busy.load() ? entry.item.license_id : juce::String();
}

std::optional<InstallManager::Work> InstallManager::currentWork() const
{
    const juce::ScopedLock sl (lock);
    if (!busy.load())
        return std::nullopt;
    return Work{operation, entry.displayName()};
}

void InstallManager::start (Operation op, const Catalog::Entry& e, ProgressCallback progress, DoneCallback done)
{
    if (busy.exchange (true))
    {
        if (done)
            done (Outcome{false, false, "Another operation is still running.", {}});
        return;
    }

    // The last operation's worker has posted its outcome, so it has ended or is about to.
    endThread (*this);

    {
        const juce::ScopedLock sl (lock);
        operation = op;
        entry = e;
        onProgress = std::move (progress);
        onDone = std::move (done);
    }

    cancelRequested.exchange (false);
    cancelPointPassed = op == Operation::Uninstall;
    startThread();
}

void InstallManager::run()
{
    // A cancel, and the destructor's, also ends the grant request under way.
    const CancelScope scope (cancelRequested);
    Catalog::Entry e;
    Operation op;
    {
        const juce::ScopedLock sl (lock);
        e = entry;
        op = operation;
    }

    Outcome outcome;
    switch (op)
    {
        case Operation::Install: outcome = doInstallOrUpdate (e, false); break;
        case Operation::Update: outcome = doInstallOrUpdate (e, true); break;
        case Operation::Uninstall: outcome = doUninstall (e); break;
    }

    cancelPointPassed = true;

    if (e.manifest.valid)
        outcome.detection = platform().detect (e.manifest);

    // Nobody is left to show it.
    if (threadShouldExit())
        log.write (Log::Info, "install",
                   juce::String ("ended while quitting: ") + (outcome.ok ? "done" : outcome.cancelled ? "cancelled" : "failed")
                       + (outcome.message.isNotEmpty() ? " - " + Log::fromServer (outcome.message) : juce::String()));

    juce::WeakReference<InstallManager> self (this);
    juce::MessageManager::callAsync (
        [self, outcome, id = e.item.license_id]
        {
            if (auto* manager = self.get())
                manager->deliverOutcome (outcome, id);
        });
}

void InstallManager::deliverOutcome (const Outcome& outcome, const juce::String& entryId)
{
    DoneCallback done;
    {
        const juce::ScopedLock sl (lock);
        done = std::move (onDone);
        onDone = nullptr;
        onProgress = nullptr;
    }

    busy = false;
    catalog.redetect (entryId);

    if (done)
        done (outcome);
}

void InstallManager::report (const juce::String& text, double fraction)
{
    juce::WeakReference<InstallManager> self (this);
    juce::MessageManager::callAsync (
        [self, progress = Progress{text, fraction}]
        {
            if (auto* manager = self.get())
                manager->deliverProgress (progress);
        });
}

void InstallManager::deliverProgress (const Progress& progress)
{
    ProgressCallback callback;
    {
        const juce::ScopedLock sl (lock);
        callback = onProgress;
    }

    if (callback)
        callback (progress);
}

//==============================================================================
InstallManager::Outcome InstallManager::doInstallOrUpdate (const Catalog::Entry& e, bool isUpdate)
{
    Outcome outcome;
    auto fail = [&] (const juce::String& message)
    {
        outcome.ok = false;
        outcome.message = message;
        return outcome;
    };
    auto stopped = [&] (const juce::String& message)
    {
        outcome.cancelled = true;
        return fail (message);
    };

    const auto name = e.displayName();
    log.write (Log::Info, "install", (isUpdate ? "update " : "install ") + Log::fromServer (name));
    report ("Preparing...", -1.0);

    if (!e.manifest.valid)
        return fail (manifestInvalidText);

    if (cancelRequested.load())
        return stopped ("Cancelled.");

    report ("Requesting download...", -1.0);
    const auto response = api.requestDownload (e.item.product_id, e.item.license_id, platformName(), archName(), {});

    // A Cancel during the request ends it; that is the user's doing, not a network failure.
    if (cancelRequested.load())
        return stopped ("Cancelled.");

    if (response.networkError || response.status < 200 || response.status > 299)
    {
        const auto error = response.error();
        log.write (Log::Warning, "install", "download grant refused: " + Log::fromServer (error.code));
        return fail (friendlyMessage (error));
    }

    const auto grant = parseDownloadGrant (response.json);
    if (grant.url.isEmpty())
        return fail (downloadFailedText);

    juce::String why;
    const auto fileName = grant.filename.isNotEmpty() ? grant.filename : e.manifest.short_name + "_installer";
    const auto destination = downloadTarget (Settings::downloadsDirectory(), fileName, why);
    if (destination == juce::File())
    {
        log.write (Log::Warning, "install", "installer file name refused (" + why + "): " + Log::fromServer (fileName));
        return fail (downloadFailedText);
    }

    const auto address = api.buildUrl (grant.url);
    juce::String headers = "X-Qelo-Client: " + api.userAgent() + "\r\n";
    const auto token = api.tokens().accessToken;

    // The session token is for the account API only; a download host elsewhere never sees it.
    if (token.isNotEmpty() && sameOrigin (address, api.baseUrl()))
        headers << "Authorization: Bearer " << token << "\r\n";

    report ("Downloading 0%", 0.0);
    const auto result = downloader.download (
        address, headers, destination, grant.size,
        [this] (double fraction, juce::int64, juce::int64)
        { report ("Downloading " + juce::String ((int)(fraction * 100.0)) + "%", fraction); },
        &cancelRequested);

    // From here on the work ends as it can; a Cancel now stops nothing.
    cancelPointPassed = true;

    if (!result.ok)
        return result.cancelled ? stopped (result.userMessage) : fail (result.userMessage);

    // The file that runs is the file that was checked: it is held from before the checksum
    // until the installer has run, and read and started through the hold.
    report ("Verifying package...", -1.0);
    HeldInstaller installer (result.file);
    juce::String detail;
    if (!verifySha256 (installer, grant.sha256, grant.size, detail))
    {
        log.write (Log::Error, "install", "checksum: " + detail);
        return fail (verificationFailedText);
    }

    if (!verifySignature (installer, grant.signature, detail))
    {
        log.write (Log::Error, "install", "signature: " + detail);
        return fail (verificationFailedText);
    }
    log.write (Log::Info, "install", "package verified: " + detail);

    // The window has closed meanwhile: nothing is started that nobody asked to see through.
    if (threadShouldExit())
    {
        log.write (Log::Info, "install", "quitting: the installer was not started");
        return stopped ("Cancelled.");
    }

    const auto hosts = runningDaws();
    if (!hosts.isEmpty())
    {
        const auto list = hosts.joinIntoString (", ");
        log.write (Log::Warning, "install", "blocked: running DAW " + list);
        return fail ("Please close " + list
                     + " before installing, then click Install again (the installer cannot replace plug-in files "
                       "while they are in use).");
    }

    report ("Installing...", -1.0);
    // Checked again where the installer starts, under the guard a quit request takes: the window
    // may have closed during the checks since.
    const auto run = platform().runElevatedAndWait (installer.heldFile(), platform().silentArgs (e.manifest), &starts);
    installer.release();

    if (run.refused)
    {
        log.write (Log::Info, "install", "quitting: the installer was not started");
        return stopped ("Cancelled.");
    }

    if (!run.started)
    {
        log.write (Log::Warning, "install", "installer not started: " + run.error);
        return fail (run.error.isNotEmpty() ? run.error : juce::String ("Installation failed."));
    }

    if (run.exitCode != 0)
    {
        log.write (Log::Error, "install", "installer exit " + juce::String (run.exitCode));

        if (run.exitCode == 5)
            return fail ("The installer could not replace plug-in files that are in use. Close your DAW (for example "
                         "Pro Tools) and click Install again.");
        if (run.exitCode == 2)
            return fail ("The installation was cancelled.");
        return fail ("Installation failed. (installer code " + juce::String (run.exitCode) + ")");
    }

    installer.discard();
    report ("Finishing...", -1.0);
    const auto detection = platform().detect (e.manifest);

    if (!detection.installed)
    {
        log.write (Log::Error, "install", "not detected after install");
        return fail ("The installer finished but the product could not be detected. Product files appear to be "
                     "damaged.");
    }

    outcome.ok = true;
    outcome.detection = detection;
    const auto& version = detection.version;

    if (isUpdate)
        outcome.message = "Update complete. " + name + " is now version " + version + ".";
    else if (version.isNotEmpty() && version != "unknown")
        outcome.message = "Installation complete. " + name + " is installed (version " + version + ").";
    else
        outcome.message = "Installation complete. " + name + " is installed.";

    log.write (Log::Info, "install", "done: " + Log::fromServer (name) + " " + Log::fromServer (version));
    return outcome;
}

InstallManager::Outcome InstallManager::doUninstall (const Catalog::Entry& e)
{
    Outcome outcome;
    const auto name = e.displayName();
    log.write (Log::Info, "uninstall", Log::fromServer (name));
    report ("Preparing...", -1.0);

    if (!e.manifest.valid)
    {
        outcome.message = manifestInvalidText;
        return outcome;
    }

    const auto before = platform().detect (e.manifest);
    if (!before.installed)
    {
        outcome.ok = true;
        outcome.message = name + " is not installed.";
        return outcome;
    }

    report ("Removing " + name + "...", -1.0);
    juce::String error;
    if (!platform().uninstall (e.manifest, before, error, &starts))
    {
        // The window closed during the detection: nothing is removed that nobody sees through.
        if (error == StartGuard::refusedText)
        {
            log.write (Log::Info, "uninstall", "quitting: the uninstaller was not started");
            outcome.cancelled = true;
            outcome.message = "Cancelled.";
            return outcome;
        }
        log.write (Log::Error, "uninstall", error);
        outcome.message = error.isNotEmpty() ? error : juce::String ("Uninstall failed.");
        return outcome;
    }

    report ("Verifying removal...", -1.0);
    if (platform().detect (e.manifest).installed)
    {
        log.write (Log::Warning, "uninstall", "product still detected after uninstall");
        outcome.message =
            "The uninstaller finished but some product files are still present. Please close your DAW and try again.";
        return outcome;
    }

    outcome.ok = true;
    outcome.message = name + " has been uninstalled.";
    log.write (Log::Info, "uninstall", "done: " + Log::fromServer (name));
    return outcome;
}
} // namespace qlm
