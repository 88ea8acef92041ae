#include "platform/ScopedPlatformOverride.h"
#include "tests/ScriptedPlatform.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>

#include <map>

using namespace qlm;
using namespace qlm::testing;

namespace
{
// Each product detected at its own version (the scripted platform has one detection for all).
struct PerProductPlatform : ScriptedPlatform
{
    Detection detect (const Manifest& manifest) override
    {
        std::lock_guard<std::mutex> g (lock);
        ++detections;
        const auto found = installed.find (manifest.product_id);
        return found == installed.end() ? Detection {} : installedAs (found->second);
    }

    std::map<juce::String, juce::String> installed;
};

// 312 characters, so the row shows the first 220.
const juce::String longNotes = juce::String::repeatedString ("A reworked reverb tail, lower CPU use and new hall presets. ", 5)
                               + "And more.";

// Four owned products: Synth and Verb have published updates, Keys has a newer version that is
// not published (no notes), Drums is up to date; the window signed in on the updates page.
struct UpdatesViewTest : ::testing::Test
{
    UpdatesViewTest()
    {
        app.server.addProduct (R"({"product_id":"synth","name":"Synth","versions":[)"
                               R"({"version":"1.0.0","published":true,"release_notes":"First."},)"
                               R"({"version":"1.1.0","published":true,"release_notes":"Faster.\nFixes a crash.\nNew presets."}]})");
        app.server.addProduct (R"({"product_id":"drums","name":"Drums","versions":[{"version":"0.9.0","published":true}]})");
        app.server.addProduct (R"({"product_id":"verb","name":"Verb","versions":[)"
                               R"({"version":"2.0.0","published":true},{"version":"2.1.0","published":true,"release_notes":")"
                               + longNotes.toStdString() + R"("}]})");
        app.server.addProduct (R"({"product_id":"keys","name":"Keys","current_version":"3.0.0","versions":[)"
                               R"({"version":"3.0.0","published":false,"release_notes":"Not yet."}]})");
        for (const auto* id : { "synth", "drums", "verb", "keys" })
            app.server.ownProduct (AppHarness::email, id, std::string ("L-") + id);
        platform.installed = { { "synth", "1.0.0" }, { "drums", "0.9.0" }, { "verb", "2.0.0" }, { "keys", "2.5.0" } };

        FakeRelease release;
        release.version = "1.0.8";
        release.bytes = "MZ";
        app.server.setRelease (release);

        main = std::make_unique<MainComponent> (*app.ctx);
        view = findChild<UpdatesView> (*main);
        lineAtStart = selfUpdateLine(); // the window's first check has not answered yet
        bool done = false;
        app.ctx->authManager.login (AppHarness::email, AppHarness::password, false, [&] (const AuthManager::Result&) { done = true; });
        EXPECT_TRUE (runUntil ([&] { return done && app.ctx->catalog.entries().size() == 4 && !app.ctx->catalog.isRefreshing(); }));
        EXPECT_TRUE (runUntil ([this] { return app.ctx->selfUpdate.state().checked; }));
        runFor (20);
        main->showPage (1);
    }

    juce::Viewport& viewport() { return *findChild<juce::Viewport> (*view); }

    // The components of the rows a user sees (shown, within the list's visible area), five per
    // row, top to bottom.
    juce::Array<juce::Component*> rowComponents()
    {
        juce::Array<juce::Component*> rows;
        const auto seen = viewport().getViewArea();
        for (auto* c : viewport().getViewedComponent()->getChildren())
            if (c->isVisible() && c->getBounds().intersects (seen))
                rows.add (c);
        std::sort (rows.begin(), rows.end(), [] (auto* a, auto* b) { return a->getY() < b->getY(); });

        juce::Array<juce::Component*> result;
        for (auto* row : rows)
            for (auto* c : row->getChildren())
                result.add (c);
        return result;
    }

    // Where a row component sits in the scrolled list.
    juce::String boundsInList (juce::Component* c)
    {
        return viewport().getViewedComponent()->getLocalArea (c, c->getLocalBounds()).toString();
    }

    juce::StringArray rowNames()
    {
        juce::StringArray names;
        const auto parts = rowComponents();
        for (int i = 1; i < parts.size(); i += 5)
            names.add (dynamic_cast<juce::Label*> (parts[i])->getText());
        return names;
    }

    juce::ToggleButton* tickOf (int row) { return dynamic_cast<juce::ToggleButton*> (rowComponents()[row * 5]); }
    juce::String selfUpdateLine() { return dynamic_cast<juce::Label*> (view->getChildComponent (1))->getText(); }

    void check()
    {
        bool checked = false;
        app.ctx->selfUpdate.check ([&] (SelfUpdate::State) { checked = true; });
        ASSERT_TRUE (runUntil ([&] { return checked; }));
        runFor (20);
    }

    // Declared before the services, so the catalogue's and the installer's workers have ended
    // before the platform they call goes.
    PerProductPlatform platform;
    ScopedPlatformOverride platformOverride { platform };
    AppHarness app;
    std::unique_ptr<MainComponent> main;
    UpdatesView* view = nullptr;
    juce::String lineAtStart;
};
} // namespace

TEST_F (UpdatesViewTest, RowsShowTheUpdatableProductsWithVersionsAndNotesOnOneLine)
{
    ASSERT_NE (view, nullptr);
    EXPECT_EQ (rowNames(), juce::StringArray ({ "Synth", "Verb", "Keys" }));
    const auto parts = rowComponents();
    ASSERT_EQ (parts.size(), 15);
    ASSERT_GT (longNotes.length(), 220);

    struct Row
    {
        juce::String versions, notes;
    };
    const Row expected[] = {
        { "Installed 1.0.0  ->  1.1.0", "Faster. Fixes a crash. New presets." },
        { "Installed 2.0.0  ->  2.1.0", longNotes.substring (0, 220) },
        { "Installed 2.5.0  ->  3.0.0", "" }, // no published version: no notes
    };
    for (int r = 0; r < 3; ++r)
    {
        EXPECT_EQ (dynamic_cast<juce::Label*> (parts[r * 5 + 2])->getText(), expected[r].versions);
        EXPECT_EQ (dynamic_cast<juce::Label*> (parts[r * 5 + 3])->getText(), expected[r].notes);
        EXPECT_EQ (dynamic_cast<juce::TextButton*> (parts[r * 5 + 4])->getButtonText(), "Update");
        EXPECT_EQ (dynamic_cast<juce::ToggleButton*> (parts[r * 5])->getTooltip(), "Include this product in Update All");
    }
    EXPECT_FALSE (findLabel (*view, "All installed products are up to date.")->isVisible());

    // Page 1068 x 568: top row 28, line 24, bar 44, the list below; row 1 starts at 88.
    EXPECT_EQ (boundsOf (findButton (*view, "Check for updates")), "908 0 160 28");
    EXPECT_EQ (boundsOf (findChild<SelectionBar> (*view)), "0 52 1068 44");
    const auto width = findChild<juce::Viewport> (*view)->getViewedComponent()->getWidth();
    EXPECT_EQ (width, 1068);
    const std::pair<int, juce::String> geometry[] = {
        { 5, "17 120 24 24" }, { 6, "52 98 892 22" }, { 7, "52 120 892 20" }, { 8, "52 140 892 20" }, { 9, "949 117 100 30" },
    };
    for (const auto& [index, bounds] : geometry)
        EXPECT_EQ (boundsInList (parts[index]), bounds) << index;
    EXPECT_EQ (findChild<juce::Viewport> (*view)->getViewedComponent()->getHeight(), 3 * 88);

    EXPECT_EQ (parts[6]->findColour (juce::Label::textColourId), Theme::yellow);
    EXPECT_EQ (parts[8]->findColour (juce::Label::textColourId), Theme::grey);
    saveArtifact (render (*main), "updates-page");
}

TEST_F (UpdatesViewTest, TheSelfUpdateLineFollowsTheChecks)
{
    EXPECT_EQ (lineAtStart, "QELO License Manager 1.0.8  -  checking...");
    // The window's own check has answered: the release offered is the running one.
    EXPECT_EQ (selfUpdateLine(), "QELO License Manager 1.0.8  -  up to date");

    FakeRelease newer;
    newer.version = "1.0.9";
    newer.bytes = "MZ";
    app.server.setRelease (newer);
    check();
    EXPECT_EQ (selfUpdateLine(), "QELO License Manager 1.0.8  -  version 1.0.9 is available (see the bar below)");

    // A failed check counts as answered; its error is the settings page's to show.
    app.server.queue ("/license-manager/latest", FakeAnswer::error (404, "not_found", "No release for this platform."));
    check();
    ASSERT_TRUE (app.ctx->selfUpdate.state().error.isNotEmpty());
    EXPECT_EQ (selfUpdateLine(), "QELO License Manager 1.0.8  -  up to date");
}

TEST_F (UpdatesViewTest, TicksSurviveRebuildsAndUpdateAllHandsOverTheTickedInCatalogueOrder)
{
    auto* bar = findChild<SelectionBar> (*view);
    auto* counterLabel = findChild<juce::Label> (*bar);
    EXPECT_EQ (counterLabel->getText(), "Select all");

    // A tick counts at once and rebuilds nothing.
    auto* verbTick = tickOf (1);
    click (verbTick);
    EXPECT_EQ (counterLabel->getText(), "1 of 3 selected");
    EXPECT_EQ (tickOf (1), verbTick);

    // A catalogue change feeds every row again; the tick stays with Verb.
    const auto lists = app.server.requestsTo ("/account/products").size();
    main->refreshCatalog();
    ASSERT_TRUE (runUntil ([&] { return app.server.requestsTo ("/account/products").size() > lists
                                        && !app.ctx->catalog.isRefreshing(); }));
    runFor (20);
    EXPECT_FALSE (tickOf (0)->getToggleState());
    EXPECT_TRUE (tickOf (1)->getToggleState());
    EXPECT_EQ (counterLabel->getText(), "1 of 3 selected");

    // Select all rebuilds too and ticks every row; none again empties the set.
    view->selectAll (true);
    for (int r = 0; r < 3; ++r)
        EXPECT_TRUE (tickOf (r)->getToggleState()) << r;
    EXPECT_EQ (counterLabel->getText(), "3 of 3 selected");
    view->selectAll (false);
    EXPECT_FALSE (tickOf (1)->getToggleState());

    // Nothing ticked: the batch still runs and explains.
    click (findButton (*bar, "Update All")); // disabled: no click reaches it
    EXPECT_EQ (currentAlert(), nullptr);
    view->updateAll();
    ASSERT_TRUE (waitForAlert());
    EXPECT_EQ (currentAlert()->getName(), "Nothing to install");
    EXPECT_EQ (alertMessage (*currentAlert()), "Tick the products you want first.");
    ASSERT_TRUE (pressAlertButton ("OK"));

    // Keys then Synth ticked: the run takes them in catalogue order, as updates (no installers
    // are served, so both fail and the summary names them in the order they ran).
    click (tickOf (2));
    click (tickOf (0));
    click (findButton (*bar, "Update All"));
    ASSERT_TRUE (waitForAlert());
    EXPECT_EQ (currentAlert()->getName(), "Install All");
    const auto summary = alertMessage (*currentAlert());
    EXPECT_TRUE (summary.startsWith ("Could not install:\n- Synth - ")) << summary;
    EXPECT_EQ (summary.fromFirstOccurrenceOf ("\n- Synth - ", false, false).fromFirstOccurrenceOf ("\n", false, false).upToFirstOccurrenceOf (" - ", false, false),
               "- Keys") << summary;
    ASSERT_TRUE (pressAlertButton ("OK"));
}

TEST_F (UpdatesViewTest, CheckForUpdatesWaitsForTheSelfUpdateCheckAndRefreshesTheCatalogue)
{
    auto* checkButton = findButton (*view, "Check for updates");
    const auto lists = app.server.requestsTo ("/account/products").size();
    app.server.queue ("/license-manager/latest", FakeAnswer::real (600));
    click (checkButton);
    EXPECT_FALSE (checkButton->isEnabled());
    // The catalogue refresh ends first; the button waits for the self-update check.
    ASSERT_TRUE (runUntil ([&] { return app.server.requestsTo ("/account/products").size() > lists && !app.ctx->catalog.isRefreshing(); }));
    EXPECT_FALSE (checkButton->isEnabled());
    ASSERT_TRUE (runUntil ([&] { return checkButton->isEnabled(); }));

    // Every product brought up to date: the list empties and says so, and keeps saying so while
    // a refresh runs (unlike the products page, which waits for the refresh).
    platform.installed = { { "synth", "1.1.0" }, { "drums", "0.9.0" }, { "verb", "2.1.0" }, { "keys", "3.0.0" } };
    main->refreshCatalog();
    ASSERT_TRUE (runUntil ([&] { return rowComponents().isEmpty() && !app.ctx->catalog.isRefreshing(); }));
    auto* empty = findLabel (*view, "All installed products are up to date.");
    EXPECT_TRUE (empty->isVisible());
    EXPECT_EQ (empty->getBounds(), findChild<juce::Viewport> (*view)->getBounds());

    app.server.queue ("/account/products", FakeAnswer::real (400));
    main->refreshCatalog();
    ASSERT_TRUE (app.ctx->catalog.isRefreshing());
    view->selectAll (false);
    EXPECT_TRUE (empty->isVisible());
    ASSERT_TRUE (runUntil ([&] { return !app.ctx->catalog.isRefreshing(); }));
}

TEST_F (UpdatesViewTest, ManyUpdatesHaveRowsOnlyWhereTheListIsSeen)
{
    // 60 more products with updates, one with notes of 2 MB on 27,000 lines and a name of 100,000
    // characters: every rebuild looks at no more of them than a row shows.
    const auto hugeNotes = juce::String::repeatedString (juce::String::repeatedString ("x", 74) + "\\n", 27000);
    const auto hugeName = juce::String::repeatedString ("Long ", 20000);
    for (int i = 0; i < 60; ++i)
    {
        const auto id = "more" + std::to_string (i);
        const auto name = i == 0 ? hugeName.toStdString() : "More " + std::to_string (i);
        const auto notes = i == 0 ? hugeNotes.toStdString() : "Notes " + std::to_string (i);
        app.server.addProduct (R"({"product_id":")" + id + R"(","name":")" + name + R"(","versions":[)"
                               R"({"version":"1.0.0","published":true},{"version":"1.1.0","published":true,"release_notes":")"
                               + notes + R"("}]})");
        app.server.ownProduct (AppHarness::email, id, "L-" + id);
        platform.installed[id] = "1.0.0";
    }
    main->refreshCatalog();
    auto& list = viewport();
    // Until the page has rebuilt from the refreshed list. Megabytes go through the fake API, the
    // catalogue and its cache file first, so the limit is only there to end a hang.
    ASSERT_TRUE (runUntil ([&] { return !app.ctx->catalog.isRefreshing() && list.getViewedComponent()->getHeight() == 63 * 88; },
                           90000));
    ASSERT_EQ (view->getUpdatableEntries().size(), 63);
    // 472 pixels of list show six rows; a few more wait around them, not one per product.
    const auto shownName = hugeName.substring (0, 1000) + juce::String::charToString (0x2026);
    juce::StringArray expectedNames { "Synth", "Verb", "Keys" };
    expectedNames.addArray (juce::StringArray { shownName, "More 1", "More 2" });
    EXPECT_EQ (rowNames(), expectedNames);
    EXPECT_LE (list.getViewedComponent()->getNumChildComponents(), 6 + 1 + 2 * 2);
    const auto parts = rowComponents();
    EXPECT_EQ (dynamic_cast<juce::Label*> (parts[3 * 5 + 3])->getText(),
               juce::String::repeatedString ("x", 74) + " " + juce::String::repeatedString ("x", 74) + " "
                   + juce::String::repeatedString ("x", 70));

    // Select all reaches the rows out of view; the last ones show their own product, ticked.
    view->selectAll (true);
    list.setViewPosition (0, list.getViewedComponent()->getHeight());
    const auto names = rowNames();
    ASSERT_FALSE (names.isEmpty());
    EXPECT_EQ (names[names.size() - 1], "More 59");
    const auto seen = rowComponents();
    for (int i = 0; i < seen.size(); i += 5)
        EXPECT_TRUE (dynamic_cast<juce::ToggleButton*> (seen[i])->getToggleState()) << i;
    EXPECT_EQ (findChild<juce::Label> (*findChild<SelectionBar> (*view))->getText(), "63 of 63 selected");
    saveArtifact (render (*main), "updates-page-many");
}
