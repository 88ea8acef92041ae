#include "ui/UpdatesView.h"

#include "core/AppInfo.h"
#include "services/AppContext.h"
#include "ui/Layout.h"
#include "ui/MainComponent.h"
#include "ui/ShownText.h"

namespace qlm
{
using namespace Layout;

namespace
{
// A fixed-size child centred in its column; integer division as the rest of the layout.
juce::Rectangle<int> centredIn (juce::Rectangle<int> column, int width, int height, int y)
{
    return { column.getX() + (column.getWidth() - width) / 2, y, width, height };
}

// One row: tick box, name, versions, notes and Update, fed again for whichever entry it shows.
class UpdateRow : public juce::Component
{
public:
    UpdateRow()
    {
        tick.setTooltip ("Include this product in Update All");
        tick.onClick = [this]
        {
            if (onTick)
                onTick (entry.item.license_id, tick.getToggleState());
        };
        Theme::styleLabel (name, 15.0f, juce::Font::bold, Theme::yellow);
        Theme::styleLabel (versions, 13.0f, juce::Font::plain, Theme::text);
        Theme::styleLabel (notes, 12.0f, juce::Font::plain, Theme::grey);
        Theme::setButtonColour (update, Theme::primary);
        // The entry as it was when the row was last fed, as the user saw it.
        update.onClick = [this]
        {
            if (onUpdate)
                onUpdate (entry);
        };

        for (auto* c : std::initializer_list<juce::Component*> { &tick, &name, &versions, &notes, &update })
            addAndMakeVisible (c);
    }

    void show (const Catalog::Entry& e, bool isTicked, bool busy)
    {
        entry = e;
        tick.setToggleState (isTicked, juce::dontSendNotification);
        tick.setEnabled (!busy);
        name.setText (ShownText::forLabel (entry.displayName()), juce::dontSendNotification);
        versions.setText (ShownText::forLabel ("Installed " + entry.detection.version + "  ->  " + entry.latestVersion()),
                          juce::dontSendNotification);
        notes.setText (UpdatesView::notesLine (entry.manifest), juce::dontSendNotification);
        update.setEnabled (!busy);
    }

    void resized() override
    {
        // Offsets within the row; w is the width inside a margin of 14 on each side.
        auto inner = juce::Rectangle<int> (14, 0, juce::jmax (0, getWidth() - 28), getHeight());
        const auto tickColumn = takeLeft (inner, 30);
        takeLeft (inner, 8);
        const auto buttonColumn = takeRight (inner, 110);
        const auto text = inner;

        tick.setBounds (centredIn (tickColumn, 24, 24, 32));
        name.setBounds (text.getX(), 10, text.getWidth(), 22);
        versions.setBounds (text.getX(), 32, text.getWidth(), 20);
        notes.setBounds (text.getX(), 52, text.getWidth(), 20);
        update.setBounds (centredIn (buttonColumn, 100, 30, 29));
    }

    std::function<void (const juce::String&, bool)> onTick;
    std::function<void (const Catalog::Entry&)> onUpdate;

private:
    Catalog::Entry entry;
    juce::ToggleButton tick;
    juce::Label name, versions, notes;
    juce::TextButton update { "Update" };
};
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

    list.makeRow = [this]
    {
        auto row = std::make_unique<UpdateRow>();
        row->onTick = [this] (const juce::String& id, bool on) { tickChanged (id, on); };
        row->onUpdate = [this] (const Catalog::Entry& e) { root.startOperation (InstallManager::Operation::Update, e); };
        return std::unique_ptr<juce::Component> (std::move (row));
    };
    list.keyOf = [this] (int index) { return shownEntry (index).item.license_id; };
    list.showRow = [this] (juce::Component& row, int index) { showRow (row, index); };

    addAndMakeVisible (heading);
    addAndMakeVisible (selfUpdateLine);
    addAndMakeVisible (checkButton);
    addAndMakeVisible (selectionBar);
    addChildComponent (emptyText);
    addAndMakeVisible (list);

    ctx.catalog.addChangeListener (this);
    ctx.selfUpdate.addChangeListener (this);
    rebuild();
}

UpdatesView::~UpdatesView()
{
    ctx.catalog.removeChangeListener (this);
    ctx.selfUpdate.removeChangeListener (this);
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

    // Only what the line shows is looked at: notes of megabytes cost no more than short ones.
    return ShownText::oneLine (latest->release_notes, notesLimit, false);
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

    all = ctx.catalog.snapshot();
    updatable.clear();
    for (int i = 0; i < all->size(); ++i)
        if (all->getReference (i).hasUpdate())
            updatable.push_back (i);

    rowsBusy = ctx.installManager.busy.load();
    list.setNumRows ((int)updatable.size());

    emptyText.setVisible (updatable.empty());
    updateSelectionBar();
    resized();
}

void UpdatesView::showRow (juce::Component& row, int index)
{
    const auto& entry = shownEntry (index);
    static_cast<UpdateRow&> (row).show (entry, ticked.count (entry.item.license_id) > 0, rowsBusy);
}

void UpdatesView::tickChanged (const juce::String& id, bool on)
{
    if (on)
        ticked.insert (id);
    else
        ticked.erase (id);
    updateSelectionBar();
}

juce::Array<Catalog::Entry> UpdatesView::getUpdatableEntries() const
{
    juce::Array<Catalog::Entry> result;
    for (const auto& entry : *ctx.catalog.snapshot())
        if (entry.hasUpdate())
            result.add (entry);
    return result;
}

void UpdatesView::updateSelectionBar()
{
    // The rows as the last rebuild found them, which every change message brings up to date.
    int selected = 0;
    if (!ticked.empty())
        for (const auto index : updatable)
            if (ticked.count (all->getReference (index).item.license_id) > 0)
                ++selected;

    selectionBar.update (selected, (int)updatable.size(), ctx.installManager.busy.load());
}

void UpdatesView::selectAll (bool on)
{
    // The rows the last rebuild found; only the ticks change, so the rows in view are fed again.
    ticked.clear();
    if (on)
        for (const auto index : updatable)
            ticked.insert (all->getReference (index).item.license_id);

    rowsBusy = ctx.installManager.busy.load();
    list.refreshRows();
    updateSelectionBar();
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
    list.setBounds (area);
    emptyText.setBounds (area);
}
} // namespace qlm
