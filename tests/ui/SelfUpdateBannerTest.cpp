#include "platform/ScopedPlatformOverride.h"
#include "tests/ScriptedPlatform.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>

using namespace qlm;
using namespace qlm::testing;

namespace
{
// The window against an account whose server offers a newer manager; the platform below the
// self-updater is scripted (signature check, the installer's start).
struct SelfUpdateBannerTest : ::testing::Test
{
    SelfUpdateBannerTest()
    {
        offer ("1.0.9");
        main = std::make_unique<MainComponent> (*app.ctx);
        updateNow = findButton (*main, "Update now");
        later = findButton (*main, "Later");
        banner = findChild<juce::Label> (*main, [] (juce::Label& l) {
            return l.findColour (juce::Label::backgroundColourId) == Theme::secondary.withAlpha ((juce::uint8)0x99);
        });
        EXPECT_TRUE (runUntil ([this] { return app.ctx->selfUpdate.state().checked; }));
        runFor (20);
    }

    void offer (const std::string& version)
    {
        FakeRelease release;
        release.version = version;
        release.bytes = "MZ manager " + version;
        release.signatureJson = R"({"type":"authenticode","thumbprint":"AB12"})";
        app.server.setRelease (release);
    }

    void check()
    {
        bool checked = false;
        app.ctx->selfUpdate.check ([&] (SelfUpdate::State) { checked = true; });
        ASSERT_TRUE (runUntil ([&] { return checked; }));
        runFor (20);
    }

    void signIn()
    {
        bool done = false;
        app.ctx->authManager.login (AppHarness::email, AppHarness::password, false, [&] (const AuthManager::Result&) { done = true; });
        ASSERT_TRUE (runUntil ([&] { return done && findChild<HeaderBar> (*main)->isVisible(); }));
        runFor (20);
    }

    void logOut()
    {
        click (findButton (*main, "Log out"));
        ASSERT_TRUE (runUntil ([this] { return findChild<LoginView> (*main)->isVisible(); }));
    }

    bool bannerShown() const { return banner->isVisible() && updateNow->isVisible() && later->isVisible(); }

    // Declared before the services, so the catalogue's and the installer's workers have ended
    // before the platform they call goes.
    ScriptedPlatform platform;
    ScopedPlatformOverride platformOverride { platform };
    AppHarness app;
    std::unique_ptr<MainComponent> main;
    juce::Button* updateNow = nullptr;
    juce::Button* later = nullptr;
    juce::Label* banner = nullptr;
};
} // namespace

TEST_F (SelfUpdateBannerTest, ShownWhileSignedInUntilANewCheckFindsNothingOrLaterIsPressed)
{
    ASSERT_NE (banner, nullptr);
    ASSERT_TRUE (app.ctx->selfUpdate.state().updateAvailable);
    EXPECT_FALSE (bannerShown()); // announced while signed out

    signIn();
    EXPECT_TRUE (bannerShown());
    EXPECT_EQ (banner->getText(), "  A new version of QELO License Manager is available: 1.0.9");
    EXPECT_EQ (banner->findColour (juce::Label::textColourId), Theme::yellow);
    EXPECT_EQ (updateNow->findColour (juce::TextButton::buttonColourId), Theme::primary);

    logOut();
    EXPECT_FALSE (bannerShown());
    signIn();
    EXPECT_TRUE (bannerShown());

    // A later check that no longer finds the update hides it; one that finds it shows it again.
    offer ("1.0.8");
    check();
    EXPECT_FALSE (bannerShown());
    offer ("1.0.10");
    check();
    EXPECT_TRUE (bannerShown());
    EXPECT_EQ (banner->getText(), "  A new version of QELO License Manager is available: 1.0.10");

    // Later: hidden for the rest of the run, whatever a check or a new sign-in finds.
    click (later);
    EXPECT_FALSE (bannerShown());
    EXPECT_EQ (findChild<ProductsView> (*main)->getBounds(), juce::Rectangle<int> (16, 124, 1068, 568));
    check();
    EXPECT_TRUE (app.ctx->selfUpdate.state().updateAvailable);
    EXPECT_FALSE (bannerShown());
    logOut();
    signIn();
    EXPECT_FALSE (bannerShown());
}

TEST_F (SelfUpdateBannerTest, AFailedUpdateWarnsAndKeepsTheBannerWithCancelDisabledThroughout)
{
    signIn();
    platform.signatureOk = false;
    platform.signatureDetail = "not signed by the expected signer";
    app.server.queue ("/license-manager/download", FakeAnswer::real (500));

    click (updateNow);
    auto* overlay = findChild<ProgressOverlay> (*main);
    EXPECT_TRUE (overlay->isVisible());
    EXPECT_NE (findLabel (*overlay, "Updating QELO License Manager"), nullptr);
    // The install manager would offer Cancel here; the manager's own update has nothing to stop.
    ASSERT_TRUE (runUntil ([&] { return findLabel (*overlay, "Requesting download...") != nullptr; }));
    EXPECT_FALSE (findButton (*overlay, "Cancel")->isEnabled());

    ASSERT_TRUE (waitForAlert());
    EXPECT_EQ (currentAlert()->getName(), "Update");
    EXPECT_EQ (alertMessage (*currentAlert()), "Installer verification failed.");
    EXPECT_EQ (currentAlert()->getAlertType(), juce::MessageBoxIconType::WarningIcon);
    EXPECT_FALSE (overlay->isVisible());
    ASSERT_TRUE (pressAlertButton ("OK"));
    EXPECT_TRUE (bannerShown());
    EXPECT_TRUE (platform.recordedRuns().empty());

    // And it can be pressed again.
    click (updateNow);
    ASSERT_TRUE (waitForAlert());
    EXPECT_EQ (alertMessage (*currentAlert()), "Installer verification failed.");
    ASSERT_TRUE (pressAlertButton ("OK"));
    EXPECT_EQ (app.server.requestsTo ("/license-manager/download").size(), 2u);
}

TEST_F (SelfUpdateBannerTest, AHandOverEndsInTheBoxWhoseCloseAsksToQuit)
{
    signIn();
    int quits = 0;
    app.ctx->selfUpdate.quitRequest = [&] { ++quits; };

    click (updateNow);
    ASSERT_TRUE (waitForAlert());
    EXPECT_EQ (currentAlert()->getName(), "Update");
    EXPECT_EQ (alertMessage (*currentAlert()), "Installing the update - QELO License Manager will close and reopen.");
    EXPECT_EQ (currentAlert()->getAlertType(), juce::MessageBoxIconType::InfoIcon);

    const auto runs = platform.recordedRuns();
    ASSERT_EQ (runs.size(), 1u);
    EXPECT_FALSE (runs[0].wait);
    EXPECT_EQ (runs[0].parameters, "/SILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /SELFUPDATE=1");

    const auto beforeClose = quits;
    ASSERT_TRUE (pressAlertButton ("OK"));
    EXPECT_GE (quits, beforeClose + 1);
    // The box's close and the self-updater's own delayed request, whichever came first.
    runFor (SelfUpdate::quitDelayMs + 200);
    EXPECT_EQ (quits, 2);
}
