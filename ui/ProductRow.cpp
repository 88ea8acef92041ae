/*
 * Builds, lays out and paints one product card. The constructor wires the tick box and the two
 * buttons to callbacks that hand back the row's own copy of the entry, then calls update. update
 * copies the entry, drops the picture request when the picture source changes, rewrites labels,
 * button text, colours and enablement, then lays out and repaints. resized and pictureBox carve
 * off the same margin and tick column, so the picture box lands in the column resized leaves
 * empty; paint draws the cached picture at the device scale, or the initials.
 */
#include "ui/ProductRow.h"

#include "ui/Layout.h"
#include "ui/ShownText.h"
#include "ui/Theme.h"

namespace qlm
{
using namespace Layout;

namespace
{
// Background of the Uninstall button; the Install button uses Theme::primary instead.
const juce::Colour uninstallColour { 0xff7a2a24 };
// Pixel widths that resized takes from the card; pictureBox repeats margin and tickColumn, so
// changing them here moves the picture too.
constexpr int margin = 12;
constexpr int tickColumn = 30;
constexpr int pictureColumn = 108;
constexpr int rightColumn = 130;
} // namespace

ProductRow::ProductRow (const Catalog::Entry& entryToShow, ActionCallback actionCallback, bool busy)
    : entry (entryToShow), onAction (std::move (actionCallback))
{
    tickBox.setTooltip ("Include this product in Install All");
    Theme::styleLabel (name, 17.0f, juce::Font::bold, Theme::yellow);
    Theme::styleLabel (versionLine, 13.0f, juce::Font::plain, Theme::text);
    Theme::styleLabel (status, 13.0f, juce::Font::bold, Theme::text);

    for (auto* child : std::initializer_list<juce::Component*> { &tickBox, &name, &versionLine, &status, &mainButton,
                                                                 &updateButton })
        addAndMakeVisible (child);

    tickBox.onClick = [this]
    {
        // update raises updating while it sets the toggle state, so a tick it sets is never
        // reported as the user's.
        if (!updating && onTickChanged)
            onTickChanged (entry.item.license_id, tickBox.getToggleState());
    };
    mainButton.onClick = [this]
    {
        // The operation is chosen from the installed flag of the row's copy at click time, the
        // same flag update used for the button's text.
        if (onAction)
            onAction (entry.detection.installed ? InstallManager::Operation::Uninstall
                                                : InstallManager::Operation::Install,
                      entry);
    };
    updateButton.onClick = [this]
    {
        if (onAction)
            onAction (InstallManager::Operation::Update, entry);
    };

    // A new card starts unticked; later calls from the owner pass the real tick state.
    update (entryToShow, busy, false);
}

juce::String ProductRow::initialsOf (const juce::String& displayName)
{
    // One walk that stops at the third initial: a name of any length costs a few characters.
    juce::String initials;
    int count = 0;
    auto atWordStart = true;
    // Example: "  tape delay pro max" skips the leading spaces and yields "TDP"; an empty name
    // gives an empty string.
    for (auto p = displayName.getCharPointer(); !p.isEmpty() && count < 3;)
    {
        const auto c = p.getAndAdvance();
        // Only a plain space separates words, so "Mid-Side EQ" gives "ME".
        if (c == ' ')
            atWordStart = true;
        else if (std::exchange (atWordStart, false))
        {
            initials += juce::String::charToString (c);
            ++count;
        }
    }
    return initials.toUpperCase();
}

ProductRow::~ProductRow()
{
    // Gives up this row's claim on its picture in the shared cache before the row goes.
    pictures->release (this);
}

void ProductRow::update (const Catalog::Entry& newEntry, bool busy, bool ticked)
{
    entry = newEntry;

    // A picture this card no longer shows is not decoded for it any more.
    if (const auto source = PictureCache::Source::of (entry.image); source != pictureSource)
    {
        pictures->release (this);
        pictureSource = source;
    }

    name.setText (ShownText::forLabel (entry.displayName()), juce::dontSendNotification);

    const auto installed = entry.detection.installed;
    juce::String versions;
    // A detected install with no version string shows "unknown".
    if (installed)
        versions << "Installed version: " << (entry.detection.version.isNotEmpty() ? entry.detection.version : "unknown");
    else
        versions << "Not installed";

    const auto latest = entry.latestVersion();
    if (latest.isNotEmpty())
        versions << "     Latest version: " << latest;
    versionLine.setText (ShownText::forLabel (versions), juce::dontSendNotification);

    status.setText (installed ? "Installed" : "Not installed", juce::dontSendNotification);
    status.setColour (juce::Label::textColourId, installed ? Theme::green : Theme::grey);

    const auto valid = entry.manifest.valid;
    mainButton.setButtonText (installed ? "Uninstall" : "Install");
    Theme::setButtonColour (mainButton, installed ? uninstallColour : Theme::primary);
    mainButton.setEnabled (!busy && valid);
    // An invalid manifest takes priority in the tooltip; an enabled Install button gets no
    // tooltip.
    mainButton.setTooltip (!valid ? "Product information unavailable - click Refresh"
                                  : installed ? "Remove the plug-in files" : "");

    // The flag brackets the programmatic toggle so onClick, if it runs, does not forward it.
    updating = true;
    tickBox.setToggleState (ticked, juce::dontSendNotification);
    updating = false;
    tickBox.setEnabled (!busy && valid);

    // Update's enablement ignores the manifest's validity, unlike the main button and tick box.
    updateButton.setVisible (entry.hasUpdate());
    updateButton.setEnabled (!busy);
    Theme::setButtonColour (updateButton, Theme::primary);

    resized();
    repaint();
}

void ProductRow::resized()
{
    auto content = getLocalBounds().reduced (margin);

    // The 24 x 24 tick box is centred in its 30-pixel column; the picture column is only skipped,
    // as paint fills it.
    tickBox.setBounds (takeLeft (content, tickColumn).withSizeKeepingCentre (24, 24));
    takeLeft (content, pictureColumn);

    // Right column: main button 34 high, 8 gap, Update button 30.
    auto right = takeRight (content, rightColumn);
    mainButton.setBounds (takeTop (right, 34));
    takeTop (right, 8);
    updateButton.setBounds (takeTop (right, 30));

    auto middle = content;
    // Keeps a 16-pixel gap between the text and the buttons.
    takeRight (middle, 16);
    const auto w = middle.getWidth();

    auto lines = middle;
    name.setBounds (takeTop (lines, 24));
    versionLine.setBounds (takeTop (lines, 20));

    // Normally the right 130 of the middle column, but never closer than 200 to its left edge.
    auto statusArea = middle;
    takeTop (statusArea, 64);
    statusArea = takeTop (statusArea, 20);
    // Example: w = 400 skips 270 and leaves 130; w = 250 skips 200 and leaves 50; w = 150 skips
    // all 150 and leaves nothing.
    takeLeft (statusArea, juce::jmin (w, juce::jmax (w - 130, 200)));
    status.setBounds (statusArea);
}

juce::Rectangle<int> ProductRow::pictureBox() const
{
    const auto widthAfterTick = juce::jmax (0, getWidth() - 2 * margin - tickColumn);
    // Starts at x = 42, just after the tick column; at most 94 wide, and height less 16 above and
    // below, both clamped to zero on tiny cards.
    return { margin + tickColumn, 16, juce::jmin (94, widthAfterTick), juce::jmax (0, getHeight() - 32) };
}

juce::Image ProductRow::pictureAt (float scale)
{
    // Asked for in physical pixels inside a 4-pixel inset: a 94 x 80 box at scale 2 asks for 172 x
    // 144.
    const auto area = pictureBox().reduced (4).toFloat() * scale;
    return pictures->get (pictureSource, juce::roundToInt (area.getWidth()), juce::roundToInt (area.getHeight()), this);
}

PictureCache::State ProductRow::pictureState()
{
    // A ready image at scale 1 answers without asking the cache for a state.
    if (pictureAt (1.0f).isValid())
        return PictureCache::State::ready;
    const auto area = pictureBox().reduced (4);
    // Same size as pictureAt (1.0f) asked for, so the state is for the same request.
    return pictures->stateOf (pictureSource, area.getWidth(), area.getHeight());
}

void ProductRow::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();

    // The card is inset 4 pixels top and bottom, leaving a gap between cards.
    Theme::drawCard (g, { 0, 4, w, juce::jmax (0, h - 8) }, 8.0f, Theme::card, Theme::cardOutline);

    const auto box = pictureBox();
    g.setColour (Theme::field);
    g.fillRoundedRectangle (box.toFloat(), 6.0f);

    // The initials stand in until the picture is decoded, and for good when there is none.
    if (const auto image = pictureAt (g.getInternalContext().getPhysicalPixelScaleFactor()); image.isValid())
    {
        // centred placement fits the image in the inset box while keeping its proportions.
        g.drawImage (image, box.reduced (4).toFloat(), juce::RectanglePlacement::centred);
        return;
    }

    g.setFont (Theme::displayFont (22.0f));
    g.setColour (Theme::amber);
    g.drawText (initialsOf (entry.displayName()), box, juce::Justification::centred, true);
}
} // namespace qlm
