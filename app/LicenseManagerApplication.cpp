#include "app/LicenseManagerApplication.h"

#include "core/AppInfo.h"
#include "ui/MainComponent.h"
#include "ui/Theme.h"

#if JUCE_WINDOWS
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #ifndef WIN32_LEAN_AND_MEAN
  #define WIN32_LEAN_AND_MEAN
 #endif
 #include <windows.h>
#endif

namespace qlm
{
LicenseManagerApplication::LicenseManagerApplication()
{
#if JUCE_WINDOWS
    // A second start hands over to the running copy and ends; Windows lets the running copy take
    // the foreground only when the started one, which the user just brought up, allows it.
    AllowSetForegroundWindow (ASFW_ANY);
#endif
}

LicenseManagerApplication::~LicenseManagerApplication()
{
#if JUCE_LINUX
    xEventPump.reset();
#endif
    repaintPump.reset();
    instanceChannel.reset();
    mainWindow.reset();
    context.reset();
}

const juce::String LicenseManagerApplication::getApplicationName() { return "QELO License Manager"; }
const juce::String LicenseManagerApplication::getApplicationVersion() { return AppInfo::version; }
// Where the instance channel keeps the copy single (Linux), the framework's machine-wide lock
// would only keep other users out.
bool LicenseManagerApplication::moreThanOneInstanceAllowed() { return InstanceChannel::needed(); }

void LicenseManagerApplication::initialise (const juce::String&)
{
    // The logo decodes on a thread of its own while the services are set up.
    Theme::preloadLogo();
    context = std::make_unique<AppContext>();

    auto window = std::make_unique<MainWindow> ("QELO License Manager", Theme::window, juce::DocumentWindow::allButtons);
    window->setUsingNativeTitleBar (true);
    window->setContentOwned (new MainComponent (*context), true);
    window->setResizable (true, false);
    window->setResizeLimits (900, 600, 4000, 3000);
    window->centreWithSize (1100, 720);
    // Put on the desktop once it is set up: each setting above would otherwise make the system
    // window again (and on Linux flash an empty one in the screen's corner). This overload also
    // drops the shadow windows the framework makes for a window built off the desktop; they
    // would follow the window around and, under Wine, keep its hand-over raise from happening.
    window->addToDesktop();
    window->setVisible (true);
    mainWindow = std::move (window);

#if JUCE_WINDOWS
    repaintPump = std::make_unique<RepaintPump> (*mainWindow, [this] {
        context->log.write (Log::Info, "app", "the display sends no vertical blanks; pending repaints are painted from a timer");
    });
#endif
#if JUCE_LINUX
    xEventPump = std::make_unique<XEventPump> (*mainWindow);
#endif

    if (InstanceChannel::needed())
        instanceChannel = std::make_unique<InstanceChannel> ([this] (const juce::String& commandLine) {
            anotherInstanceStarted (commandLine);
        });
}

void LicenseManagerApplication::shutdown()
{
#if JUCE_LINUX
    xEventPump.reset();
#endif
    repaintPump.reset();
    instanceChannel.reset();
    mainWindow.reset();
    context.reset();
}

void LicenseManagerApplication::anotherInstanceStarted (const juce::String&)
{
    if (mainWindow == nullptr)
        return;

    if (context != nullptr)
        context->log.write (Log::Info, "app", "another start handed over; the window is brought to the front");
    if (mainWindow->isMinimised())
        mainWindow->setMinimised (false);
    mainWindow->toFront (true);
#if JUCE_WINDOWS
    // The framework only reorders the window; taking the foreground from another program needs
    // SetForegroundWindow, which the second start allowed before it handed over.
    if (auto* peer = mainWindow->getPeer())
        SetForegroundWindow ((HWND) peer->getNativeHandle());
#endif
}

void LicenseManagerApplication::systemRequestedQuit()
{
    quit();
}
} // namespace qlm
