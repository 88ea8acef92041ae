/*
 * Tests for MainComponent, the root window component, run against the fake server and context that
 * AppHarness owns. The fixture constructor seeds the server with a release at the running version
 * and one product owned by the harness account. build() must come first, because every helper
 * dereferences main. The other helpers sign in, queue scripted or gated server answers and look up
 * children by type or caption. The tests check exact layout rectangles, which views show across
 * sign-in and sign-out, the update banner, that answers arriving after a session ended change
 * nothing, and that the log is the last thing closed on teardown.
 */
#include "tests/ui/UiTestSupport.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>

using namespace qlm;
using namespace qlm::testing;

namespace
{
// gtest builds a new fixture for each TEST_F, so every test starts with a new AppHarness and no
// MainComponent until build() runs.
struct MainComponentTest : ::testing::Test
{
    // The server is seeded before any component exists, so the first self-update check and the
    // first catalog refresh already see this release and this product.
    MainComponentTest()
    {
        FakeRelease release;
        release.version = "1.0.8"; // the running version: no update
        release.bytes = "MZ";
        app.server.setRelease (release);
        app.server.addProduct (R"({"product_id":"synth","name":"Synth","versions":[]})");
        app.server.ownProduct (AppHarness::email, "synth");
    }

    // Tests that need an update known at startup call offerUpdate before build; the component
    // reads the checked state when it is created.
    void build()
    {
        main = std::make_unique<MainComponent> (*app.ctx);
        // The first check's change message lays the banner out.
        ASSERT_TRUE (runUntil ([this] { return app.ctx->selfUpdate.state().checked; }));
        // The checked flag can turn true before the posted change message is handled, so the loop
        // keeps running briefly to let that message reach the layout.
        runFor (20);
    }

    void signIn() { signInAs (AppHarness::email, AppHarness::password); }

    // The callback reports a failed login through EXPECT but still sets done, so the wait ends
    // either way. Passing false for waitForTheList leaves the products request open, so the caller
    // can inspect the page while a gate holds the answer.
    void signInAs (const juce::String& email, const juce::String& password, bool waitForTheList = true)
    {
        bool done = false;
        app.ctx->authManager.login (email, password, false,
                                    [&] (const AuthManager::Result& r) { done = true; EXPECT_TRUE (r.ok) << r.message; });
        ASSERT_TRUE (runUntil ([&] { return done; }));
        // The session's change message follows the completion and starts the refresh.
        ASSERT_TRUE (runUntil ([this] { return findChild<HeaderBar> (*main)->isVisible(); }));
        if (waitForTheList)
            waitForRefresh();
    }

    // The session expires during a refresh (its token refresh refused too); the box is closed.
    void expire()
    {
        // Every step of the expiry is scripted: the products list is refused, and so is the token
        // refresh, so the session cannot recover.
        app.server.queue ("/account/products", { FakeAnswer::error (401, "token_expired", "expired"),
                                                  FakeAnswer::error (401, "refresh_invalid", "expired") });
        app.server.queue ("/auth/refresh", FakeAnswer::error (401, "refresh_invalid", "expired"));
        main->refreshCatalog();
        // The box is dismissed here so later checks of currentAlert start from no open box.
        ASSERT_TRUE (waitForAlert());
        ASSERT_TRUE (pressAlertButton ("OK"));
        ASSERT_TRUE (runUntil ([this] { return findChild<LoginView> (*main)->isVisible(); }));
    }

    // The names on the cards of the products page, as far as it is shown.
    juce::StringArray cards()
    {
        // The recursion stops at each visible ProductRow and never enters hidden subtrees, so rows
        // on a hidden page or in a hidden group are not counted.
        juce::StringArray names;
        std::function<void (juce::Component&)> visit = [&] (juce::Component& c)
        {
            for (auto* inner : c.getChildren())
            {
                if (auto* row = dynamic_cast<ProductRow*> (inner); row != nullptr && row->isVisible())
                    names.add (row->getEntry().displayName());
                else if (inner->isVisible())
                    visit (*inner);
            }
        };
        // When the products page is hidden, the result is an empty array rather than the last
        // shown names.
        if (auto* page = findChild<ProductsView> (*main); page->isVisible())
            visit (*page);
        return names;
    }

    // The second account owns a different product, so a card named Bob's Drums or Synth tells
    // which session's list is on screen.
    void addBob()
    {
        app.server.addUser ("bob@example.com", "bob pw", "Bob Other");
        app.server.addProduct (R"({"product_id":"drums","name":"Bob's Drums","versions":[]})");
        app.server.ownProduct ("bob@example.com", "drums");
    }

    // The same button is looked up under either caption, depending on whether the refresh is still
    // running. Its enabled state then marks the refresh's end, because the pointer stays valid
    // across the relabel.
    void waitForRefresh()
    {
        auto* refresh = findButton (*main, "Refresh");
        if (refresh == nullptr)
            refresh = findButton (*main, "Refreshing...");
        ASSERT_NE (refresh, nullptr);
        ASSERT_TRUE (runUntil ([refresh] { return refresh->isEnabled(); }));
    }

    // The server release is replaced and a check is run on demand; the banner follows that check's
    // result, like the first check in build.
    void offerUpdate (const std::string& version)
    {
        FakeRelease release;
        release.version = version;
        release.bytes = "MZ";
        app.server.setRelease (release);
        bool checked = false;
        app.ctx->selfUpdate.check ([&] (SelfUpdate::State) { checked = true; });
        ASSERT_TRUE (runUntil ([&] { return checked; }));
        runFor (20);
    }

    // Runs what is already posted to the message thread, and what that posts in turn.
    static void settle()
    {
        // Each posted marker runs only after the messages queued before it. Two rounds therefore
        // cover the messages already posted and those that they post in turn.
        for (int round = 0; round < 2; ++round)
        {
            auto reached = std::make_shared<bool> (false);
            juce::MessageManager::callAsync ([reached] { *reached = true; });
            ASSERT_TRUE (runUntil ([reached] { return *reached; }));
        }
    }

    // The banner's "Update now" and "Later" are TextButtons too, so tests find them through this
    // helper.
    juce::Component* tab (const juce::String& text) { return findButton<juce::TextButton> (*main, text); }
    // The settings page's system line starts alike; the footer is the root's own child.
    juce::Component* footer() { return findChild<juce::Label> (*main, [this] (juce::Label& l) { return l.getParentComponent() == main.get() && l.getText().startsWith ("QELO License Manager 1.0.8   -   "); }); }
    // This returns nullptr until some check has offered an update, because the banner label is
    // looked up only by its text.
    juce::Label* banner() { return findChild<juce::Label> (*main, [] (juce::Label& l) { return l.getText().startsWith ("  A new version"); }); }

    // main is declared after app, so it is destroyed first, while the context it references still
    // exists.
    AppHarness app;
    std::unique_ptr<MainComponent> main;
};

template <typename T>
T* child (juce::Component& parent)
{
    return findChild<T> (parent);
}
} // namespace

// At 1100 by 720 the login view covers the whole window. The header, tabs, footer, products page
// and overlay already exist but are hidden.
TEST_F (MainComponentTest, StartsSignedOutWithOnlyTheLoginViewAndTheFooterText)
{
    build();
    EXPECT_EQ (main->getBounds(), juce::Rectangle<int> (0, 0, 1100, 720));
    auto* login = child<LoginView> (*main);
    ASSERT_NE (login, nullptr);
    EXPECT_TRUE (login->isVisible());
    EXPECT_EQ (login->getBounds(), main->getLocalBounds());

    for (auto* hidden : std::initializer_list<juce::Component*> { child<HeaderBar> (*main), tab ("Products"), footer(),
                                                                 child<ProductsView> (*main), child<ProgressOverlay> (*main) })
    {
        ASSERT_NE (hidden, nullptr);
        EXPECT_FALSE (hidden->isVisible());
    }
    // The footer text is already set while hidden: the version, then the server's base URL.
    EXPECT_EQ (dynamic_cast<juce::Label*> (footer())->getText(),
               "QELO License Manager 1.0.8   -   " + juce::String (app.server.baseUrl()));
}

// The layout, traced: the header is 76 high, and the tabs sit 6 below it, 32 high. The content
// starts at 124 (82 + 32 + 10) and is 568 high, ending 4 above the footer. The footer is 24 high
// at y 696, and everything is inset 16, so widths are 1068.
TEST_F (MainComponentTest, SignedInLayoutAtTheOpeningSizeWithAndWithoutTheBanner)
{
    build();
    signIn();

    const std::vector<std::pair<juce::Component*, juce::Rectangle<int>>> noBanner {
        { child<HeaderBar> (*main), { 0, 0, 1100, 76 } },
        { tab ("Products"), { 16, 82, 130, 32 } },
        { tab ("Downloads & Updates"), { 152, 82, 190, 32 } },
        { tab ("Settings"), { 348, 82, 130, 32 } },
        { footer(), { 16, 696, 1068, 24 } },
        { child<ProductsView> (*main), { 16, 124, 1068, 568 } },
        { child<UpdatesView> (*main), { 16, 124, 1068, 568 } },
        { child<SettingsView> (*main), { 16, 124, 1068, 568 } },
        { child<ProgressOverlay> (*main), { 0, 0, 1100, 720 } },
    };
    for (auto& [c, r] : noBanner)
    {
        ASSERT_NE (c, nullptr);
        EXPECT_EQ (c->getBounds(), r) << c->getName() << " " << c->getBounds().toString();
    }
    EXPECT_TRUE (child<ProductsView> (*main)->isVisible());
    EXPECT_FALSE (child<UpdatesView> (*main)->isVisible());
    EXPECT_EQ (banner(), nullptr);

    offerUpdate ("1.0.9");
    ASSERT_NE (banner(), nullptr);
    EXPECT_TRUE (banner()->isVisible());
    EXPECT_EQ (banner()->getText(), "  A new version of QELO License Manager is available: 1.0.9");
    // The banner is the bottom 36 pixels above the footer, inset 16 and 2.
    EXPECT_EQ (banner()->getBounds(), juce::Rectangle<int> (16, 662, 876, 32));
    EXPECT_EQ (boundsOf (tab ("Update now")), juce::Rectangle<int> (898, 666, 110, 24).toString());
    EXPECT_EQ (boundsOf (tab ("Later")), juce::Rectangle<int> (1014, 666, 70, 24).toString());
    EXPECT_EQ (child<ProductsView> (*main)->getBounds(), juce::Rectangle<int> (16, 124, 1068, 532));
    saveArtifact (render (*main), "main-signed-in-banner");
}

// Layout clamps each area at zero instead of producing negative sizes when the window is smaller
// than the fixed parts.
TEST_F (MainComponentTest, TinyWindowsClipInsteadOfGoingNegative)
{
    build();
    signIn();

    main->setSize (1100, 130); // header 76, tabs 44, footer gets the last 10
    EXPECT_EQ (child<HeaderBar> (*main)->getBounds(), juce::Rectangle<int> (0, 0, 1100, 76));
    EXPECT_EQ (tab ("Products")->getBounds(), juce::Rectangle<int> (16, 82, 130, 32));
    EXPECT_EQ (footer()->getBounds(), juce::Rectangle<int> (16, 120, 1068, 10));
    EXPECT_EQ (child<ProductsView> (*main)->getHeight(), 0);

    main->setSize (20, 720); // narrower than the insets: everything inside gets width 0
    for (auto* c : { tab ("Products"), tab ("Downloads & Updates"), tab ("Settings"), footer(),
                     (juce::Component*)child<ProductsView> (*main) })
        EXPECT_EQ (c->getWidth(), 0) << c->getName();

    // The strip is 200 minus two insets of 16. After Products' 130 and a 6 gap, 32 is left for
    // Downloads and nothing for Settings.
    main->setSize (200, 720); // the strip is 168 wide: Products 130, a gap, Downloads the last 32
    EXPECT_EQ (tab ("Products")->getWidth(), 130);
    EXPECT_EQ (tab ("Downloads & Updates")->getWidth(), 32);
    EXPECT_EQ (tab ("Settings")->getWidth(), 0);
}

// Logging out clears the catalog and deletes the cached catalog.json. Signing back in shows
// Products, whichever tab was selected before.
TEST_F (MainComponentTest, LoginAlwaysReturnsToProductsAndLogoutShowsTheResetLoginView)
{
    build();
    signIn();
    click (findButton (*main, "Settings"));
    EXPECT_TRUE (child<SettingsView> (*main)->isVisible());
    EXPECT_TRUE (dynamic_cast<juce::Button*> (tab ("Settings"))->getToggleState());
    // The selected tab is coloured Theme::primary and the others Theme::secondary.
    EXPECT_EQ (tab ("Settings")->findColour (juce::TextButton::buttonColourId), Theme::primary);
    EXPECT_EQ (tab ("Products")->findColour (juce::TextButton::buttonColourId), Theme::secondary);

    click (findButton (*main, "Log out"));
    ASSERT_TRUE (runUntil ([this] { return child<LoginView> (*main)->isVisible(); }));
    EXPECT_FALSE (child<HeaderBar> (*main)->isVisible());
    EXPECT_FALSE (child<SettingsView> (*main)->isVisible());
    EXPECT_TRUE (app.ctx->catalog.entries().isEmpty());
    EXPECT_FALSE (Settings::cacheDirectory().getChildFile ("catalog.json").exists());
    // The server is told apart from the sign-out, which waits for no answer.
    EXPECT_TRUE (runUntil ([this] { return app.server.requestsTo ("/auth/logout").size() == 1u; }));

    signIn();
    EXPECT_TRUE (child<ProductsView> (*main)->isVisible());
    EXPECT_FALSE (child<SettingsView> (*main)->isVisible());
    EXPECT_TRUE (dynamic_cast<juce::Button*> (tab ("Products"))->getToggleState());
}

// An expiry, unlike a logout, leaves catalog.json in place. The login view is already showing
// while the box is still open.
TEST_F (MainComponentTest, AnExpiredSessionDuringARefreshShowsTheBoxThenTheLoginViewAndKeepsTheCache)
{
    build();
    signIn();
    const auto cache = Settings::cacheDirectory().getChildFile ("catalog.json");
    ASSERT_TRUE (cache.existsAsFile());

    app.server.queue ("/account/products", { FakeAnswer::error (401, "token_expired", "expired"),
                                              FakeAnswer::error (401, "refresh_invalid", "expired") });
    app.server.queue ("/auth/refresh", FakeAnswer::error (401, "refresh_invalid", "expired"));
    main->refreshCatalog();

    ASSERT_TRUE (waitForAlert());
    auto* alert = currentAlert();
    EXPECT_EQ (alert->getName(), "Session expired");
    EXPECT_EQ (alertMessage (*alert), "Your session has expired. Please log in again.");
    EXPECT_EQ (alert->getAlertType(), juce::MessageBoxIconType::InfoIcon);
    EXPECT_TRUE (child<LoginView> (*main)->isVisible());
    EXPECT_TRUE (cache.existsAsFile());
    EXPECT_TRUE (pressAlertButton ("OK"));
}

TEST_F (MainComponentTest, ARefreshStillAnsweringAtLogoutLeavesNothingOfTheSession)
{
    build();
    signIn();
    const auto cache = Settings::cacheDirectory().getChildFile ("catalog.json");
    auto* loginView = child<LoginView> (*main);
    // The log file outlives each loop round, so the count of drop lines only grows. Each round
    // waits for exactly one more line than the rounds before it.
    const auto droppedTimes = []
    {
        const auto log = Settings::logsDirectory().getChildFile ("qlm.log").loadFileAsString();
        return countOccurrences (log, "refresh of an ended session dropped");
    };

    // The refresh's answers arrive after the logout.
    int times = 0;
    // Each named script queues answers that are held long enough to arrive after the logout below;
    // SCOPED_TRACE names the failing case.
    for (const auto& [name, script] : lateRefreshAnswers (app.server, 1500))
    {
        SCOPED_TRACE (name);
        script();
        click (findButton (*main, "Refresh"));
        click (findButton (*main, "Log out"));
        ASSERT_TRUE (runUntil ([&] { return loginView->isVisible(); }));

        // The next person starts typing before the old answers come in.
        auto* email = findChild<juce::TextEditor> (*loginView, [] (juce::TextEditor& e) { return e.getPasswordCharacter() == 0; });
        ASSERT_NE (email, nullptr);
        email->setText ("next@example.com");

        // The drop line in the log is the signal that the late answers were handled, so the checks
        // after it are not made too early.
        ASSERT_TRUE (runUntil ([&] { return droppedTimes() == times + 1; }));
        ++times;
        runFor (200);
        EXPECT_EQ (currentAlert(), nullptr) << currentAlert()->getName();
        EXPECT_EQ (email->getText(), "next@example.com");
        EXPECT_FALSE (cache.exists());
        EXPECT_TRUE (app.ctx->catalog.entries().isEmpty());

        // The next sign-in refreshes as usual.
        signIn();
        EXPECT_EQ (currentAlert(), nullptr);
        EXPECT_EQ (app.ctx->catalog.entries().size(), 1);
    }
}

// The products 401 arrives after 300 while the logout is held for 1500. The refused refresh
// therefore ends while the logout is still running, and after the login view is shown.
TEST_F (MainComponentTest, A401AnsweredWhileTheLogoutRunsShowsNothingAndKeepsWhatTheNextUserTypes)
{
    build();
    signIn();
    auto* loginView = child<LoginView> (*main);
    auto* email = findChild<juce::TextEditor> (*loginView, [] (juce::TextEditor& e) { return e.getPasswordCharacter() == 0; });
    ASSERT_NE (email, nullptr);

    // The refresh is refused (its token refresh too) while the logout is still being answered.
    auto early401 = FakeAnswer::error (401, "token_expired", "expired");
    early401.delayMs = 300;
    app.server.queue ("/account/products", early401);
    app.server.queue ("/auth/refresh", FakeAnswer::error (401, "refresh_invalid", "expired"));
    app.server.queue ("/auth/logout", FakeAnswer::real (1500));

    click (findButton (*main, "Refresh"));
    click (findButton (*main, "Log out"));
    ASSERT_TRUE (runUntil ([&] { return loginView->isVisible(); }));
    email->setText ("next@example.com");

    const auto logText = [] { return Settings::logsDirectory().getChildFile ("qlm.log").loadFileAsString(); };
    // Either outcome ends the first wait; the checks below then require that no box was shown.
    ASSERT_TRUE (runUntil ([&] { return currentAlert() != nullptr || logText().contains ("refresh of an ended session dropped"); }));
    // The logout's own completion is awaited, then settle runs anything it posted, so the final
    // state is checked after all callbacks.
    ASSERT_TRUE (runUntil ([&] { return logText().contains ("[auth] logged out"); }));
    settle();

    EXPECT_EQ (currentAlert(), nullptr) << currentAlert()->getName();
    EXPECT_TRUE (loginView->isVisible());
    EXPECT_EQ (email->getText(), "next@example.com");
    EXPECT_FALSE (app.ctx->authManager.isLoggedIn());
}

// The gate holds the products answer of the refresh started directly on the catalog, so it is
// still running when the button is clicked.
TEST_F (MainComponentTest, ARefreshWhileOneRunsIsRefusedAndTheButtonComesBackAtOnce)
{
    build();
    signIn();

    // The running refresh is answered only once the refused one has been looked at.
    const auto gate = std::make_shared<FakeGate>();
    app.server.queue ("/account/products", FakeAnswer::realOnceOpen (gate));
    bool first = false;
    app.ctx->catalog.refresh ([&] (bool, const juce::String&) { first = true; });

    click (findButton (*main, "Refresh"));
    ASSERT_TRUE (waitForAlert());
    EXPECT_EQ (currentAlert()->getName(), "Could not refresh");
    EXPECT_EQ (alertMessage (*currentAlert()), "A refresh is already running.");
    EXPECT_EQ (currentAlert()->getAlertType(), juce::MessageBoxIconType::WarningIcon);
    auto* refresh = findButton (*main, "Refresh");
    ASSERT_NE (refresh, nullptr);
    // The refused click re-enables the button at once, before the box is closed, and the first
    // refresh has not finished yet.
    EXPECT_TRUE (refresh->isEnabled());
    EXPECT_FALSE (first);
    EXPECT_TRUE (pressAlertButton ("OK"));
    gate->open();
    EXPECT_TRUE (runUntil ([&] { return first; }));
}

// The banner needs both a pending update and a signed-in session. A later check with nothing newer
// hides it and gives the content back its 568 height. Later dismisses it even for a newer release
// found afterwards.
TEST_F (MainComponentTest, TheBannerFollowsTheSessionTheChecksAndLater)
{
    offerUpdate ("1.0.9"); // known before the window opens
    build();
    EXPECT_EQ (banner(), nullptr) << "signed out: no banner";
    EXPECT_EQ (findButton (*main, "Update now")->isVisible(), false);

    signIn();
    ASSERT_NE (banner(), nullptr);
    EXPECT_TRUE (banner()->isVisible());

    click (findButton (*main, "Log out"));
    ASSERT_TRUE (runUntil ([this] { return child<LoginView> (*main)->isVisible(); }));
    EXPECT_FALSE (banner()->isVisible());
    signIn();
    EXPECT_TRUE (banner()->isVisible());

    offerUpdate ("1.0.8"); // a later check finds nothing newer
    EXPECT_FALSE (banner()->isVisible());
    EXPECT_EQ (child<ProductsView> (*main)->getHeight(), 568);

    offerUpdate ("1.0.9");
    EXPECT_TRUE (banner()->isVisible());
    click (findButton (*main, "Later"));
    EXPECT_FALSE (banner()->isVisible());
    EXPECT_FALSE (findButton (*main, "Update now")->isVisible());
    offerUpdate ("1.1.0"); // stays dismissed for the rest of the run
    EXPECT_FALSE (banner()->isVisible());
}

// Both the download request and the products request are held, so an install and a refresh are in
// flight when the window and then the context are destroyed.
TEST_F (MainComponentTest, ClosingWhileARefreshAndAnInstallRunEndsCleanlyWithTheLogClosedLast)
{
    FakeInstaller installer;
    installer.productId = "synth";
    installer.version = "1.0.0";
    installer.bytes = "MZ installer";
    ASSERT_TRUE (app.server.addInstaller (installer));
    ASSERT_TRUE (app.server.publishVersion ("synth", "1.0.0"));
    build();
    signIn();
    const auto entries = app.ctx->catalog.entries();
    ASSERT_EQ (entries.size(), 1);
    ASSERT_TRUE (entries[0].manifest.valid);

    app.server.queue ("/downloads/request", FakeAnswer::real (4000));
    app.server.queue ("/account/products", FakeAnswer::real (4000));
    app.ctx->installManager.start (InstallManager::Operation::Install, entries[0], nullptr, nullptr);
    main->refreshCatalog();
    // This waits until both held requests have reached the server, so teardown really happens with
    // them in flight.
    ASSERT_TRUE (app.server.waitForRequests (app.server.requestCount() + 2, 5000));

    // The component is destroyed before the context it references; the last line in the log must
    // then be "log closed".
    main.reset();
    app.ctx.reset();
    const auto lines = juce::StringArray::fromLines (Settings::logsDirectory().getChildFile ("qlm.log").loadFileAsString().trim());
    EXPECT_TRUE (lines[lines.size() - 1].endsWith ("log closed")) << lines[lines.size() - 1];
}

// Whatever ended a session, the next account sees nothing of its products: after Ann's session
// expires, Bob's page stays empty until his own list is in. The same account after an expiry
// sees its own list at once.
TEST_F (MainComponentTest, AfterAnExpiredSessionTheNextAccountSeesNoneOfTheFormerProducts)
{
    // Ann owns Synth and Bob owns Bob's Drums, so the cards show whose list is present.
    addBob();
    build();
    signIn();
    ASSERT_EQ (cards(), juce::StringArray ("Synth"));
    expire();

    auto gate = std::make_shared<FakeGate>();
    // The gate holds Bob's products answer, so his page can be checked while his own list has not
    // arrived.
    app.server.queue ("/account/products", FakeAnswer::realOnceOpen (gate));
    signInAs ("bob@example.com", "bob pw", false);
    EXPECT_NE (findLabel (*main, "Bob Other"), nullptr);
    // Ann's cards must already be gone here, although her expiry kept the cache file.
    EXPECT_TRUE (cards().isEmpty()) << cards().joinIntoString (", ");
    EXPECT_TRUE (app.ctx->catalog.entries().isEmpty());
    gate->open();
    waitForRefresh();
    EXPECT_EQ (cards(), juce::StringArray ("Bob's Drums"));

    expire();
    gate = std::make_shared<FakeGate>();
    app.server.queue ("/account/products", FakeAnswer::realOnceOpen (gate));
    signInAs ("bob@example.com", "bob pw", false);
    // The same account after an expiry sees its previous list before the gated refresh answers.
    EXPECT_EQ (cards(), juce::StringArray ("Bob's Drums"));
    gate->open();
    waitForRefresh();
}

// The next sign-in waits for nothing of the session before: neither for the refresh Ann left
// waiting on a manifest nor for her logout request, which the server never answers.
TEST_F (MainComponentTest, TheNextSignInWaitsForNothingOfTheSessionBefore)
{
    addBob();
    build();
    signIn();

    auto manifestGate = std::make_shared<FakeGate>();
    auto logoutGate = std::make_shared<FakeGate>();
    // Ann's manifest request and her logout are both gated and are never opened before Bob signs
    // in.
    app.server.queue ("/products/synth", FakeAnswer::realOnceOpen (manifestGate));
    app.server.queue ("/auth/logout", FakeAnswer::realOnceOpen (logoutGate));
    const auto manifestsAsked = app.server.requestsTo ("/api/v2/products/synth").size();
    click (findButton (*main, "Refresh"));
    // The wait ends only once the refresh has reached the manifest request, so the refresh is
    // truly left hanging when Ann logs out.
    ASSERT_TRUE (runUntil ([&] { return app.server.requestsTo ("/api/v2/products/synth").size() > manifestsAsked; }));
    click (findButton (*main, "Log out"));
    ASSERT_TRUE (runUntil ([&] { return app.server.requestsTo ("/api/v2/auth/logout").size() == 1; }));

    // Bob's sign-in and his whole list complete while both of Ann's requests are still held.
    signInAs ("bob@example.com", "bob pw");
    EXPECT_EQ (cards(), juce::StringArray ("Bob's Drums"));
    EXPECT_FALSE (manifestGate->isOpen());
    EXPECT_FALSE (logoutGate->isOpen());
    EXPECT_EQ (currentAlert(), nullptr);

    // Ann's answers coming in now change nothing.
    manifestGate->open();
    logoutGate->open();
    // The wait ends on the log line showing Ann's logout answered; settle then runs what that
    // answer posted, before the checks that Bob's session and cards are unchanged.
    ASSERT_TRUE (runUntil ([] { return Settings::logsDirectory().getChildFile ("qlm.log").loadFileAsString().contains ("POST /auth/logout -> 200"); }));
    settle();
    EXPECT_EQ (cards(), juce::StringArray ("Bob's Drums"));
    EXPECT_TRUE (app.ctx->authManager.isLoggedIn());
    EXPECT_EQ (currentAlert(), nullptr);
}
