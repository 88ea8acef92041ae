#pragma once

#include "services/Catalog.h"
#include "services/InstallManager.h"
#include "ui/BatchItem.h"
#include "ui/BatchRun.h"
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
    using BatchItem = qlm::BatchItem;

    explicit MainComponent (AppContext& context);
    ~MainComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    void showPage (int index);
    void setLoggedIn (bool flag);
    void refreshCatalog();

    // One install, update or uninstall, with its confirmations, under the progress overlay.
    void startOperation (InstallManager::Operation operation, const Catalog::Entry& entry);
    // Several installs or updates one after the other, ending with one summary box.
    void startBatch (const juce::Array<BatchItem>& items, const juce::StringArray& alreadyUpToDate);

private:
    void logOut();
    void runOperation (InstallManager::Operation operation, const Catalog::Entry& entry, const juce::String& name);
    void runSelfUpdate();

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
    BatchRun batch { ctx, *this, overlay };
    bool loggedIn = false;
    bool bannerDismissed = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE (MainComponent)
    JUCE_DECLARE_NON_COPYABLE (MainComponent)
};
} // namespace qlm
