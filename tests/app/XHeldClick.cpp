// Clicks the first mouse button where the pointer is, while this client holds the X server.
// A program that asks the server for something in the meantime (the framework asks for the
// pointer several times a second) waits for its answer until the server is let go, and reads the
// click's events together with that answer: the moment a user's click can also arrive at.
//   qlm_x_held_click [HOLD_MS]  (default 500: longer than the program's longest pause between asks)
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main (int argc, char** argv)
{
    const auto holdMs = argc > 1 ? std::atoi (argv[1]) : 500;
    auto* display = XOpenDisplay (nullptr);
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (display == nullptr || !XTestQueryExtension (display, &eventBase, &errorBase, &major, &minor))
    {
        std::fprintf (stderr, "qlm_x_held_click: no display with XTEST\n");
        return 1;
    }
    XGrabServer (display);
    XSync (display, False);
    std::this_thread::sleep_for (std::chrono::milliseconds (holdMs));
    XTestFakeButtonEvent (display, 1, True, CurrentTime);
    XTestFakeButtonEvent (display, 1, False, CurrentTime);
    XSync (display, False);
    XUngrabServer (display);
    XCloseDisplay (display);
    return 0;
}
