#include "ui/ProductsView.h"

#include "services/AppContext.h"
#include "ui/Layout.h"
#include "ui/MainComponent.h"
#include "ui/Theme.h"

#include <map>

namespace qlm
{
using namespace Layout;

namespace
{
constexpr int rowHeight = 118;
} // namespace

ProductsView::ProductsView (AppContext& context, MainComponent& owner) : ctx (context), root (owner)
{
    Theme::styleLabel (heading, 16.0f, juce::Font::bold, Theme::text);
    heading.setText ("Purchased Products", juce::dontSendNotification);

    Theme::styleLabel (emptyText, 14.0f, juce::Font::plain, Theme::grey);
    emptyText.setJustificationType (juce::Justification::centred);
    emptyText.setText ("No products yet.", juce::dontSendNotification);

    selectionBar.onSelectAll = [this] (bool on) { selectAll (on); };
    selectionBar.onAction = [this] { installAll(); };

    viewport.setViewedComponent (&listContent, false);
    viewport.setScrollBarsShown (true, false);

    addAndMakeVisible (heading);
    addAndMakeVisible (selectionBar);
    addChildComponent (emptyText);
    addAndMakeVisible (viewport);

    ctx.catalog.addChangeListener (this);
    rebuild();
}

ProductsView::~ProductsView()
{
    ctx.catalog.removeChangeListener (this);
    rows.clear();
    viewport.setViewedComponent (nullptr, false);
}

void ProductsView::changeListenerCallback (juce::ChangeBroadcaster*)
{
    rebuild();
}

void ProductsView::rebuild()
{
    const auto entries = ctx.catalog.entries();
    const auto busy = ctx.installManager.currentEntryId().isNotEmpty();

    // Rows move from the old list to the new one by id, so a refresh that keeps the ids keeps
    // every row (and the scroll place); in unchanged order each match is at the front.
    juce::OwnedArray<ProductRow> newRows;
    newRows.ensureStorageAllocated (entries.size());

    for (const auto& entry : entries)
    {
        const auto& id = entry.item.license_id;
        const auto isTicked = ticked.count (id) > 0 && isSelectable (entry);

        ProductRow* row = nullptr;
        for (int i = 0; i < rows.size(); ++i)
            if (rows.getUnchecked (i)->entryId() == id)
            {
                row = rows.removeAndReturn (i);
                break;
            }

        if (row != nullptr)
        {
            row->update (entry, busy, isTicked);
        }
        else
        {
            row = new ProductRow (
                entry, [this] (InstallManager::Operation operation, const Catalog::Entry& e)
                { root.startOperation (operation, e); },
                busy);
            row->onTickChanged = [this] (const juce::String& rowId, bool on) { tickChanged (rowId, on); };
            row->update (entry, busy, isTicked);
            listContent.addAndMakeVisible (row);
        }

        newRows.add (row);
    }

    rows.swapWith (newRows); // newRows now holds the rows whose ids left; they go with it

    emptyText.setVisible (rows.isEmpty() && !ctx.catalog.isRefreshing());

    updateSelectionBar();
    resized();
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
    int selectable = 0;
    for (const auto& entry : ctx.catalog.entries())
        if (isSelectable (entry))
            ++selectable;

    selectionBar.update (getTickedEntries().size(), selectable, ctx.installManager.busy.load());
}

juce::Array<Catalog::Entry> ProductsView::getTickedEntries() const
{
    juce::Array<Catalog::Entry> result;
    for (const auto& entry : ctx.catalog.entries())
        if (ticked.count (entry.item.license_id) > 0 && isSelectable (entry))
            result.add (entry);
    return result;
}

void ProductsView::selectAll (bool on)
{
    ticked.clear();

    if (on)
        for (const auto& entry : ctx.catalog.entries())
            if (isSelectable (entry))
                ticked.insert (entry.item.license_id);

    // Rows by id once, so a long list is not searched once per entry.
    std::map<juce::String, juce::Array<ProductRow*>> rowsById;
    for (auto* row : rows)
        rowsById[row->entryId()].add (row);

    const auto busy = ctx.installManager.currentEntryId().isNotEmpty();
    for (const auto& entry : ctx.catalog.entries())
    {
        const auto found = rowsById.find (entry.item.license_id);
        if (found != rowsById.end())
            for (auto* row : found->second)
                row->update (entry, busy, ticked.count (entry.item.license_id) > 0);
    }

    updateSelectionBar();
}

ProductsView::InstallAllPlan ProductsView::planInstallAll (const juce::Array<Catalog::Entry>& tickedEntries)
{
    InstallAllPlan plan;
    for (const auto& entry : tickedEntries)
    {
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
    heading.setBounds (takeTop (area, 28));
    selectionBar.setBounds (takeTop (area, 44));
    viewport.setBounds (area);
    emptyText.setBounds (area);

    const auto contentHeight = rowHeight * rows.size();
    const auto barShown = contentHeight > viewport.getHeight();
    const auto width = juce::jmax (0, viewport.getWidth() - (barShown ? viewport.getScrollBarThickness() : 0));
    listContent.setSize (width, contentHeight);

    for (int i = 0; i < rows.size(); ++i)
        rows.getUnchecked (i)->setBounds (0, rowHeight * i, width, rowHeight);
}
} // namespace qlm
