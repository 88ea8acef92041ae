#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace qlm
{
class InstallManager;

// The progress card over the whole window while an operation runs: dims what lies below,
// swallows clicks and offers Cancel while the work can still be stopped.
class ProgressOverlay : public juce::Component, private juce::Timer
{
public:
    explicit ProgressOverlay (InstallManager& installManager);
    ~ProgressOverlay() override;

    // cancellable false keeps Cancel disabled for the whole run (the manager's own update has
    // nothing Cancel could stop).
    void show (const juce::String& title, bool cancellable = true);
    void setProgress (const juce::String& text, double fraction);
    void hide();

    bool hitTest (int x, int y) override;
    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    void timerCallback() override;
    void cancel();
    juce::Rectangle<int> cardArea() const;

    InstallManager& installManager;
    juce::Label title;
    juce::Label status;
    double progress = -1.0;
    juce::ProgressBar bar { progress };
    juce::TextButton cancelButton { "Cancel" };
    bool cancellable = true;

    JUCE_DECLARE_NON_COPYABLE (ProgressOverlay)
};
} // namespace qlm
