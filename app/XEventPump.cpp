// The framework's X declarations (its window system and the X functions it loads) are only
// visible with this set before its header is first read.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "app/XEventPump.h"

#if JUCE_LINUX
 #include <juce_events/native/juce_linux_EventLoopInternal.h>

namespace qlm
{
// Called before the window's own paint of the same blank: the events it hands over get their
// repaints painted at once, and the flush sends the previous blank's paint. Blanks keep coming
// while nothing changes (the framework ticks them from a timer for as long as the window exists),
// so the last paint goes out one blank later.
XEventPump::XEventPump (juce::Component& watched) : attachment (&watched, [] { pump(); }) {}

void XEventPump::pump()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (display == nullptr)
        return;

    auto* x = juce::X11Symbols::getInstance();
    int queued = 0;
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        x->xFlush (display);
        queued = x->xEventsQueued (display, QueuedAlready);
    }
    // The framework's own handler for the connection, as if poll() had seen the socket readable.
    if (queued > 0)
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (x->xConnectionNumber (display));
}
} // namespace qlm
#endif
