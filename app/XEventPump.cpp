// The framework's X declarations (its window system and the X functions it loads) are only
// visible with this set before its header is first read.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "app/XEventPump.h"

#if JUCE_LINUX
 #include <juce_events/native/juce_linux_EventLoopInternal.h>

namespace qlm
{
namespace
{
::Display* frameworkDisplay()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    return windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
}

int eventsQueued (::Display* display)
{
    juce::XWindowSystemUtilities::ScopedXLock lock;
    return juce::X11Symbols::getInstance()->xEventsQueued (display, QueuedAlready);
}

// Runs from the message loop, as the framework's handler does when poll() sees the socket
// readable: a handled event may close windows, which must not happen inside a window's own blank.
void handOver()
{
    if (auto* display = frameworkDisplay(); display != nullptr && eventsQueued (display) > 0)
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (juce::X11Symbols::getInstance()->xConnectionNumber (display));
}
} // namespace

// Called before the window's own paint of the same blank, so the flush sends the previous
// blank's paint. Blanks keep coming while nothing changes (the framework ticks them from a timer
// for as long as the window exists), so the last paint goes out one blank later.
XEventPump::XEventPump (juce::Component& watched) : attachment (&watched, [] { pump(); }) {}

void XEventPump::pump()
{
    auto* display = frameworkDisplay();
    if (display == nullptr)
        return;

    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        juce::X11Symbols::getInstance()->xFlush (display);
    }
    if (eventsQueued (display) > 0)
        juce::MessageManager::callAsync (handOver);
}
} // namespace qlm
#endif
