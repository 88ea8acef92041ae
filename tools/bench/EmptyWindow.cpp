// The yardstick of the window benchmark: the least a JUCE program does to show a window, built
// against the same framework library as the manager and opened the way the manager opens its own.
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
class EmptyWindowApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Empty Window"; }
    const juce::String getApplicationVersion() override { return "1.0"; }

    void initialise (const juce::String&) override
    {
        window = std::make_unique<Window>();
        window->setUsingNativeTitleBar (true);
        window->centreWithSize (1100, 720);
        window->setVisible (true);
    }

    void shutdown() override { window.reset(); }

private:
    struct Window : juce::DocumentWindow
    {
        Window() : juce::DocumentWindow ("Empty Window", juce::Colours::darkgrey, juce::DocumentWindow::allButtons) {}
        void closeButtonPressed() override { juce::JUCEApplication::getInstance()->systemRequestedQuit(); }
    };

    std::unique_ptr<Window> window;
};
} // namespace

START_JUCE_APPLICATION (EmptyWindowApplication)
