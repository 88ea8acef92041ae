#pragma once

#include "services/Catalog.h"
#include "services/InstallManager.h"
#include "ui/PictureCache.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace qlm
{
// One card of the products list: tick box, picture or initials, name, versions, status, the
// Install / Uninstall button and Update when a newer version exists. It keeps a copy of its
// entry and calls no service: clicks go back to the owner with that copy.
class ProductRow : public juce::Component
{
public:
    using ActionCallback = std::function<void (InstallManager::Operation, const Catalog::Entry&)>;

    ProductRow (const Catalog::Entry& entry, ActionCallback onAction, bool busy);
    ~ProductRow() override;

    void update (const Catalog::Entry& entry, bool busy, bool ticked);

    const Catalog::Entry& getEntry() const noexcept { return entry; }
    juce::String entryId() const { return entry.item.license_id; }

    // The picture of the entry at the row's present size (at scale 1): asked for when it has
    // not been yet; the row repaints itself once it is decoded.
    PictureCache::State pictureState();
    bool hasPicture() { return pictureState() == PictureCache::State::ready; }

    // Up to three upper-case initials, one per word of the name.
    static juce::String initialsOf (const juce::String& name);

    void resized() override;
    void paint (juce::Graphics& g) override;

private:
    juce::Rectangle<int> pictureBox() const;
    juce::Image pictureAt (float scale);

    Catalog::Entry entry;
    // Decoded off the message thread when the card is first drawn (a list of hundreds of cards
    // shows only a few), kept as a copy the size of its box; the file is looked at again on
    // every update, so a picture that arrives later shows.
    juce::SharedResourcePointer<PictureCache> pictures;
    PictureCache::Source pictureSource;
    juce::ToggleButton tickBox;
    juce::Label name;
    juce::Label versionLine;
    juce::Label status;
    juce::TextButton mainButton;
    juce::TextButton updateButton { "Update" };
    ActionCallback onAction;

public:
    std::function<void (const juce::String& entryId, bool ticked)> onTickChanged;

private:
    bool updating = false;

    JUCE_DECLARE_NON_COPYABLE (ProductRow)
};
} // namespace qlm
