#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace qlm
{
class AppContext;

// The "Settings" tab: the licensing server, the support log and update checks.
class SettingsView : public juce::Component
{
public:
    explicit SettingsView (AppContext& context);
    ~SettingsView() override;

    void resized() override;

private:
    AppContext& ctx;
    juce::Label heading;

    JUCE_DECLARE_NON_COPYABLE (SettingsView)
};
} // namespace qlm
