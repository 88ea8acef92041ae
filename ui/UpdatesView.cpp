#include "ui/UpdatesView.h"

#include "ui/Theme.h"

namespace qlm
{
UpdatesView::UpdatesView (AppContext& context, MainComponent&) : ctx (context)
{
    Theme::styleLabel (heading, 16.0f, juce::Font::bold, Theme::text);
    heading.setText ("Downloads & Updates", juce::dontSendNotification);
    addAndMakeVisible (heading);
}

UpdatesView::~UpdatesView() = default;

void UpdatesView::resized()
{
    heading.setBounds (0, 0, getWidth(), juce::jmin (getHeight(), 28));
}
} // namespace qlm
