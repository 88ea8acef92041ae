#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace qlm
{
// The one window; closing it asks the application to quit, which destroys it in shutdown.
class MainWindow : public juce::DocumentWindow
{
public:
    MainWindow (const juce::String& name, juce::Colour background, int buttons);

    void closeButtonPressed() override;
};
} // namespace qlm
