/*
 * Runs an Install All batch one product at a time on the shared progress overlay, then shows one
 * summary. start checks for running hosts and may ask the user to close them first; begin resets
 * the run state and hooks the overlay's Cancel. runNext starts one item, and that item's
 * completion callback advances index and calls runNext again, so items chain through callbacks
 * rather than a loop. finish builds the summary from the succeeded, failed and already-up-to-date
 * lists and then empties them.
 */
#include "ui/BatchRun.h"

#include "services/AppContext.h"
#include "ui/Dialogs.h"
#include "ui/ProgressOverlay.h"

namespace qlm
{
using Operation = InstallManager::Operation;

BatchRun::BatchRun (AppContext& context, juce::Component& parentComponent, ProgressOverlay& progressOverlay)
    : ctx (context), parent (parentComponent), overlay (progressOverlay)
{
}

BatchRun::~BatchRun()
{
    // Removes the Cancel handler this run may have set on the shared overlay.
    overlay.onCancel = nullptr;
}

// With nothing to run, the message depends on how many products were already up to date: none asks
// the user to tick products, one names it, two or more get a general sentence.
void BatchRun::start (const juce::Array<BatchItem>& newItems, const juce::StringArray& alreadyUpToDate)
{
    if (newItems.isEmpty())
    {
        const auto message = alreadyUpToDate.isEmpty()     ? juce::String ("Tick the products you want first.")
                             : alreadyUpToDate.size() == 1 ? alreadyUpToDate[0] + " is already installed and up to date."
                                                           : juce::String ("Those products are already installed and up to date.");
        Dialogs::info (&parent, "Nothing to install", message, nullptr);
        return;
    }

    const auto hosts = InstallManager::runningDaws();
    if (hosts.isEmpty())
    {
        begin (newItems, alreadyUpToDate);
        return;
    }

    const auto h = hosts.joinIntoString (", ");
    Dialogs::confirm (&parent, "Close " + h + " first",
                      h + " is open and holds the plug-in files, so they cannot be replaced.\n\nSave your work, close " + h
                          + ", then click Continue.",
                      "Continue",
                      [self = juce::WeakReference<BatchRun> (this), newItems, alreadyUpToDate, h] (bool go) {
                          // The weak reference makes a run destroyed while the dialog was open a
                          // silent no-op.
                          auto* run = self.get();
                          if (!go || run == nullptr)
                              return;

                          // Hosts are checked again after Continue; the warning repeats the names
                          // from the first check.
                          if (!InstallManager::runningDaws().isEmpty())
                          {
                              // The hosts of the first check, as the user was told.
                              Dialogs::warning (&run->parent, "Install All",
                                                h + " is still open. Close it and click Install All again.", nullptr);
                              return;
                          }
                          run->begin (newItems, alreadyUpToDate);
                      });
}

void BatchRun::begin (const juce::Array<BatchItem>& newItems, const juce::StringArray& alreadyUpToDate)
{
    items = newItems;
    index = 0;
    cancelPressed = false;
    itemStopped = false;
    succeeded.clear();
    failed.clear();
    upToDate = alreadyUpToDate;

    // The install manager's flag is cleared by each item's start, so the run keeps its own.
    overlay.onCancel = [self = juce::WeakReference<BatchRun> (this)] {
        // Only the flag is set; runNext reads it before starting another item.
        if (auto* run = self.get())
            run->cancelPressed = true;
    };
    runNext();
}

void BatchRun::runNext()
{
    // The run ends after Cancel, after an item whose outcome was cancelled, or after the last
    // item.
    if (cancelPressed || itemStopped || index >= items.size())
    {
        finish();
        return;
    }

    const auto item = items[index];
    const auto name = item.entry.displayName();
    // index is 0-based, so the second of three updates shows "Updating Name (2 of 3)".
    overlay.show ((item.operation == Operation::Update ? "Updating " : "Installing ") + name + " (" + juce::String (index + 1)
                  + " of " + juce::String (items.size()) + ")");

    ctx.installManager.start (item.operation, item.entry, overlay.progressCallback(),
                              [self = juce::WeakReference<BatchRun> (this), name] (InstallManager::Outcome outcome) {
                                  auto* run = self.get();
                                  if (run == nullptr)
                                      return;

                                  // Every item lands in one list with its own text, except one
                                  // whose work the Cancel stopped: "The rest was cancelled." tells it.
                                  if (outcome.ok)
                                      run->succeeded.add (name);
                                  else if (outcome.cancelled)
                                      run->itemStopped = true;
                                  else
                                      run->failed.add (name + " - " + outcome.message);

                                  // Every outcome, a cancelled one included, advances index before
                                  // runNext, which then finishes if a stop flag is set.
                                  ++run->index;
                                  run->runNext();
                              });
}

void BatchRun::finish()
{
    overlay.onCancel = nullptr;
    overlay.hide();
    const auto total = items.size();
    // Example: three items with Cancel pressed while the second succeeds leaves index at 2, below
    // 3, so the rest is reported cancelled; if the last item succeeds after Cancel, index equals
    // total and no such line appears.
    const bool restCancelled = itemStopped || index < total;
    items.clear();
    index = 0;

    juce::StringArray parts;
    // total counts the items handed to begin, which excludes the already-up-to-date names.
    if (succeeded.size() == 1)
        parts.add (succeeded[0] + " is installed.");
    else if (succeeded.size() >= 2)
        parts.add (juce::String (succeeded.size()) + " of " + juce::String (total) + " products installed:\n"
                   + succeeded.joinIntoString (", "));

    if (upToDate.size() == 1)
        parts.add (upToDate[0] + " was already installed and up to date.");
    else if (upToDate.size() >= 2)
        parts.add (juce::String (upToDate.size()) + " were already installed and up to date.");

    if (restCancelled)
        parts.add ("The rest was cancelled.");

    if (!failed.isEmpty())
    {
        juce::String lines = "Could not install:";
        for (const auto& line : failed)
            lines += "\n- " + line;
        parts.add (lines);
    }

    // Taken before the lists are cleared; any failure switches the summary to a warning icon.
    const bool anyFailed = !failed.isEmpty();
    succeeded.clear();
    failed.clear();
    upToDate.clear();

    ctx.catalog.refresh (nullptr);
    box (anyFailed ? juce::MessageBoxIconType::WarningIcon : juce::MessageBoxIconType::InfoIcon, &parent, "Install All",
         parts.joinIntoString ("\n\n"), nullptr);
}
} // namespace qlm
