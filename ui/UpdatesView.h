#pragma once

#include "services/Catalog.h"
#include "ui/BatchItem.h"
#include "ui/SelectionBar.h"
#include "ui/Theme.h"
#include "ui/VirtualList.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <set>
#include <vector>

namespace qlm
{
class AppContext;
class MainComponent;

// The "Downloads & Updates" tab: the manager's own version and update state, and one row per
// product with an update. Rows are components only where the list is seen, fed again on every
// rebuild; the ticks live in a set of entry ids that outlasts them.
class UpdatesView : public juce::Component, public juce::ChangeListener
{
public:
    UpdatesView (AppContext& context, MainComponent& owner);
    ~UpdatesView() override;

    void selectAll (bool on);
    void updateAll();
    void updateSelectionBar();
    juce::Array<Catalog::Entry> getUpdatableEntries() const;

    // The notes a row shows: the latest published version's, on one line, at most 220 characters.
    static juce::String notesLine (const Manifest& manifest);

    static constexpr int rowHeight = 88;
    static constexpr int notesLimit = 220;

    void resized() override;
    void paint (juce::Graphics&) override {}
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

private:
    void rebuild();
    void checkForUpdates();
    void showRow (juce::Component& row, int index);
    void tickChanged (const juce::String& id, bool on);

    AppContext& ctx;
    MainComponent& root;
    juce::Label heading;
    juce::Label selfUpdateLine;
    juce::Label emptyText;
    juce::TextButton checkButton { "Check for updates" };
    SelectionBar selectionBar { "Update All", Theme::primary, "Update every ticked product, one after another" };
    std::set<juce::String> ticked;
    // The catalogue as of the last rebuild and the places in it of the entries with an update.
    Catalog::Snapshot all = std::make_shared<const juce::Array<Catalog::Entry>>();
    std::vector<int> updatable;
    const Catalog::Entry& shownEntry (int row) const { return all->getReference (updatable[(size_t)row]); }
    bool rowsBusy = false;
    VirtualList list { rowHeight };

    JUCE_DECLARE_NON_COPYABLE (UpdatesView)
};
} // namespace qlm
