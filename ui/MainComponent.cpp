/*
 * Root component that switches between the login view and the signed-in pages, and starts long
 * operations behind the shared progress overlay. It listens to the auth manager, whose state it
 * applies through setLoggedIn, and to the self-updater, whose changes only re-run resized for the
 * update banner. Signing in opens the account's catalogue, shows the first page and refreshes it;
 * signing out closes the catalogue and resets the login view. Install, update and uninstall pass a
 * busy check, a confirm for uninstall and a running-host check before the install manager runs
 * them. The outcome hides the overlay, shows a box and refreshes the catalogue.
 */
#include "ui/MainComponent.h"

#include "core/AppInfo.h"
#include "core/TextCase.h"
#include "services/AppContext.h"
#include "ui/Dialogs.h"
#include "ui/Layout.h"
#include "ui/ShownText.h"

namespace qlm
{
using namespace Layout;

namespace
{
// Compared as text with the refresh error, so only this exact message ends the session.
const juce::String sessionExpiredText = "Your session has expired. Please log in again.";

// Whose products the catalogue holds: the account's id, or its address when the server gave none.
juce::String accountOf (const User& user)
{
    if (user.id.isNotEmpty())
        return "id:" + user.id;

    // The prefixes keep an id key and an address key from ever being equal. The address is trimmed
    // and passed through lowerCaseAllLetters. With neither an id nor an address, the key is an
    // empty string.
    return user.email.isNotEmpty() ? "email:" + lowerCaseAllLetters (user.email.trim()) : juce::String();
}
} // namespace

MainComponent::MainComponent (AppContext& context)
    : ctx (context), overlay (context.installManager)
{
    setLookAndFeel (&lookAndFeel);
    // Top-level windows (message boxes, tooltips) take the default look-and-feel, not ours.
    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
    setSize (1100, 720);

    addChildComponent (loginView);
    addChildComponent (header);

    // Each tab captures its own page number, 0 to 2 in this order, and showPage uses it to pick
    // the visible view.
    int index = 0;
    for (auto* tab : { &productsTab, &updatesTab, &settingsTab })
    {
        // Toggle state is set only by showPage, so a click cannot leave a tab toggled out of step
        // with the page shown.
        tab->setClickingTogglesState (false);
        Theme::setButtonColour (*tab, Theme::secondary);
        tab->onClick = [this, page = index++] { showPage (page); };
        addChildComponent (*tab);
    }

    addChildComponent (productsView);
    addChildComponent (updatesView);
    addChildComponent (settingsView);

    Theme::styleLabel (footer, 12.0f, juce::Font::plain, Theme::grey);
    footer.setText (juce::String ("QELO License Manager ") + AppInfo::version + "   -   " + ctx.apiClient.baseUrl(),
                    juce::dontSendNotification);
    footer.setJustificationType (juce::Justification::centredRight);
    addChildComponent (footer);

    Theme::styleLabel (updateBanner, 13.0f, juce::Font::bold, Theme::yellow);
    updateBanner.setColour (juce::Label::backgroundColourId, Theme::secondary.withAlpha ((juce::uint8)0x99));
    addChildComponent (updateBanner);

    Theme::setButtonColour (updateNowButton, Theme::primary);
    updateNowButton.onClick = [this] { runSelfUpdate(); };
    // Later hides the banner for the life of this component, because nothing here sets
    // bannerDismissed back to false.
    laterButton.onClick = [this] {
        bannerDismissed = true;
        resized();
    };
    addChildComponent (updateNowButton);
    addChildComponent (laterButton);
    // Added last, so it lies above every other child when it is shown.
    addChildComponent (overlay);

    header.onRefresh = [this] { refreshCatalog(); };
    header.onLogout = [this] { logOut(); };

    ctx.authManager.addChangeListener (this);
    ctx.selfUpdate.addChangeListener (this);

    // Applies the starting session state directly, because no change message has arrived yet.
    setLoggedIn (ctx.authManager.isLoggedIn());
    // Anything the self-updater broadcasts later reaches changeListenerCallback, which re-runs
    // resized to show or hide the banner.
    ctx.selfUpdate.check (nullptr);
}

MainComponent::~MainComponent()
{
    ctx.authManager.removeChangeListener (this);
    ctx.selfUpdate.removeChangeListener (this);

    // The default look-and-feel is cleared only while it still points at this one, before
    // lookAndFeel is destroyed along with this component.
    if (&juce::LookAndFeel::getDefaultLookAndFeel() == &lookAndFeel)
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    setLookAndFeel (nullptr);
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (Theme::window);
}

void MainComponent::resized()
{
    const auto w = getWidth();
    const auto h = getHeight();
    overlay.setBounds (0, 0, w, h);

    const auto state = ctx.selfUpdate.state();
    // The banner shows only when the user is signed in, an update exists and Later has not been
    // pressed. Its visibility is worked out again on every layout.
    const bool showBanner = loggedIn && state.updateAvailable && !bannerDismissed;
    updateBanner.setVisible (showBanner);
    updateNowButton.setVisible (showBanner);
    laterButton.setVisible (showBanner);

    if (!loggedIn)
    {
        loginView.setBounds (0, 0, w, h);
        return;
    }

    auto area = getLocalBounds();
    header.setBounds (takeTop (area, 76));

    // Example: a 1100-wide window gives a 1068 by 32 strip, where the tabs take 130, 190 and 130
    // px with 6 px gaps between them.
    auto tabStrip = inset (takeTop (area, 44), 16, 6);
    for (auto* tab : { &productsTab, &updatesTab, &settingsTab })
    {
        tab->setBounds (takeLeft (tabStrip, tab == &updatesTab ? 190 : 130));
        takeLeft (tabStrip, 6);
    }

    // Bottom parts are taken before the pages, the footer first and then the banner row above it,
    // so the pages get whatever is left.
    footer.setBounds (inset (takeBottom (area, 24), 16, 0));

    if (showBanner)
    {
        auto row = inset (takeBottom (area, 36), 16, 2);
        laterButton.setBounds (inset (takeRight (row, 70), 0, 4));
        takeRight (row, 6);
        updateNowButton.setBounds (inset (takeRight (row, 110), 0, 4));
        takeRight (row, 6);
        updateBanner.setBounds (row);
        updateBanner.setText ("  A new version of QELO License Manager is available: " + ShownText::forLabel (state.latest.version),
                              juce::dontSendNotification);
    }

    // All three pages share one area; showPage decides which one is visible.
    const auto pageArea = inset (area, 16, 4);
    for (auto* page : std::initializer_list<juce::Component*> { &productsView, &updatesView, &settingsView })
        page->setBounds (pageArea);
}

void MainComponent::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &ctx.authManager)
        setLoggedIn (ctx.authManager.isLoggedIn());

    if (source == &ctx.selfUpdate)
        resized();
}

void MainComponent::showPage (int index)
{
    productsView.setVisible (index == 0);
    updatesView.setVisible (index == 1);
    settingsView.setVisible (index == 2);

    int i = 0;
    for (auto* tab : { &productsTab, &updatesTab, &settingsTab })
    {
        tab->setToggleState (i++ == index, juce::dontSendNotification);
        Theme::setButtonColour (*tab, tab->getToggleState() ? Theme::primary : Theme::secondary);
    }

    resized();
}

void MainComponent::setLoggedIn (bool flag)
{
    // Each change message applies the state again; the login view is reset only when the
    // session really ends, so it keeps what the next user has begun to type.
    const bool signingOut = loggedIn && !flag;
    loggedIn = flag;
    loginView.setVisible (!flag);

    for (juce::Component* c : { (juce::Component*)&header, (juce::Component*)&productsTab, (juce::Component*)&updatesTab,
                                (juce::Component*)&settingsTab, (juce::Component*)&footer })
        c->setVisible (flag);

    if (flag)
    {
        // The catalogue is opened for the signed-in account before the first refresh runs.
        ctx.catalog.open (accountOf (ctx.authManager.currentUser()));
        showPage (0);
        refreshCatalog();
    }
    else
    {
        productsView.setVisible (false);
        updatesView.setVisible (false);
        settingsView.setVisible (false);
        if (signingOut)
        {
            // However the session ended, its work ends with it and its list is not shown again.
            ctx.catalog.close();
            loginView.reset();
        }
    }

    resized();
}

void MainComponent::refreshCatalog()
{
    header.setRefreshing (true);

    ctx.catalog.refresh ([safe = juce::Component::SafePointer<MainComponent> (this)] (bool ok, const juce::String& message) {
        // The component may be gone by the time the refresh answers; in that case nothing is
        // touched.
        if (safe == nullptr)
            return;

        safe->header.setRefreshing (false);
        if (ok)
            return;

        // An expired session is cleared and explained in an info box; any other failure shows a
        // warning and keeps the session.
        if (message == sessionExpiredText)
        {
            safe->ctx.authManager.clearSession();
            Dialogs::info (safe, "Session expired", message, nullptr);
        }
        else
        {
            Dialogs::warning (safe, "Could not refresh", message, nullptr);
        }
    });
}

void MainComponent::logOut()
{
    // The session ends at the click: a refresh still under way is dropped with the list, so its
    // late 401 can neither end a session again nor show a box.
    ctx.catalog.clear();
    ctx.authManager.logout (nullptr);
}

namespace
{
using Safe = juce::Component::SafePointer<MainComponent>;
using Operation = InstallManager::Operation;

// Returns true, after telling the user why, when the install manager reports that it is busy; the
// caller then starts nothing.
bool refusedWhileBusy (AppContext& ctx, juce::Component* parent)
{
    if (!ctx.installManager.busy.load())
        return false;

    Dialogs::info (parent, "Please wait", "Another operation is still running.", nullptr);
    return true;
}
} // namespace

void MainComponent::startOperation (Operation operation, const Catalog::Entry& entry)
{
    if (refusedWhileBusy (ctx, this))
        return;

    const auto name = entry.displayName();

    // Asks the user to close running audio hosts, then runs; the entry is the one clicked.
    auto checkHostsThenRun = [safe = Safe (this), operation, entry, name] {
        // Both the direct path and the path after the confirm box may run after the component is
        // gone.
        if (safe == nullptr)
            return;

        const auto hosts = InstallManager::runningDaws();
        if (hosts.isEmpty())
        {
            safe->runOperation (operation, entry, name);
            return;
        }

        const auto h = hosts.joinIntoString (", ");
        Dialogs::confirm (safe, "Close " + h + " first",
                          h + " is open and holds the " + name + " plug-in files, so they cannot be replaced.\n\n"
                              + "Save your work, close " + h + ", then click Continue.",
                          "Continue", [safe, operation, entry, name] (bool go) {
                              if (!go || safe == nullptr)
                                  return;

                              // Checked again after Continue, because the user may click it
                              // without closing the host.
                              const auto still = InstallManager::runningDaws();
                              if (!still.isEmpty())
                              {
                                  Dialogs::warning (safe, name,
                                                    still.joinIntoString (", ") + " is still open. Close it and click Install again.",
                                                    nullptr);
                                  return;
                              }
                              safe->runOperation (operation, entry, name);
                          });
    };

    // Install and update go straight to the host check; only uninstall asks for confirmation
    // first.
    if (operation != Operation::Uninstall)
    {
        checkHostsThenRun();
        return;
    }

    juce::String apps;
    // The uninstall spec's close_apps are joined with commas. An empty list leaves the extra
    // sentence out of the message.
    for (const auto& app : entry.manifest.uninstallSpec().close_apps)
        apps += (apps.isEmpty() ? "" : ", ") + app;

    auto message = "This removes the installed plug-in files of " + name + " from this computer.";
    if (apps.isNotEmpty())
        message += "\n\nPlease close " + apps + " before continuing.";

    // The host check runs as the captured lambda, which still holds its own SafePointer when it
    // runs after the dialog.
    Dialogs::confirm (this, "Uninstall " + name + "?", message, "Uninstall", [checkHostsThenRun] (bool go) {
        if (go)
            checkHostsThenRun();
    });
}

void MainComponent::runOperation (Operation operation, const Catalog::Entry& entry, const juce::String& name)
{
    const juce::String verb = operation == Operation::Install  ? "Installing "
                              : operation == Operation::Update ? "Updating "
                                                               : "Uninstalling ";
    // Example: an Update of an entry named X shows "Updating X". The overlay's progress callback
    // is handed on to the install manager.
    overlay.show (verb + name);

    ctx.installManager.start (
        operation, entry,
        overlay.progressCallback(),
        [safe = Safe (this), name] (InstallManager::Outcome outcome) {
            if (safe == nullptr)
                return;

            safe->overlay.hide();
            if (outcome.ok)
                Dialogs::info (safe, name, outcome.message, nullptr);
            else
                Dialogs::warning (safe, name, outcome.message, nullptr);
            // The catalogue is refreshed after every outcome, success or failure, with no
            // callback.
            safe->ctx.catalog.refresh (nullptr);
        });
}

void MainComponent::startBatch (const juce::Array<BatchItem>& items, const juce::StringArray& alreadyUpToDate)
{
    // BatchRun does its own nothing-to-do and host checks; only the busy check is made here.
    if (!refusedWhileBusy (ctx, this))
        batch.start (items, alreadyUpToDate);
}

void MainComponent::runSelfUpdate()
{
    // The self-updater has no cancel flag of its own: Cancel would stop nothing.
    overlay.show ("Updating QELO License Manager", false);

    ctx.selfUpdate.downloadAndInstall (
        [safe = Safe (this)] (const juce::String& text, double fraction) {
            if (safe != nullptr)
                safe->overlay.setProgress (text, fraction);
        },
        [safe = Safe (this)] (bool ok, const juce::String& message) {
            // A late answer after the component is gone is dropped without touching the overlay.
            if (safe == nullptr)
                return;

            safe->overlay.hide();
            // The same request the self-updater makes after its delay, so whichever comes first
            // quits, and a test that replaces one replaces both.
            if (ok)
                Dialogs::info (safe, "Update", message, [quit = safe->ctx.selfUpdate.quitRequest] {
                    if (quit)
                        quit();
                });
            else
                Dialogs::warning (safe, "Update", message, nullptr);
        });
}
} // namespace qlm
