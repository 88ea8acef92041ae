#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// How the whole program looks: one palette, the shared fonts and styling helpers, the card
// panels and the look-and-feel that the root component installs for every widget beneath it.
namespace qlm::Theme
{
inline const juce::Colour window { 0xff0f1a30 };
inline const juce::Colour text { 0xfff2f4f8 };
inline const juce::Colour grey { 0xffaab4c8 };
inline const juce::Colour yellow { 0xffffd24d };
inline const juce::Colour field { 0xff0b1426 };
inline const juce::Colour panel { 0xff14203a };
inline const juce::Colour card { 0xff17284a };
inline const juce::Colour cardOutline { 0xff2a4577 };
inline const juce::Colour outline { 0xff31518c };
inline const juce::Colour secondary { 0xff2c4b85 };
inline const juce::Colour primary { 0xff8a4a1f };
inline const juce::Colour amber { 0xffe8a34a };
inline const juce::Colour green { 0xff77dd77 };
inline const juce::Colour red { 0xffff5a4a };
inline const juce::Colour separator { 0xff3a5a94 };
inline const juce::Colour headerTop { 0xff1b3055 };
inline const juce::Colour headerBottom { 0xff101d36 };

juce::Font font (float height, int styleFlags = juce::Font::plain);
juce::Font displayFont (float height);

void styleLabel (juce::Label& label, float height, int styleFlags, juce::Colour colour);
void styleTextEditor (juce::TextEditor& editor, const juce::String& placeholder);
void setButtonColour (juce::Button& button, juce::Colour colour);
void drawCard (juce::Graphics& g, juce::Rectangle<int> area, float radius, juce::Colour fill, juce::Colour outlineColour);
juce::String formatDate (const juce::String& iso8601);

// The embedded logo, decoded once through the image cache.
juce::Image logo();
// Starts decoding the logo on a thread of its own, so that it is ready when the first view asks.
void preloadLogo();
// The logo's width at the given height, keeping its proportions (0 without a logo).
int logoWidthAt (const juce::Image& image, int height);

class LookAndFeel : public juce::LookAndFeel_V4
{
public:
    LookAndFeel();

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool highlighted, bool down) override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    void drawToggleButton (juce::Graphics&, juce::ToggleButton&, bool highlighted, bool down) override;

    void fillTextEditorBackground (juce::Graphics&, int width, int height, juce::TextEditor&) override;
    void drawTextEditorOutline (juce::Graphics&, int width, int height, juce::TextEditor&) override;

    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
    juce::Font getPopupMenuFont() override;

    juce::Font getAlertWindowTitleFont() override;
    juce::Font getAlertWindowMessageFont() override;
    juce::Font getAlertWindowFont() override;
    // A box is answered by its buttons, Return (the first) and Escape (the last) only: the
    // framework's first-letter shortcuts would let "c" mean Continue beside Cancel.
    juce::AlertWindow* createAlertWindow (const juce::String& title, const juce::String& message,
                                          const juce::String& button1, const juce::String& button2,
                                          const juce::String& button3, juce::MessageBoxIconType iconType,
                                          int numButtons, juce::Component* associatedComponent) override;

    void drawProgressBar (juce::Graphics&, juce::ProgressBar&, int width, int height, double progress,
                          const juce::String& textToShow) override;
};
} // namespace qlm::Theme
