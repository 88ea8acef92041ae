#include "ui/LoginView.h"

#include "UiTestSupport.h"
#include "core/AppInfo.h"
#include "platform/ScopedPlatformOverride.h"
#include "tests/FakeOsLayer.h"
#include "ui/Shell.h"
#include "ui/Theme.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace qlm;
using namespace qlm::testing;

namespace
{
// The status text that every refused input must produce.
const juce::String incomplete = "Please enter your email address and password.";
// The text shown after any accepted reset request.
const juce::String resetAnswer = "If an account exists for that email, a password reset link has been sent.";

juce::String lostPasswordPage()
{
    // The page address is built from the account site's base address plus a fixed path.
    return juce::String (AppInfo::accountWebBase()) + "/my-account/lost-password/";
}

juce::var bodyOf (const RecordedRequest& request)
{
    // Request bodies are JSON, so each test can read single fields such as email or remember_me.
    return juce::JSON::parse (juce::String (request.body));
}

class LoginViewTest : public ::testing::Test
{
protected:
    // Unlike the header fixture, the view is built and sized here, once for each test.
    LoginViewTest() : override (os)
    {
        host.setLookAndFeel (&lookAndFeel);
        view = std::make_unique<LoginView> (*app.ctx);
        host.addAndMakeVisible (*view);
        setSize (1100, 720);
    }

    ~LoginViewTest() override
    {
        // Children are detached and the view destroyed before the look-and-feel is cleared.
        host.removeAllChildren();
        view.reset();
        host.setLookAndFeel (nullptr);
    }

    void setSize (int w, int h)
    {
        host.setSize (w, h);
        view->setBounds (host.getLocalBounds());
    }

    // The children in the order the view creates them.
    template <typename T>
    T& child (int index)
    {
        // A missing index or a child of another type gives null, and the failure names the index.
        auto* c = dynamic_cast<T*> (view->getChildComponent (index));
        EXPECT_NE (c, nullptr) << "child " << index;
        return *c;
    }

    juce::TextEditor& emailField() { return child<juce::TextEditor> (4); }
    juce::TextEditor& passwordField() { return child<juce::TextEditor> (5); }
    juce::ToggleButton& remember() { return child<juce::ToggleButton> (6); }
    juce::TextButton& loginButton() { return child<juce::TextButton> (7); }
    juce::HyperlinkButton& forgotLink() { return child<juce::HyperlinkButton> (8); }
    juce::Label& status() { return child<juce::Label> (9); }

    juce::Colour statusColour() { return status().findColour (juce::Label::textColourId); }

    // Sends Return straight to the editor's key handler, as a key typed into that field would.
    void pressReturn (juce::TextEditor& editor) { editor.keyPressed (juce::KeyPress (juce::KeyPress::returnKey)); }

    // The view counts as idle only when the button shows "Log in" and is enabled.
    bool idle() { return loginButton().getButtonText() == "Log in" && loginButton().isEnabled(); }

    // Puts the view in a real window and waits until it can take the keyboard focus.
    void showOnDesktop()
    {
        host.setVisible (true);
        // Only a component on the desktop can take keyboard focus, so the focus tests need a real
        // window.
        host.addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar);
        ASSERT_TRUE (runUntil (
            [&]
            {
                // Focus is asked for again on each poll, because the window may not be ready the
                // first time.
                emailField().grabKeyboardFocus();
                return emailField().hasKeyboardFocus (false);
            }));
    }

    FakeOsLayer os;
    ScopedPlatformOverride override;
    Theme::LookAndFeel lookAndFeel;
    AppHarness app;
    juce::Component host;
    std::unique_ptr<LoginView> view;
};
} // namespace

TEST_F (LoginViewTest, BuildsItsChildrenInOrderWithTheirTextsAndStyles)
{
    // The account site's name is read at run time, so the expected texts do not fix it.
    const auto site = juce::String (AppInfo::accountSiteName());

    struct LabelCase
    {
        int index;
        juce::String text;
        float height;
        bool bold;
        juce::Colour colour;
        juce::Justification justification;
    };
    // Index 9 is the status line, empty and red at first; index 10 is the footer.
    const LabelCase labels[] = {
        { 0, "QELO LICENSE MANAGER", 24.0f, true, Theme::text, juce::Justification::centred },
        { 1, "Log in with your " + site + " account", 14.0f, false, Theme::grey, juce::Justification::centred },
        { 2, "Email", 13.0f, true, Theme::text, juce::Justification::centredLeft },
        { 3, "Password", 13.0f, true, Theme::text, juce::Justification::centredLeft },
        { 9, "", 13.0f, false, Theme::red, juce::Justification::centred },
        { 10, "QELO License Manager 1.0.8  -  Qelo Audio  -  " + site, 12.0f, false, Theme::grey,
          juce::Justification::centred },
    };

    // Exactly 11 children, so the indexes used throughout these tests stay valid.
    ASSERT_EQ (view->getNumChildComponents(), 11);
    for (const auto& c : labels)
    {
        SCOPED_TRACE (c.index);
        auto& label = child<juce::Label> (c.index);
        EXPECT_EQ (label.getText(), c.text);
        EXPECT_EQ (label.getFont().getHeight(), c.height);
        EXPECT_EQ (label.getFont().isBold(), c.bold);
        EXPECT_EQ (label.findColour (juce::Label::textColourId), c.colour);
        EXPECT_EQ (label.getJustificationType(), c.justification);
        EXPECT_TRUE (label.isVisible());
    }

    EXPECT_EQ (emailField().getTextToShowWhenEmpty(), "name@example.com");
    // A password character of 0 means the email field shows its text as typed.
    EXPECT_EQ (emailField().getPasswordCharacter(), 0);
    EXPECT_EQ (passwordField().getTextToShowWhenEmpty(), "Password");
    // The password field shows each character as U+2022, a bullet.
    EXPECT_EQ (passwordField().getPasswordCharacter(), (juce::juce_wchar)0x2022);

    EXPECT_EQ (remember().getButtonText(), "Remember me");
    EXPECT_EQ (loginButton().getButtonText(), "Log in");
    EXPECT_EQ (loginButton().findColour (juce::TextButton::buttonColourId), Theme::primary);

    EXPECT_EQ (forgotLink().getButtonText(), "Forgot password?");
    // The link's URL and its tooltip both give the lost-password page.
    EXPECT_EQ (forgotLink().getURL().toString (false), lostPasswordPage());
    EXPECT_EQ (forgotLink().getTooltip(), lostPasswordPage());
    EXPECT_EQ (forgotLink().findColour (juce::HyperlinkButton::textColourId), Theme::yellow);
}

TEST_F (LoginViewTest, LaysTheCardOutAroundItsCentre)
{
    // cx and cy truncate towards zero when the view is smaller than the card.
    struct Case
    {
        int w, h, cx, cy;
    };
    // The card is 440 x 520 and centred. For 1100 x 720, cx = (1100 - 440) / 2 = 330 and cy = (720
    // - 520) / 2 = 100. For 301 x 21, -139 / 2 and -499 / 2 become -69 and -249.
    const Case cases[] = { { 1100, 720, 330, 100 }, { 900, 600, 230, 40 }, { 301, 21, -69, -249 } };

    struct Row
    {
        int index, top, height;
    };
    // Every row is 360 wide at cx + 40; rows are listed in screen order, where the email field (4)
    // comes before the Password label (3).
    const Row rows[] = { { 0, 96, 30 },  { 1, 126, 22 }, { 2, 166, 18 }, { 4, 184, 34 }, { 3, 228, 18 },
                         { 5, 246, 34 }, { 6, 288, 24 }, { 7, 324, 38 }, { 8, 370, 22 }, { 9, 398, 40 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.w) + "x" + juce::String (c.h));
        setSize (c.w, c.h);

        for (const auto& r : rows)
            EXPECT_EQ (boundsOf (view->getChildComponent (r.index)),
                       juce::Rectangle<int> (c.cx + 40, c.cy + r.top, 360, r.height).toString())
                << "child " << r.index;

        // The footer spans the full width along the bottom, 28 high, or the whole height if the
        // view is lower than that.
        const auto footerHeight = juce::jmin (c.h, 28);
        EXPECT_EQ (boundsOf (view->getChildComponent (10)),
                   juce::Rectangle<int> (0, c.h - footerHeight, c.w, footerHeight).toString());
    }
}

TEST_F (LoginViewTest, DrawsTheCardWithTheLogoCentredOnIt)
{
    // Rendered at the fixture's 1100 x 720, so the card sits at cx 330, cy 100.
    const auto picture = render (*view);
    saveArtifact (picture, "login-view");

    const int cx = 330, cy = 100;
    // A corner outside the card shows the window colour, a point low in the card shows the card
    // colour, and the middle of the card's top edge shows its outline.
    EXPECT_EQ (picture.getPixelAt (10, 10), Theme::window);
    EXPECT_EQ (picture.getPixelAt (cx + 20, cy + 500), Theme::card);
    EXPECT_EQ (picture.getPixelAt (cx + 220, cy), Theme::cardOutline);

    // The logo is 56 high and as wide as its proportions give, centred on the card.
    const auto logoWidth = Theme::logoWidthAt (Theme::logo(), 56);
    ASSERT_GT (logoWidth, 0);
    // The logo's box is 56 high, starts 28 below the card's top, and is centred on the card's
    // middle at cx + 220.
    const juce::Rectangle<int> logoBox (cx + 220 - logoWidth / 2, cy + 28, logoWidth, 56);

    juce::Rectangle<int> drawn;
    // Scans the card's upper part, just inside its edges, for pixels that are not card colour and
    // grows a bounding rectangle around them.
    for (int y = cy + 10; y < cy + 96; ++y)
        for (int x = cx + 2; x < cx + 438; ++x)
            if (picture.getPixelAt (x, y) != Theme::card)
                drawn = drawn.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1) : drawn.getUnion ({ x, y, 1, 1 });

    // The artwork fills its box but for its own margins (its right margin is the wider one).
    EXPECT_TRUE (logoBox.contains (drawn)) << drawn.toString() << " outside " << logoBox.toString();
    // The drawn artwork may leave margins, but only small ones: under a tenth of the width on the
    // left and under 8 pixels top and bottom.
    EXPECT_LT (drawn.getX() - logoBox.getX(), logoWidth / 10);
    EXPECT_GT (drawn.getWidth(), logoWidth * 3 / 4);
    EXPECT_LT (drawn.getY() - logoBox.getY(), 8);
    EXPECT_LT (logoBox.getBottom() - drawn.getBottom(), 8);
}

TEST_F (LoginViewTest, IncompleteInputIsRefusedWithoutARequest)
{
    // An empty email, one without "@", one of spaces only, and an empty password.
    const std::pair<juce::String, juce::String> cases[] = {
        { "", "correct horse" },
        { "ann.example.com", "correct horse" },
        { "   ", "correct horse" },
        { "ann@example.com", "" },
    };

    for (const auto& [email, password] : cases)
    {
        SCOPED_TRACE (email + " / " + password);
        // The status is set to a known text and colour first, so any change shows that the view
        // acted.
        status().setText ("before", juce::dontSendNotification);
        status().setColour (juce::Label::textColourId, Theme::grey);
        emailField().setText (email);
        passwordField().setText (password);

        loginButton().triggerClick();
        // The wait ends as soon as the status changes, and the new text must be the refusal.
        EXPECT_TRUE (runUntil ([&] { return status().getText() != "before"; }, 5000));

        EXPECT_EQ (status().getText(), incomplete);
        EXPECT_EQ (statusColour(), Theme::red);
        EXPECT_TRUE (idle());
    }

    // Any request sent after a delay would appear within these 300 ms; none may.
    runFor (300);
    EXPECT_TRUE (app.server.requestsTo ("/api/v2/auth/login").empty());
    EXPECT_FALSE (app.ctx->authManager.isLoggedIn());
}

TEST_F (LoginViewTest, SendsTheTrimmedEmailAndThePasswordAsTypedAndStaysBusyUntilTheAnswer)
{
    app.server.addUser ("bo@example.com", "  pass word ", "Bo");
    // A slow answer for the login keeps the view busy long enough for the busy state to be
    // checked.
    app.server.queue ("/auth/login", FakeAnswer::real (400)); // keeps the view busy while we look
    // The email is surrounded by spaces and a tab; the password has spaces at both ends.
    emailField().setText (" \tbo@example.com  ");
    passwordField().setText ("  pass word ");
    remember().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return remember().getToggleState(); }));

    // Two quick presses: the field hands each to the message loop, and the second comes while
    // the first login is in flight.
    pressReturn (passwordField());
    // The second Return arrives while the first login is in flight and must not send another
    // request.
    pressReturn (passwordField());
    ASSERT_TRUE (runUntil ([&] { return !idle(); }));

    EXPECT_EQ (loginButton().getButtonText(), "Logging in...");
    for (juce::Component* c : std::initializer_list<juce::Component*> { &loginButton(), &emailField(),
                                                                          &passwordField(), &remember() })
        EXPECT_FALSE (c->isEnabled()) << c->getName();
    // The link stays enabled during a login, while the fields and buttons are disabled.
    EXPECT_TRUE (forgotLink().isEnabled());
    EXPECT_EQ (status().getText(), "Contacting the QELO licensing server...");
    EXPECT_EQ (statusColour(), Theme::grey);

    ASSERT_TRUE (runUntil ([&] { return idle(); }));
    EXPECT_EQ (status().getText(), "");
    // A successful login clears the status and the password, sets the colour to green, and enables
    // the fields again.
    EXPECT_EQ (statusColour(), Theme::green);
    EXPECT_EQ (passwordField().getText(), "");
    EXPECT_TRUE (app.ctx->authManager.isLoggedIn());
    for (juce::Component* c : std::initializer_list<juce::Component*> { &emailField(), &passwordField(), &remember() })
        EXPECT_TRUE (c->isEnabled());

    runFor (200);
    const auto sent = app.server.requestsTo ("/api/v2/auth/login");
    // The two presses produced exactly one request.
    ASSERT_EQ (sent.size(), 1u);
    const auto body = bodyOf (sent[0]);
    EXPECT_EQ (body["email"].toString(), "bo@example.com");
    // The password is sent with its spaces kept, while the email was trimmed.
    EXPECT_EQ (body["password"].toString(), "  pass word ");
    EXPECT_TRUE ((bool)body["remember_me"]);
}

TEST_F (LoginViewTest, ShowsTheRefusalInRedAndKeepsThePassword)
{
    emailField().setText (AppHarness::email);
    passwordField().setText ("wrong");

    loginButton().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return status().getText() == "Incorrect email or password."; }));

    EXPECT_TRUE (idle());
    EXPECT_EQ (statusColour(), Theme::red);
    // After a refusal the password stays in its field, so the user can correct it.
    EXPECT_EQ (passwordField().getText(), "wrong");
    EXPECT_FALSE (app.ctx->authManager.isLoggedIn());
}

TEST_F (LoginViewTest, ResetTakesTheRememberedSettingsAndEndsBusy)
{
    // A slow answer keeps the login in flight while reset is called.
    app.server.queue ("/auth/login", FakeAnswer::real (400));
    emailField().setText (AppHarness::email);
    passwordField().setText (AppHarness::password);
    pressReturn (passwordField());
    ASSERT_TRUE (runUntil ([&] { return !idle(); }));

    // The login has stored its own choice; what reset reads is whatever the settings hold now.
    app.ctx->settings.setLastEmail ("remembered@example.com");
    app.ctx->settings.setRememberMe (true);
    // Reset ends the busy state at once, without waiting for the pending answer.
    view->reset();

    EXPECT_EQ (emailField().getText(), "remembered@example.com");
    EXPECT_TRUE (remember().getToggleState());
    EXPECT_EQ (passwordField().getText(), "");
    EXPECT_EQ (status().getText(), "");
    EXPECT_TRUE (idle());
}

TEST_F (LoginViewTest, AnswersArrivingAfterTheViewIsGoneAreDropped)
{
    Shell::ScopedOpener opener ([] (const juce::URL&) {});
    // Counts the auth manager's change notifications, which do not depend on the view.
    ChangeCounter changes;
    app.ctx->authManager.addChangeListener (&changes);

    // One worker serves both requests in order, so the login's change comes after the reset's answer.
    app.server.queue ("/auth/password-reset", FakeAnswer::real (300));
    // The reset request is made first and held back by its slow answer; the login queued behind it
    // changes the session only after that.
    emailField().setText (AppHarness::email);
    passwordField().setText (AppHarness::password);
    forgotLink().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return app.server.requestsTo ("/api/v2/auth/password-reset").size() == 1; }));
    pressReturn (passwordField());
    ASSERT_TRUE (runUntil ([&] { return !idle(); }));

    host.removeAllChildren();
    // The view is destroyed while both answers are still pending, so their callbacks must find it
    // gone.
    view.reset();

    // The login still completes and is reported through the auth manager even with no view to
    // update.
    EXPECT_TRUE (runUntil ([&] { return changes.count == 1; }));
    runFor (50);
    EXPECT_TRUE (app.ctx->authManager.isLoggedIn());
    app.ctx->authManager.removeChangeListener (&changes);
}

TEST_F (LoginViewTest, BecomingVisibleFocusesThePasswordWhenAnEmailIsRemembered)
{
    showOnDesktop();

    struct Case
    {
        juce::String remembered;
        bool passwordFocused;
    };
    // With a remembered email the password field should take the focus; with none, the email field
    // should.
    for (const auto& c : { Case { "ann@example.com", true }, Case { "", false } })
    {
        SCOPED_TRACE (c.remembered);
        // Focus starts on the other field, so the view must move it.
        auto& other = c.passwordFocused ? emailField() : passwordField();
        // Focus is placed on the other field first, so only the view can move it to the expected
        // one.
        auto& expected = c.passwordFocused ? passwordField() : emailField();
        other.grabKeyboardFocus();
        ASSERT_TRUE (other.hasKeyboardFocus (false));

        // Hiding, resetting and showing again makes the view choose its focus anew from the
        // current settings.
        view->setVisible (false);
        app.ctx->settings.setLastEmail (c.remembered);
        view->reset();
        view->setVisible (true);

        EXPECT_TRUE (runUntil ([&] { return expected.hasKeyboardFocus (false); }, 5000));
    }
}

// At the start the window manager activates the window only after the view asked for the focus:
// the window then takes it itself, with nothing in it focused, and the view hands it on.
TEST_F (LoginViewTest, AWindowActivatedAfterTheViewAskedHandsTheFocusOnToTheField)
{
    showOnDesktop();
    // The view asked for focus when it was shown; waiting first lets that earlier request pass, so
    // only the activation below can explain the focus.
    runFor (200); // the view's own request, posted when it was shown, is done with
    app.ctx->settings.setLastEmail ("ann@example.com");
    view->reset();

    // The host takes the focus itself, as a window does when activated with nothing focused inside
    // it.
    host.setWantsKeyboardFocus (true);
    host.grabKeyboardFocus(); // as the framework does when the window is activated
    ASSERT_TRUE (host.hasKeyboardFocus (false));
    // The view must then pass the focus on to the password field, because an email is remembered.
    EXPECT_TRUE (runUntil ([&] { return passwordField().hasKeyboardFocus (false); }, 5000));
}

TEST_F (LoginViewTest, ReturnInTheEmailFieldMovesToThePassword)
{
    showOnDesktop();
    emailField().setText (AppHarness::email);

    // Return in the email field moves the focus on and does not log in.
    pressReturn (emailField());

    EXPECT_TRUE (runUntil ([&] { return passwordField().hasKeyboardFocus (false); }, 5000));
    EXPECT_TRUE (idle());
    runFor (200);
    // No login request was sent, even after a further 200 ms.
    EXPECT_TRUE (app.server.requestsTo ("/api/v2/auth/login").empty());
}

// "Forgot password?" opens the page through the shell on every click, and asks for a reset only
// when an e-mail is typed (without checking it).
TEST_F (LoginViewTest, ForgotPasswordOpensThePageOnceAndAsksForAResetOnlyWithAnEmail)
{
    // The framework's own link would launch the page itself: a stand-in browser records that.
    auto bin = juce::File::createTempFile ("qlm-browser");
    // A folder holding a script named xdg-open that writes each URL it is given to launched.txt.
    bin.createDirectory();
    const auto launched = bin.getChildFile ("launched.txt");
    const auto script = bin.getChildFile ("xdg-open");
    script.replaceWithText ("#!/bin/sh\necho \"$1\" >> '" + launched.getFullPathName() + "'\n", false, false, "\n");
    script.setExecutePermission (true);
    // The original PATH is kept so it can be restored at the end.
    const juce::String path (std::getenv ("PATH"));
    ::setenv ("PATH", (bin.getFullPathName() + ":" + path).toRawUTF8(), 1);

    juce::StringArray opened;
    // The shell's opener is swapped for one that records each URL, so opening the page launches
    // nothing.
    Shell::ScopedOpener opener ([&] (const juce::URL& url) { opened.add (url.toString (false)); });

    struct Case
    {
        juce::String typed;
        juce::String sent; // empty: no reset request
    };
    // Blank or whitespace-only input sends no reset; anything else is sent trimmed, even text that
    // is not an address.
    const Case cases[] = {
        { "", "" },
        { "   ", "" },
        { "  ann@example.com ", "ann@example.com" },
        { "nobody", "nobody" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("typed '" + c.typed + "'");
        // Requests and opened pages are cleared, so each case counts only its own.
        app.server.clearRequests();
        opened.clear();
        emailField().setText (c.typed);
        // A slow answer, so that the status line can be seen untouched until it comes.
        app.server.queue ("/auth/password-reset", FakeAnswer::real (500));
        // The status is set to a known text, so both the untouched case and the change after the
        // answer can be told apart.
        status().setText ("before", juce::dontSendNotification);
        status().setColour (juce::Label::textColourId, Theme::grey);

        forgotLink().triggerClick();
        // The page is opened on every click, and before any answer comes back the status is still
        // unchanged.
        ASSERT_TRUE (runUntil ([&] { return opened.size() == 1; }, 5000));
        EXPECT_EQ (opened[0], lostPasswordPage());
        EXPECT_EQ (status().getText(), "before");

        // An empty expected value means no request should be sent: the status stays put and
        // nothing reaches the server.
        if (c.sent.isEmpty())
        {
            runFor (200);
            EXPECT_TRUE (app.server.requests().empty());
            EXPECT_EQ (status().getText(), "before");
            continue;
        }

        ASSERT_TRUE (runUntil ([&] { return status().getText() != "before"; }));
        // The answer shows the reset text in green.
        EXPECT_EQ (status().getText(), resetAnswer);
        EXPECT_EQ (statusColour(), Theme::green);
        const auto sent = app.server.requestsTo ("/api/v2/auth/password-reset");
        ASSERT_EQ (sent.size(), 1u);
        // The body's email is the trimmed text.
        EXPECT_EQ (bodyOf (sent[0])["email"].toString(), c.sent);
    }

    // A refused request shows the service's text in red.
    app.server.clearQueues();
    // The queue is cleared first, so this 503 is the only answer waiting for the reset path.
    app.server.queue ("/auth/password-reset", FakeAnswer::statusOnly (503));
    emailField().setText (AppHarness::email);
    status().setText ("before", juce::dontSendNotification);
    forgotLink().triggerClick();
    ASSERT_TRUE (runUntil ([&] { return status().getText() != "before"; }));
    // On failure the status shows the service's own text in red, neither the reset text nor empty.
    EXPECT_NE (status().getText(), resetAnswer);
    EXPECT_NE (status().getText(), "");
    EXPECT_EQ (statusColour(), Theme::red);

    // The stand-in does record a launch; the clicks above must have made none.
    juce::URL ("https://probe.example/").launchInDefaultBrowser();
    EXPECT_TRUE (runUntil ([&] { return launched.loadFileAsString().contains ("probe.example"); }, 10000));
    runFor (300);
    // The file holds only the probe's URL, so none of the clicks above launched a browser
    // themselves.
    EXPECT_EQ (launched.loadFileAsString().trim(), "https://probe.example/");

    ::setenv ("PATH", path.toRawUTF8(), 1);
    // PATH was restored just above; removing the folder takes the script and its record with it.
    bin.deleteRecursively();
}
