#include "ui/SettingsView.h"

#include "ui/Theme.h"

namespace qlm
{
SettingsView::SettingsView (AppContext& context) : ctx (context)
{
    Theme::styleLabel (heading, 16.0f, juce::Font::bold, Theme::text);
    heading.setText ("Settings", juce::dontSendNotification);
    addAndMakeVisible (heading);
}

SettingsView::~SettingsView() = default;

void SettingsView::resized()
{
    heading.setBounds (0, 0, getWidth(), juce::jmin (getHeight(), 28));
}
} // namespace qlm
