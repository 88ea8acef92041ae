#pragma once

#include "services/InstallManager.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace qlm
{

// The progress card over the whole window while an operation runs: dims what lies below,
// swallows clicks, keeps the keyboard from what lies below and offers Cancel while the work
// can still be stopped.
class ProgressOverlay : public juce::Component, private juce::Timer, private juce::FocusChangeListener
{
public:
    explicit ProgressOverlay (InstallManager& installManager);
    ~ProgressOverlay() override;

    // cancellable false keeps Cancel disabled for the whole run (the manager's own update has
    // nothing Cancel could stop).
    void show (const juce::String& title, bool cancellable = true);
    void setProgress (const juce::String& text, double fraction);
    void hide();

    // Passes each report of an install manager run to setProgress while the overlay exists.
    InstallManager::ProgressCallback progressCallback();

    // Called after a Cancel click has raised the install manager's flag.
    std::function<void()> onCancel;

    bool hitTest (int x, int y) override;
    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    void timerCallback() override;
    void globalFocusChanged (juce::Component* focused) override;
    void cancel();
    void coverSiblings (bool cover);
    juce::Rectangle<int> cardArea() const;

    InstallManager& installManager;
    juce::Label title;
    juce::Label status;
    double progress = -1.0;
    juce::ProgressBar bar { progress };
    juce::TextButton cancelButton { "Cancel" };
    bool cancellable = true;
    // What show disabled below the overlay, so hide gives back exactly that.
    juce::Array<juce::Component::SafePointer<juce::Component>> covered;

    JUCE_DECLARE_NON_COPYABLE (ProgressOverlay)
};
} // namespace qlm
