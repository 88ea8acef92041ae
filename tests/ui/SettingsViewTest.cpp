/*
 * Tests SettingsView on its own and inside the main window: the server and version lines, layout,
 * opening the log folder, support-log export and the update check. build() makes a view on the
 * harness context and swaps its save dialog for a recorder. The recorder keeps each request and
 * holds back the completion, so exportTo() can answer it later the way a real dialog does. The
 * view must be rebuilt whenever the context is replaced. A Linux-only test checks that the shell
 * opener hands folders and addresses to xdg-open.
 */
#include "core/AppInfo.h"
#include "platform/PlatformNames.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/MainComponent.h"
#include "ui/Shell.h"

#include <gtest/gtest.h>

using namespace qlm;
using namespace qlm::testing;

namespace
{
struct SettingsViewTest : ::testing::Test
{
    // The offered release matches the 1.0.8 shown in the version line, so a successful check
    // reports "up to date".
    SettingsViewTest()
    {
        FakeRelease release;
        release.version = "1.0.8";
        release.bytes = "MZ";
        app.server.setRelease (release);
    }

    void build()
    {
        view = std::make_unique<SettingsView> (*app.ctx);
        view->setSize (1068, 568);
        // The dialog answers later, as the real one does.
        view->saveDialog = [this] (juce::FileChooser&, const SettingsView::SaveRequest& request,
                                   std::function<void (const juce::File&)> done) {
            requests.push_back (request);
            pending = std::move (done);
        };
    }

    // Opens the export's dialog and answers it with the file (an empty File: cancelled).
    void exportTo (const juce::File& chosen)
    {
        click (findButton (*view, "Export Support Log..."));
        ASSERT_TRUE (pending != nullptr);
        // pending is cleared before the completion runs, so it stays empty unless the export opens
        // another dialog.
        auto done = std::move (pending);
        pending = nullptr;
        done (chosen);
    }

    juce::Label* status()
    {
        // The status line is the one label below the buttons.
        return findChild<juce::Label> (*view, [] (juce::Label& l) { return l.getY() == 148; });
    }

    juce::Label* line (const juce::String& start)
    {
        return findChild<juce::Label> (*view, [&] (juce::Label& l) { return l.getText().startsWith (start); });
    }

    AppHarness app;
    std::unique_ptr<SettingsView> view;
    std::vector<SettingsView::SaveRequest> requests;
    std::function<void (const juce::File&)> pending;
    // Siblings of this scratch path serve as export targets. Later the path itself is turned into
    // a plain file, so that a path below it cannot be written.
    juce::TemporaryFile scratch { "qlm-export" };
};
} // namespace

TEST_F (SettingsViewTest, LinesWithAndWithoutAnOverrideAndTheLayout)
{
    build();
    // The harness points QELO_API_BASE at the fake server.
    EXPECT_NE (findLabel (*view, juce::String (app.server.baseUrl()) + "   (overridden by QELO_API_BASE / settings.json)"), nullptr);
    EXPECT_NE (findLabel (*view, "QELO License Manager 1.0.8   -   " + osName() + " (" + archName() + ")"), nullptr);
    EXPECT_NE (findLabel (*view, "     Logs: " + Settings::logsDirectory().getFullPathName()), nullptr);
    EXPECT_EQ (status()->getText(), "");
    EXPECT_EQ (status()->findColour (juce::Label::textColourId), Theme::green);

    // Each expected bound uses Rectangle's "x y w h" text form.
    const std::pair<juce::Component*, juce::String> layout[] = {
        { findLabel (*view, "Settings"), "0 0 1068 28" },
        { findLabel (*view, "Licensing server"), "18 48 1032 20" },
        { findButton (*view, "Export Support Log..."), "18 106 190 32" },
        { findButton (*view, "Open log folder"), "216 106 140 32" },
        { findButton (*view, "Check for updates"), "364 106 160 32" },
        { status(), "18 148 1032 22" },
        { line ("QELO License Manager"), "18 184 1032 20" },
        { line ("     Logs: "), "18 204 1032 18" },
    };
    for (const auto& [c, bounds] : layout)
        EXPECT_EQ (boundsOf (c), bounds);

    // The built-in default alone, without the note.
    view.reset();
    app.ctx.reset();
    ::unsetenv ("QELO_API_BASE");
    app.ctx = std::make_unique<AppContext>();
    build();
    ASSERT_EQ (app.ctx->apiClient.baseUrl(), Settings::defaultApiBase());
    EXPECT_NE (findLabel (*view, Settings::defaultApiBase()), nullptr);
    // Without an override, the line holds the bare address and no note.
    EXPECT_EQ (line (Settings::defaultApiBase())->getText(), Settings::defaultApiBase());

    // Open log folder hands the folder to the shell.
    juce::Array<juce::URL> opened;
    // While in scope, this replaces the shell's opener, so the click is recorded instead of
    // launching anything.
    Shell::ScopedOpener opener ([&] (const juce::URL& url) { opened.add (url); });
    click (findButton (*view, "Open log folder"));
    ASSERT_EQ (opened.size(), 1);
    EXPECT_EQ (opened[0].getLocalFile(), Settings::logsDirectory());
}

TEST_F (SettingsViewTest, ExportWritesAZipOrAFolderByTheNameAndACancelChangesNothing)
{
    build();
    // The secret values in this line must not appear in the export, while the text before them
    // must.
    app.ctx->log.write (Log::Info, "auth", "login with password=hunter2 and refresh_token=rt_secret");

    const auto zip = scratch.getFile().getSiblingFile ("qlm-export-test.zip");
    // A name ending in .zip produces an archive whose first entry is qlm.log.
    exportTo (zip);
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].title, "Export support log");
    // The test's home has no Desktop: the dialog starts in the home folder, which exists.
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    EXPECT_EQ (requests[0].startFile, home.getChildFile ("QeloLicenseManager-support-log.zip"));
    EXPECT_EQ (requests[0].pattern, "*.zip");
    EXPECT_EQ (requests[0].flags, juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                                      | juce::FileBrowserComponent::warnAboutOverwriting);
    EXPECT_EQ (status()->getText(), "Support log exported to " + zip.getFullPathName());
    EXPECT_EQ (status()->findColour (juce::Label::textColourId), Theme::green);
    {
        juce::ZipFile archive (zip);
        ASSERT_GE (archive.getNumEntries(), 1);
        EXPECT_EQ (archive.getEntry (0)->filename, "qlm.log");
        std::unique_ptr<juce::InputStream> in (archive.createStreamForEntry (0));
        const auto text = in->readEntireStreamAsString();
        EXPECT_TRUE (text.contains ("login with password=")) << text;
        EXPECT_FALSE (text.contains ("hunter2") || text.contains ("rt_secret")) << text;
    }
    zip.deleteFile();

    // Cancelled: the status line keeps the last result.
    exportTo ({});
    // An empty File stands for a cancelled dialog and leaves the previous result on the status
    // line.
    EXPECT_EQ (status()->getText(), "Support log exported to " + zip.getFullPathName());
    EXPECT_FALSE (zip.exists());

    // Any other name is a folder that receives the log files.
    const auto folder = scratch.getFile().getSiblingFile ("qlm-export-test-folder");
    // Any other name is created as a folder that receives qlm.log.
    exportTo (folder);
    EXPECT_EQ (status()->getText(), "Support log exported to " + folder.getFullPathName());
    EXPECT_TRUE (folder.getChildFile ("qlm.log").existsAsFile());
    folder.deleteRecursively();

    // A place that cannot be written: the log's own error, in red.
    scratch.getFile().replaceWithText ("a file, not a folder");
    // scratch is now a regular file, so nothing can be created below it, and the system reports
    // "Not a directory".
    const auto unwritable = scratch.getFile().getChildFile ("support.zip");
    exportTo (unwritable);
    EXPECT_EQ (status()->getText(), "Could not write " + unwritable.getFullPathName());
    EXPECT_EQ (status()->findColour (juce::Label::textColourId), Theme::red);
    // The failure also goes into the program's own log, along with the system's reason.
    EXPECT_TRUE (Settings::logsDirectory().getChildFile ("qlm.log").loadFileAsString().contains (
        "support log export failed: Could not write " + unwritable.getFullPathName() + " (Not a directory)"));
    // One request per export click: zip, cancel, folder and unwritable.
    EXPECT_EQ (requests.size(), 4u);

    // With a Desktop, the dialog starts there.
    ASSERT_TRUE (home.getChildFile ("Desktop").createDirectory());
    // Creating Desktop in the home folder moves the dialog's start there.
    exportTo ({});
    EXPECT_EQ (requests.back().startFile, home.getChildFile ("Desktop").getChildFile ("QeloLicenseManager-support-log.zip"));
}

TEST_F (SettingsViewTest, CheckForUpdatesShowsTheAnswerInRedOrGreen)
{
    build();
    auto* checkButton = findButton (*view, "Check for updates");

    struct Case
    {
        std::string latest; // empty: the check fails
        juce::String text;
        juce::Colour colour;
    };
    const Case cases[] = {
        { "", "", Theme::red }, // the self-updater's own text
        { "1.0.8", "QELO License Manager is up to date.", Theme::green },
        { "1.0.9", "Version 1.0.9 is available.", Theme::green },
    };
    for (const auto& c : cases)
    {
        // An empty version queues a 404 for the latest-release endpoint. Otherwise the offered
        // release is replaced.
        if (c.latest.empty())
            app.server.queue ("/license-manager/latest", FakeAnswer::error (404, "not_found", "No release for this platform."));
        else
        {
            FakeRelease release;
            release.version = c.latest;
            release.bytes = "MZ";
            app.server.setRelease (release);
        }

        // The button is disabled at once and enabled again when the answer arrives, and that
        // re-enabling is what the wait watches for.
        view->checkForUpdates();
        EXPECT_FALSE (checkButton->isEnabled());
        ASSERT_TRUE (runUntil ([&] { return checkButton->isEnabled(); }));
        const auto state = app.ctx->selfUpdate.state();
        // On failure the expected text is read from the self-updater's own error, so no wording is
        // fixed here, but it must not be empty.
        const auto expected = c.latest.empty() ? state.error : c.text;
        EXPECT_FALSE (expected.isEmpty());
        EXPECT_EQ (status()->getText(), expected);
        EXPECT_EQ (status()->findColour (juce::Label::textColourId), c.colour) << expected;
    }
}

TEST_F (SettingsViewTest, ThePageAsTheWindowShowsIt)
{
    // Builds the full window, signs in and shows page 2, which is expected to be the settings
    // view.
    auto main = std::make_unique<MainComponent> (*app.ctx);
    bool done = false;
    app.ctx->authManager.login (AppHarness::email, AppHarness::password, false, [&] (const AuthManager::Result&) { done = true; });
    ASSERT_TRUE (runUntil ([&] { return done && findChild<HeaderBar> (*main)->isVisible(); }));
    main->showPage (2);
    auto* page = findChild<SettingsView> (*main);
    ASSERT_TRUE (page->isVisible());
    click (findButton (*page, "Check for updates"));
    ASSERT_TRUE (runUntil ([&] { return findLabel (*page, "QELO License Manager is up to date.") != nullptr; }));
    runFor (50);

    // The card below the heading, the heading on the window's background.
    const auto picture = render (*main);
    const auto origin = page->getPosition();
    EXPECT_EQ (picture.getPixelAt (origin.x + 500, origin.y + 300).getARGB(), Theme::card.getARGB());
    // Row 31 lies just below the 28-pixel heading and is expected to show the window colour, while
    // row 300 is inside the card.
    EXPECT_EQ (picture.getPixelAt (origin.x + 500, origin.y + 31).getARGB(), Theme::window.getARGB());
    saveArtifact (picture, "settings-page");
}

#if JUCE_LINUX
// Without a replacement the shell's own opener gets the folder and the address, each as one
// argument however it is spelt, and the program does not wait for it.
TEST (ShellOpener, HandsFoldersAndAddressesToXdgOpen)
{
    // A fake xdg-open is put first on PATH. It appends its first argument to opened.txt, then
    // prints an error and exits with 3, so only the arguments it received are checked, not whether
    // opening worked.
    const auto bin = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("bin");
    ASSERT_TRUE (bin.createDirectory());
    const auto record = bin.getSiblingFile ("opened.txt");
    bin.getChildFile ("xdg-open").replaceWithText ("#!/bin/sh\necho \"$1\" >>'" + record.getFullPathName()
                                                       + "'\necho 'xdg-open: no method available' >&2\nexit 3\n",
                                                   false, false, "\n");
    bin.getChildFile ("xdg-open").setExecutePermission (true);
    const auto path = juce::SystemStats::getEnvironmentVariable ("PATH", {});
    ::setenv ("PATH", (bin.getFullPathName() + ":" + path).toRawUTF8(), 1);

    // Quotes, ampersands and dollar signs in the folder name and the address must each arrive
    // unchanged as one argument.
    const auto folder = bin.getSiblingFile ("a folder with 'quotes' & $signs");
    Shell::revealFolder (folder);
    Shell::open (juce::URL ("https://qelo.example/my-account/lost-password/?a=1&b=2"));
    ::setenv ("PATH", path.toRawUTF8(), 1);

    const auto opened = [&] {
        juce::StringArray lines;
        record.readLines (lines);
        lines.removeEmptyStrings();
        return lines;
    };
    // The opener does not wait for xdg-open, so the test polls until both lines arrive, and
    // contains() accepts them in either order.
    ASSERT_TRUE (runUntil ([&] { return opened().size() == 2; }));
    EXPECT_TRUE (opened().contains (folder.getFullPathName()));
    EXPECT_TRUE (opened().contains ("https://qelo.example/my-account/lost-password/?a=1&b=2"));
}
#endif
