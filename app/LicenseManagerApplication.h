#pragma once

#include "app/InstanceChannel.h"
#include "app/MainWindow.h"
#include "app/RepaintPump.h"
#include "app/WaitingStart.h"
#include "app/XEventPump.h"
#include "services/AppContext.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace qlm
{
class LicenseManagerApplication : public juce::JUCEApplication
{
public:
    LicenseManagerApplication();
    ~LicenseManagerApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    MainWindow* window() const noexcept { return mainWindow.get(); }

private:
    // This process holds the user's lock (or, the cause given, none can be taken and no other
    // copy is reached): the program itself starts.
    void startProgram (const juce::String& lockProblem);
    void waitForRunningCopy (const juce::String& notice);
    // What a start is told while this copy finishes its work after the window closed.
    juce::String closingNotice() const;

    juce::String commandLine;
    // A start that waits for the copy that holds the lock.
    std::unique_ptr<WaitingStart> waiting;
    juce::Time waitingSince;
    std::unique_ptr<AppContext> context;
    std::unique_ptr<MainWindow> mainWindow;
    // Where the framework's mechanism is not used, a second start knocks here instead.
    std::unique_ptr<InstanceChannel> instanceChannel;
    // Paints when the display sends no vertical blanks (Windows only, see RepaintPump).
    std::unique_ptr<RepaintPump> repaintPump;
#if JUCE_LINUX
    // Hands over X events the framework's event loop would leave waiting (Linux, see XEventPump).
    std::unique_ptr<XEventPump> xEventPump;
#endif
};
} // namespace qlm
