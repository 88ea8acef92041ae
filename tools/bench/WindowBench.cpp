// The window's two speed figures, on an X display (a private Xvfb when DISPLAY is unset):
//   cold start: the manager started as a user starts it, until its window (the login view) is
//   mapped, side by side and run by run alternately with an empty JUCE DocumentWindow;
//   message-thread stall: the longest gap of a 1 ms probe timer while a catalogue refresh of
//   200 products with pictures runs in the real root component (MessageStallBench.h).
// Usage: qlm_window_bench [--runs N] [--stall-runs N] [--products N] [--picture-size N]
//                         [--cold-start-only | --stall-only] [--program PATH] [--empty-window PATH]

#include "tools/bench/MessageStallBench.h"
#include "tools/fakeapi/FakeApiServer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace
{
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int settleMs = 400; // a mapped window that lasts this long is the program's window

double msSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

// Without a window manager some property reads fail harmlessly; Xlib's default would end us.
int ignoreXError (Display*, XErrorEvent*)
{
    return 0;
}

pid_t spawn (const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& output)
{
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back (const_cast<char*> (a.c_str()));
    argv.push_back (nullptr);
    for (auto& e : env)
        envp.push_back (const_cast<char*> (e.c_str()));
    envp.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2 (&actions, 1, 2);

    pid_t pid = -1;
    if (posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy (&actions);
    return pid;
}

void stop (pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill (pid, SIGKILL);
    int status = 0;
    ::waitpid (pid, &status, 0);
}

// A private Xvfb, started when there is no display; its number is what -displayfd writes. It
// is told to end with the bench, so an aborted run leaves no server behind. (Started before
// any other thread exists, so a plain fork is safe.)
struct PrivateXvfb
{
    pid_t pid = -1;

    std::string start()
    {
        int fds[2];
        if (::pipe (fds) != 0)
            return {};

        const auto fd = std::to_string (fds[1]);
        pid = ::fork();
        if (pid == 0)
        {
            ::prctl (PR_SET_PDEATHSIG, SIGTERM);
            ::close (fds[0]);
            const int devNull = ::open ("/dev/null", O_WRONLY);
            ::dup2 (devNull, 1);
            ::dup2 (devNull, 2);
            ::execlp ("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset",
                      (char*)nullptr);
            ::_exit (127);
        }
        ::close (fds[1]);

        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (pid > 0 && ::poll (&p, 1, 10000) > 0 && ::read (fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close (fds[0]);
        return number.empty() ? std::string() : ":" + number;
    }

    ~PrivateXvfb() { stop (pid); }
};

// Watches the root window for the top-level window a given process maps and keeps.
class MapWatch
{
public:
    bool open()
    {
        display = XOpenDisplay (nullptr);
        if (display == nullptr)
            return false;
        pidAtom = XInternAtom (display, "_NET_WM_PID", False);
        XSelectInput (display, DefaultRootWindow (display), SubstructureNotifyMask);
        XSync (display, False);
        return true;
    }

    ~MapWatch()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }

    // Drops what earlier runs left in the queue.
    void drain()
    {
        XSync (display, False);
        while (XPending (display) > 0)
        {
            XEvent event;
            XNextEvent (display, &event);
        }
    }

    // Milliseconds from `start` to the MapNotify of the top-level window of `pid` that stays:
    // the first window mapped for which nothing of the process is mapped, unmapped or destroyed
    // for `settleMs` afterwards. (Here the framework maps a window each time it recreates one,
    // e.g. for setUsingNativeTitleBar or setResizable, even before the program shows it.)
    // -1 on timeout, -2 when the process ended first (it is reaped then).
    double waitForMap (pid_t pid, Clock::time_point start, int timeoutMs, int settleMs)
    {
        std::map<Window, double> mapped; // the process's mapped top-level windows, by map time
        double lastChange = 0;
        const auto deadline = start + std::chrono::milliseconds (timeoutMs);

        while (Clock::now() < deadline)
        {
            if (!mapped.empty() && msSince (start) - lastChange >= settleMs)
            {
                double latest = 0;
                for (const auto& [window, at] : mapped)
                    latest = std::max (latest, at);
                return latest;
            }

            if (XPending (display) == 0)
            {
                int status = 0;
                if (::waitpid (pid, &status, WNOHANG) == pid)
                    return -2;
                pollfd p{ConnectionNumber (display), POLLIN, 0};
                ::poll (&p, 1, 5);
                continue;
            }

            XEvent event;
            XNextEvent (display, &event);
            const auto at = msSince (start);

            if (event.type == MapNotify && !event.xmap.override_redirect && windowPid (event.xmap.window) == pid)
            {
                mapped[event.xmap.window] = at;
                lastChange = at;
            }
            else if ((event.type == UnmapNotify && mapped.erase (event.xunmap.window) > 0) ||
                     (event.type == DestroyNotify && mapped.erase (event.xdestroywindow.window) > 0))
            {
                lastChange = at;
            }
        }
        return -1;
    }

private:
    long windowPid (Window window)
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long pid = -1;
        if (XGetWindowProperty (display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                                &data) == Success &&
            data != nullptr)
        {
            if (format == 32 && count == 1)
                pid = (long)*reinterpret_cast<unsigned long*> (data);
            XFree (data);
        }
        return pid;
    }

    Display* display = nullptr;
    Atom pidAtom = None;
};

struct Figures
{
    double min = 0, median = 0, max = 0;
};

Figures figuresOf (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// One start of `program` with a home of its own; the time until its window is mapped.
double coldStart (MapWatch& watch, const std::string& program, const std::string& apiBase, const fs::path& work,
                  int run)
{
    const auto home = work / ("home-" + std::to_string (run));

    // The caller's environment minus everything that would point the program at warm settings.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry (*e);
        const auto name = entry.substr (0, entry.find ('='));
        if (name != "HOME" && name != "QELO_API_BASE" && name.rfind ("XDG_", 0) != 0)
            env.push_back (entry);
    }
    env.push_back ("HOME=" + home.string());
    env.push_back ("QELO_API_BASE=" + apiBase);

    double ms = -1;
    for (int attempt = 0; attempt < 60; ++attempt)
    {
        std::error_code ignored;
        fs::remove_all (home, ignored);
        fs::create_directories (home);
        watch.drain();
        const auto start = Clock::now();
        const auto pid = spawn ({program}, env, (work / "programs.out").string());
        ms = pid > 0 ? watch.waitForMap (pid, start, 20000, settleMs) : -1;
        if (ms != -2)
        {
            stop (pid);
            break;
        }
        // A start that ends without a window (a copy that holds the single-instance lock) is tried again.
        if (attempt == 0)
            std::fprintf (stderr, "cold start: %s ended without a window; trying again\n", program.c_str());
        ::sleep (1);
    }

    std::error_code ignored;
    fs::remove_all (home, ignored);
    return ms;
}

int runColdStartBench (const std::string& program, const std::string& emptyWindow, int runs)
{
    qlm::FakeApiServer server;
    if (!server.start())
    {
        std::fprintf (stderr, "cold start: the fake account API did not start\n");
        return 1;
    }
    server.addUser ("bench@example.com", "bench");

    MapWatch watch;
    if (!watch.open())
    {
        std::fprintf (stderr, "cold start: cannot open the display\n");
        return 1;
    }

    char pattern[] = "/tmp/qlm-window-bench.XXXXXX";
    if (::mkdtemp (pattern) == nullptr)
        return 1;
    const fs::path work (pattern);

    // One start of each first, untimed: it brings both programs and their libraries into memory.
    std::vector<double> manager, empty;
    for (int run = -1; run < runs; ++run)
    {
        for (const auto* which : {&program, &emptyWindow})
        {
            const auto ms = coldStart (watch, *which, server.baseUrl(), work, run);
            if (ms < 0)
            {
                std::fprintf (stderr, "cold start: %s mapped no window (its output: %s)\n", which->c_str(),
                              (work / "programs.out").c_str());
                return 1;
            }
            if (run >= 0)
                (which == &program ? manager : empty).push_back (ms);
        }
    }

    std::error_code ignored;
    fs::remove_all (work, ignored);
    server.stop();

    const auto m = figuresOf (manager);
    const auto e = figuresOf (empty);
    std::printf ("cold start to the window mapped (%d runs each, alternating, after one untimed start of each)\n",
                 runs);
    std::printf ("  %-34s min %7.1f ms  median %7.1f ms  max %7.1f ms\n", "QeloLicenseManager (login view)", m.min,
                 m.median, m.max);
    std::printf ("  %-34s min %7.1f ms  median %7.1f ms  max %7.1f ms\n", "empty DocumentWindow", e.min, e.median,
                 e.max);
    std::printf ("  ratio of the medians %.2fx (goal: at most 1.5x)\n", m.median / e.median);
    std::fflush (stdout);
    return 0;
}

bool parseCount (const char* text, int& value)
{
    char* end = nullptr;
    const long v = std::strtol (text, &end, 10);
    if (end == text || *end != 0 || v < 1 || v > 100000)
        return false;
    value = (int)v;
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    int runs = 10, stallRuns = 3, products = 200, pictureSize = 256;
    bool coldStart = true, stall = true;
    std::string program = QLM_BENCH_PROGRAM, emptyWindow = QLM_BENCH_EMPTY_WINDOW;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        bool ok = true;
        if (arg == "--runs" && hasValue)
            ok = parseCount (argv[++i], runs);
        else if (arg == "--stall-runs" && hasValue)
            ok = parseCount (argv[++i], stallRuns);
        else if (arg == "--products" && hasValue)
            ok = parseCount (argv[++i], products);
        else if (arg == "--picture-size" && hasValue)
            ok = parseCount (argv[++i], pictureSize);
        else if (arg == "--program" && hasValue)
            program = argv[++i];
        else if (arg == "--empty-window" && hasValue)
            emptyWindow = argv[++i];
        else if (arg == "--cold-start-only")
            stall = false;
        else if (arg == "--stall-only")
            coldStart = false;
        else
            ok = false;

        if (!ok)
        {
            std::fprintf (stderr,
                          "usage: %s [--runs N] [--stall-runs N] [--products N] [--picture-size N]\n"
                          "          [--cold-start-only | --stall-only] [--program PATH] [--empty-window PATH]\n",
                          argv[0]);
            return 2;
        }
    }

    XSetErrorHandler (ignoreXError);

    PrivateXvfb xvfb;
    const char* display = std::getenv ("DISPLAY");
    if (display == nullptr || *display == 0)
    {
        const auto name = xvfb.start();
        if (name.empty())
        {
            std::fprintf (stderr, "no DISPLAY and Xvfb did not start\n");
            return 1;
        }
        ::setenv ("DISPLAY", name.c_str(), 1);
        std::printf ("on a private Xvfb (%s)\n", name.c_str());
    }
    else
    {
        std::printf ("on the display %s\n", display);
    }

    int rc = 0;
    if (coldStart)
        rc |= runColdStartBench (program, emptyWindow, runs);
    if (stall)
        rc |= qlm::runMessageStallBench (products, pictureSize, stallRuns);
    return rc;
}
