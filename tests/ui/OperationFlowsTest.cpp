/*
 * These tests drive MainComponent's single and batch operations (install, update, uninstall) in a
 * signed-in window and read each alert box the user would see. The fixture registers three owned
 * products on the fake server, logs in, and waits for the catalogue and the Refresh button. The
 * ScriptedPlatform decides which hosts run, whether signatures pass and what counts as installed.
 * Each test starts an operation, answers the boxes in order with answer(), and checks their
 * titles, messages, icons and buttons. Server request counts show whether a download grant was
 * asked; the cancel tests hold the installer download behind a gate so the Cancel lands during it.
 */
#include "platform/ScopedPlatformOverride.h"
#include "tests/ScriptedPlatform.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace qlm;
using namespace qlm::testing;

namespace
{
using Op = InstallManager::Operation;

// Three owned products with installers, the window signed in, and a scripted platform below the
// install manager (hosts, signature checks, installer runs).
struct OperationFlowsTest : ::testing::Test
{
    OperationFlowsTest()
    {
        // Each tuple is product id, display name and the JSON array of apps to close on uninstall;
        // synth's empty array is why its uninstall confirmation names no app.
        for (const auto& [id, name, apps] : { std::tuple<std::string, std::string, std::string> { "synth", "Synth", "[]" },
                                              { "verb", "Verb", R"(["Ableton Live"])" },
                                              { "drums", "Drums", R"(["Ableton Live","REAPER"])" } })
        {
            // The product JSON is spliced together by hand; the id doubles as the inno_app_id, so
            // a quote in an id would break the document.
            app.server.addProduct (R"({"product_id":")" + id + R"(","name":")" + name + R"(","install":{"windows":{"inno_app_id":")"
                                   + id + R"("}},"uninstall":{"windows":{"close_apps":)" + apps + R"(}},"versions":[]})");
            FakeInstaller installer;
            installer.productId = id;
            installer.version = "1.0.0";
            installer.bytes = "MZ installer of " + id;
            EXPECT_TRUE (app.server.addInstaller (installer));
            EXPECT_TRUE (app.server.publishVersion (id, "1.0.0"));
            // The licence id is the product id with an "L-" prefix, e.g. "L-verb".
            app.server.ownProduct (AppHarness::email, id, "L-" + id);
        }
        // From here on every installer run leaves the platform reporting the product as installed
        // at 1.0.0.
        platform.afterInstall = ScriptedPlatform::installedAs ("1.0.0");

        main = std::make_unique<MainComponent> (*app.ctx);
        bool done = false;
        // The callback sets done whatever the login result is; success is judged by the catalogue
        // filling below.
        app.ctx->authManager.login (AppHarness::email, AppHarness::password, false, [&] (const AuthManager::Result&) { done = true; });
        // Both must hold: the login has answered and the catalogue lists all three products, which
        // entry() relies on.
        EXPECT_TRUE (runUntil ([&] { return done && app.ctx->catalog.entries().size() == 3; }));
        // The window counts as ready once its Refresh button exists and is enabled.
        EXPECT_TRUE (runUntil ([this] {
            auto* refresh = findButton (*main, "Refresh");
            return refresh != nullptr && refresh->isEnabled();
        }));
    }

    // Linear search over the catalogue; an unknown id records a test failure but still returns a
    // default Entry, so the test goes on.
    Catalog::Entry entry (const juce::String& productId)
    {
        for (const auto& e : app.ctx->catalog.entries())
            if (e.item.product_id == productId)
                return e;
        ADD_FAILURE() << "no entry " << productId;
        return {};
    }

    // The operation defaults to Install, so batch items only name the op when it differs.
    MainComponent::BatchItem item (const juce::String& productId, Op op = Op::Install) { return { entry (productId), op }; }

    // The open box, as the user reads it.
    struct Box
    {
        juce::String title, message;
        juce::MessageBoxIconType icon = juce::MessageBoxIconType::NoIcon;
        juce::StringArray buttons;
    };

    // On timeout the failure is recorded and an empty Box comes back, so the comparisons after it
    // fail too instead of crashing.
    Box nextBox()
    {
        Box box;
        if (!waitForAlert())
        {
            ADD_FAILURE() << "no box opened";
            return box;
        }
        auto* alert = currentAlert();
        box.title = alert->getName();
        box.message = alertMessage (*alert);
        box.icon = alert->getAlertType();
        // Only direct children that are text buttons are collected, in child order, which is the
        // order tests compare against.
        for (auto* child : alert->getChildren())
            if (auto* b = dynamic_cast<juce::TextButton*> (child))
                box.buttons.add (b->getButtonText());
        return box;
    }

    // Reads the open box, answers it with the button and returns what it said.
    Box answer (const juce::String& button)
    {
        auto box = nextBox();
        EXPECT_TRUE (pressAlertButton (button)) << "no button " << button << " in " << box.title;
        return box;
    }

    // True when no alert opens within 300 ms.
    bool noBox() { return !waitForAlert (300); }

    // Idle means the install manager is no longer busy and the overlay is hidden; tests that start
    // a run directly on installManager end with this so that run is over before the fixture is
    // torn down.
    void waitIdle()
    {
        EXPECT_TRUE (runUntil ([this] { return !app.ctx->installManager.busy.load() && !findChild<ProgressOverlay> (*main)->isVisible(); }));
    }

    // Each download grant is one request to /downloads/request, so 0 means no operation got as far
    // as a download.
    size_t grants() const { return app.server.requestsTo ("/downloads/request").size(); }

    // Up once the installer's download has reached the server: a Cancel from then on meets the
    // download, whatever the machine's speed (the grant request before it is already answered).
    bool downloading() const
    {
        // Any request whose path contains /downloads/files/ counts, whether or not its answer has
        // been sent.
        for (const auto& r : app.server.requests())
            if (r.path.find ("/downloads/files/") != std::string::npos)
                return true;
        return false;
    }

    // The window on screen, so keys and clicks arrive through its peer as the user makes them.
    void onScreen()
    {
        main->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
        main->setVisible (true);
    }

    ProgressOverlay& overlay() { return *findChild<ProgressOverlay> (*main); }
    juce::Button& overlayCancel() { return *findButton (overlay(), "Cancel"); }
    // The overlay Cancel's centre is mapped into main's coordinates and clicked there, so the
    // click is hit-tested like a real one rather than sent to the button.
    void clickCancel() { clickAt (*main, main->getLocalPoint (&overlayCancel(), overlayCancel().getLocalBounds().getCentre())); }

    // Declared before the services, so the catalogue's and the installer's workers have ended
    // before the platform they call goes.
    ScriptedPlatform platform;
    ScopedPlatformOverride platformOverride { platform };
    AppHarness app;
    std::unique_ptr<MainComponent> main;
    // Holds the installer downloads queued with heldDownload(); never opened, so a Cancel always
    // lands during the download, however long a loaded machine holds the message thread.
    std::shared_ptr<FakeGate> downloadGate = std::make_shared<FakeGate>();

    // The answer becomes the real download only once downloadGate opens; since the gate is never
    // opened, the request stays pending.
    FakeAnswer heldDownload() const { return FakeAnswer::realOnceOpen (downloadGate); }
};

} // namespace

TEST_F (OperationFlowsTest, UninstallConfirmationNamesTheAppsToCloseAndCancelRunsNothing)
{
    // Each case pairs a product with the exact confirmation text; the close-apps list is joined
    // with ", " after a blank line.
    const std::vector<std::pair<juce::String, juce::String>> cases {
        { "synth", "This removes the installed plug-in files of Synth from this computer." },
        { "verb", "This removes the installed plug-in files of Verb from this computer.\n\nPlease close Ableton Live before continuing." },
        { "drums", "This removes the installed plug-in files of Drums from this computer.\n\nPlease close Ableton Live, REAPER before continuing." },
    };
    for (const auto& [id, message] : cases)
    {
        // The unconfirmed uninstall runs nothing, even though the platform does not yet report the
        // product as installed.
        main->startOperation (Op::Uninstall, entry (id));
        const auto box = answer ("Cancel");
        EXPECT_EQ (box.title, "Uninstall " + entry (id).displayName() + "?");
        EXPECT_EQ (box.message, message);
        EXPECT_EQ (box.icon, juce::MessageBoxIconType::QuestionIcon);
        EXPECT_EQ (box.buttons, juce::StringArray ({ "Uninstall", "Cancel" }));
    }
    EXPECT_TRUE (noBox());
    EXPECT_EQ (platform.uninstalls, 0);

    // The platform now reports 1.0.0 installed, so the confirmed uninstall below has something to
    // remove.
    platform.current = ScriptedPlatform::installedAs ("1.0.0");
    main->startOperation (Op::Uninstall, entry ("synth"));
    answer ("Uninstall");
    const auto outcome = answer ("OK");
    EXPECT_EQ (outcome.title, "Synth");
    EXPECT_EQ (outcome.icon, juce::MessageBoxIconType::InfoIcon);
    EXPECT_EQ (platform.uninstalls, 1);
}

TEST_F (OperationFlowsTest, RunningHostsAreAskedToCloseAndCheckedAgainOnContinue)
{
    // The host names in the boxes below are these process names without ".exe".
    platform.running = { "REAPER.exe", "Bitwig Studio.exe" };
    main->startOperation (Op::Install, entry ("synth"));
    // Continue while both still run leads to the "still open" warning instead of the install.
    auto box = answer ("Continue"); // both still run
    EXPECT_EQ (box.title, "Close REAPER, Bitwig Studio first");
    EXPECT_EQ (box.message, "REAPER, Bitwig Studio is open and holds the Synth plug-in files, so they cannot be replaced.\n\n"
                            "Save your work, close REAPER, Bitwig Studio, then click Continue.");
    EXPECT_EQ (box.buttons, juce::StringArray ({ "Continue", "Cancel" }));
    box = answer ("OK");
    EXPECT_EQ (box.message, "REAPER, Bitwig Studio is still open. Close it and click Install again.");

    main->startOperation (Op::Update, entry ("synth"));
    // The box must be open before the running list changes, so the change falls between the first
    // check and Continue.
    ASSERT_TRUE (waitForAlert());
    platform.running = { "REAPER.exe" }; // one closed meanwhile: the warning names the other
    answer ("Continue");
    box = answer ("OK");
    EXPECT_EQ (box.title, "Synth");
    EXPECT_EQ (box.message, "REAPER is still open. Close it and click Install again.");
    EXPECT_EQ (box.icon, juce::MessageBoxIconType::WarningIcon);
    // Neither attempt reached a download grant.
    EXPECT_EQ (grants(), 0u);

    // Uninstall: the host question follows the uninstall confirmation; closed before Continue, it runs.
    platform.current = ScriptedPlatform::installedAs ("1.0.0");
    main->startOperation (Op::Uninstall, entry ("verb"));
    EXPECT_EQ (answer ("Uninstall").title, "Uninstall Verb?");
    // REAPER is still running from the update case above, so the host question names it; clearing
    // the list before Continue lets the uninstall run.
    platform.running = {};
    EXPECT_EQ (answer ("Continue").title, "Close REAPER first");
    EXPECT_EQ (answer ("OK").icon, juce::MessageBoxIconType::InfoIcon);
    EXPECT_EQ (platform.uninstalls, 1);
}

TEST_F (OperationFlowsTest, AnInstallShowsTheOverlayThenItsOutcomeAndRefreshes)
{
    // Counted before, so a product-list request after the outcome shows the window refreshed.
    const auto listsBefore = app.server.requestsTo ("/account/products").size();
    main->startOperation (Op::Install, entry ("synth"));
    // The overlay is visible as soon as startOperation returns, before any server answer.
    EXPECT_TRUE (findChild<ProgressOverlay> (*main)->isVisible());
    EXPECT_NE (findLabel (*main, "Installing Synth"), nullptr);

    const auto box = answer ("OK");
    EXPECT_EQ (box.title, "Synth");
    EXPECT_EQ (box.icon, juce::MessageBoxIconType::InfoIcon);
    EXPECT_FALSE (findChild<ProgressOverlay> (*main)->isVisible());
    EXPECT_TRUE (runUntil ([&] { return app.server.requestsTo ("/account/products").size() > listsBefore; }));

    // Busy at the click.
    app.server.queue ("/downloads/request", FakeAnswer::real (800));
    main->startOperation (Op::Install, entry ("verb"));
    main->startOperation (Op::Install, entry ("drums"));
    // The refusal for drums opens first; verb's own outcome box follows it.
    const auto wait = answer ("OK");
    EXPECT_EQ (wait.title, "Please wait");
    EXPECT_EQ (wait.message, "Another operation is still running.");
    EXPECT_EQ (wait.icon, juce::MessageBoxIconType::InfoIcon);
    EXPECT_EQ (answer ("OK").title, "Verb");
}

TEST_F (OperationFlowsTest, AnotherRunBeginningWhileAConfirmationIsOpenRefusesTheOperation)
{
    platform.current = ScriptedPlatform::installedAs ("1.0.0");
    main->startOperation (Op::Uninstall, entry ("synth"));
    ASSERT_TRUE (waitForAlert());
    app.server.queue ("/downloads/request", FakeAnswer::real (800));
    // Started on the install manager directly, with no callbacks, while the uninstall confirmation
    // is still open.
    app.ctx->installManager.start (Op::Install, entry ("verb"), nullptr, nullptr);

    answer ("Uninstall");
    // Confirming the uninstall is then refused under the product's title with a warning, and no
    // overlay stays up.
    const auto box = answer ("OK");
    EXPECT_EQ (box.title, "Synth");
    EXPECT_EQ (box.message, "Another operation is still running.");
    EXPECT_EQ (box.icon, juce::MessageBoxIconType::WarningIcon);
    EXPECT_FALSE (findChild<ProgressOverlay> (*main)->isVisible());
    waitIdle();
}

TEST_F (OperationFlowsTest, ACancelledInstallEndsInAWarningWithTheCancellationText)
{
    app.server.queue ("/downloads/files/*", heldDownload());
    main->startOperation (Op::Install, entry ("synth"));
    auto* cancel = findButton (*main, "Cancel");
    ASSERT_NE (cancel, nullptr);
    // Waits only for the Cancel to be enabled and the "Preparing..." label to be gone, not for the
    // download request, so either cancellation text below is accepted.
    ASSERT_TRUE (runUntil ([&] { return cancel->isEnabled() && findLabel (*main, "Preparing...") == nullptr; }));
    click (cancel);

    const auto box = answer ("OK");
    EXPECT_EQ (box.title, "Synth");
    EXPECT_EQ (box.icon, juce::MessageBoxIconType::WarningIcon);
    EXPECT_TRUE (box.message == "Cancelled." || box.message == "Download cancelled.") << box.message;
}

TEST_F (OperationFlowsTest, BatchChecksBeforeTheRun)
{
    struct Case
    {
        juce::StringArray upToDate;
        juce::String message;
    };
    // No ticks with none, one and two up-to-date names: a lone name is quoted, two or more give
    // the plural wording.
    for (const auto& c : { Case { {}, "Tick the products you want first." },
                           Case { { "Synth" }, "Synth is already installed and up to date." },
                           Case { { "Synth", "Verb" }, "Those products are already installed and up to date." } })
    {
        main->startBatch ({}, c.upToDate);
        const auto box = answer ("OK");
        EXPECT_EQ (box.title, "Nothing to install");
        EXPECT_EQ (box.message, c.message);
        EXPECT_EQ (box.icon, juce::MessageBoxIconType::InfoIcon);
    }

    // The host check names no product; its warning repeats the first check's hosts.
    platform.running = { "REAPER.exe", "Cubase13.exe" };
    // Cubase13.exe becomes "Cubase13" in the texts.
    main->startBatch ({ item ("synth") }, {});
    auto box = nextBox();
    EXPECT_EQ (box.title, "Close REAPER, Cubase13 first");
    EXPECT_EQ (box.message, "REAPER, Cubase13 is open and holds the plug-in files, so they cannot be replaced.\n\n"
                            "Save your work, close REAPER, Cubase13, then click Continue.");
    // Cubase13 still runs at Continue; the warning repeats both hosts from the first check, not
    // only the one left.
    platform.running = { "Cubase13.exe" };
    answer ("Continue");
    box = answer ("OK");
    EXPECT_EQ (box.title, "Install All");
    EXPECT_EQ (box.message, "REAPER, Cubase13 is still open. Close it and click Install All again.");
    EXPECT_EQ (box.icon, juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (grants(), 0u);
}

TEST_F (OperationFlowsTest, BatchSummaryOfSuccessesAnUpToDateProductAndAFailure)
{
    int verifications = 0;
    // The second verification fails: synth makes it 1, verb 2 (fails), drums 3, matching the
    // summary's single failure for Verb.
    platform.onVerifySignature = [&] { platform.signatureOk = ++verifications != 2; };

    // "Keys" is only named as up to date; it is never run, yet it has its own sentence in the
    // summary.
    main->startBatch ({ item ("synth"), item ("verb"), item ("drums", Op::Update) }, { "Keys" });
    const auto box = answer ("OK");
    EXPECT_EQ (box.title, "Install All");
    EXPECT_EQ (box.message, "2 of 3 products installed:\nSynth, Drums\n\n"
                            "Keys was already installed and up to date.\n\n"
                            "Could not install:\n- Verb - Installer verification failed.");
    EXPECT_EQ (box.icon, juce::MessageBoxIconType::WarningIcon);
    EXPECT_FALSE (findChild<ProgressOverlay> (*main)->isVisible());

    // One item that succeeds: the short form under the information icon.
    main->startBatch ({ item ("synth") }, {});
    // A single success gives the short sentence and the information icon, not the "n of m" form.
    const auto one = answer ("OK");
    EXPECT_EQ (one.message, "Synth is installed.");
    EXPECT_EQ (one.icon, juce::MessageBoxIconType::InfoIcon);
}

TEST_F (OperationFlowsTest, CancellingTheFirstOfThreeSkipsTheRest)
{
    // The held download keeps synth, the first of three, in its download while Cancel is clicked.
    app.server.queue ("/downloads/files/*", heldDownload());
    main->startBatch ({ item ("synth"), item ("verb"), item ("drums") }, { "Keys", "Pads" });
    EXPECT_NE (findLabel (*main, "Installing Synth (1 of 3)"), nullptr);
    auto* cancel = findButton (*main, "Cancel");
    ASSERT_NE (cancel, nullptr);
    ASSERT_TRUE (runUntil ([&] { return cancel->isEnabled() && downloading(); }));
    click (cancel);

    const auto box = answer ("OK");
    // The two up-to-date names are only counted here; one grant shows verb and drums never began.
    EXPECT_EQ (box.message, "2 were already installed and up to date.\n\nThe rest was cancelled.");
    EXPECT_EQ (box.icon, juce::MessageBoxIconType::InfoIcon);
    EXPECT_EQ (grants(), 1u);
}

TEST_F (OperationFlowsTest, ItemsRefusedBecauseAnotherRunBeganFailAndTheRunGoesOn)
{
    // A running host stops the batch at the close prompt, so another run can begin before
    // Continue.
    platform.running = { "REAPER.exe" };
    main->startBatch ({ item ("synth"), item ("verb") }, {});
    ASSERT_TRUE (waitForAlert());
    platform.running = {};
    app.server.queue ("/downloads/request", FakeAnswer::real (800));
    app.ctx->installManager.start (Op::Install, entry ("drums"), nullptr, nullptr);
    answer ("Continue");

    const auto box = answer ("OK");
    // Each item is refused and listed on its own line; the refusal of synth does not end the batch
    // before verb.
    EXPECT_EQ (box.message, "Could not install:\n- Synth - Another operation is still running.\n"
                            "- Verb - Another operation is still running.");
    EXPECT_EQ (box.icon, juce::MessageBoxIconType::WarningIcon);
    waitIdle();
}

TEST_F (OperationFlowsTest, UnderTheOverlayTheKeyboardReachesNothingBelow)
{
    onScreen();
    app.server.queue ("/downloads/files/*", heldDownload());
    main->startOperation (Op::Install, entry ("synth"));
    ASSERT_TRUE (runUntil ([&] { return overlayCancel().isEnabled() && downloading(); }));

    // Tab and Shift+Tab, as far as they go: focus stays on the overlay and its Cancel.
    juce::StringArray reached;
    // 24 presses, every fourth (i = 3, 7, ...) with Shift: 18 forward and 6 backward.
    for (int i = 0; i < 24; ++i)
    {
        pressKey (*main, juce::KeyPress (juce::KeyPress::tabKey, i % 4 == 3 ? juce::ModifierKeys::shiftModifier : 0, 0));
        auto* focused = juce::Component::getCurrentlyFocusedComponent();
        if (focused != nullptr && focused != &overlay() && !overlay().isParentOf (focused))
        {
            auto* button = dynamic_cast<juce::Button*> (focused);
            // A button is recorded by its text, any other component by its type name, each at most
            // once.
            reached.addIfNotAlreadyThere (button != nullptr ? button->getButtonText() : juce::String (typeid (*focused).name()));
        }
    }
    EXPECT_TRUE (reached.isEmpty()) << "Tab reached " << reached.joinIntoString (", ");

    auto* logOut = findButton (*main, "Log out");
    auto* updatesTab = findButton (*main, "Downloads & Updates");
    // Asking for focus on components under the overlay must not give it to them.
    for (auto* below : { logOut, updatesTab })
    {
        below->grabKeyboardFocus();
        EXPECT_FALSE (below->hasKeyboardFocus (false)) << below->getButtonText();
    }
    // Running the loop a while after those attempts shows none of them logged the user out.
    runFor (100);
    EXPECT_TRUE (app.ctx->authManager.isLoggedIn());

    // The overlay's own Cancel still works; afterwards the window takes the keyboard again.
    clickCancel();
    const auto box = answer ("OK");
    EXPECT_EQ (box.message, "Download cancelled.");
    // Once the outcome box is answered, the components under the overlay accept focus again.
    logOut->grabKeyboardFocus();
    EXPECT_TRUE (logOut->hasKeyboardFocus (false));
    EXPECT_TRUE (logOut->isEnabled());
}

TEST_F (OperationFlowsTest, ACancelTooLateToStopAnItemEndsTheBatchAfterItWithItsOwnOutcome)
{
    onScreen();
    const struct
    {
        // Whether the one item that cannot be stopped passes its signature check, and the summary
        // and icon that follow.
        bool signatureOk;
        const char* summary;
        juce::MessageBoxIconType icon;
    } cases[] = {
        {true, "Synth is installed.\n\nThe rest was cancelled.", juce::MessageBoxIconType::InfoIcon},
        {false, "The rest was cancelled.\n\nCould not install:\n- Synth - Installer verification failed.",
         juce::MessageBoxIconType::WarningIcon},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.summary);
        std::atomic<bool> verifying { false }, release { false };
        // Only the first call (exchange returns false) sets the signature result and blocks up to
        // 2000 × 5 ms, i.e. 10 s, until release; later calls return at once.
        platform.onVerifySignature = [&] {
            if (verifying.exchange (true))
                return;
            platform.signatureOk = c.signatureOk;
            for (int i = 0; i < 2000 && !release; ++i)
                juce::Thread::sleep (5);
        };
        const auto grantsBefore = grants();
        main->startBatch ({ item ("synth"), item ("verb"), item ("drums") }, {});

        // The download has ended before the window heard of it: the overlay still offers Cancel
        // and the user takes it, while the item can no longer be stopped.
        for (int i = 0; i < 2000 && !verifying; ++i)
            juce::Thread::sleep (5);
        // Verification has begun, so synth's download is over and the item can no longer be
        // stopped.
        ASSERT_TRUE (verifying.load());
        ASSERT_TRUE (overlayCancel().isEnabled());
        clickCancel();
        // Released after the click so synth completes with its own outcome and the cancel only
        // stops the items after it.
        release = true;

        const auto box = answer ("OK");
        EXPECT_EQ (box.message, c.summary);
        EXPECT_EQ (box.icon, c.icon);
        // Exactly one new grant: verb and drums never started.
        EXPECT_EQ (grants() - grantsBefore, 1u);
        waitIdle();
        // Reset so the next case and the fixture's later runs verify normally.
        platform.onVerifySignature = nullptr;
        platform.signatureOk = true;
    }
}
