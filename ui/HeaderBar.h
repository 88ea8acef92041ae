#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace qlm
{
class AppContext;

// The strip across the top while signed in: logo, title, the user's name and e-mail, Refresh
// and Log out. What the buttons do is its owner's.
class HeaderBar : public juce::Component, private juce::ChangeListener
{
public:
    explicit HeaderBar (AppContext& context);
    ~HeaderBar() override;

    std::function<void()> onRefresh;
    std::function<void()> onLogout;

    void setRefreshing (bool refreshing);

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    AppContext& ctx;
    juce::Image logo;
    juce::Label title;
    juce::Label name;
    juce::Label email;
    juce::TextButton refreshButton { "Refresh" };
    juce::TextButton logoutButton { "Log out" };

    JUCE_DECLARE_NON_COPYABLE (HeaderBar)
};
} // namespace qlm
