/*
 * Drives the self-update service against a fake API server and a scripted platform, covering the
 * version check and the path from download grant through download, checksum, signature check and
 * installer start. The fixture empties the downloads folder, prepares a fake release and routes
 * the service's quit request into an event list, so tests can assert the order of callback,
 * change, done and quit. checkAndWait and install start the asynchronous calls and pump the
 * message loop until their callbacks set a flag. Before calling them, each test queues server
 * answers or sets hooks on the scripted platform.
 */
#include "services/SelfUpdate.h"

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
// The file name the fake release is served under; launched program paths are compared against this
// name inside the downloads folder.
const char* const releaseName = "QeloLicenseManager-1.1.0.exe";

// Collects what one downloadAndInstall call reports: every progress text in order, and the
// outcome. done is set only by the completion callback, so it stays false when no completion is
// reported.
struct Handover
{
    bool done = false;
    bool ok = false;
    juce::String message;
    juce::StringArray progress;
};

struct SelfUpdateTest : ::testing::Test
{
    // Each test begins with an empty downloads folder, so any file found there was written during
    // the test.
    SelfUpdateTest()
    {
        downloads().deleteRecursively();
        release.filename = releaseName;
        // 300 * 1024 = 307200 bytes of one repeated character; the content matters only through
        // its checksum and length.
        release.bytes = std::string (300 * 1024, 'q');
        // The install test expects this thumbprint to reach the platform's signature check as
        // "AABB", with the space removed and the letters upper-cased.
        release.signatureJson = R"({"type":"authenticode","thumbprint":"aa bb"})";
        release.version = "1.1.0";
        // Replaces the real quit with an event, so tests can see whether and when the service asks
        // the application to quit.
        service->quitRequest = [this] { events.add ("quit"); };
    }

    // The callback adds "callback" to the event list, and the first test relies on it coming
    // before the change broadcast.
    SelfUpdate::State checkAndWait()
    {
        bool done = false;
        SelfUpdate::State result;
        service->check (
            [&] (SelfUpdate::State s)
            {
                result = s;
                done = true;
                events.add ("callback");
            });
        // If no answer arrives within runUntil's default 15 seconds, the test is marked failed and
        // the default-constructed state is returned.
        EXPECT_TRUE (runUntil ([&] { return done; }));
        return result;
    }

    // The lambdas capture the local Handover by reference, so this waits for the completion before
    // returning the copy.
    Handover install()
    {
        Handover h;
        service->downloadAndInstall ([&h] (const juce::String& text, double) { h.progress.add (text); },
                                     [&h, this] (bool ok, const juce::String& message)
                                     {
                                         h.ok = ok;
                                         h.message = message;
                                         h.done = true;
                                         events.add ("done");
                                     });
        // Waits up to 30 seconds, twice the check's wait, because a download and its verification
        // must finish before the completion arrives.
        EXPECT_TRUE (runUntil ([&] { return h.done; }, 30000));
        return h;
    }

    // The folder the service downloads into. Tests also look here for leftover or swapped files.
    static juce::File downloads() { return Settings::downloadsDirectory(); }

    // The release grant as the fake gives it, with some members taken out.
    FakeAnswer grantWithout (const juce::StringArray& members)
    {
        // Takes the grant the fake would answer for the scripted platform's name on x64, so only
        // the removed members differ from a normal answer.
        const auto grant = harness.api->selfUpdateDownload (fake.name, "x64").json;
        for (const auto& m : members)
            grant.getDynamicObject()->removeProperty (m);
        // Re-serialised as a 200 answer, ready to be queued in place of the next download grant.
        return FakeAnswer::json (200, juce::JSON::toString (grant, true).toStdString());
    }

    ApiHarness harness;
    ScriptedPlatform fake;
    // Installs the scripted platform for the life of the fixture. It is declared after fake, so it
    // is destroyed before fake.
    ScopedPlatformOverride override{fake};
    FakeRelease release;
    juce::StringArray events;
    // Declared last, so it is destroyed first, before the harness whose API client and log it was
    // built on. Tests that reset it must build a new one on the same harness before using it
    // again.
    std::unique_ptr<SelfUpdate> service = std::make_unique<SelfUpdate> (*harness.api, *harness.log);
};
} // namespace

TEST_F (SelfUpdateTest, CheckComparesWithTheRunningVersion)
{
    const struct
    {
        const char* answer;
        bool available;
        const char* logLine;
    } cases[] = {
        {R"({"version":"1.0.8","size":5})", false, "[selfupdate] latest 1.0.8 (up to date)"},
        {R"({"version":"v1.0.9"})", true, "[selfupdate] latest v1.0.9 (update available)"},
        {R"({"version":"1.0.8.1"})", true, "[selfupdate] latest 1.0.8.1 (update available)"},
        {R"({"version":"1.0.7"})", false, "[selfupdate] latest 1.0.7 (up to date)"},
        {R"({"filename":"x.exe"})", false, "[selfupdate] latest  (up to date)"},
    };

    // The listener writes "change" into the same event list as the callback, so the order of the
    // two can be asserted.
    ChangeCounter changes (&events);
    service->addChangeListener (&changes);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.answer);
        // Cleared for each case, so the order check sees only this check's events.
        events.clear();
        harness.server.queue ("/license-manager/latest", FakeAnswer::json (200, c.answer));

        const auto state = checkAndWait();
        EXPECT_TRUE (state.checked);
        EXPECT_EQ (state.updateAvailable, c.available);
        EXPECT_EQ (state.error, "");
        EXPECT_EQ (service->state().updateAvailable, c.available);
        EXPECT_EQ (service->state().latest.version, state.latest.version);
        EXPECT_TRUE (harness.logText().contains (c.logLine));
        // The change broadcast arrives through the message loop after the callback has run, so the
        // loop is pumped until it appears.
        ASSERT_TRUE (runUntil ([&] { return events.contains ("change"); }));
        EXPECT_EQ (events.joinIntoString (","), "callback,change");
    }

    // The query carries the scripted platform's name and the x64 architecture.
    const auto sent = harness.server.requestsTo ("/api/v2/license-manager/latest");
    ASSERT_FALSE (sent.empty());
    EXPECT_NE (sent[0].query.find ("platform=windows"), std::string::npos);
    EXPECT_NE (sent[0].query.find ("arch=x64"), std::string::npos);
}

// A successful check first records an available update. The failed check must then clear the
// latest version and the availability, not leave them from before.
TEST_F (SelfUpdateTest, FailedCheckReplacesTheStateWhole)
{
    ASSERT_TRUE (harness.server.setRelease (release));
    EXPECT_TRUE (checkAndWait().updateAvailable);

    // Added after the first check, so the count below covers only the failed check.
    ChangeCounter changes (&events);
    service->addChangeListener (&changes);
    // Three answers: the client tries a GET three times.
    harness.server.queue ("/license-manager/latest",
                          {FakeAnswer::statusOnly (503), FakeAnswer::statusOnly (503), FakeAnswer::statusOnly (503)});
    const auto state = checkAndWait();

    EXPECT_TRUE (state.checked);
    EXPECT_FALSE (state.updateAvailable);
    EXPECT_EQ (state.latest.version, "");
    EXPECT_EQ (state.error, "Unable to contact the QELO licensing server.");
    EXPECT_EQ (service->state().error, state.error);
    EXPECT_EQ (service->state().latest.version, "");
    EXPECT_TRUE (harness.logText().contains ("[selfupdate] check failed"));
    // Exactly one change broadcast for the failed check.
    EXPECT_TRUE (runUntil ([&] { return changes.count == 1; }));
}

TEST_F (SelfUpdateTest, VerifiedInstallerIsHandedOverAndTheApplicationAskedToQuit)
{
    // Signing in gives the client a session token, which lets the test prove further down that the
    // token is left out of the grant and file requests.
    harness.server.addUser ("ann@example.com", "pw");
    harness.signIn ("ann@example.com");
    ASSERT_TRUE (harness.server.setRelease (release));
    checkAndWait();
    // Cleared so the order assertion below sees only done and quit.
    events.clear();

    const auto h = install();
    EXPECT_TRUE (h.ok);
    EXPECT_EQ (h.message, "Installing the update - QELO License Manager will close and reopen.");
    // Progress starts with the grant request and ends with the full download, verification and
    // start, in that order.
    EXPECT_EQ (h.progress[0], "Requesting download...");
    EXPECT_EQ (h.progress[h.progress.size() - 1], "Installing update...");
    EXPECT_EQ (h.progress[h.progress.size() - 2], "Verifying package...");
    EXPECT_EQ (h.progress[h.progress.size() - 3], "Downloading 100%");

    const auto runs = fake.recordedRuns();
    ASSERT_EQ (runs.size(), 1u);
    // On Windows the installer is started without waiting, and the application quits so the
    // installer can replace the executable.
    EXPECT_FALSE (runs[0].wait);
    EXPECT_EQ (runs[0].program, downloads().getChildFile (releaseName));
    EXPECT_EQ (runs[0].parameters, "/SILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /SELFUPDATE=1");
    // Recorded by the fake at the moment of the start: the file existed when the installer was
    // started.
    EXPECT_TRUE (runs[0].fileExisted);
    EXPECT_TRUE (downloads().getChildFile (releaseName).existsAsFile()); // left for the installer
    EXPECT_EQ (fake.lastSignature.thumbprint, "AABB");

    // The quit request follows the done report, from a timer.
    EXPECT_FALSE (events.contains ("quit"));
    // The quit arrives only after the done report, through the message loop, within five seconds.
    ASSERT_TRUE (runUntil ([&] { return events.contains ("quit"); }, 5000));
    EXPECT_EQ (events.joinIntoString (","), "done,quit");

    // The update's download carries no session token.
    const auto file = harness.server.lastRequest();
    // The last request is the file fetch itself. It sends the client header but no Authorization.
    EXPECT_NE (file.path.find ("/downloads/files/"), std::string::npos);
    EXPECT_FALSE (file.hasHeader ("Authorization"));
    EXPECT_EQ (juce::String (file.header ("X-Qelo-Client")), harness.api->userAgent());
    EXPECT_FALSE (harness.server.requestsTo ("/api/v2/license-manager/download")[0].hasHeader ("Authorization"));

    const auto log = harness.logText();
    EXPECT_TRUE (log.contains ("[selfupdate] package verified, launching installer"));
    EXPECT_TRUE (log.contains ("[selfupdate] installer started, quitting so it can replace the executable"));
}

// The grant lacks checksum, size, signature info and file name. The service takes them from the
// last check, and fails without them.
TEST_F (SelfUpdateTest, GrantGapsAreFilledFromTheLastCheck)
{
    ASSERT_TRUE (harness.server.setRelease (release));
    const auto bare = grantWithout ({"sha256", "size", "signature_info", "filename"});
    const auto realSize = (int)release.bytes.size();

    // Before any check there is nothing to fill the checksum from.
    harness.server.queue ("/license-manager/download", bare);
    // No check has run yet, so there is no checksum to compare against. Verification fails, and
    // nothing is left under the default file name.
    auto h = install();
    EXPECT_FALSE (h.ok);
    EXPECT_EQ (h.message, "Installer verification failed.");
    EXPECT_TRUE (harness.logText().contains ("[selfupdate] checksum: the server supplied no checksum"));
    EXPECT_FALSE (downloads().getChildFile ("QeloLicenseManager_update.exe").exists());

    // The last check's size is the size the download must have.
    const auto sha = FakeApiServer::sha256Hex (release.bytes);
    // A check whose size is one byte too large: 307200 bytes arrive against 307201 expected, so
    // the download is refused on its length.
    harness.server.queue ("/license-manager/latest",
                          FakeAnswer::json (200, R"({"version":"1.1.0","sha256":")" + sha + R"(","size":)" +
                                                     std::to_string (realSize + 1) + "}"));
    checkAndWait();
    harness.server.queue ("/license-manager/download", bare);
    h = install();
    EXPECT_EQ (h.message, "Unable to download installer.");
    EXPECT_TRUE (harness.logText().contains ("[download] failed: length " + juce::String (realSize) +
                                             " != expected " + juce::String (realSize + 1)));

    // A full check fills all of them; the file is named by the Windows default.
    checkAndWait();
    harness.server.queue ("/license-manager/download", bare);
    h = install();
    EXPECT_TRUE (h.ok) << h.message;
    EXPECT_EQ (fake.lastSignature.thumbprint, "AABB");
    EXPECT_EQ (fake.lastSignature.type, "authenticode");
    ASSERT_EQ (fake.recordedRuns().size(), 1u);
    EXPECT_EQ (fake.recordedRuns()[0].program, downloads().getChildFile ("QeloLicenseManager_update.exe"));
    EXPECT_TRUE (runUntil ([&] { return events.contains ("quit"); }, 5000));
}

TEST_F (SelfUpdateTest, FailuresEndWithTheirMessageAndNoQuit)
{
    struct Case
    {
        const char* name;
        std::function<void()> setup;
        juce::String message, logLine;
    };
    // Each case breaks one step: the grant, the file fetch, the checksum, the signature, the
    // start, or the file name.
    const Case cases[] = {
        {"grant refused",
         [this] { harness.server.queue ("/license-manager/download", FakeAnswer::statusOnly (503)); },
         "Unable to contact the QELO licensing server.", ""},
        {"download fails",
         [this] { harness.server.queue ("/downloads/files/*", FakeAnswer::statusOnly (404)); },
         "Unable to download installer.", "[download] failed: HTTP 404"},
        {"checksum", [this] { release.sha256Override = std::string (64, 'b'); }, "Installer verification failed.",
         "[selfupdate] checksum: sha256 mismatch"},
        {"signature",
         [this]
         {
             // The platform reports a bad signature with this detail, and the expected log line
             // repeats the detail.
             fake.signatureOk = false;
             fake.signatureDetail = "not signed";
         },
         "Installer verification failed.", "[selfupdate] signature: not signed"},
        {"not started", [this] { fake.handOver = {false, -1, {}, "The user declined elevation."}; },
         "The user declined elevation.", ""},
        {"file name leaves the downloads folder", [this] { release.filename = "..\\QeloLicenseManager.exe"; },
         "Unable to download installer.", "[selfupdate] installer file name refused"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The release and the platform's answers are reset for each case, so one case's setup
        // cannot leak into the next.
        release = {};
        release.filename = releaseName;
        release.bytes = std::string (1000, 'r');
        release.version = "1.1.0";
        fake.signatureOk = true;
        // Success is restored as the default start result, so only the "not started" case refuses
        // the start.
        fake.handOver = {true, -1, {}, {}};
        c.setup();
        // Served after the setup, so the case's override of checksum or file name is part of what
        // the fake answers.
        ASSERT_TRUE (harness.server.setRelease (release));
        checkAndWait();
        events.clear();

        const auto h = install();
        EXPECT_FALSE (h.ok);
        EXPECT_EQ (h.message, c.message);
        if (c.logLine.isNotEmpty())
        {
            EXPECT_TRUE (harness.logText().contains (c.logLine));
        }
        // Gives any delayed quit time to arrive before the test asserts that it never came.
        runFor (800);
        EXPECT_FALSE (events.contains ("quit"));
        // The downloads folder lies inside the app data folder, so the "..\\" name would land
        // here. No case may leave a file at that path.
        EXPECT_FALSE (Settings::appDataDirectory().getChildFile ("QeloLicenseManager.exe").exists());
    }
}

// Another process of the user swaps the verified update for its own program before the start:
// what is started is what was checked, held from before the checksum until the start.
TEST_F (SelfUpdateTest, TheUpdateThatIsStartedIsTheOneThatWasChecked)
{
    ASSERT_TRUE (harness.server.setRelease (release));
    checkAndWait();
    // The fake keeps the file held from the checksum until the start, counting the open holds.
    fake.snapshotHolds = true;
    // During the signature check, which comes after the checksum, another file is moved over the
    // downloaded name.
    fake.onVerifySignature = [this]
    {
        const auto other = downloads().getChildFile ("intruder.exe");
        other.replaceWithText ("intruder");
        other.moveFileTo (downloads().getChildFile (releaseName));
    };
    // A copy of the genuine bytes, whose hash the started program must match.
    juce::TemporaryFile original;
    ASSERT_TRUE (original.getFile().replaceWithData (release.bytes.data(), release.bytes.size()));

    const auto h = install();
    EXPECT_TRUE (h.ok) << h.message;
    const auto runs = fake.recordedRuns();
    ASSERT_EQ (runs.size(), 1u);
    EXPECT_EQ (runs[0].sha256, sha256OfFile (original.getFile()));
    // The program started is the file the signature check saw, with one hold still open at the
    // start, so the swap did not reach it.
    EXPECT_EQ (runs[0].program, fake.signedFile);
    EXPECT_EQ (runs[0].holdsAtStart, 1);
    // The holds are all released once the start is done, and the quit still follows.
    EXPECT_TRUE (runUntil ([&] { return fake.openHolds == 0 && events.contains ("quit"); }, 5000));
}

TEST_F (SelfUpdateTest, OtherPlatformsWaitForTheInstallerAndDoNotQuit)
{
    fake.name = "macos";
    release.platform = "macos";
    ASSERT_TRUE (harness.server.setRelease (release));
    // Without a file name in the grant, the macOS default "QeloLicenseManager_update.pkg" is used.
    harness.server.queue ("/license-manager/download", grantWithout ({"filename"}));

    const auto h = install();
    EXPECT_TRUE (h.ok);
    EXPECT_EQ (h.message, "The update has been installed. Please restart QELO License Manager.");
    const auto runs = fake.recordedRuns();
    ASSERT_EQ (runs.size(), 1u);
    // On macOS the installer is waited for, and it is given no parameters. The user is asked to
    // restart instead of the application quitting.
    EXPECT_TRUE (runs[0].wait);
    EXPECT_EQ (runs[0].parameters, "");
    EXPECT_EQ (runs[0].program, downloads().getChildFile ("QeloLicenseManager_update.pkg"));
    runFor (800);
    EXPECT_FALSE (events.contains ("quit"));
}

TEST_F (SelfUpdateTest, DestroyingTheServiceCancelsTheDownloadQuietly)
{
    // 1536 * 1024 bytes served slowly, so the download is still running when the service is
    // destroyed.
    release.bytes = std::string (1536 * 1024, 'q');
    ASSERT_TRUE (harness.server.setRelease (release));
    checkAndWait();
    harness.server.queue ("/downloads/files/*", FakeAnswer::realSlow (32 * 1024, 20));

    Handover h;
    service->downloadAndInstall ([&h] (const juce::String& text, double) { h.progress.add (text); },
                                 [&h] (bool, const juce::String&) { h.done = true; });
    // Two reports, the grant request and a first download report, show that the download is under
    // way.
    ASSERT_TRUE (runUntil ([&] { return h.progress.size() >= 2; }, 30000));
    service.reset();
    // Counted right after the reset, so any report that arrives later shows up as a difference.
    const auto reports = h.progress.size();
    runFor (300);

    EXPECT_FALSE (h.done);
    EXPECT_EQ (h.progress.size(), reports);
    // The partial file is removed, and nothing was started.
    EXPECT_FALSE (downloads().getChildFile (releaseName).exists());
    EXPECT_TRUE (fake.recordedRuns().empty());
}

// Closing during a step no cancel reaches (the signature check), or after the last look at the
// quit request but before the installer starts: the worker is waited for, not left to be killed,
// and once it ends it launches nothing and reports to nobody.
TEST_F (SelfUpdateTest, DestroyingTheServiceBeforeTheLaunchWaitsAndLaunchesNothing)
{
    const struct
    {
        const char* step;
        const char* platform;
        // A pointer to the ScriptedPlatform member that holds the hook for this case, so one loop
        // can block any of the steps.
        std::function<void()> ScriptedPlatform::*hook;
    } cases[] = {
        {"signature check", "windows", &ScriptedPlatform::onVerifySignature},
        {"hand-over", "windows", &ScriptedPlatform::onStartRequested},
        {"waited install", "macos", &ScriptedPlatform::onStartRequested},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.step);
        fake.name = c.platform;
        release.platform = c.platform;
        ASSERT_TRUE (harness.server.setRelease (release));
        checkAndWait();

        // letGo is manual-reset, so once signalled it stays signalled for a hook that is still
        // waiting.
        juce::WaitableEvent entered, letGo{true};
        // The hook blocks the worker inside the step until letGo, and entered tells the test it
        // got there.
        fake.*c.hook = [&]
        {
            entered.signal();
            letGo.wait (-1);
        };

        Handover h;
        service->downloadAndInstall ([&h] (const juce::String& text, double) { h.progress.add (text); },
                                     [&h] (bool, const juce::String&) { h.done = true; });
        ASSERT_TRUE (entered.wait (30000));

        // Let go once the destructor waits for the worker (and at the latest after a minute, long
        // past any wait that would give up on it).
        const auto before = harness.logText();
        // The log file accumulates across cases, so counts are taken before the reset and compared
        // as differences.
        const auto waitsBefore = countOccurrences (before, "waiting for the update step under way");
        const auto notStartedBefore = countOccurrences (before, "package verified, but quitting: the installer was not started");
        const auto endsBefore = countOccurrences (before, "quitting: the update step under way has ended");
        // Lets the worker go only once the destructor has logged that it waits. If the worker were
        // not waited for, the run would be missing from recordedRuns, or the "not started" and
        // "ended" lines would not appear once each.
        std::thread releaser (
            [&]
            {
                waitUntil ([&]
                           { return countOccurrences (harness.logText(), "waiting for the update step under way") > waitsBefore; },
                           60000);
                letGo.signal();
            });
        // Blocks until the worker has ended, because the hook holds it until the releaser signals.
        service.reset();
        releaser.join();
        // Cleared, so the next case's steps, and the new service, do not block on this case's
        // events.
        fake.*c.hook = nullptr;
        runFor (100);

        EXPECT_FALSE (h.done);
        EXPECT_TRUE (fake.recordedRuns().empty());
        const auto log = harness.logText();
        EXPECT_EQ (countOccurrences (log, "package verified, but quitting: the installer was not started"),
                   notStartedBefore + 1)
            << log;
        EXPECT_EQ (countOccurrences (log, "quitting: the update step under way has ended"), endsBefore + 1) << log;

        // A fresh service with the quit hook, for the next case.
        service = std::make_unique<SelfUpdate> (*harness.api, *harness.log);
        service->quitRequest = [this] { events.add ("quit"); };
    }
}
