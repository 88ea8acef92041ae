#pragma once

#include "ui/BatchItem.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace qlm
{
class AppContext;
class ProgressOverlay;

// Install All and Update All: the host check before the run, the items one after the other
// under the progress overlay, and one summary box at the end. A Cancel pressed during the run
// stops it after the item under way, whatever that item's outcome.
class BatchRun
{
public:
    // Boxes are centred over parent; the overlay is the window's own.
    BatchRun (AppContext& context, juce::Component& parent, ProgressOverlay& overlay);
    ~BatchRun();

    // After the busy check: the nothing-to-do box, the host check, then the run.
    void start (const juce::Array<BatchItem>& items, const juce::StringArray& alreadyUpToDate);

private:
    void begin (const juce::Array<BatchItem>& items, const juce::StringArray& alreadyUpToDate);
    void runNext();
    void finish();

    AppContext& ctx;
    juce::Component& parent;
    ProgressOverlay& overlay;

    juce::Array<BatchItem> items;
    int index = 0; // the next item to run; equals the number finished
    juce::StringArray succeeded;
    juce::StringArray failed; // name + " - " + the outcome's message
    juce::StringArray upToDate;
    bool cancelPressed = false; // the overlay's Cancel, at any moment of the run
    bool itemStopped = false;   // an item's work was stopped by it

    JUCE_DECLARE_WEAK_REFERENCEABLE (BatchRun)
    JUCE_DECLARE_NON_COPYABLE (BatchRun)
};
} // namespace qlm
