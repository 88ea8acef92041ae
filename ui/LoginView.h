#pragma once

#include "services/AuthManager.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace qlm
{
class AppContext;

// The page while nobody is signed in: the login card. It hands the input to the session and
// shows the answer; the root component switches pages when the session changes.
class LoginView : public juce::Component, private juce::FocusChangeListener
{
public:
    explicit LoginView (AppContext& context);
    ~LoginView() override;

    // Fields from the remembered settings, password and status cleared, not busy.
    void reset();

    void paint (juce::Graphics& g) override;
    void resized() override;
    void visibilityChanged() override;

private:
    void submit();
    void setBusy (bool shouldBeBusy);
    void loginFinished (const AuthManager::Result& result);
    void forgotPassword();
    // The e-mail field while it is empty, else the password field.
    void focusFirstFieldToFill();
    void globalFocusChanged (juce::Component* focused) override;
    juce::Point<int> cardOrigin() const;

    AppContext& ctx;
    juce::Image logo;
    bool busy = false;

    juce::Label title;
    juce::Label subtitle;
    juce::Label emailLabel;
    juce::Label passwordLabel;
    juce::TextEditor emailField;
    juce::TextEditor passwordField;
    juce::ToggleButton remember { "Remember me" };
    juce::TextButton loginButton { "Log in" };

    // The framework's link launches its address itself on a click; here the click handler
    // opens it, through the shell, so that it opens once.
    struct PageLink : juce::HyperlinkButton
    {
        using juce::HyperlinkButton::HyperlinkButton;
        void clicked() override {}
    };
    PageLink forgotLink;
    juce::Label status;
    juce::Label footer;

    JUCE_DECLARE_WEAK_REFERENCEABLE (LoginView)
    JUCE_DECLARE_NON_COPYABLE (LoginView)
};
} // namespace qlm
