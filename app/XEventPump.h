#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#if JUCE_LINUX
namespace qlm
{
// The framework's Linux event loop waits in poll() on the X connection's socket. Its own round
// trips (it asks for the pointer several times a second) read whatever X events have arrived by
// then into Xlib's queue, which poll() cannot see: an event read that way while the loop was busy
// waits until more data reaches the socket, so a click can stay unhandled, and the window
// unchanged, until the next input. On every vertical blank this hands such events to the
// framework's X handler, and flushes what the previous blank's paint left in Xlib's output buffer
// (without MIT-SHM the framework never flushes it, so it waited for the next round trip).
class XEventPump
{
public:
    explicit XEventPump (juce::Component& watched);

private:
    static void pump();

    juce::VBlankAttachment attachment;
};
} // namespace qlm
#endif
