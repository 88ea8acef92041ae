/*
 * Shows the purchased products as a list of ProductRow cards fed from a catalog snapshot, once at
 * construction and again on each catalog change. The list makes row components through makeRow,
 * keys them by licence id and fills them through showRow. Ticks are kept here as a set of ids
 * rather than in the rows, so they outlive reused or scrolled-away cards. rebuild, tickChanged and
 * selectAll all end by recounting the selection bar. Install All turns the ticked, selectable
 * entries into installs and updates and hands them to the owner.
 */
#include "ui/ProductsView.h"

#include "services/AppContext.h"
#include "ui/Layout.h"
#include "ui/MainComponent.h"
#include "ui/Theme.h"

namespace qlm
{
using namespace Layout;

ProductsView::ProductsView (AppContext& context, MainComponent& owner) : ctx (context), root (owner)
{
    Theme::styleLabel (heading, 16.0f, juce::Font::bold, Theme::text);
    heading.setText ("Purchased Products", juce::dontSendNotification);

    Theme::styleLabel (emptyText, 14.0f, juce::Font::plain, Theme::grey);
    emptyText.setJustificationType (juce::Justification::centred);
    emptyText.setText ("No products yet.", juce::dontSendNotification);

    selectionBar.onSelectAll = [this] (bool on) { selectAll (on); };
    selectionBar.onAction = [this] { installAll(); };

    list.makeRow = [this]
    {
        // Made with an empty entry; showRow gives it a real one together with the busy flag and
        // tick.
        auto row = std::make_unique<ProductRow> (
            Catalog::Entry {},
            [this] (InstallManager::Operation operation, const Catalog::Entry& e) { root.startOperation (operation, e); },
            rowsBusy);
        row->onTickChanged = [this] (const juce::String& rowId, bool on) { tickChanged (rowId, on); };
        return std::unique_ptr<juce::Component> (std::move (row));
    };
    // keyOf and showRow index shown, so shown must be replaced before the row count changes.
    list.keyOf = [this] (int index) { return shown->getReference (index).item.license_id; };
    list.showRow = [this] (juce::Component& row, int index) { showRow (static_cast<ProductRow&> (row), index); };

    addAndMakeVisible (heading);
    addAndMakeVisible (selectionBar);
    // Added hidden; rebuild decides whether it shows.
    addChildComponent (emptyText);
    addAndMakeVisible (list);

    // Listening starts before the first rebuild and stops in the destructor.
    ctx.catalog.addChangeListener (this);
    rebuild();
}

ProductsView::~ProductsView()
{
    ctx.catalog.removeChangeListener (this);
}

void ProductsView::changeListenerCallback (juce::ChangeBroadcaster*)
{
    rebuild();
}

void ProductsView::rebuild()
{
    // The cards in view are fed again; one that keeps its id keeps its component (and the scroll
    // place stays where it was).
    shown = ctx.catalog.snapshot();
    // Rows are busy whenever the install manager reports a current entry.
    rowsBusy = ctx.installManager.currentEntryId().isNotEmpty();
    // Set after shown is replaced, so every index the list asks for lies within the new snapshot.
    list.setNumRows (shown->size());

    // While a refresh runs, an empty list shows no message, so loading is not taken for having no
    // products.
    emptyText.setVisible (shown->isEmpty() && !ctx.catalog.isRefreshing());

    updateSelectionBar();
    resized();
}

void ProductsView::showRow (ProductRow& row, int index)
{
    const auto& entry = shown->getReference (index);
    // A ticked id shows as ticked only while its entry is selectable; the id stays in the set
    // regardless.
    row.update (entry, rowsBusy, ticked.count (entry.item.license_id) > 0 && isSelectable (entry));
}

void ProductsView::tickChanged (const juce::String& id, bool on)
{
    if (on)
        ticked.insert (id);
    else
        ticked.erase (id);

    updateSelectionBar();
}

void ProductsView::updateSelectionBar()
{
    // Counted in the shared list, not in copies: a tick costs no copy of thousands of entries.
    int selectable = 0, selected = 0;
    const auto all = ctx.catalog.snapshot();
    for (const auto& entry : *all)
        if (isSelectable (entry))
        {
            ++selectable;
            // The empty check spares a lookup per entry when nothing is ticked.
            if (!ticked.empty() && ticked.count (entry.item.license_id) > 0)
                ++selected;
        }

    // The bar's busy state comes from the manager's busy flag, the rows' from its current entry
    // id.
    selectionBar.update (selected, selectable, ctx.installManager.busy.load());
}

juce::Array<Catalog::Entry> ProductsView::getTickedEntries() const
{
    juce::Array<Catalog::Entry> result;
    for (const auto& entry : *ctx.catalog.snapshot())
        if (ticked.count (entry.item.license_id) > 0 && isSelectable (entry))
            result.add (entry);
    return result;
}

void ProductsView::selectAll (bool on)
{
    // Clearing first makes "off" drop every id, including ids no longer in the catalog.
    ticked.clear();

    if (on)
        for (const auto& entry : *ctx.catalog.snapshot())
            if (isSelectable (entry))
                ticked.insert (entry.item.license_id);

    // Only the cards in view have components; the others take the ticks when they are shown.
    rowsBusy = ctx.installManager.currentEntryId().isNotEmpty();
    list.refreshRows();

    updateSelectionBar();
}

ProductsView::InstallAllPlan ProductsView::planInstallAll (const juce::Array<Catalog::Entry>& tickedEntries)
{
    InstallAllPlan plan;
    for (const auto& entry : tickedEntries)
    {
        // Not installed becomes Install, installed with a newer version becomes Update, and
        // anything else is only named as up to date.
        if (!entry.detection.installed)
            plan.items.add ({ entry, InstallManager::Operation::Install });
        else if (entry.hasUpdate())
            plan.items.add ({ entry, InstallManager::Operation::Update });
        else
            plan.upToDate.add (entry.displayName());
    }
    return plan;
}

void ProductsView::installAll()
{
    // Also with nothing to do: the batch explains that case to the user.
    const auto plan = planInstallAll (getTickedEntries());
    root.startBatch (plan.items, plan.upToDate);
}

void ProductsView::resized()
{
    auto area = getLocalBounds();
    // Heading 28 and selection bar 44 high; the list and the empty message share the rest, the
    // message lying over the list.
    heading.setBounds (takeTop (area, 28));
    selectionBar.setBounds (takeTop (area, 44));
    list.setBounds (area);
    emptyText.setBounds (area);
}
} // namespace qlm
