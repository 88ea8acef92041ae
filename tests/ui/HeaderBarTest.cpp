/*
 * Tests the header bar against a fake OS layer and the app harness's server and session. Each test
 * builds a header inside a plain host component and reaches its five children by creation index.
 * The tests check where the children land at several sizes, that the user lines track login and
 * logout, the painted gradient and separator, and that the two buttons reach the owner's callbacks
 * only once they are set. The members are built in declaration order, so the fake OS exists before
 * the platform override that is given it. Teardown detaches and destroys the header before the
 * look-and-feel is cleared.
 */
#include "ui/HeaderBar.h"

#include "UiTestSupport.h"
#include "platform/ScopedPlatformOverride.h"
#include "tests/FakeOsLayer.h"
#include "ui/Theme.h"

#include <gtest/gtest.h>

using namespace qlm;
using namespace qlm::testing;

namespace
{
// Gradients land within a step or two of their end colours.
void expectNear (juce::Colour actual, juce::Colour expected)
{
    // Each colour channel may differ by up to 3 steps, and alpha is not compared; the actual
    // colour's text goes into the failure message.
    EXPECT_NEAR (actual.getRed(), expected.getRed(), 3) << actual.toString();
    EXPECT_NEAR (actual.getGreen(), expected.getGreen(), 3) << actual.toString();
    EXPECT_NEAR (actual.getBlue(), expected.getBlue(), 3) << actual.toString();
}

class HeaderBarTest : public ::testing::Test
{
protected:
    // The host gets the theme's look-and-feel before any header exists, so the header's children
    // inherit it from their first paint.
    HeaderBarTest() : override (os) { host.setLookAndFeel (&lookAndFeel); }

    ~HeaderBarTest() override
    {
        // Children are detached and the header destroyed while the look-and-feel still exists, and
        // only then is it cleared, so no component is left pointing at a destroyed look-and-feel.
        host.removeAllChildren();
        header.reset();
        host.setLookAndFeel (nullptr);
    }

    HeaderBar& makeHeader (int w = 1100, int h = 76)
    {
        // The header is built from the harness context, so it reads whatever session state exists
        // at that moment.
        header = std::make_unique<HeaderBar> (*app.ctx);
        host.addAndMakeVisible (*header);
        // Defaults to 1100 x 76, the first layout case; the header always fills the host.
        setSize (w, h);
        return *header;
    }

    void setSize (int w, int h)
    {
        host.setSize (w, h);
        // The header's bounds are set after the host's, so every resize makes it lay itself out
        // again at exactly w x h.
        header->setBounds (host.getLocalBounds());
    }

    // The children in the order the header creates them.
    template <typename T>
    T& child (int index)
    {
        // A missing index or a child of another type gives null, and the failure names the index
        // that was asked for.
        auto* c = dynamic_cast<T*> (header->getChildComponent (index));
        EXPECT_NE (c, nullptr) << "child " << index;
        return *c;
    }

    juce::Label& title() { return child<juce::Label> (0); }
    juce::Label& name() { return child<juce::Label> (1); }
    juce::Label& email() { return child<juce::Label> (2); }
    juce::TextButton& refresh() { return child<juce::TextButton> (3); }
    juce::TextButton& logout() { return child<juce::TextButton> (4); }

    void login (const char* address, const char* password)
    {
        bool done = false;
        // The callback records the result; runUntil pumps the message loop until it has run, and
        // the test stops if that never happens.
        app.ctx->authManager.login (address, password, false, [&] (const AuthManager::Result& r)
                                    {
                                        EXPECT_TRUE (r.ok) << r.message;
                                        done = true;
                                    });
        ASSERT_TRUE (runUntil ([&] { return done; }));
    }

    FakeOsLayer os;
    ScopedPlatformOverride override;
    Theme::LookAndFeel lookAndFeel;
    AppHarness app;
    juce::Component host;
    std::unique_ptr<HeaderBar> header;
};
} // namespace

TEST_F (HeaderBarTest, LayoutKeepsTheButtonSizesAndClipsEverythingElse)
{
    makeHeader();
    // Where the title starts depends on the logo's width at a height of 40, so the expected
    // rectangles are built from it rather than fixed.
    const auto logoWidth = Theme::logoWidthAt (Theme::logo(), 40);
    ASSERT_GT (logoWidth, 0);
    // 16 pixels of margin, then the logo, then a 14 pixel gap; for example a 100-wide logo puts
    // the title at 130 and the user lines at 390.
    const auto s = 16 + logoWidth + 14; // where the title starts
    const auto u = s + 260;             // where the user lines start

    using R = juce::Rectangle<int>;
    struct Case
    {
        int w, h;
        R title, name, email, refresh, logout;
    };
    // At 1100 wide Log out is 90 wide ending at 1084 (16 from the edge), Refresh is 110 wide
    // ending 8 before it at 986, and the user lines stop 16 before Refresh at 860. At 900 all of
    // these move left by 200. When a slot is too small, its button keeps its size and is centred
    // on the slot. A 50-wide Log out slot at u centres the 90-wide button at u + 25 - 45 = u - 20,
    // and an empty slot at 16 gives 16 - 55 = -39 and y 12 - 16 = -4.
    const Case cases[] = {
        { 1100, 76, { s, 12, 260, 52 }, { u, 12, 860 - u, 26 }, { u, 38, 860 - u, 26 }, { 876, 22, 110, 32 },
          { 994, 22, 90, 32 } },
        { 900, 76, { s, 12, 260, 52 }, { u, 12, 660 - u, 26 }, { u, 38, 660 - u, 26 }, { 676, 22, 110, 32 },
          { 794, 22, 90, 32 } },
        // 50 pixels left after the title: Log out's slot shrinks to 50, Refresh's to nothing.
        { u + 50 + 16, 76, { s, 12, 260, 52 }, { u, 12, 0, 26 }, { u, 38, 0, 26 }, { u - 55, 22, 110, 32 },
          { u - 20, 22, 90, 32 } },
        // Nothing left at all: every slot is empty at x 16, the buttons centred on it.
        { 32, 20, { 16, 12, 0, 0 }, { 16, 12, 0, 0 }, { 16, 12, 0, 0 }, { -39, -4, 110, 32 }, { -29, -4, 90, 32 } },
    };

    // The same header is resized for every case, so each layout comes from a reflow, not a fresh
    // build.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.w) + "x" + juce::String (c.h));
        setSize (c.w, c.h);
        EXPECT_EQ (boundsOf (&title()), c.title.toString());
        EXPECT_EQ (boundsOf (&name()), c.name.toString());
        EXPECT_EQ (boundsOf (&email()), c.email.toString());
        EXPECT_EQ (boundsOf (&refresh()), c.refresh.toString());
        EXPECT_EQ (boundsOf (&logout()), c.logout.toString());
    }
}

TEST_F (HeaderBarTest, UserLinesFollowTheSession)
{
    // A user with an empty display name is added here to be logged in later.
    app.server.addUser ("nameless@example.com", "pw", "");
    // The login happens before the header exists, so the first checks show what the header reads
    // when it is constructed.
    login (AppHarness::email, AppHarness::password);

    // Filled at construction, without waiting for a change.
    makeHeader();
    EXPECT_EQ (name().getText(), "Ann Example");
    EXPECT_EQ (email().getText(), AppHarness::email);

    // The rendered image is kept as an artifact, so a failing pixel check can be inspected.
    const auto picture = render (*header);
    saveArtifact (picture, "header-bar");
    const auto h = header->getHeight();
    // The top row holds the gradient's first colour and row h-3 its last; row h-2 is the
    // separator, compared exactly.
    expectNear (picture.getPixelAt (500, 0), Theme::headerTop);
    expectNear (picture.getPixelAt (500, h - 3), Theme::headerBottom);
    EXPECT_EQ (picture.getPixelAt (500, h - 2), Theme::separator);
    // The bottom row is the bottom colour with black at half alpha (0x80) laid over it.
    expectNear (picture.getPixelAt (500, h - 1),
                Theme::headerBottom.overlaidWith (juce::Colours::black.withAlpha ((juce::uint8)0x80)));

    bool loggedOut = false;
    // The logout goes through the auth manager, not the header, so clearing the lines must come
    // from the header following the session.
    app.ctx->authManager.logout ([&] (const AuthManager::Result&) { loggedOut = true; });
    ASSERT_TRUE (runUntil ([&] { return loggedOut; }));
    EXPECT_EQ (name().getText(), "");
    EXPECT_EQ (email().getText(), "");

    login ("nameless@example.com", "pw");
    // With no display name, the name line shows the address; the wait is longer because this
    // change arrives through the session.
    EXPECT_TRUE (runUntil ([&] { return name().getText() == "nameless@example.com"; }, 5000));
    EXPECT_EQ (email().getText(), "nameless@example.com");

}

TEST_F (HeaderBarTest, ButtonsRunTheirCallbacksOnlyWhenSetAndRefreshingDisablesRefresh)
{
    makeHeader();
    EXPECT_EQ (title().getText(), "QELO LICENSE MANAGER");
    EXPECT_EQ (refresh().findColour (juce::TextButton::buttonColourId), Theme::secondary);
    EXPECT_EQ (logout().findColour (juce::TextButton::buttonColourId), Theme::secondary);

    // Clicks before the owner has set the callbacks do nothing.
    refresh().triggerClick();
    // Both clicks land while onRefresh and onLogout are still unset; the 100 ms of pumping gives
    // any posted handling time to run.
    logout().triggerClick();
    runFor (100);

    int refreshes = 0, logouts = 0;
    // The counters are set only now, so any click counted later must have come after this point.
    header->onRefresh = [&] { ++refreshes; };
    header->onLogout = [&] { ++logouts; };

    refresh().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return refreshes == 1; }));
    EXPECT_EQ (logouts, 0);

    // While refreshing, only Refresh is disabled and relabelled; Log out stays usable.
    header->setRefreshing (true);
    EXPECT_FALSE (refresh().isEnabled());
    EXPECT_EQ (refresh().getButtonText(), "Refreshing...");
    EXPECT_TRUE (logout().isEnabled());
    // The disabled Refresh ignores its click, so once the logout has been counted, refreshes is
    // still 1.
    refresh().triggerClick();
    logout().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return logouts == 1; }));
    EXPECT_EQ (refreshes, 1);

    header->setRefreshing (false);
    EXPECT_TRUE (refresh().isEnabled());
    EXPECT_EQ (refresh().getButtonText(), "Refresh");
    // No login happened in this test, so the session is still closed after the logout click.
    EXPECT_FALSE (app.ctx->authManager.isLoggedIn());
}
