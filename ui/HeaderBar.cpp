/*
 * Lays out and paints the signed-in header, and keeps its name and e-mail labels in step with the
 * session by listening to the auth manager. The constructor registers as a change listener and
 * then calls the callback once by hand, so the labels are filled before any change arrives; the
 * destructor unregisters. The two buttons only forward clicks to onRefresh and onLogout, which the
 * owner sets. setRefreshing lets the owner disable Refresh while a refresh runs.
 */
#include "ui/HeaderBar.h"

#include "services/AppContext.h"
#include "ui/ShownText.h"
#include "ui/Theme.h"

namespace qlm
{
namespace
{
// Height of the drawn logo. Its width comes from Theme::logoWidthAt, which both resized and paint
// use, so the title starts past the drawn logo.
constexpr int logoHeight = 40;

// A fixed-size button centred on its slot, even when the slot has shrunk below its size.
void placeCentred (juce::Component& button, juce::Rectangle<int> slot, int top, int areaHeight, int width, int height)
{
    // Example: a 60-wide slot and a 90-wide button give x = slot.x - 15, so the button overhangs
    // the slot by 15 on each side instead of shrinking.
    button.setBounds (slot.getX() + (slot.getWidth() - width) / 2, top + (areaHeight - height) / 2, width, height);
}
} // namespace

HeaderBar::HeaderBar (AppContext& context) : ctx (context), logo (Theme::logo())
{
    Theme::styleLabel (title, 18.0f, juce::Font::bold, Theme::text);
    title.setText ("QELO LICENSE MANAGER", juce::dontSendNotification);
    addAndMakeVisible (title);

    Theme::styleLabel (name, 14.0f, juce::Font::bold, Theme::text);
    name.setJustificationType (juce::Justification::centredRight);
    addAndMakeVisible (name);

    Theme::styleLabel (email, 12.0f, juce::Font::plain, Theme::grey);
    email.setJustificationType (juce::Justification::centredRight);
    addAndMakeVisible (email);

    Theme::setButtonColour (refreshButton, Theme::secondary);
    addAndMakeVisible (refreshButton);

    Theme::setButtonColour (logoutButton, Theme::secondary);
    addAndMakeVisible (logoutButton);

    refreshButton.onClick = [this]
    {
        if (onRefresh)
            onRefresh();
    };
    logoutButton.onClick = [this]
    {
        if (onLogout)
            onLogout();
    };

    ctx.authManager.addChangeListener (this);
    // Filling the labels here means they show the current user before the first change message
    // arrives.
    changeListenerCallback (&ctx.authManager);
}

HeaderBar::~HeaderBar()
{
    ctx.authManager.removeChangeListener (this);
}

void HeaderBar::changeListenerCallback (juce::ChangeBroadcaster*)
{
    const auto user = ctx.authManager.currentUser();

    // The name label falls back to the e-mail when the display name is empty, so an account
    // without a name shows its address twice.
    name.setText (ShownText::forLabel (user.display_name.isNotEmpty() ? user.display_name : user.email),
                  juce::dontSendNotification);
    email.setText (ShownText::forLabel (user.email), juce::dontSendNotification);
}

void HeaderBar::setRefreshing (bool refreshing)
{
    refreshButton.setEnabled (!refreshing);
    refreshButton.setButtonText (refreshing ? "Refreshing..." : "Refresh");
}

void HeaderBar::resized()
{
    const auto top = 12;
    // Leaves 12 px margins top and bottom and 16 px left and right. jmax keeps the area at zero
    // rather than negative in a tiny header.
    auto area = juce::Rectangle<int> (16, top, juce::jmax (getWidth() - 32, 0), juce::jmax (getHeight() - 24, 0));
    const auto W = area.getWidth();
    const auto H = area.getHeight();

    // Every part is capped by what is left; the buttons keep their size on slots that shrink.
    area.removeFromLeft (juce::jmin (W, Theme::logoWidthAt (logo, logoHeight) + 14));
    title.setBounds (area.removeFromLeft (juce::jmin (W, 260)));

    // Parts on the right are taken from the edge inward: Log out, an 8 px gap, Refresh, then a 16
    // px gap before the user labels.
    placeCentred (logoutButton, area.removeFromRight (juce::jmin (W, 90)), top, H, 90, 32);
    area.removeFromRight (juce::jmin (W, 8));
    placeCentred (refreshButton, area.removeFromRight (juce::jmin (W, 110)), top, H, 110, 32);
    area.removeFromRight (juce::jmin (W, 16));

    // Name and e-mail share whatever is left in the middle, with the name in the upper half and
    // the e-mail below it.
    name.setBounds (area.removeFromTop (H / 2));
    email.setBounds (area);
}

void HeaderBar::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();

    g.setGradientFill (juce::ColourGradient (Theme::headerTop, 0.0f, 0.0f, Theme::headerBottom, 0.0f, (float)h, false));
    g.fillAll();

    if (logo.isValid())
    {
        g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
        g.drawImage (logo, 16, 18, Theme::logoWidthAt (logo, logoHeight), logoHeight, 0, 0, logo.getWidth(),
                     logo.getHeight());
    }

    g.setColour (Theme::separator);
    // Two 1 px lines run along the bottom edge: the separator colour first, then a translucent
    // black line beneath it.
    g.fillRect (0, h - 2, w, 1);
    g.setColour (juce::Colours::black.withAlpha ((juce::uint8)0x80));
    g.fillRect (0, h - 1, w, 1);
}
} // namespace qlm
