#include "ui/ProductsView.h"

#include "ui/Theme.h"

namespace qlm
{
ProductsView::ProductsView (AppContext& context, MainComponent&) : ctx (context)
{
    Theme::styleLabel (heading, 16.0f, juce::Font::bold, Theme::text);
    heading.setText ("Purchased Products", juce::dontSendNotification);
    addAndMakeVisible (heading);
}

ProductsView::~ProductsView() = default;

void ProductsView::resized()
{
    heading.setBounds (0, 0, getWidth(), juce::jmin (getHeight(), 28));
}
} // namespace qlm
