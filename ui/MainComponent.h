#pragma once

#include "ui/HeaderBar.h"
#include "ui/LoginView.h"
#include "ui/ProductsView.h"
#include "ui/ProgressOverlay.h"
#include "ui/SettingsView.h"
#include "ui/Theme.h"
#include "ui/UpdatesView.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace qlm
{
class AppContext;

// The main window's content: the login view while signed out; header, tabs, pages, the
// self-update banner and the footer while signed in; the progress overlay above everything.
class MainComponent : public juce::Component, public juce::ChangeListener
{
public:
    explicit MainComponent (AppContext& context);
    ~MainComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    void showPage (int index);
    void setLoggedIn (bool flag);
    void refreshCatalog();

private:
    void logOut();

    AppContext& ctx;
    Theme::LookAndFeel lookAndFeel;
    juce::TooltipWindow tooltipWindow { this, 600 };
    LoginView loginView { ctx };
    HeaderBar header { ctx };
    juce::TextButton productsTab { "Products" };
    juce::TextButton updatesTab { "Downloads & Updates" };
    juce::TextButton settingsTab { "Settings" };
    ProductsView productsView { ctx, *this };
    UpdatesView updatesView { ctx, *this };
    SettingsView settingsView { ctx };
    juce::Label footer;
    juce::Label updateBanner;
    juce::TextButton updateNowButton { "Update now" };
    juce::TextButton laterButton { "Later" };
    ProgressOverlay overlay;
    bool loggedIn = false;
    bool bannerDismissed = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE (MainComponent)
    JUCE_DECLARE_NON_COPYABLE (MainComponent)
};
} // namespace qlm
