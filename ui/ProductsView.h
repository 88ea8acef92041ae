#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace qlm
{
class AppContext;
class MainComponent;

// The "Products" tab: the owned products.
class ProductsView : public juce::Component
{
public:
    ProductsView (AppContext& context, MainComponent& owner);
    ~ProductsView() override;

    void resized() override;

private:
    AppContext& ctx;
    juce::Label heading;

    JUCE_DECLARE_NON_COPYABLE (ProductsView)
};
} // namespace qlm
