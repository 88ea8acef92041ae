#include "tools/bench/MessageStallBench.h"

#include "app/MainWindow.h"
#include "services/AppContext.h"
#include "tools/fakeapi/FakeApiServer.h"
#include "tools/fakeapi/FakePng.h"
#include "ui/HeaderBar.h"
#include "ui/MainComponent.h"
#include "ui/Theme.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace qlm
{
namespace
{
constexpr const char* benchUser = "bench@example.com";
constexpr const char* benchPassword = "bench-password";
constexpr int probeIntervalMs = 1;
constexpr int tailMs = 300; // after the refresh ends: the pages' rebuild and repaint it causes

double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

// A timer on the message thread: the longest gap between its callbacks, less its interval, is
// the longest time the thread was kept from its queue.
class Probe : private juce::Timer
{
public:
    void begin()
    {
        origin = last = nowMs();
        longestGap = 0;
        gapStart = 0;
        startTimer (probeIntervalMs);
    }

    void end()
    {
        stopTimer();
        timerCallback(); // a stall still running when the measurement ends counts too
    }

    double stallMs() const { return std::max (0.0, longestGap - probeIntervalMs); }
    double stallStartMs() const { return gapStart; } // from begin()

private:
    void timerCallback() override
    {
        const auto t = nowMs();
        if (t - last > longestGap)
        {
            longestGap = t - last;
            gapStart = last - origin;
        }
        last = t;
    }

    double origin = 0, last = 0, longestGap = 0, gapStart = 0;
};

struct Measure
{
    bool ok = false;
    double untilDoneMs = 0; // from the start of the action to the header's Refresh button back
    double actionMs = 0;    // the action's own call, on the message thread
    double stallMs = 0;
    double stallAtMs = 0;
};

// The window as the application opens it, with the root component in it. The header's Refresh
// button is disabled from the start of a refresh to its end; its enablement changes mark both.
struct Window : private juce::ComponentListener
{
    explicit Window (AppContext& ctx) : catalog (ctx.catalog)
    {
        window = std::make_unique<MainWindow> ("QELO License Manager", Theme::window, juce::DocumentWindow::allButtons);
        window->setUsingNativeTitleBar (true);
        root = new MainComponent (ctx);
        window->setContentOwned (root, true);
        window->setResizable (true, false);
        window->centreWithSize (1100, 720);
        window->setVisible (true);

        refreshButton = findRefreshButton();
        if (refreshButton != nullptr)
            refreshButton->addComponentListener (this);
    }

    ~Window() override
    {
        if (refreshButton != nullptr)
            refreshButton->removeComponentListener (this);
        window.reset();
    }

    void expectRefresh()
    {
        started = false;
        endedAt = 0;
    }

    bool refreshEnded() const { return endedAt > 0; }

    std::unique_ptr<MainWindow> window;
    MainComponent* root = nullptr;
    const Catalog& catalog;
    bool started = false;
    double endedAt = 0;

private:
    juce::Button* findRefreshButton() const
    {
        for (auto* child : root->getChildren())
            if (auto* header = dynamic_cast<HeaderBar*> (child))
                for (auto* c : header->getChildren())
                    if (auto* button = dynamic_cast<juce::Button*> (c))
                        if (button->getButtonText() == "Refresh")
                            return button;
        return nullptr;
    }

    void componentEnablementChanged (juce::Component& button) override
    {
        if (!button.isEnabled())
            started = true;
        else if (started && endedAt == 0)
            endedAt = nowMs();
    }

    juce::Button* refreshButton = nullptr;
};

void runFor (int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

// Runs the message loop from `action` until a refresh has started and ended, then a little
// longer, with the probe running throughout.
Measure measure (Window& window, const std::function<void()>& action)
{
    Probe probe;
    Measure m;
    window.expectRefresh();
    const auto start = nowMs();
    probe.begin();
    action();
    m.actionMs = nowMs() - start;

    while (!window.refreshEnded() && nowMs() - start < 120000)
        runFor (1);

    m.ok = window.refreshEnded();
    m.untilDoneMs = window.endedAt - start;

    // The pictures follow the list; their arrivals feed the cards again, so they count too.
    while (window.catalog.picturesPending() && nowMs() - start < 120000)
        runFor (1);

    runFor (tailMs);
    probe.end();
    m.stallMs = probe.stallMs();
    m.stallAtMs = probe.stallStartMs();
    return m;
}

bool signIn (AppContext& ctx, Window& window, Measure& m)
{
    bool answered = false, accepted = false;
    m = measure (window,
                 [&]
                 {
                     ctx.authManager.login (benchUser, benchPassword, false,
                                            [&] (const AuthManager::Result& r)
                                            {
                                                answered = true;
                                                accepted = r.ok;
                                            });
                 });
    return m.ok && answered && accepted;
}

void printMeasure (const char* what, const Measure& m)
{
    std::printf ("    %-40s done after %6.0f ms  longest stall %6.1f ms at +%.0f ms (the call itself %.1f ms)\n",
                 what, m.untilDoneMs, m.stallMs, m.stallAtMs, m.actionMs);
}

double idleStall()
{
    Probe probe;
    probe.begin();
    runFor (500);
    probe.end();
    return probe.stallMs();
}
} // namespace

int runMessageStallBench (int products, int pictureSize, int runs)
{
    juce::ScopedJuceInitialiser_GUI juce;

    auto work = juce::File::createTempFile ("qlm-bench-stall");
    work.createDirectory();

    FakeApiServer server;
    if (!server.start())
    {
        std::fprintf (stderr, "stall: the fake account API did not start\n");
        return 1;
    }
    ::setenv ("QELO_API_BASE", server.baseUrl().c_str(), 1);

    server.addUser (benchUser, benchPassword, "Bench User");
    for (int i = 0; i < products; ++i)
    {
        const auto id = "product-" + std::to_string (i);
        const auto picture =
            server.addPicture (id + ".png", makeFakePng (pictureSize, pictureSize, (uint8_t)i, 80, 160));
        server.addProduct (R"({"product_id":")" + id + R"(","name":"Product )" + std::to_string (i) +
                           R"(","current_version":"1.0.0","image_url":")" + picture +
                           R"(","install":{"windows":{"inno_app_id":")" + id +
                           R"("}},"versions":[{"version":"1.0.0","installers":[]}]})");
        server.ownProduct (benchUser, id);
    }

    std::printf ("message-thread stall: %d products with %dx%d pictures, probe timer every %d ms, %d runs\n",
                 products, pictureSize, pictureSize, probeIntervalMs, runs);

    double worst = 0;
    bool ok = true;
    for (int run = 0; run < runs && ok; ++run)
    {
        // Each run a new home: no settings, no saved list, no pictures on disk.
        const auto home = work.getChildFile ("home-" + juce::String (run));
        home.createDirectory();
        ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

        std::printf ("  run %d\n", run + 1);
        Measure first, again, next;
        {
            AppContext ctx;
            Window window (ctx); // goes before the services, as in the application
            runFor (300);
            if (run == 0)
                std::printf ("    %-40s                   longest stall %6.1f ms\n", "login view, nothing running", idleStall());

            ok = signIn (ctx, window, first);
            if (ok)
            {
                printMeasure ("sign-in, pictures downloaded", first);
                runFor (200);
                again = measure (window, [&] { window.root->refreshCatalog(); });
                ok = again.ok;
                if (ok)
                    printMeasure ("Refresh, pictures on disk", again);
            }
        }

        // The next start of the program: the saved list is read back, then refreshed.
        if (ok)
        {
            AppContext ctx;
            Window window (ctx);
            runFor (300);
            ok = signIn (ctx, window, next);
            if (ok)
                printMeasure ("next sign-in, saved list read back first", next);
        }

        for (const auto* m : {&first, &again, &next})
            worst = std::max (worst, m->stallMs);
    }

    server.stop();
    work.deleteRecursively();

    if (!ok)
    {
        std::fprintf (stderr, "stall: signing in or the refresh did not complete\n");
        return 1;
    }
    std::printf ("  longest stall overall %.1f ms (goal: under 50 ms)\n", worst);
    return 0;
}
} // namespace qlm
