/*
 * Builds the login card and drives the sign-in exchange with the auth manager. The constructor
 * styles and wires the fields, loads remembered values through reset and listens for desktop focus
 * changes. submit checks the input, marks the view busy and calls login; the callback reaches
 * loginFinished only while the view still exists. Keyboard focus goes to the first field to fill
 * both when the view becomes visible and when its window later takes focus. resized and paint
 * share cardOrigin, so the fixed 440 by 520 card is drawn where its children are placed, centred
 * in the view.
 */
#include "ui/LoginView.h"

#include "core/AppInfo.h"
#include "services/AppContext.h"
#include "ui/Shell.h"
#include "ui/Theme.h"

namespace qlm
{
namespace
{
// The card has a fixed size. In a view smaller than the card, cardOrigin goes negative and the
// card is clipped rather than scaled.
constexpr int cardWidth = 440;
constexpr int cardHeight = 520;
constexpr int logoHeight = 56;

juce::URL lostPasswordPage()
{
    return juce::URL (juce::String (AppInfo::accountWebBase()) + "/my-account/lost-password/");
}

void showStatus (juce::Label& status, juce::Colour colour, const juce::String& text)
{
    status.setColour (juce::Label::textColourId, colour);
    status.setText (text, juce::dontSendNotification);
}
} // namespace

LoginView::LoginView (AppContext& context)
    : ctx (context), forgotLink ("Forgot password?", lostPasswordPage())
{
    const juce::String siteName (AppInfo::accountSiteName());

    Theme::styleLabel (title, 24.0f, juce::Font::bold, Theme::text);
    title.setJustificationType (juce::Justification::centred);
    title.setText ("QELO LICENSE MANAGER", juce::dontSendNotification);
    addAndMakeVisible (title);

    Theme::styleLabel (subtitle, 14.0f, juce::Font::plain, Theme::grey);
    subtitle.setJustificationType (juce::Justification::centred);
    subtitle.setText ("Log in with your " + siteName + " account", juce::dontSendNotification);
    addAndMakeVisible (subtitle);

    Theme::styleLabel (emailLabel, 13.0f, juce::Font::bold, Theme::text);
    emailLabel.setText ("Email", juce::dontSendNotification);
    addAndMakeVisible (emailLabel);

    Theme::styleLabel (passwordLabel, 13.0f, juce::Font::bold, Theme::text);
    passwordLabel.setText ("Password", juce::dontSendNotification);
    addAndMakeVisible (passwordLabel);

    Theme::styleTextEditor (emailField, "name@example.com");
    addAndMakeVisible (emailField);

    Theme::styleTextEditor (passwordField, "Password");
    passwordField.setPasswordCharacter ((juce::juce_wchar)0x2022);
    addAndMakeVisible (passwordField);

    addAndMakeVisible (remember);

    Theme::setButtonColour (loginButton, Theme::primary);
    addAndMakeVisible (loginButton);

    forgotLink.setFont (Theme::font (13.0f), false, juce::Justification::centred);
    forgotLink.setColour (juce::HyperlinkButton::textColourId, Theme::yellow);
    addAndMakeVisible (forgotLink);

    Theme::styleLabel (status, 13.0f, juce::Font::plain, Theme::red);
    status.setJustificationType (juce::Justification::centred);
    addAndMakeVisible (status);

    Theme::styleLabel (footer, 12.0f, juce::Font::plain, Theme::grey);
    footer.setJustificationType (juce::Justification::centred);
    footer.setText (juce::String ("QELO License Manager ") + AppInfo::version + "  -  Qelo Audio  -  " + siteName,
                    juce::dontSendNotification);
    addAndMakeVisible (footer);

    // Return in the e-mail field moves on to the password; Return in the password field submits,
    // the same as clicking the button.
    emailField.onReturnKey = [this] { passwordField.grabKeyboardFocus(); };
    passwordField.onReturnKey = [this] { submit(); };
    loginButton.onClick = [this] { submit(); };
    forgotLink.onClick = [this] { forgotPassword(); };

    logo = Theme::logo();
    // reset ends with setBusy(false), so the button text and the enabled states are set from the
    // start.
    reset();
    // Removed again in the destructor, so the desktop does not keep calling into a destroyed view.
    juce::Desktop::getInstance().addFocusChangeListener (this);
}

LoginView::~LoginView()
{
    juce::Desktop::getInstance().removeFocusChangeListener (this);
}

void LoginView::reset()
{
    // Only the e-mail and the remember flag come back from settings; the password is always
    // cleared.
    emailField.setText (ctx.settings.lastEmail(), false);
    remember.setToggleState (ctx.settings.rememberMe(), juce::dontSendNotification);
    passwordField.clear();
    status.setText ({}, juce::dontSendNotification);
    setBusy (false);
}

void LoginView::submit()
{
    // A second Return or click while a login is pending is dropped here, on top of the disabled
    // button.
    if (busy)
        return;

    const auto email = emailField.getText().trim();
    const auto password = passwordField.getText();

    // This is a minimal check: the trimmed address needs any '@' and the password must not be
    // empty. Example: ' a@b ' is sent as 'a@b', while 'ab' only shows the message and sends
    // nothing.
    if (!email.containsChar ('@') || password.isEmpty())
    {
        showStatus (status, Theme::red, "Please enter your email address and password.");
        return;
    }

    setBusy (true);
    showStatus (status, Theme::grey, "Contacting the QELO licensing server...");

    // The SafePointer lets the callback skip loginFinished when the view was deleted before the
    // answer came.
    juce::Component::SafePointer<LoginView> self (this);
    ctx.authManager.login (email, password, remember.getToggleState(),
                           [self] (const AuthManager::Result& result)
                           {
                               if (auto* view = self.getComponent())
                                   view->loginFinished (result);
                           });
}

void LoginView::setBusy (bool shouldBeBusy)
{
    busy = shouldBeBusy;

    loginButton.setEnabled (!busy);
    emailField.setEnabled (!busy);
    passwordField.setEnabled (!busy);
    remember.setEnabled (!busy);
    loginButton.setButtonText (busy ? "Logging in..." : "Log in");
}

void LoginView::loginFinished (const AuthManager::Result& result)
{
    setBusy (false);
    // On success the status is cleared rather than showing the server's message. The page switch
    // comes from the session's change message, not from here.
    showStatus (status, result.ok ? Theme::green : Theme::red, result.ok ? juce::String() : result.message);

    if (result.ok)
        passwordField.clear();
}

void LoginView::forgotPassword()
{
    const auto email = emailField.getText().trim();

    // With an address typed, a reset request is sent and its result is shown in the status. The
    // page opens below in either case, whether or not the field is empty.
    if (email.isNotEmpty())
    {
        juce::Component::SafePointer<LoginView> self (this);
        ctx.authManager.requestPasswordReset (email,
                                              [self] (const AuthManager::Result& result)
                                              {
                                                  if (auto* view = self.getComponent())
                                                      showStatus (view->status, result.ok ? Theme::green : Theme::red,
                                                                  result.message);
                                              });
    }

    Shell::open (forgotLink.getURL());
}

void LoginView::visibilityChanged()
{
    if (!isVisible())
        return;

    // Posted: the view is shown before its window is, and focus needs a showing component.
    juce::Component::SafePointer<LoginView> self (this);
    juce::MessageManager::callAsync (
        [self]
        {
            if (auto* view = self.getComponent())
                view->focusFirstFieldToFill();
        });
}

void LoginView::focusFirstFieldToFill()
{
    // Focus cannot be given to a component that is not on screen, and both callers may arrive
    // before the view is showing.
    if (!isShowing())
        return;

    if (emailField.isEmpty())
        emailField.grabKeyboardFocus();
    else
        passwordField.grabKeyboardFocus();
}

void LoginView::globalFocusChanged (juce::Component* focused)
{
    // A field takes the focus only once its window has it. At the start the window manager
    // activates the new window after the view asked, and the window then takes the focus
    // itself, with nothing in it focused: the view asks again.
    if (focused != nullptr && focused == getTopLevelComponent())
        focusFirstFieldToFill();
}

// Example: a 1100 by 720 view gives an origin of (330, 100). The children sit 40 px in from the
// card's left edge and are 360 wide, leaving 40 px on the right.
juce::Point<int> LoginView::cardOrigin() const
{
    return { (getWidth() - cardWidth) / 2, (getHeight() - cardHeight) / 2 };
}

void LoginView::resized()
{
    const auto origin = cardOrigin();
    const auto x = origin.x + 40;
    const auto cy = origin.y;

    title.setBounds (x, cy + 96, 360, 30);
    subtitle.setBounds (x, cy + 126, 360, 22);
    emailLabel.setBounds (x, cy + 166, 360, 18);
    emailField.setBounds (x, cy + 184, 360, 34);
    passwordLabel.setBounds (x, cy + 228, 360, 18);
    passwordField.setBounds (x, cy + 246, 360, 34);
    remember.setBounds (x, cy + 288, 360, 24);
    loginButton.setBounds (x, cy + 324, 360, 38);
    forgotLink.setBounds (x, cy + 370, 360, 22);
    status.setBounds (x, cy + 398, 360, 40);

    // The footer spans the whole view at its bottom, not the card. jmin keeps it inside a view
    // lower than 28 px.
    const auto footerHeight = juce::jmin (getHeight(), 28);
    footer.setBounds (0, getHeight() - footerHeight, getWidth(), footerHeight);
}

void LoginView::paint (juce::Graphics& g)
{
    g.fillAll (Theme::window);

    const auto origin = cardOrigin();
    // The card is drawn at the same origin that resized uses, with a corner radius of 10.
    Theme::drawCard (g, { origin.x, origin.y, cardWidth, cardHeight }, 10.0f, Theme::card, Theme::cardOutline);

    if (logo.isValid())
    {
        const auto width = Theme::logoWidthAt (logo, logoHeight);
        g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
        // The logo is centred horizontally on the card, 28 px below its top and above the title at
        // 96.
        g.drawImage (logo, origin.x + cardWidth / 2 - width / 2, origin.y + 28, width, logoHeight, 0, 0,
                     logo.getWidth(), logo.getHeight());
    }
}
} // namespace qlm
