/*
 * Tests the install manager end to end against a local fake server and a scripted platform. Each
 * fixture signs in one user who owns one product, builds a catalog entry from the manifest the
 * server serves, and drives install, update or uninstall until the completion callback fires.
 * Successful runs check the progress texts, the grant request body, the headers of the file
 * download and the catalog's re-detection. A table of failure rows checks each failure's message,
 * log line and what is left in the downloads folder. Further tests cover cancel points, refusal of
 * a second start, file-name checks, holding the checked installer until it runs, and destroying or
 * quitting the manager while a step is under way.
 */
#include "services/InstallManager.h"

#include "ScriptedPlatform.h"
#include "ServiceTestSupport.h"
#include "core/Sha256.h"
#include "platform/ScopedPlatformOverride.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qlm;
using namespace qlm::testing;

namespace
{
const char* const user = "ann@example.com";
const char* const installerName = "QeloSynth-1.2.0.exe";

// 700 KiB of pseudo-random bytes from a fixed seed, so every fixture serves identical bytes and
// their checksum stays the same from run to run.
std::string installerBytes()
{
    std::string s (700 * 1024, '\0');
    juce::Random rng (11);
    rng.fillBitsRandomly (s.data(), s.size());
    return s;
}

// busyInDone and idInDone start with values the completion must overwrite. A completion that never
// ran therefore cannot pass the checks that busy is false and the id is empty.
struct OpRecord
{
    bool done = false;
    InstallManager::Outcome outcome;
    juce::StringArray progress;
    bool busyInDone = true;
    juce::String idInDone = "unset";
};

struct InstallFixture
{
    // Deletes the whole downloads folder first, so no installer left by an earlier test is
    // counted. Serving the installer is left to serveInstaller, so failure rows can change it
    // before the server offers it.
    InstallFixture()
    {
        downloaded().getParentDirectory().deleteRecursively();
        harness.server.addUser (user, "pw");
        harness.signIn (user);
        harness.server.addProduct (
            R"({"product_id":"synth","name":"Qelo Synth","short_name":"QeloSynth","current_version":"1.2.0",)"
            R"("install":{"windows":{"inno_app_id":"QeloSynth"}},"versions":[]})");
        harness.server.ownProduct (user, "synth", "L1");
        installer.filename = installerName;
        installer.bytes = installerBytes();
        installer.signatureJson = R"({"type":"authenticode","thumbprint":"ab 12 cd"})";
        installer.productId = "synth";
        installer.version = "1.2.0";
    }

    // An ASSERT inside a void helper only returns from the helper, so a failed add does not by
    // itself stop the calling test.
    void serveInstaller() { ASSERT_TRUE (harness.server.addInstaller (installer)); }

    // The summary name differs from the manifest's name, so the outcome texts the tests expect
    // show that the manifest's name is the one used.
    Catalog::Entry entry() const
    {
        Catalog::Entry e;
        e.manifest = parseManifest (juce::JSON::parse (juce::String (harness.server.manifest ("synth"))));
        e.item.license_id = "L1";
        e.item.product_id = "synth";
        e.item.product.name = "Synth (summary)";
        return e;
    }

    // The completion reads busy and the current entry id inside the callback. That records whether
    // the manager had already cleared them before calling back.
    void start (OpRecord& run, InstallManager::Operation op, const Catalog::Entry& e)
    {
        manager->start (
            op, e, [&run] (InstallManager::Progress p) { run.progress.add (p.text); },
            [&run, this] (InstallManager::Outcome o)
            {
                run.busyInDone = manager->busy.load();
                run.idInDone = manager->currentEntryId();
                run.outcome = std::move (o);
                run.done = true;
            });
    }

    // Pumps until done or 30 s. A timeout only fails an EXPECT, so the record returned may still
    // be incomplete.
    OpRecord perform (InstallManager::Operation op, const Catalog::Entry& e)
    {
        OpRecord run;
        start (run, op, e);
        EXPECT_TRUE (runUntil ([&] { return run.done; }, 30000));
        return run;
    }

    OpRecord perform (InstallManager::Operation op = InstallManager::Operation::Install) { return perform (op, entry()); }

    // Counts every request in the server's history whose path contains the file-download prefix,
    // so any installer fetch made so far shows up.
    int fileRequests() const
    {
        int n = 0;
        for (const auto& r : harness.server.requests())
            n += r.path.find ("/downloads/files/") != std::string::npos ? 1 : 0;
        return n;
    }

    // Where the installer lands under its default name. Tests check whether it exists to tell a
    // kept installer from a deleted one.
    static juce::File downloaded() { return Settings::downloadsDirectory().getChildFile (installerName); }

    ApiHarness harness;
    ScriptedPlatform fake;
    // Declared after fake, so the override is built after the scripted platform it points at and
    // destroyed before it.
    ScopedPlatformOverride override{fake};
    FakeInstaller installer;
    Catalog catalog{*harness.api, *harness.log, Settings::cacheDirectory()};
    // Declared last, so it is destroyed first, before the catalog, settings and log it uses; tests
    // may also reset it early.
    std::unique_ptr<InstallManager> manager =
        std::make_unique<InstallManager> (*harness.api, catalog, *harness.settings, *harness.log);
};

struct InstallManagerTest : ::testing::Test, InstallFixture
{
};
} // namespace

TEST_F (InstallManagerTest, InstallDownloadsVerifiesRunsAndDetects)
{
    serveInstaller();
    ChangeCounter changes;
    catalog.addChangeListener (&changes);
    bool refreshed = false;
    catalog.refresh ([&] (bool, const juce::String&) { refreshed = true; });
    // Waits for the refresh's change, so that the install's outcome must bring exactly the second
    // one.
    ASSERT_TRUE (runUntil ([&] { return refreshed && changes.count == 1; }));
    // Detections made by the refresh are subtracted, so the later check counts only those that
    // follow the install.
    const int detectionsBefore = fake.detections;

    const auto run = perform();

    EXPECT_TRUE (run.outcome.ok);
    EXPECT_FALSE (run.outcome.cancelled);
    EXPECT_EQ (run.outcome.message, "Installation complete. Qelo Synth is installed (version 1.2.0).");
    EXPECT_TRUE (run.outcome.detection.installed);
    EXPECT_EQ (run.outcome.detection.version, "1.2.0");
    EXPECT_FALSE (run.busyInDone);
    EXPECT_EQ (run.idInDone, "");

    // Progress in order, one download report per chunk, all before the outcome.
    ASSERT_GE (run.progress.size(), 8);
    EXPECT_EQ (run.progress[0], "Preparing...");
    EXPECT_EQ (run.progress[1], "Requesting download...");
    EXPECT_EQ (run.progress[2], "Downloading 0%");
    const int n = run.progress.size();
    // The last four entries are fixed, so every entry from index 3 to n-4 must be another download
    // report. With n = 8, indices 3 and 4 are checked, and index 4 is also the 100% report.
    EXPECT_EQ (run.progress[n - 4], "Downloading 100%");
    EXPECT_EQ (run.progress[n - 3], "Verifying package...");
    EXPECT_EQ (run.progress[n - 2], "Installing...");
    EXPECT_EQ (run.progress[n - 1], "Finishing...");
    for (int i = 3; i < n - 3; ++i)
        EXPECT_TRUE (run.progress[i].startsWith ("Downloading ")) << run.progress[i];

    // The installer ran elevated with the silent arguments, and is deleted after exit code 0.
    const auto runs = fake.recordedRuns();
    ASSERT_EQ (runs.size(), 1u);
    EXPECT_EQ (runs[0].program, downloaded());
    EXPECT_EQ (runs[0].parameters, "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART");
    EXPECT_TRUE (runs[0].wait);
    EXPECT_TRUE (runs[0].fileExisted);
    EXPECT_FALSE (downloaded().exists());
    // The thumbprint from the signature JSON reaches the platform with its spaces removed and its
    // letters upper-cased: "ab 12 cd" becomes "AB12CD".
    EXPECT_EQ (fake.lastSignature.thumbprint, "AB12CD");
    // The running-process check asks for exactly the manager's list of host process names.
    EXPECT_EQ (fake.askedNames, InstallManager::dawProcessNames());

    // The grant asks for no version; the download carries the client line and the session token.
    const auto grants = harness.server.requestsTo ("/api/v2/downloads/request");
    ASSERT_EQ (grants.size(), 1u);
    const auto body = juce::JSON::parse (juce::String (grants[0].body));
    EXPECT_EQ (body["product_id"].toString(), "synth");
    EXPECT_EQ (body["license_id"].toString(), "L1");
    EXPECT_EQ (body["platform"].toString(), "windows");
    EXPECT_EQ (body["arch"].toString(), "x64");
    EXPECT_FALSE (body.hasProperty ("version"));

    const auto file = harness.server.lastRequest();
    EXPECT_NE (file.path.find ("/downloads/files/"), std::string::npos);
    EXPECT_EQ (juce::String (file.header ("X-Qelo-Client")), harness.api->userAgent());
    // This file request went to the API's own origin, so the bearer token is expected here; other
    // hosts are covered by SessionTokenGoesOnlyToTheApiOrigin.
    EXPECT_EQ (juce::String (file.header ("Authorization")), "Bearer " + harness.api->tokens().accessToken);

    // The catalog re-detects the product after the outcome.
    EXPECT_TRUE (runUntil ([&] { return changes.count == 2; }));
    EXPECT_GT (fake.detections, detectionsBefore + 2);

    const auto log = harness.logText();
    EXPECT_TRUE (log.contains ("[install] install Qelo Synth"));
    EXPECT_TRUE (log.contains ("[install] package verified: signed by the expected signer"));
    EXPECT_TRUE (log.contains ("[install] done: Qelo Synth 1.2.0"));
}

TEST_F (InstallManagerTest, OutcomeTextsForInstallAndUpdate)
{
    serveInstaller();
    struct Case
    {
        InstallManager::Operation op;
        juce::String version, message;
    };
    // An install names the version only when it is known, and treats "unknown" like empty. An
    // update prints whatever version text detection returned, "unknown" included.
    const Case cases[] = {
        {InstallManager::Operation::Install, "1.2.0", "Installation complete. Qelo Synth is installed (version 1.2.0)."},
        {InstallManager::Operation::Install, "unknown", "Installation complete. Qelo Synth is installed."},
        {InstallManager::Operation::Install, "", "Installation complete. Qelo Synth is installed."},
        {InstallManager::Operation::Update, "1.2.0", "Update complete. Qelo Synth is now version 1.2.0."},
        {InstallManager::Operation::Update, "unknown", "Update complete. Qelo Synth is now version unknown."},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.message);
        // Each case starts from not installed; afterInstall decides the version that the detection
        // after the installer reports.
        fake.current = {};
        fake.afterInstall = ScriptedPlatform::installedAs (c.version);
        const auto run = perform (c.op);
        EXPECT_TRUE (run.outcome.ok);
        EXPECT_EQ (run.outcome.message, c.message);
        EXPECT_TRUE (harness.logText().contains ("[install] " + juce::String (c.op == InstallManager::Operation::Update
                                                                                   ? "update Qelo Synth"
                                                                                   : "install Qelo Synth")));
    }
}

//==============================================================================
namespace
{
// What the downloads folder must hold after a failure. NeverDownloaded also requires that no file
// request was made at all; NotLeft requires an empty folder; Kept allows only the installer under
// its default name.
enum class FileAfter
{
    NeverDownloaded,
    NotLeft,
    Kept
};

// setup runs before serveInstaller, so changes to f.installer shape what the server offers.
struct FailureRow
{
    const char* name;
    std::function<void (InstallFixture&, Catalog::Entry&)> setup;
    juce::String message;
    juce::String logLine; // empty: none expected
    FileAfter file;
};

// Lets gtest print a parameter as its row name instead of as raw bytes.
void PrintTo (const FailureRow& row, std::ostream* os)
{
    *os << row.name;
}

struct InstallFailureTest : ::testing::TestWithParam<FailureRow>, InstallFixture
{
};

// Only url and filename matter in this grant. Its sha256 and size cannot match the served
// installer, so the rows that use it must be refused before any download starts.
FakeAnswer grantAnswer (const std::string& url, const std::string& filename)
{
    return FakeAnswer::json (200, R"({"url":")" + url + R"(","filename":")" + filename +
                                      R"(","sha256":"00","size":1})");
}

// Faults in fetching give the download message, a size mismatch included, while checksum,
// signature and hold faults give the verification message. Failures from the running-host check to
// the installer's exit keep the file. An installer that ran but whose product is not detected is
// removed. Several log lines are prefixes, matched with contains.
const FailureRow failureRows[] = {
    {"ManifestInvalid", [] (InstallFixture&, Catalog::Entry& e) { e.manifest.valid = false; },
     "The product information could not be loaded. Please refresh and try again.", "", FileAfter::NeverDownloaded},
    {"GrantRefused", [] (InstallFixture& f, Catalog::Entry&) { f.installer.disabled = true; },
     "This installer version has been withdrawn. Please refresh and try again.",
     "[install] download grant refused: installer_disabled", FileAfter::NeverDownloaded},
    {"GrantUnreachable",
     [] (InstallFixture& f, Catalog::Entry&) { f.harness.server.queue ("/downloads/request", FakeAnswer::dropped()); },
     "Unable to contact the QELO licensing server.", "[install] download grant refused: network",
     FileAfter::NeverDownloaded},
    {"GrantWithoutUrl",
     [] (InstallFixture& f, Catalog::Entry&)
     { f.harness.server.queue ("/downloads/request", grantAnswer ("", installerName)); },
     "Unable to download installer.", "", FileAfter::NeverDownloaded},
    {"DownloadFails",
     [] (InstallFixture& f, Catalog::Entry&)
     { f.harness.server.queue ("/downloads/files/*", FakeAnswer::statusOnly (500)); },
     "Unable to download installer.", "[download] failed: HTTP 500", FileAfter::NotLeft},
    {"ChecksumMismatch", [] (InstallFixture& f, Catalog::Entry&) { f.installer.sha256Override = std::string (64, 'a'); },
     "Installer verification failed.", "[install] checksum: sha256 mismatch", FileAfter::NotLeft},
    {"SizeMismatch",
     [] (InstallFixture& f, Catalog::Entry&) { f.installer.sizeOverride = (int64_t)f.installer.bytes.size() - 1; },
     "Unable to download installer.", "[download] failed: length ", FileAfter::NotLeft},
    {"SignatureRejected",
     [] (InstallFixture& f, Catalog::Entry&)
     {
         // The signature check fails with this detail, which the expected log line carries after
         // "signature: ".
         f.fake.signatureOk = false;
         f.fake.signatureDetail = "signer thumbprint does not match";
     },
     "Installer verification failed.", "[install] signature: signer thumbprint does not match", FileAfter::NotLeft},
    {"HostRunning",
     [] (InstallFixture& f, Catalog::Entry&) { f.fake.running = {"REAPER.EXE", "Bitwig Studio.exe"}; },
     "Please close REAPER, Bitwig Studio before installing, then click Install again (the installer cannot replace "
     "plug-in files while they are in use).",
     "[install] blocked: running DAW REAPER, Bitwig Studio", FileAfter::Kept},
    {"InstallerNotStarted",
     [] (InstallFixture& f, Catalog::Entry&) { f.fake.installRun = {false, -1, {}, "The user declined elevation."}; },
     "The user declined elevation.", "[install] installer not started: The user declined elevation.", FileAfter::Kept},
    {"InstallerNotStartedWithoutReason",
     [] (InstallFixture& f, Catalog::Entry&) { f.fake.installRun = {false, -1, {}, {}}; }, "Installation failed.",
     "[install] installer not started: ", FileAfter::Kept},
    {"ExitCode5", [] (InstallFixture& f, Catalog::Entry&) { f.fake.installRun = {true, 5, {}, {}}; },
     "The installer could not replace plug-in files that are in use. Close your DAW (for example Pro Tools) and "
     "click Install again.",
     "[install] installer exit 5", FileAfter::Kept},
    {"ExitCode2", [] (InstallFixture& f, Catalog::Entry&) { f.fake.installRun = {true, 2, {}, {}}; },
     "The installation was cancelled.", "[install] installer exit 2", FileAfter::Kept},
    {"ExitCode3", [] (InstallFixture& f, Catalog::Entry&) { f.fake.installRun = {true, 3, {}, {}}; },
     "Installation failed. (installer code 3)", "[install] installer exit 3", FileAfter::Kept},
    {"NotDetectedAfterInstall", [] (InstallFixture& f, Catalog::Entry&) { f.fake.afterInstall = {}; },
     "The installer finished but the product could not be detected. Product files appear to be damaged.",
     "[install] not detected after install", FileAfter::NotLeft},
    // The file name comes from the server: one that climbs out of the downloads folder is refused.
    {"FileNameLeavesDownloads",
     [] (InstallFixture& f, Catalog::Entry&) { f.installer.filename = "../QeloSynth-1.2.0.exe"; },
     "Unable to download installer.", "[install] installer file name refused", FileAfter::NeverDownloaded},
    {"FileNameReordersWhatIsShown",
     [] (InstallFixture& f, Catalog::Entry&)
     { f.harness.server.queue ("/downloads/request", grantAnswer ("/files/x", "QeloSynth\xe2\x80\xae" "exe.scr")); },
     "Unable to download installer.", "[install] installer file name refused (control, format or invisible",
     FileAfter::NeverDownloaded},
    {"FileNameIsASuperscriptDevice",
     [] (InstallFixture& f, Catalog::Entry&) { f.installer.filename = "COM\xc2\xb9.exe"; },
     "Unable to download installer.", "[install] installer file name refused (reserved device name)",
     FileAfter::NeverDownloaded},
    // What is not held from before its checks is neither checked nor run.
    {"InstallerCannotBeHeld", [] (InstallFixture& f, Catalog::Entry&) { f.fake.holdsWork = false; },
     "Installer verification failed.", "[install] checksum: the file could not be held for its checks",
     FileAfter::NotLeft},
};
} // namespace

TEST_P (InstallFailureTest, FailsWithItsMessageAndLogLine)
{
    const auto& row = GetParam();
    auto e = entry();
    // Setup works on a copy of the entry and runs before the installer is served.
    row.setup (*this, e);
    serveInstaller();

    const auto run = perform (InstallManager::Operation::Install, e);

    EXPECT_FALSE (run.outcome.ok);
    EXPECT_FALSE (run.outcome.cancelled);
    EXPECT_EQ (run.outcome.message, row.message);
    EXPECT_FALSE (run.busyInDone);
    if (row.logLine.isNotEmpty())
    {
        EXPECT_TRUE (harness.logText().contains (row.logLine)) << harness.logText();
    }

    // Only a kept installer is left, and nothing is written outside the downloads folder.
    const auto files = Settings::downloadsDirectory().findChildFiles (juce::File::findFiles, false);
    // Kept means exactly one file, named as the default installer.
    if (row.file == FileAfter::Kept)
        EXPECT_EQ (files, juce::Array<juce::File> ({downloaded()}));
    else
        EXPECT_TRUE (files.isEmpty());
    // No file of that name may appear in the parent folder either, which matters for the row whose
    // file name starts with "../".
    EXPECT_FALSE (Settings::downloadsDirectory().getParentDirectory().getChildFile (installerName).exists());

    if (row.file == FileAfter::NeverDownloaded)
    {
        EXPECT_EQ (fileRequests(), 0);
    }
}

// Each instance takes its row's name, so every row is reported as a separate case.
INSTANTIATE_TEST_SUITE_P (Rows, InstallFailureTest, ::testing::ValuesIn (failureRows),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
// Another process of the user puts its own program under the installer's name after the
// download: the installer that runs is still the one whose size, checksum and signature were
// checked, held from before the checksum until it has run.
TEST_F (InstallManagerTest, TheInstallerThatRunsIsTheOneThatWasChecked)
{
    serveInstaller();
    fake.snapshotHolds = true;
    juce::TemporaryFile original;
    ASSERT_TRUE (original.getFile().replaceWithData (installer.bytes.data(), installer.bytes.size()));
    // The checksum of the served bytes, taken from a separate copy, is what the file that actually
    // ran must match.
    const auto checked = sha256OfFile (original.getFile());
    std::string intruder (installer.bytes.size(), 'x');
    // At the signature check, another file is moved over the installer's path. A manager that
    // reopened the path would then run the intruder's bytes.
    fake.onVerifySignature = [&]
    {
        const auto other = downloaded().getSiblingFile ("intruder.exe");
        other.replaceWithData (intruder.data(), intruder.size());
        other.moveFileTo (downloaded());
    };

    const auto run = perform();

    EXPECT_TRUE (run.outcome.ok) << run.outcome.message;
    const auto runs = fake.recordedRuns();
    ASSERT_EQ (runs.size(), 1u);
    EXPECT_EQ (runs[0].sha256, checked);
    // The program started is not the download path but the name the hold reports, and that same
    // file is the one whose signature was checked.
    EXPECT_NE (runs[0].program, downloaded());
    EXPECT_EQ (fake.signedFile, runs[0].program);
    // One hold was open when the installer started, one was taken in all, and none is left open
    // afterwards.
    EXPECT_EQ (runs[0].holdsAtStart, 1);
    EXPECT_EQ (fake.holds, 1);
    EXPECT_EQ (fake.openHolds, 0);
}

TEST_F (InstallManagerTest, TheHoldEndsWithTheRunAndTheInstallerIsKeptOrDeleted)
{
    serveInstaller();

    // Installed: held while it ran, deleted afterwards.
    auto run = perform();
    EXPECT_TRUE (run.outcome.ok);
    auto runs = fake.recordedRuns();
    ASSERT_EQ (runs.size(), 1u);
    EXPECT_EQ (runs[0].program, downloaded());
    EXPECT_EQ (runs[0].holdsAtStart, 1);
    EXPECT_EQ (fake.openHolds, 0);
    EXPECT_FALSE (downloaded().exists());

    // Blocked by a running host: the hold ends and the installer stays.
    fake.running = {"reaper.exe"};
    run = perform();
    EXPECT_FALSE (run.outcome.ok);
    // holds counts across both runs, so 2 means the blocked run took a hold as well, and that hold
    // has ended.
    EXPECT_EQ (fake.holds, 2);
    EXPECT_EQ (fake.openHolds, 0);
    EXPECT_TRUE (downloaded().existsAsFile());
}

// With an invalid manifest the platform is never asked to detect, so the outcome's detection stays
// at its default even though the platform would report version 1.0.
TEST_F (InstallManagerTest, InvalidManifestKeepsADefaultDetection)
{
    fake.current = ScriptedPlatform::installedAs ("1.0");
    auto e = entry();
    e.manifest.valid = false;

    const auto run = perform (InstallManager::Operation::Install, e);
    EXPECT_FALSE (run.outcome.detection.installed);
    EXPECT_EQ (fake.detections, 0);
}

TEST_F (InstallManagerTest, CancelDuringTheGrantRequestEndsItAndFetchesNothing)
{
    serveInstaller();
    // The grant stays unanswered until the test has cancelled, so the cancel surely meets the
    // request under way.
    const auto gate = std::make_shared<FakeGate>();
    harness.server.queue ("/downloads/request", FakeAnswer::realOnceOpen (gate));
    OpRecord run;
    start (run, InstallManager::Operation::Install, entry());
    ASSERT_TRUE (runUntil ([&] { return harness.server.requestsTo ("/api/v2/downloads/request").size() == 1; }));

    // Cancel is raised while the grant request is still open. The completion must arrive before
    // the gate opens, so the manager does not wait for the grant's answer.
    manager->cancelRequested = true;
    ASSERT_TRUE (runUntil ([&] { return run.done; }));
    // The held answer is let go only after the outcome is recorded, and it must not lead to a file
    // request.
    gate->open();

    EXPECT_EQ (run.outcome.message, "Cancelled.");
    EXPECT_TRUE (run.outcome.cancelled);
    EXPECT_EQ (harness.server.requestsTo ("/api/v2/downloads/request").size(), 1u);
    EXPECT_EQ (fileRequests(), 0);
    EXPECT_TRUE (fake.recordedRuns().empty());
}

TEST_F (InstallManagerTest, CancelDuringTheDownloadLeavesNoFile)
{
    serveInstaller();
    // The file is served slowly, so a cancel raised during the download reaches it while it is
    // still in progress.
    harness.server.queue ("/downloads/files/*", FakeAnswer::realSlow (32 * 1024, 40));

    OpRecord run;
    manager->start (
        InstallManager::Operation::Install, entry(),
        [&] (InstallManager::Progress p)
        {
            // Only a download report above zero raises cancel, so bytes have already arrived when
            // the download stops.
            if (p.text.startsWith ("Downloading ") && p.fraction > 0.0)
                manager->cancelRequested = true;
        },
        [&] (InstallManager::Outcome o)
        {
            run.outcome = o;
            run.done = true;
        });
    ASSERT_TRUE (runUntil ([&] { return run.done; }, 30000));

    EXPECT_EQ (run.outcome.message, "Download cancelled.");
    EXPECT_TRUE (run.outcome.cancelled);
    EXPECT_FALSE (downloaded().exists());
    // The partly written file is removed along with anything else in the folder.
    EXPECT_TRUE (Settings::downloadsDirectory().findChildFiles (juce::File::findFiles, false).isEmpty());
    EXPECT_TRUE (fake.recordedRuns().empty());
}

TEST_F (InstallManagerTest, CancelAfterTheDownloadStopsNothingAndMarksNothing)
{
    serveInstaller();
    bool pointPassedAtVerification = false;
    // At the signature check the download has ended. The hook records whether the cancel point was
    // already marked as passed, then raises cancel, which must have no effect.
    fake.onVerifySignature = [this, &pointPassedAtVerification]
    {
        pointPassedAtVerification = manager->cancelPointPassed.load();
        manager->cancelRequested = true;
    };

    auto run = perform();
    EXPECT_TRUE (pointPassedAtVerification) << "Cancel must be offered no more once the download has ended";
    EXPECT_TRUE (run.outcome.ok);
    EXPECT_FALSE (run.outcome.cancelled);

    // A fault after the download is that fault, not a cancellation.
    fake.current = {};
    fake.installRun = {true, 3, {}, {}};
    run = perform();
    EXPECT_FALSE (run.outcome.ok);
    EXPECT_FALSE (run.outcome.cancelled);
    EXPECT_EQ (run.outcome.message, "Installation failed. (installer code 3)");

    // The next start offers Cancel again until its own download has ended.
    OpRecord next;
    start (next, InstallManager::Operation::Install, entry());
    // start clears the cancel point before it returns; the run sets it again only when its own
    // download has ended.
    EXPECT_FALSE (manager->cancelPointPassed.load());
    ASSERT_TRUE (runUntil ([&] { return next.done; }, 30000));
    EXPECT_TRUE (manager->cancelPointPassed.load());
}

TEST_F (InstallManagerTest, SecondStartIsRefusedAtOnceAndTheFirstGoesOn)
{
    serveInstaller();
    // A slow download keeps the first operation busy while the second start is tried.
    harness.server.queue ("/downloads/files/*", FakeAnswer::realSlow (64 * 1024, 20));

    OpRecord first;
    start (first, InstallManager::Operation::Install, entry());
    // busy and the current id are set by start itself, before it returns.
    EXPECT_TRUE (manager->busy.load());
    EXPECT_EQ (manager->currentEntryId(), "L1");

    bool secondDone = false;
    InstallManager::Outcome second;
    auto other = entry();
    other.item.license_id = "L2";
    manager->start (InstallManager::Operation::Uninstall, other, nullptr,
                    [&] (InstallManager::Outcome o)
                    {
                        second = o;
                        secondDone = true;
                    });
    ASSERT_TRUE (secondDone); // synchronously
    EXPECT_FALSE (second.ok);
    EXPECT_FALSE (second.cancelled);
    EXPECT_EQ (second.message, "Another operation is still running.");
    // The refusal carries a default detection, not the state of the product.
    EXPECT_FALSE (second.detection.installed);

    // A refused start with null callbacks is tolerated and leaves the first entry current.
    manager->start (InstallManager::Operation::Uninstall, other, nullptr, nullptr);
    EXPECT_EQ (manager->currentEntryId(), "L1");

    ASSERT_TRUE (runUntil ([&] { return first.done; }, 30000));
    EXPECT_TRUE (first.outcome.ok) << first.outcome.message;
    // Neither refused uninstall reached the platform.
    EXPECT_EQ (fake.uninstalls, 0);
    EXPECT_FALSE (manager->busy.load());
    EXPECT_EQ (manager->currentEntryId(), "");

    // The next operation may start from the completion itself.
    OpRecord third;
    manager->start (InstallManager::Operation::Uninstall, entry(), nullptr,
                    [&] (InstallManager::Outcome o)
                    {
                        third.outcome = o;
                        third.done = true;
                        // A new start issued inside the completion is accepted, so busy has been
                        // cleared before the completion runs. The reassigned record gets "not
                        // installed", because this uninstall has just removed the product.
                        start (first = {}, InstallManager::Operation::Uninstall, entry());
                    });
    ASSERT_TRUE (runUntil ([&] { return third.done && first.done; }));
    EXPECT_EQ (third.outcome.message, "Qelo Synth has been uninstalled.");
    EXPECT_EQ (first.outcome.message, "Qelo Synth is not installed.");
}

TEST_F (InstallManagerTest, GrantWithoutFileNameSavesUnderTheShortName)
{
    serveInstaller();
    const auto grant = juce::JSON::parse (juce::String (harness.server.grant ("synth")));
    // Without a filename field in the grant, the manager saves the file as the manifest's short
    // name followed by "_installer".
    grant.getDynamicObject()->removeProperty ("filename");
    harness.server.queue ("/downloads/request",
                          FakeAnswer::json (200, juce::JSON::toString (grant, true).toStdString()));
    // Exit code 3 keeps the installer on disk, so its name can still be checked after the run.
    fake.installRun = {true, 3, {}, {}};

    const auto run = perform();
    ASSERT_EQ (fake.recordedRuns().size(), 1u);
    EXPECT_EQ (fake.recordedRuns()[0].program, Settings::downloadsDirectory().getChildFile ("QeloSynth_installer"));
    EXPECT_TRUE (Settings::downloadsDirectory().getChildFile ("QeloSynth_installer").existsAsFile());
}

TEST_F (InstallManagerTest, SessionTokenGoesOnlyToTheApiOrigin)
{
    serveInstaller();
    const auto grant = juce::JSON::parse (juce::String (harness.server.grant ("synth")));
    const auto url = grant["url"].toString();
    ASSERT_TRUE (url.startsWith ("http://127.0.0.1:"));
    const auto api = "http://127.0.0.1:" + url.fromFirstOccurrenceOf ("http://127.0.0.1:", false, false)
                                               .upToFirstOccurrenceOf ("/", false, false);
    const auto other = api.replace ("127.0.0.1", "localhost");

    // The same server under another host name stands for a download host elsewhere; in the
    // second address the API's host is only user information before that other host.
    const juce::String elsewhere[] = {url.replace (api, other), url.replace (api, api + "\\@" + other.substring (7))};

    for (const auto& address : elsewhere)
    {
        SCOPED_TRACE (address);
        grant.getDynamicObject()->setProperty ("url", address);
        harness.server.queue ("/downloads/request",
                              FakeAnswer::json (200, juce::JSON::toString (grant, true).toStdString()));
        // Back to not installed, so each address drives a full install and download.
        fake.current = {};

        const auto run = perform();
        EXPECT_TRUE (run.outcome.ok) << run.outcome.message;

        const auto file = harness.server.lastRequest();
        EXPECT_NE (file.path.find ("/downloads/files/"), std::string::npos);
        // The download still carries the client header, but no longer the access token.
        EXPECT_FALSE (juce::String (file.header ("Authorization")).contains (harness.api->tokens().accessToken));
        EXPECT_EQ (juce::String (file.header ("X-Qelo-Client")), harness.api->userAgent());
    }
}

TEST_F (InstallManagerTest, RunningDawsAreThePlatformAnswersWithoutExe)
{
    fake.running = {"Studio One.EXE", "reaper.exe", "pluginval"};
    // ".exe" is removed in any letter case, and names without it are returned unchanged.
    EXPECT_EQ (InstallManager::runningDaws(), juce::StringArray ({"Studio One", "reaper", "pluginval"}));
    EXPECT_EQ (fake.askedNames, InstallManager::dawProcessNames());
    EXPECT_EQ (InstallManager::dawProcessNames()[0], "ProTools.exe");
    // The list has at least 30 names, with the first and the thirtieth fixed.
    EXPECT_EQ (InstallManager::dawProcessNames()[29], "pluginval.exe");
}

TEST_F (InstallManagerTest, Uninstall)
{
    struct Case
    {
        const char* name;
        std::function<void (Catalog::Entry&)> setup;
        bool ok;
        juce::String message, logLine;
        int uninstalls;
    };
    // uninstalls counts calls to the platform's uninstaller: none when the manifest is invalid or
    // the product is not detected.
    const Case cases[] = {
        {"manifest invalid", [] (Catalog::Entry& e) { e.manifest.valid = false; }, false,
         "The product information could not be loaded. Please refresh and try again.", "", 0},
        {"not installed", [this] (Catalog::Entry&) { fake.current = {}; }, true, "Qelo Synth is not installed.", "",
         0},
        {"uninstall fails", [this] (Catalog::Entry&)
         {
             fake.uninstallOk = false;
             fake.uninstallError = "Access denied";
         },
         false, "Access denied", "[uninstall] Access denied", 1},
        {"uninstall fails without reason", [this] (Catalog::Entry&) { fake.uninstallOk = false; }, false,
         "Uninstall failed.", "", 1},
        {"still detected", [this] (Catalog::Entry&) { fake.uninstallRemoves = false; }, false,
         "The uninstaller finished but some product files are still present. Please close your DAW and try again.",
         "[uninstall] product still detected after uninstall", 1},
        {"removed", [] (Catalog::Entry&) {}, true, "Qelo Synth has been uninstalled.", "[uninstall] done: Qelo Synth",
         1},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Every case starts from an installed product and a working uninstaller, and only its
        // setup changes that.
        fake.current = ScriptedPlatform::installedAs ("1.2.0");
        fake.uninstallOk = true;
        fake.uninstallRemoves = true;
        fake.uninstallError = {};
        fake.uninstalls = 0;
        auto e = entry();
        c.setup (e);

        const auto run = perform (InstallManager::Operation::Uninstall, e);
        EXPECT_EQ (run.outcome.ok, c.ok);
        EXPECT_FALSE (run.outcome.cancelled);
        EXPECT_EQ (run.outcome.message, c.message);
        EXPECT_EQ (fake.uninstalls, c.uninstalls);
        if (c.logLine.isNotEmpty())
        {
            EXPECT_TRUE (harness.logText().contains (c.logLine));
        }
        if (c.uninstalls > 0)
        {
            // Progress starts with these two lines whenever the uninstaller was reached.
            EXPECT_TRUE (run.progress.joinIntoString ("|").startsWith ("Preparing...|Removing Qelo Synth..."));
        }
    }
    EXPECT_TRUE (fake.recordedRuns().empty());
    EXPECT_TRUE (harness.server.requestsTo ("/api/v2/downloads/request").empty());

    // An uninstall never reads the cancel flag, so Cancel is not offered and a failure raised
    // with the flag up is that failure, not a cancellation.
    fake.current = ScriptedPlatform::installedAs ("1.2.0");
    fake.uninstallOk = false;
    // The hook raises cancel from inside the uninstaller call.
    fake.onUninstall = [this] { manager->cancelRequested = true; };
    OpRecord run;
    start (run, InstallManager::Operation::Uninstall, entry());
    // For an uninstall, the cancel point already counts as passed when start returns.
    EXPECT_TRUE (manager->cancelPointPassed.load());
    ASSERT_TRUE (runUntil ([&] { return run.done; }));
    EXPECT_EQ (run.outcome.message, "Uninstall failed.");
    EXPECT_FALSE (run.outcome.cancelled);
}

TEST_F (InstallManagerTest, DestroyedManagerDropsItsQueuedCalls)
{
    serveInstaller();
    harness.server.queue ("/downloads/files/*", FakeAnswer::realSlow (32 * 1024, 40));

    OpRecord run;
    start (run, InstallManager::Operation::Install, entry());
    ASSERT_TRUE (runUntil ([&] { return run.progress.contains ("Downloading 0%"); }));
    // The manager is destroyed in mid-download. After 300 ms of pumping, the completion must not
    // have fired and the partial file must be gone.
    manager.reset();
    runFor (300);

    EXPECT_FALSE (run.done);
    EXPECT_FALSE (downloaded().exists());
}

TEST (DownloadTarget, OnlyPlainNamesInsideTheFolder)
{
    // Only the returned path is compared; nothing is created in this folder.
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("qlm-dl");
    const struct
    {
        const char* name;
        bool accepted;
    } cases[] = {
        {"Qelo Synth 1.2 Setup.exe", true},
        {"setup", true},
        {"..setup.exe", true},
        {"", false},
        {"../evil.exe", false},
        {"..\\evil.exe", false},
        {"sub/setup.exe", false},
        {"/tmp/setup.exe", false},
        {"C:\\Windows\\setup.exe", false},
        {"C:setup.exe", false},
        {"\\\\server\\share\\setup.exe", false},
        {"setup.exe:stream", false},
        {"..", false},
        {".", false},
        {"...", false},
        {"NUL", false},
        {"con.exe", false},
        {"Com1", false},
        {"LPT9.txt", false},
        {"COM10.exe", true},
        {"console.exe", true},
        {"set\nup.exe", false},
        // Superscript digits make device names too; hidden and reordering characters are refused.
        {"COM\xc2\xb9", false},
        {"com\xc2\xb2.exe", false},
        {"LPT\xc2\xb3.txt", false},
        {"LPT\xc2\xb9 .exe", false},
        {"COM\xc2\xb9\xc2\xb9.exe", true},
        {"setup\xe2\x80\xae" "exe.scr", false},      // right-to-left override
        {"setup\xe2\x81\xa6" "exe.scr\xe2\x81\xa9", false}, // left-to-right isolate
        {"setup\xe2\x80\x8f.exe", false},             // right-to-left mark
        {"set\xe2\x80\x8bup.exe", false},             // zero-width space
        {"set\xe2\x80\x8dup.exe", false},             // zero-width joiner
        {"setup\xef\xbb\xbf.exe", false},             // byte-order mark
        {"set\xc2\xadup.exe", false},                  // soft hyphen
        {"set\xc2\x85up.exe", false},                  // next line (C1)
        {"set\xe2\x80\xa8up.exe", false},             // line separator
        {"set\xe2\x81\xa0up.exe", false},             // word joiner
        {"set\xcd\x8fup.exe", false},                  // combining grapheme joiner
        {"setup\xef\xb8\x8f.exe", false},             // variation selector
        {"set\xf3\xa0\x80\x81up.exe", false},        // language tag
        {"Qelo S\xc3\xbcnth Setup.exe", true},
        {"Qelo \xe6\x97\xa5\xe6\x9c\xac.exe", true},
    };

    for (const auto& c : cases)
    {
        juce::String why;
        const auto target = downloadTarget (folder, juce::String::fromUTF8 (c.name), why);
        // An accepted name gives a file directly inside the folder and an empty reason; a refused
        // one gives a default File and a reason. "COM10.exe" and "console.exe" pass while "Com1"
        // and "con.exe" do not, so device names are refused in any letter case and with an
        // extension.
        EXPECT_EQ (target != juce::File(), c.accepted) << c.name << " " << why;
        EXPECT_EQ (why.isEmpty(), c.accepted) << c.name;
        if (c.accepted)
        {
            EXPECT_EQ (target.getParentDirectory(), folder) << c.name;
        }
    }
}

// Quitting while a step no cancel reaches is under way: the manager waits for it instead of
// leaving the worker to be killed, starts no installer or uninstaller once the window has gone
// (also when the window closed after the last look at the quit request: during the running-host
// check, or the uninstall's detection), and logs how the operation ended, as nobody is left to
// be shown it.
TEST_F (InstallManagerTest, DestroyedDuringAStepNoCancelReachesWaitsForItAndLogsTheOutcome)
{
    serveInstaller();
    using Op = InstallManager::Operation;
    const struct
    {
        const char* step;
        Op operation;
        // Points to one of the platform's hook members, so the same loop blocks a different step
        // in each case.
        std::function<void()> ScriptedPlatform::*hook;
        const char* logged;
        size_t runs;
    } cases[] = {
        {"signature check", Op::Install, &ScriptedPlatform::onVerifySignature,
         "[install] quitting: the installer was not started", 0},
        {"running-host check", Op::Install, &ScriptedPlatform::onRunningProcesses,
         "[install] quitting: the installer was not started", 0},
        {"uninstall's detection", Op::Uninstall, &ScriptedPlatform::onDetect,
         "[uninstall] quitting: the uninstaller was not started", 0},
        {"installer", Op::Install, &ScriptedPlatform::onInstallerRun,
         "[install] ended while quitting: done - Installation complete.", 1},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.step);
        // An uninstall needs an installed product to reach its detection; an install starts from
        // not installed.
        fake.current = c.operation == Op::Uninstall ? ScriptedPlatform::installedAs ("1.2.0") : Detection{};
        const auto runsBefore = fake.recordedRuns().size();
        // The log builds up across cases, so counts are taken beforehand, and each case must add
        // exactly one of each line.
        const auto waitsBefore = countOccurrences (harness.logText(), "quitting: waiting for the operation");
        const auto endsBefore = countOccurrences (harness.logText(), "quitting: the operation under way has ended");
        const auto loggedBefore = countOccurrences (harness.logText(), c.logged);
        // letGo is manual-reset, so once it is signalled it stays open for any later hook call in
        // the same case.
        juce::WaitableEvent entered, letGo{true};
        fake.*c.hook = [&]
        {
            entered.signal();
            letGo.wait (-1);
        };

        OpRecord run;
        start (run, c.operation, entry());
        // The worker is now blocked inside the hooked step.
        ASSERT_TRUE (entered.wait (30000));

        // Let go once the destructor waits (at the latest after a minute, long past any wait
        // that would give up on the worker).
        std::thread releaser (
            [&]
            {
                waitUntil ([&] { return countOccurrences (harness.logText(), "quitting: waiting for the operation") > waitsBefore; },
                           60000);
                letGo.signal();
            });
        // reset blocks in the destructor until the step returns, which the releaser allows only
        // after the wait has been logged.
        manager.reset();
        releaser.join();
        // Cleared before the next case, so the fresh manager runs that step without blocking.
        fake.*c.hook = nullptr;
        runFor (50);

        EXPECT_FALSE (run.done);
        // Only the installer case started a program; in the others the quit came before any start.
        EXPECT_EQ (fake.recordedRuns().size() - runsBefore, c.runs);
        EXPECT_EQ (fake.uninstalls, 0);
        const auto log = harness.logText();
        EXPECT_EQ (countOccurrences (log, c.logged), loggedBefore + 1) << log;
        EXPECT_EQ (countOccurrences (log, "quitting: the operation under way has ended"), endsBefore + 1) << log;

        // A fresh manager for the next case, since the old one has been destroyed.
        manager = std::make_unique<InstallManager> (*harness.api, catalog, *harness.settings, *harness.log);
    }
}

// A quit that comes while the installer is being started waits for the start, and the installer
// then runs as one started before it: waited for, its outcome logged. The quit request itself is
// not held up by the running installer.
TEST_F (InstallManagerTest, QuitWhileTheInstallerStartsLetsItRunToItsEnd)
{
    serveInstaller();
    juce::WaitableEvent quitReturned{true};
    std::thread quitter;
    // requestQuit is issued from another thread just as the installer is being started, and its
    // return is signalled.
    fake.onStarting = [&]
    {
        quitter = std::thread (
            [&]
            {
                manager->requestQuit();
                quitReturned.signal();
            });
    };
    bool quitDuringRun = false;
    // The installer's run waits for requestQuit to return, which shows the quit does not wait for
    // the installer to finish.
    fake.onInstallerRun = [&] { quitDuringRun = quitReturned.wait (60000); };

    OpRecord run;
    start (run, InstallManager::Operation::Install, entry());
    ASSERT_TRUE (quitReturned.wait (60000));
    quitter.join();
    manager.reset();
    fake.onStarting = nullptr;
    fake.onInstallerRun = nullptr;

    EXPECT_TRUE (quitDuringRun);
    EXPECT_EQ (fake.recordedRuns().size(), 1u);
    // The start was carried out rather than refused, even though the quit came during it.
    EXPECT_EQ (fake.refusedStarts, 0);
    const auto log = harness.logText();
    EXPECT_TRUE (log.contains ("[install] ended while quitting: done - Installation complete.")) << log;
}
