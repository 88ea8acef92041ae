#include "ui/MainComponent.h"

#include "core/AppInfo.h"
#include "services/AppContext.h"
#include "ui/Dialogs.h"

namespace qlm
{
namespace
{
const juce::String sessionExpiredText = "Your session has expired. Please log in again.";

// Takes up to `amount` from the top of the area, never more than is left.
juce::Rectangle<int> takeTop (juce::Rectangle<int>& area, int amount)
{
    return area.removeFromTop (juce::jmin (amount, area.getHeight()));
}

juce::Rectangle<int> takeBottom (juce::Rectangle<int>& area, int amount)
{
    return area.removeFromBottom (juce::jmin (amount, area.getHeight()));
}

juce::Rectangle<int> takeLeft (juce::Rectangle<int>& area, int amount)
{
    return area.removeFromLeft (juce::jmin (amount, area.getWidth()));
}

juce::Rectangle<int> takeRight (juce::Rectangle<int>& area, int amount)
{
    return area.removeFromRight (juce::jmin (amount, area.getWidth()));
}

// Insets that never turn a narrow or low area negative.
juce::Rectangle<int> inset (juce::Rectangle<int> r, int dx, int dy)
{
    return { r.getX() + dx, r.getY() + dy, juce::jmax (0, r.getWidth() - 2 * dx), juce::jmax (0, r.getHeight() - 2 * dy) };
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

    int index = 0;
    for (auto* tab : { &productsTab, &updatesTab, &settingsTab })
    {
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
    laterButton.onClick = [this] {
        bannerDismissed = true;
        resized();
    };
    addChildComponent (updateNowButton);
    addChildComponent (laterButton);
    addChildComponent (overlay);

    header.onRefresh = [this] { refreshCatalog(); };
    header.onLogout = [this] { logOut(); };

    ctx.authManager.addChangeListener (this);
    ctx.selfUpdate.addChangeListener (this);

    setLoggedIn (ctx.authManager.isLoggedIn());
    ctx.selfUpdate.check (nullptr);
}

MainComponent::~MainComponent()
{
    ctx.authManager.removeChangeListener (this);
    ctx.selfUpdate.removeChangeListener (this);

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

    auto tabStrip = inset (takeTop (area, 44), 16, 6);
    for (auto* tab : { &productsTab, &updatesTab, &settingsTab })
    {
        tab->setBounds (takeLeft (tabStrip, tab == &updatesTab ? 190 : 130));
        takeLeft (tabStrip, 6);
    }

    footer.setBounds (inset (takeBottom (area, 24), 16, 0));

    if (showBanner)
    {
        auto row = inset (takeBottom (area, 36), 16, 2);
        laterButton.setBounds (inset (takeRight (row, 70), 0, 4));
        takeRight (row, 6);
        updateNowButton.setBounds (inset (takeRight (row, 110), 0, 4));
        takeRight (row, 6);
        updateBanner.setBounds (row);
        updateBanner.setText ("  A new version of QELO License Manager is available: " + state.latest.version,
                              juce::dontSendNotification);
    }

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
    loggedIn = flag;
    loginView.setVisible (!flag);

    for (juce::Component* c : { (juce::Component*)&header, (juce::Component*)&productsTab, (juce::Component*)&updatesTab,
                                (juce::Component*)&settingsTab, (juce::Component*)&footer })
        c->setVisible (flag);

    if (flag)
    {
        ctx.catalog.loadCache();
        showPage (0);
        refreshCatalog();
    }
    else
    {
        productsView.setVisible (false);
        updatesView.setVisible (false);
        settingsView.setVisible (false);
        loginView.reset();
    }

    resized();
}

void MainComponent::refreshCatalog()
{
    header.setRefreshing (true);

    ctx.catalog.refresh ([safe = juce::Component::SafePointer<MainComponent> (this)] (bool ok, const juce::String& message) {
        if (safe == nullptr)
            return;

        safe->header.setRefreshing (false);
        if (ok)
            return;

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
    ctx.authManager.logout ([safe = juce::Component::SafePointer<MainComponent> (this)] (const AuthManager::Result&) {
        if (safe != nullptr)
            safe->ctx.catalog.clear();
    });
}
} // namespace qlm
