// The products page with many owned products, each with a picture, against the fake account API:
//   the first rebuild (every row new, every picture decoded), a rebuild after a refresh that keeps
//   every id, the first paint, the longest message-thread stall while the list scrolls from top to
//   bottom (each scroll step and its repaint), Select all (the call and the time until the window
//   shows it), and the process's memory; then every product installed at an older version, so each
//   has an update: the rebuild of both pages and Select all on the updates page.
// Every run is a fresh process, so the first rebuild starts with an empty image cache.
// Usage (needs a display): tests/ui/with-display.sh build/tools/bench/qlm_products_bench
//                          [--products N[,N...]] (default 200,2000,5000) [--runs N] (default 5)

#include "platform/ScopedPlatformOverride.h"
#include "services/AppContext.h"
#include "tests/InstalledByIdPlatform.h"
#include "tools/fakeapi/FakeApiServer.h"
#include "tools/fakeapi/FakePng.h"
#include "ui/MainComponent.h"
#include "ui/ProductsView.h"
#include "ui/UpdatesView.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using namespace qlm;

constexpr const char* benchUser = "bench@example.com";
constexpr int scrollStep = 100; // pixels per step, about one wheel notch

int ignoreXError (Display*, XErrorEvent*)
{
    return 0;
}

double msSince (juce::int64 startTicks)
{
    return 1000.0 * juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - startTicks);
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB (const char* field)
{
    const auto text = juce::File ("/proc/self/status").loadFileAsString();
    for (const auto& line : juce::StringArray::fromLines (text))
        if (line.startsWith (juce::String (field) + ":"))
            return line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();
    return -1;
}

bool runUntil (const std::function<bool()>& condition, int timeoutMs = 120000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;
    while (!condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

template <typename T>
T* findChild (juce::Component& parent)
{
    for (auto* child : parent.getChildren())
    {
        if (auto* typed = dynamic_cast<T*> (child))
            return typed;
        if (auto* deeper = findChild<T> (*child))
            return deeper;
    }
    return nullptr;
}

// Time this thread spent on the CPU: on a loaded machine a turn of the message loop can take
// long on the clock while the thread waits for a core, which is not work of the page.
double threadCpuMs()
{
    timespec ts {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1.0e6;
}

// The longest of some timed pieces of work, on the clock and on the CPU.
struct Longest
{
    void add (double wall, double cpu)
    {
        wallMs = std::max (wallMs, wall);
        cpuMs = std::max (cpuMs, cpu);
    }
    double wallMs = 0, cpuMs = 0;
};

// The window's repaints: the root component's paint starts one, this component (over
// everything, so every repaint reaches it) ends it.
struct PaintCounter : juce::Component
{
    PaintCounter() { setInterceptsMouseClicks (false, false); }

    void paint (juce::Graphics&) override
    {
        ++count;
        const auto now = juce::Time::getHighResolutionTicks();
        if (measuring && paintStart != 0)
            paints.add (msSince (paintStart), threadCpuMs() - paintStartCpu);
        if (armedAt != 0 && firstAfterArming == 0)
            firstAfterArming = now;
    }

    int count = 0;
    bool measuring = false;
    Longest paints;
    juce::int64 armedAt = 0, firstAfterArming = 0;
    static inline juce::int64 paintStart = 0;
    static inline double paintStartCpu = 0;
};

struct TimedRoot : MainComponent
{
    using MainComponent::MainComponent;

    void paint (juce::Graphics& g) override
    {
        PaintCounter::paintStart = juce::Time::getHighResolutionTicks();
        PaintCounter::paintStartCpu = threadCpuMs();
        MainComponent::paint (g);
    }
};

// Posts a stamped message every millisecond; the longest wait before the message thread took one
// is the longest stall on the clock. A second thread that only sleeps a millisecond at a time
// notes when it woke late: then the whole machine paused (a shared host takes the cores away for
// tens of milliseconds now and then), and `own` is the longest stall with those pauses taken out.
struct StallProbe
{
    using Span = std::pair<juce::int64, juce::int64>; // high-resolution ticks, from and to

    StallProbe()
    {
        thread = std::thread ([this]
        {
            while (!stopping)
            {
                const auto posted = juce::Time::getHighResolutionTicks();
                juce::MessageManager::callAsync ([this, posted]
                {
                    const auto wait = msSince (posted);
                    longest = std::max (longest, wait);
                    if (wait > 2)
                        lateSpans.push_back ({ posted, juce::Time::getHighResolutionTicks() });
                    else
                        longestShort = std::max (longestShort, wait);
                });
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        });
        pacer = std::thread ([this]
        {
            const auto tick = juce::Time::secondsToHighResolutionTicks (0.001);
            while (!stopping)
            {
                const auto before = juce::Time::getHighResolutionTicks();
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
                const auto after = juce::Time::getHighResolutionTicks();
                if (after - before > 3 * tick)
                {
                    const std::lock_guard<std::mutex> hold (pausesLock);
                    pauses.push_back ({ before + tick, after });
                }
            }
        });
    }

    // The longest stall on the clock, and the longest with the machine's pauses taken out.
    std::pair<double, double> stop()
    {
        stopping = true;
        thread.join();
        pacer.join();
        runUntil ([] { return false; }, 50); // the last stamps

        auto own = longestShort;
        for (const auto& late : lateSpans)
        {
            auto ticks = late.second - late.first;
            for (const auto& pause : pauses)
                ticks -= std::max<juce::int64> (0, std::min (late.second, pause.second) - std::max (late.first, pause.first));
            own = std::max (own, 1000.0 * juce::Time::highResolutionTicksToSeconds (ticks));
        }
        return { longest, own };
    }

    std::atomic<bool> stopping { false };
    double longest = 0, longestShort = 0; // message thread only
    std::vector<Span> lateSpans;           // message thread only
    std::mutex pausesLock;
    std::vector<Span> pauses;
    std::thread thread, pacer;
};

// Scrolls the list down one step per timer tick until the bottom is shown.
struct ScrollDriver : juce::Timer
{
    ScrollDriver (juce::Viewport& v, int bottomToReach) : viewport (v), bottom (bottomToReach) { startTimer (10); }

    void timerCallback() override
    {
        const auto y = juce::jmin (bottom, viewport.getViewPositionY() + scrollStep);
        const auto start = juce::Time::getHighResolutionTicks();
        const auto startCpu = threadCpuMs();
        viewport.setViewPosition (0, y);
        stepsTaken.add (msSince (start), threadCpuMs() - startCpu);
        ++steps;
        if (y >= bottom)
        {
            stopTimer();
            done = true;
        }
    }

    juce::Viewport& viewport;
    const int bottom;
    int steps = 0;
    Longest stepsTaken;
    bool done = false;
};

// A refresh whose change message the page takes at once, inside the completion: the time of
// that delivery is the page's rebuild.
bool timedRefresh (AppContext& ctx, Longest& rebuild, PaintCounter& paints)
{
    bool done = false, ok = false;
    ctx.catalog.refresh (
        [&] (bool success, const juce::String&)
        {
            const auto start = juce::Time::getHighResolutionTicks();
            const auto startCpu = threadCpuMs();
            ctx.catalog.dispatchPendingMessages();
            rebuild.add (msSince (start), threadCpuMs() - startCpu);
            paints.armedAt = juce::Time::getHighResolutionTicks();
            paints.firstAfterArming = 0;
            ok = success;
            done = true;
        });
    return runUntil ([&] { return done; }) && ok;
}

// A Select all as the user's click runs it, then the time until the window has painted it.
void timedSelectAll (const std::function<void()>& selectAll, Longest& call, double& shownMs, PaintCounter& paints)
{
    const auto start = juce::Time::getHighResolutionTicks();
    const auto startCpu = threadCpuMs();
    selectAll();
    call.add (msSince (start), threadCpuMs() - startCpu);
    paints.armedAt = juce::Time::getHighResolutionTicks();
    paints.firstAfterArming = 0;
    // A lost repaint shows as the full wait, not as a failure.
    runUntil ([&] { return paints.firstAfterArming != 0; }, 60000);
    const auto end = paints.firstAfterArming != 0 ? paints.firstAfterArming : juce::Time::getHighResolutionTicks();
    shownMs = 1000.0 * juce::Time::highResolutionTicksToSeconds (end - start);
}

// The fake account API with that many owned products, in a process of its own so that its memory
// and threads are not counted as the program's. Prints "SERVE <base url> <access> <refresh>" once
// it answers, then serves until the process that started it ends.
int serve (int products)
{
    const auto parent = ::getppid();
    FakeApiServer server;
    if (!server.start())
        return 1;
    server.addUser (benchUser, "bench");
    for (int i = 0; i < products; ++i)
    {
        const auto id = "product-" + std::to_string (i);
        const auto picture
            = server.addPicture (id + ".png", makeFakePng (128, 128, (uint8_t)(i * 37), (uint8_t)(i * 11), 160));
        server.addProduct (R"({"product_id":")" + id + R"(","name":"Bench Product )" + std::to_string (i)
                           + R"(","current_version":"1.0.0","image_url":")" + picture
                           + R"(","install":{"windows":{"inno_app_id":")" + id
                           + R"("}},"versions":[{"version":"0.9.0","published":true,"installers":[]},)"
                           + R"({"version":"1.0.0","published":true,"release_notes":"Faster.\nFixes a crash.","installers":[]}]})");
        server.ownProduct (benchUser, id);
    }
    // The window's own first refresh finds no products.
    server.queue ("/account/products", FakeAnswer::json (200, R"({"products":[]})"));
    const auto tokens = server.issueTokens (benchUser);
    std::printf ("SERVE %s %s %s\n", server.baseUrl().c_str(), tokens.accessToken.c_str(), tokens.refreshToken.c_str());
    std::fflush (stdout);
    while (::getppid() == parent)
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    server.stop();
    return 0;
}

// One run in this process; prints one RESULT line.
int runOnce (int products)
{
    auto home = juce::File::createTempFile ("qlm-products-bench");
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    int rc = 1;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        XSetErrorHandler (ignoreXError);

        juce::ChildProcess server;
        const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
        juce::String line;
        if (server.start (juce::StringArray { self, "--serve", juce::String (products) }, juce::ChildProcess::wantStdOut))
        {
            char c = 0;
            while (server.readProcessOutput (&c, 1) == 1 && c != '\n')
                line << c;
        }
        const auto fields = juce::StringArray::fromTokens (line, " ", "");
        if (fields.size() != 4 || fields[0] != "SERVE")
        {
            std::fprintf (stderr, "products: the fake account API did not start\n");
            server.kill();
            return 1;
        }
        ::setenv ("QELO_API_BASE", fields[1].toRawUTF8(), 1);

        qlm::testing::InstalledByIdPlatform platform;
        ScopedPlatformOverride platformOverride { platform };
        auto ctx = std::make_unique<AppContext>();
        ctx->apiClient.setTokens ({ fields[2], fields[3],
                                    juce::Time::currentTimeMillis() + 3600 * 1000LL });

        {
            // The signed-in window at its opening size; its own first refresh finds no products.
            TimedRoot root (*ctx);
            root.addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar);
            root.setVisible (true);
            root.setLoggedIn (true);
            runUntil ([&] { return !ctx->catalog.isRefreshing(); });
            runUntil ([] { return false; }, 200);

            auto* page = findChild<ProductsView> (root);
            auto* viewport = page != nullptr ? findChild<juce::Viewport> (*page) : nullptr;
            auto* peer = root.getPeer();
            if (viewport == nullptr || peer == nullptr)
            {
                std::fprintf (stderr, "products: no page on the screen\n");
                return 1;
            }
            PaintCounter paints;
            root.addAndMakeVisible (paints);
            paints.setBounds (root.getLocalBounds());
            runUntil ([&] { return paints.count > 0; });

            // The list is as tall as every product's card, whether or not each has a component.
            auto rowCount = [&] { return viewport->getViewedComponent()->getHeight() / 118; };

            const auto rssBefore = statusKiB ("VmRSS");
            Longest first, keep;
            if (!timedRefresh (*ctx, first, paints) || rowCount() != products)
            {
                std::fprintf (stderr, "products: the first refresh failed (%d rows)\n", rowCount());
                return 1;
            }

            // From the end of the rebuild until the window has painted the new rows.
            runUntil ([&] { return paints.firstAfterArming != 0; });
            const auto firstPaintMs = 1000.0 * juce::Time::highResolutionTicksToSeconds (paints.firstAfterArming - paints.armedAt);
            const auto landedKiB = statusKiB ("VmRSS") - rssBefore;

            // The first Select all after the list landed, and Select none.
            Longest selectCall;
            double selectShownMs = 0, noneShownMs = 0;
            timedSelectAll ([&] { page->selectAll (true); }, selectCall, selectShownMs, paints);
            timedSelectAll ([&] { page->selectAll (false); }, selectCall, noneShownMs, paints);

            const auto firstRow = viewport->getViewedComponent()->getChildComponent (0);
            if (!timedRefresh (*ctx, keep, paints) || rowCount() != products
                || viewport->getViewedComponent()->getChildComponent (0) != firstRow)
            {
                std::fprintf (stderr, "products: the second refresh failed or did not keep the rows\n");
                return 1;
            }
            runUntil ([] { return false; }, 100);

            // Top to bottom as the message loop runs it: a step every 10 ms, repaints as the window
            // system asks for them; a probe thread measures how late the message thread answers.
            StallProbe probe;
            const auto bottom = viewport->getViewedComponent()->getHeight() - viewport->getViewHeight();
            const auto paintsBefore = paints.count;
            paints.measuring = true;
            ScrollDriver driver (*viewport, bottom);
            runUntil ([&] { return driver.done; });
            runUntil ([] { return false; }, 100);
            const auto [longestStallMs, ownStallMs] = probe.stop();
            paints.measuring = false;
            const auto peakKiB = statusKiB ("VmHWM"), pageKiB = statusKiB ("VmRSS") - rssBefore;

            // Every product installed at the version before: each has an update, on both pages.
            for (int i = 0; i < products; ++i)
                platform.setInstalled ("product-" + juce::String (i), "0.9.0");
            Longest withUpdates, updatesSelectCall;
            double updatesShownMs = 0;
            auto* updatesPage = findChild<UpdatesView> (root);
            if (!timedRefresh (*ctx, withUpdates, paints) || updatesPage == nullptr
                || updatesPage->getUpdatableEntries().size() != products)
            {
                std::fprintf (stderr, "products: the refresh with updates failed\n");
                return 1;
            }
            root.showPage (1);
            runUntil ([] { return false; }, 100);
            timedSelectAll ([&] { updatesPage->selectAll (true); }, updatesSelectCall, updatesShownMs, paints);

            std::printf ("RESULT first=%.3f firstCpu=%.3f keep=%.3f keepCpu=%.3f firstPaint=%.3f stall=%.3f stallOwn=%.3f "
                         "stepWall=%.3f stepCpu=%.3f paintWall=%.3f paintCpu=%.3f steps=%d paints=%d peakKiB=%ld "
                         "pageKiB=%ld select=%.3f selectCpu=%.3f selectShown=%.3f noneShown=%.3f updatesRebuild=%.3f "
                         "updatesRebuildCpu=%.3f updatesSelect=%.3f updatesSelectCpu=%.3f updatesSelectShown=%.3f landedKiB=%ld\n",
                         first.wallMs, first.cpuMs, keep.wallMs, keep.cpuMs, firstPaintMs, longestStallMs, ownStallMs,
                         driver.stepsTaken.wallMs, driver.stepsTaken.cpuMs, paints.paints.wallMs, paints.paints.cpuMs,
                         driver.steps, paints.count - paintsBefore, peakKiB, pageKiB, selectCall.wallMs, selectCall.cpuMs,
                         selectShownMs, noneShownMs, withUpdates.wallMs, withUpdates.cpuMs, updatesSelectCall.wallMs,
                         updatesSelectCall.cpuMs, updatesShownMs, landedKiB);
            std::fflush (stdout);
            root.removeFromDesktop();
            rc = 0;
        }
        ctx.reset();
        server.kill();
    }
    home.deleteRecursively();
    return rc;
}

struct Stats
{
    std::vector<double> values;
    void add (double v) { values.push_back (v); }
    juce::String text (int decimals) const
    {
        auto v = values;
        std::sort (v.begin(), v.end());
        if (v.empty())
            return "-";
        return juce::String (v.front(), decimals) + " / " + juce::String (v[v.size() / 2], decimals) + " / "
               + juce::String (v.back(), decimals);
    }
    double median() const
    {
        auto v = values;
        std::sort (v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    }
};
} // namespace

int main (int argc, char** argv)
{
    juce::Array<int> sizes { 200, 2000, 5000 };
    int runs = 5;

    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--once") == 0 && i + 1 < argc)
            return runOnce (std::atoi (argv[++i]));
        if (std::strcmp (argv[i], "--serve") == 0 && i + 1 < argc)
            return serve (std::atoi (argv[++i]));
        if (std::strcmp (argv[i], "--products") == 0 && i + 1 < argc)
        {
            sizes.clear();
            for (const auto& n : juce::StringArray::fromTokens (argv[++i], ",", ""))
                if (n.getIntValue() > 0)
                    sizes.add (n.getIntValue());
        }
        else if (std::strcmp (argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max (1, std::atoi (argv[++i]));
        else
        {
            std::fprintf (stderr, "usage: qlm_products_bench [--products N[,N...]] [--runs N]\n");
            return 2;
        }
    }

    if (std::getenv ("DISPLAY") == nullptr)
    {
        std::fprintf (stderr, "qlm_products_bench needs a display: run it through tests/ui/with-display.sh\n");
        return 2;
    }

    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();

    std::map<juce::String, double> baseline; // medians of the first (smallest) size
    sizes.sort();
    for (const auto products : sizes)
    {
        std::map<juce::String, Stats> stats;
        for (int run = 0; run < runs; ++run)
        {
            juce::ChildProcess child;
            if (!child.start (juce::StringArray { self, "--once", juce::String (products) },
                              juce::ChildProcess::wantStdOut))
                return 1;
            const auto output = child.readAllProcessOutput();
            child.waitForProcessToFinish (300000);
            const auto line = output.fromFirstOccurrenceOf ("RESULT ", false, false).upToFirstOccurrenceOf ("\n", false, false);
            const auto fields = juce::StringArray::fromTokens (line, " ", "");
            if (child.getExitCode() != 0 || fields.size() < 24)
            {
                std::fprintf (stderr, "products: run %d with %d products failed:\n%s\n", run + 1, products,
                              output.toRawUTF8());
                return 1;
            }
            for (const auto& field : fields)
                stats[field.upToFirstOccurrenceOf ("=", false, false)].add (
                    field.fromFirstOccurrenceOf ("=", false, false).getDoubleValue());
        }

        auto ms = [&] (const char* key) { return stats[key].text (2) + " ms"; };
        auto mib = [&] (const char* key)
        {
            Stats inMiB;
            for (auto v : stats[key].values)
                inMiB.add (v / 1024.0);
            return inMiB.text (1) + " MiB";
        };
        std::printf ("products page, %d owned products with 128x128 pictures, %d runs (min / median / max); load %s\n",
                     products, runs,
                     juce::File ("/proc/loadavg").loadFileAsString().upToFirstOccurrenceOf (" ", false, false).toRawUTF8());
        std::printf ("  first rebuild               %s   (on the CPU: %s)\n", ms ("first").toRawUTF8(),
                     ms ("firstCpu").toRawUTF8());
        std::printf ("  rebuild keeping every id    %s   (on the CPU: %s); %.1f%% of the first\n",
                     ms ("keep").toRawUTF8(), ms ("keepCpu").toRawUTF8(),
                     100.0 * stats["keep"].median() / std::max (1e-9, stats["first"].median()));
        std::printf ("  first rows on the screen    %s after the rebuild\n", ms ("firstPaint").toRawUTF8());
        std::printf ("  scrolling top to bottom     %d steps of %d px, %d repaints\n", (int)stats["steps"].median(),
                     scrollStep, (int)stats["paints"].median());
        std::printf ("    longest stall (clock)     %s   goal: under 50 ms\n", ms ("stall").toRawUTF8());
        std::printf ("      the machine's pauses out %s\n", ms ("stallOwn").toRawUTF8());
        std::printf ("    longest step              %s   (on the CPU: %s)\n", ms ("stepWall").toRawUTF8(),
                     ms ("stepCpu").toRawUTF8());
        std::printf ("    longest repaint           %s   (on the CPU: %s)\n", ms ("paintWall").toRawUTF8(),
                     ms ("paintCpu").toRawUTF8());
        std::printf ("  peak memory of the process  %s\n", mib ("peakKiB").toRawUTF8());
        std::printf ("  memory added (refresh, page) %s%s\n", mib ("pageKiB").toRawUTF8(),
                     products >= 5000 ? "   goal: under 40 MiB" : "");
        std::printf ("    when the list landed      %s   (the catalogue's entries, the rows in view)\n",
                     mib ("landedKiB").toRawUTF8());
        std::printf ("  Select all                  %s   (on the CPU: %s)\n", ms ("select").toRawUTF8(),
                     ms ("selectCpu").toRawUTF8());
        std::printf ("    on the screen after       %s   (Select none: %s)\n", ms ("selectShown").toRawUTF8(),
                     ms ("noneShown").toRawUTF8());
        std::printf ("  every product with an update:\n");
        std::printf ("    rebuild of both pages     %s   (on the CPU: %s)\n", ms ("updatesRebuild").toRawUTF8(),
                     ms ("updatesRebuildCpu").toRawUTF8());
        std::printf ("    Select all on updates     %s   (on the CPU: %s)\n", ms ("updatesSelect").toRawUTF8(),
                     ms ("updatesSelectCpu").toRawUTF8());
        std::printf ("      on the screen after     %s\n", ms ("updatesSelectShown").toRawUTF8());

        // The list's cost should follow what is on the screen, not the number of products.
        if (baseline.empty())
            baseline = { { "first", stats["first"].median() }, { "stall", stats["stallOwn"].median() }, { "products", products } };
        else
            std::printf ("  against %d products (medians; goal: within 3 times): first rebuild %.1f times, "
                         "longest stall %.1f times (the machine's pauses out)\n",
                         (int)baseline["products"], stats["first"].median() / std::max (1e-9, baseline["first"]),
                         stats["stallOwn"].median() / std::max (1e-9, baseline["stall"]));
        std::fflush (stdout);
    }
    return 0;
}
