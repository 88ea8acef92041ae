#pragma once

#include "services/Catalog.h"
#include "services/InstallManager.h"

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

    void update (const Catalog::Entry& entry, bool busy, bool ticked);

    const Catalog::Entry& getEntry() const noexcept { return entry; }
    juce::String entryId() const { return entry.item.license_id; }
    bool hasPicture() const;

    // Up to three upper-case initials, one per word of the name.
    static juce::String initialsOf (const juce::String& name);

    void resized() override;
    void paint (juce::Graphics& g) override;

private:
    const juce::Image& pictureFor (juce::Rectangle<float> area, float scale) const;

    Catalog::Entry entry;
    // Decoded when the card is first drawn (a list of hundreds of cards shows only a few) and
    // kept only as a copy the size of its box, drawn as it is on every repaint.
    juce::File pictureFile;
    mutable juce::Image picture;
    mutable juce::Rectangle<float> pictureArea;
    mutable float pictureScale = 0.0f;
    mutable int pictureState = 0; // 0 not read yet, 1 none or unreadable, 2 decoded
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
