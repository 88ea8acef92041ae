#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace qlm
{
class AppContext;
class MainComponent;

// The "Downloads & Updates" tab: available updates and the manager's own version.
class UpdatesView : public juce::Component
{
public:
    UpdatesView (AppContext& context, MainComponent& owner);
    ~UpdatesView() override;

    void resized() override;

private:
    AppContext& ctx;
    juce::Label heading;

    JUCE_DECLARE_NON_COPYABLE (UpdatesView)
};
} // namespace qlm
