#include "ui/UpdatesView.h"

#include "core/AppInfo.h"
#include "services/AppContext.h"
#include "ui/MainComponent.h"

namespace qlm
{
namespace
{
juce::Rectangle<int> takeTop (juce::Rectangle<int>& area, int amount)
{
    return area.removeFromTop (juce::jmin (amount, area.getHeight()));
}

juce::Rectangle<int> takeLeft (juce::Rectangle<int>& area, int amount)
{
    return area.removeFromLeft (juce::jmin (amount, area.getWidth()));
}

juce::Rectangle<int> takeRight (juce::Rectangle<int>& area, int amount)
{
    return area.removeFromRight (juce::jmin (amount, area.getWidth()));
}

// A fixed-size child centred in its column; integer division as the rest of the layout.
juce::Rectangle<int> centredIn (juce::Rectangle<int> column, int width, int height, int y)
{
    return { column.getX() + (column.getWidth() - width) / 2, y, width, height };
}
} // namespace

UpdatesView::UpdatesView (AppContext& context, MainComponent& owner) : ctx (context), root (owner)
{
    Theme::styleLabel (heading, 16.0f, juce::Font::bold, Theme::text);
    heading.setText ("Downloads & Updates", juce::dontSendNotification);
    Theme::styleLabel (selfUpdateLine, 13.0f, juce::Font::plain, Theme::grey);
    Theme::styleLabel (emptyText, 14.0f, juce::Font::plain, Theme::grey);
    emptyText.setJustificationType (juce::Justification::centred);
    emptyText.setText ("All installed products are up to date.", juce::dontSendNotification);

    Theme::setButtonColour (checkButton, Theme::secondary);
    checkButton.onClick = [this] { checkForUpdates(); };

    selectionBar.onSelectAll = [this] (bool on) { selectAll (on); };
    selectionBar.onAction = [this] { updateAll(); };

    viewport.setViewedComponent (&listContent, false);
    viewport.setScrollBarsShown (true, false);

    addAndMakeVisible (heading);
    addAndMakeVisible (selfUpdateLine);
    addAndMakeVisible (checkButton);
    addAndMakeVisible (selectionBar);
    addChildComponent (emptyText);
    addAndMakeVisible (viewport);

    ctx.catalog.addChangeListener (this);
    ctx.selfUpdate.addChangeListener (this);
    rebuild();
}

UpdatesView::~UpdatesView()
{
    ctx.catalog.removeChangeListener (this);
    ctx.selfUpdate.removeChangeListener (this);
    rowComponents.clear();
    viewport.setViewedComponent (nullptr, false);
}

void UpdatesView::changeListenerCallback (juce::ChangeBroadcaster*)
{
    rebuild();
}

void UpdatesView::checkForUpdates()
{
    checkButton.setEnabled (false);
    // Only the self-update check re-enables the button; the refresh reports through its change
    // message, and a refusal because one already runs is not worth a box here.
    ctx.selfUpdate.check ([safe = juce::Component::SafePointer<UpdatesView> (this)] (SelfUpdate::State) {
        if (safe != nullptr)
            safe->checkButton.setEnabled (true);
    });
    ctx.catalog.refresh (nullptr);
}

juce::String UpdatesView::notesLine (const Manifest& manifest)
{
    const auto* latest = manifest.latestPublishedVersion();
    if (latest == nullptr)
        return {};

    auto notes = latest->release_notes.replace ("\n", " ");
    return notes.length() > notesLimit ? notes.substring (0, notesLimit) : notes;
}

void UpdatesView::rebuild()
{
    const auto state = ctx.selfUpdate.state();
    // A failed check counts as answered: its error belongs to the settings page.
    juce::String line = juce::String ("QELO License Manager ") + AppInfo::version;
    if (state.updateAvailable)
        line += "  -  version " + state.latest.version + " is available (see the bar below)";
    else if (state.checked)
        line += "  -  up to date";
    else
        line += "  -  checking...";
    selfUpdateLine.setText (line, juce::dontSendNotification);

    rowComponents.clear();

    const bool busy = ctx.installManager.busy.load();
    for (const auto& entry : getUpdatableEntries())
        addRow (entry, busy);

    emptyText.setVisible (rowComponents.isEmpty());
    updateSelectionBar();
    resized();
}

void UpdatesView::addRow (const Catalog::Entry& entry, bool busy)
{
    const auto id = entry.item.license_id;

    auto* tick = new juce::ToggleButton();
    tick->setTooltip ("Include this product in Update All");
    tick->setToggleState (ticked.count (id) > 0, juce::dontSendNotification);
    tick->setEnabled (!busy);
    tick->onClick = [this, tick, id] {
        if (tick->getToggleState())
            ticked.insert (id);
        else
            ticked.erase (id);
        updateSelectionBar();
    };

    auto* name = new juce::Label();
    Theme::styleLabel (*name, 15.0f, juce::Font::bold, Theme::yellow);
    name->setText (entry.displayName(), juce::dontSendNotification);

    auto* versions = new juce::Label();
    Theme::styleLabel (*versions, 13.0f, juce::Font::plain, Theme::text);
    versions->setText ("Installed " + entry.detection.version + "  ->  " + entry.latestVersion(), juce::dontSendNotification);

    auto* notes = new juce::Label();
    Theme::styleLabel (*notes, 12.0f, juce::Font::plain, Theme::grey);
    notes->setText (notesLine (entry.manifest), juce::dontSendNotification);

    auto* update = new juce::TextButton ("Update");
    Theme::setButtonColour (*update, Theme::primary);
    update->setEnabled (!busy);
    // The entry as it was when the row was built, as the user saw it.
    update->onClick = [this, entry] { root.startOperation (InstallManager::Operation::Update, entry); };

    for (auto* c : std::initializer_list<juce::Component*> { tick, name, versions, notes, update })
    {
        listContent.addAndMakeVisible (c);
        rowComponents.add (c);
    }
}

juce::Array<Catalog::Entry> UpdatesView::getUpdatableEntries() const
{
    juce::Array<Catalog::Entry> result;
    for (const auto& entry : ctx.catalog.entries())
        if (entry.hasUpdate())
            result.add (entry);
    return result;
}

void UpdatesView::updateSelectionBar()
{
    const auto updatable = getUpdatableEntries();
    int selected = 0;
    for (const auto& entry : updatable)
        if (ticked.count (entry.item.license_id) > 0)
            ++selected;

    selectionBar.update (selected, updatable.size(), ctx.installManager.busy.load());
}

void UpdatesView::selectAll (bool on)
{
    ticked.clear();
    if (on)
        for (const auto& entry : getUpdatableEntries())
            ticked.insert (entry.item.license_id);

    rebuild();
}

void UpdatesView::updateAll()
{
    juce::Array<BatchItem> items;
    for (const auto& entry : getUpdatableEntries())
        if (ticked.count (entry.item.license_id) > 0)
            items.add ({ entry, InstallManager::Operation::Update });

    // Also with nothing ticked: the batch tells the user what to do.
    root.startBatch (items, {});
}

void UpdatesView::resized()
{
    auto area = getLocalBounds();

    auto top = takeTop (area, 28);
    heading.setBounds (takeLeft (top, 260));
    checkButton.setBounds (takeRight (top, 160));

    selfUpdateLine.setBounds (takeTop (area, 24));
    selectionBar.setBounds (takeTop (area, 44));
    viewport.setBounds (area);
    emptyText.setBounds (area);

    layoutRows();
}

void UpdatesView::layoutRows()
{
    const auto rows = rowComponents.size() / componentsPerRow;
    const auto contentHeight = rowHeight * rows;
    // Decided here rather than read back, since the viewport only learns it after the resize.
    const auto barShown = contentHeight > viewport.getHeight();
    const auto width = juce::jmax (0, viewport.getWidth() - (barShown ? viewport.getScrollBarThickness() : 0));
    listContent.setSize (width, contentHeight);

    for (int r = 0; r < rows; ++r)
    {
        const auto top = rowHeight * r;
        auto inner = juce::Rectangle<int> (14, top, juce::jmax (0, width - 28), rowHeight);
        const auto tickColumn = takeLeft (inner, 30);
        takeLeft (inner, 8);
        const auto buttonColumn = takeRight (inner, 110);
        const auto text = inner;

        auto* const* row = rowComponents.begin() + r * componentsPerRow;
        row[0]->setBounds (centredIn (tickColumn, 24, 24, top + 32));
        row[1]->setBounds (text.getX(), top + 10, text.getWidth(), 22);
        row[2]->setBounds (text.getX(), top + 32, text.getWidth(), 20);
        row[3]->setBounds (text.getX(), top + 52, text.getWidth(), 20);
        row[4]->setBounds (centredIn (buttonColumn, 100, 30, top + 29));
    }
}
} // namespace qlm
