#pragma once

#include "services/Catalog.h"
#include "ui/BatchItem.h"
#include "ui/ProductRow.h"
#include "ui/SelectionBar.h"
#include "ui/Theme.h"
#include "ui/VirtualList.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <set>

namespace qlm
{
class AppContext;
class MainComponent;

// The "Products" tab: one card per owned product in catalogue order, a selection bar with
// Install All, and the ticks kept by entry id across every rebuild. Cards are components only
// where the list is seen; the others are entries waiting to be shown.
class ProductsView : public juce::Component, public juce::ChangeListener
{
public:
    ProductsView (AppContext& context, MainComponent& owner);
    ~ProductsView() override;

    void selectAll (bool on);
    void installAll();
    void updateSelectionBar();
    juce::Array<Catalog::Entry> getTickedEntries() const;

    // What Install All hands over for the ticked entries: an Install for each product not
    // installed, an Update for each installed one with an update, the names of the rest.
    struct InstallAllPlan
    {
        juce::Array<BatchItem> items;
        juce::StringArray upToDate;
    };
    static InstallAllPlan planInstallAll (const juce::Array<Catalog::Entry>& ticked);

    static bool isSelectable (const Catalog::Entry& entry) { return entry.manifest.valid; }

    static constexpr int rowHeight = 118;

    void resized() override;
    void paint (juce::Graphics&) override {}
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

private:
    void rebuild();
    void tickChanged (const juce::String& id, bool on);
    void showRow (ProductRow& row, int index);

    AppContext& ctx;
    MainComponent& root;
    juce::Label heading;
    juce::Label emptyText;
    SelectionBar selectionBar { "Install All", Theme::primary, "Install every ticked product, one after another" };
    std::set<juce::String> ticked;
    Catalog::Snapshot shown = std::make_shared<const juce::Array<Catalog::Entry>>(); // as of the last rebuild
    bool rowsBusy = false;             // as of the last rebuild or Select all
    VirtualList list { rowHeight };

    JUCE_DECLARE_NON_COPYABLE (ProductsView)
};
} // namespace qlm
