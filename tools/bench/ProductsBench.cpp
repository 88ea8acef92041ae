// The products page with many owned products, each with a picture, against the fake account API:
//   the first rebuild (every row new, every picture decoded), a rebuild after a refresh that keeps
//   every id, the first paint, the longest message-thread stall while the list scrolls from top to
//   bottom (each scroll step and its repaint), and the process's memory.
// Every run is a fresh process, so the first rebuild starts with an empty image cache.
// Usage (needs a display): tests/ui/with-display.sh build/tools/bench/qlm_products_bench
//                          [--products N[,N...]] (default 200,2000) [--runs N] (default 5)

#include "services/AppContext.h"
#include "tools/fakeapi/FakeApiServer.h"
#include "tools/fakeapi/FakePng.h"
#include "ui/MainComponent.h"
#include "ui/ProductsView.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Counts the window's repaints: it lies over everything, so every repaint reaches it.
struct PaintCounter : juce::Component
{
    PaintCounter() { setInterceptsMouseClicks (false, false); }
    void paint (juce::Graphics&) override { ++count; }
    int count = 0;
};

// Posts a stamped message every millisecond; the longest wait before the message thread took one
// is the longest stall.
struct StallProbe
{
    StallProbe()
    {
        thread = std::thread ([this]
        {
            while (!stopping)
            {
                const auto posted = juce::Time::getHighResolutionTicks();
                juce::MessageManager::callAsync ([this, posted]
                {
                    const auto late = msSince (posted);
                    if (late > longest)
                        longest = late;
                });
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        });
    }

    double stop()
    {
        stopping = true;
        thread.join();
        runUntil ([] { return false; }, 50); // the last stamps
        return longest;
    }

    std::atomic<bool> stopping { false };
    double longest = 0; // message thread only
    std::thread thread;
};

// Scrolls the list down one step per timer tick until the bottom is shown.
struct ScrollDriver : juce::Timer
{
    ScrollDriver (juce::Viewport& v, int bottomToReach, int& stepCount) : viewport (v), bottom (bottomToReach), steps (stepCount)
    {
        startTimer (10);
    }

    void timerCallback() override
    {
        const auto y = juce::jmin (bottom, viewport.getViewPositionY() + scrollStep);
        viewport.setViewPosition (0, y);
        ++steps;
        if (y >= bottom)
        {
            stopTimer();
            done = true;
        }
    }

    juce::Viewport& viewport;
    const int bottom;
    int& steps;
    bool done = false;
};

// A refresh whose change message the page takes at once, inside the completion: the time of
// that delivery is the page's rebuild.
bool timedRefresh (AppContext& ctx, double& rebuildMs)
{
    bool done = false, ok = false;
    ctx.catalog.refresh (
        [&] (bool success, const juce::String&)
        {
            const auto start = juce::Time::getHighResolutionTicks();
            ctx.catalog.dispatchPendingMessages();
            rebuildMs = msSince (start);
            ok = success;
            done = true;
        });
    return runUntil ([&] { return done; }) && ok;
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

        FakeApiServer server;
        if (!server.start())
        {
            std::fprintf (stderr, "products: the fake account API did not start\n");
            return 1;
        }
        ::setenv ("QELO_API_BASE", server.baseUrl().c_str(), 1);
        server.addUser (benchUser, "bench");
        for (int i = 0; i < products; ++i)
        {
            const auto id = "product-" + std::to_string (i);
            const auto picture
                = server.addPicture (id + ".png", makeFakePng (128, 128, (uint8_t)(i * 37), (uint8_t)(i * 11), 160));
            server.addProduct (R"({"product_id":")" + id + R"(","name":"Bench Product )" + std::to_string (i)
                               + R"(","current_version":"1.0.0","image_url":")" + picture
                               + R"(","install":{"windows":{"inno_app_id":")" + id
                               + R"("}},"versions":[{"version":"1.0.0","installers":[]}]})");
            server.ownProduct (benchUser, id);
        }

        auto ctx = std::make_unique<AppContext>();
        const auto tokens = server.issueTokens (benchUser);
        ctx->apiClient.setTokens ({ tokens.accessToken, tokens.refreshToken,
                                    juce::Time::currentTimeMillis() + 3600 * 1000LL });

        {
            // The signed-in window at its opening size; its own first refresh finds no products.
            server.queue ("/account/products", FakeAnswer::json (200, R"({"products":[]})"));
            MainComponent root (*ctx);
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

            auto rowCount = [&] { return viewport->getViewedComponent()->getNumChildComponents(); };

            const auto rssBefore = statusKiB ("VmRSS");
            double firstMs = 0, keepMs = 0;
            if (!timedRefresh (*ctx, firstMs) || rowCount() != products)
            {
                std::fprintf (stderr, "products: the first refresh failed (%d rows)\n", rowCount());
                return 1;
            }

            // From the end of the rebuild until the window has painted the new rows.
            auto start = juce::Time::getHighResolutionTicks();
            const auto paintsBeforeFirst = paints.count;
            runUntil ([&] { return paints.count > paintsBeforeFirst; });
            const auto firstPaintMs = msSince (start);

            const auto firstRow = viewport->getViewedComponent()->getChildComponent (0);
            if (!timedRefresh (*ctx, keepMs) || rowCount() != products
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
            int steps = 0;
            ScrollDriver driver (*viewport, bottom, steps);
            runUntil ([&] { return driver.done; });
            runUntil ([] { return false; }, 100);
            const auto longestStallMs = probe.stop();
            const auto scrollPaints = paints.count - paintsBefore;

            const auto rssAfter = statusKiB ("VmRSS");
            std::printf ("RESULT %d %.3f %.3f %.3f %.3f %d %ld %ld %d\n", products, firstMs, keepMs, firstPaintMs,
                         longestStallMs, steps, statusKiB ("VmHWM"), rssAfter - rssBefore, scrollPaints);
            std::fflush (stdout);
            root.removeFromDesktop();
            rc = 0;
        }
        ctx.reset();
        server.stop();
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
    juce::Array<int> sizes { 200, 2000 };
    int runs = 5;

    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--once") == 0 && i + 1 < argc)
            return runOnce (std::atoi (argv[++i]));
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

    for (const auto products : sizes)
    {
        Stats first, keep, paint, stall, peak, pageRss;
        int steps = 0, paints = 0;
        for (int run = 0; run < runs; ++run)
        {
            juce::ChildProcess child;
            if (!child.start (juce::StringArray { self, "--once", juce::String (products) },
                              juce::ChildProcess::wantStdOut))
                return 1;
            const auto output = child.readAllProcessOutput();
            const auto line = output.fromFirstOccurrenceOf ("RESULT ", false, false).upToFirstOccurrenceOf ("\n", false, false);
            const auto fields = juce::StringArray::fromTokens (line, " ", "");
            if (child.getExitCode() != 0 || fields.size() != 9)
            {
                std::fprintf (stderr, "products: run %d with %d products failed:\n%s\n", run + 1, products,
                              output.toRawUTF8());
                return 1;
            }
            first.add (fields[1].getDoubleValue());
            keep.add (fields[2].getDoubleValue());
            paint.add (fields[3].getDoubleValue());
            stall.add (fields[4].getDoubleValue());
            steps = fields[5].getIntValue();
            peak.add (fields[6].getDoubleValue() / 1024.0);
            pageRss.add (fields[7].getDoubleValue() / 1024.0);
            paints = fields[8].getIntValue();
        }

        std::printf ("products page, %d owned products with 128x128 pictures, %d runs (min / median / max)\n", products,
                     runs);
        std::printf ("  first rebuild               %s ms\n", first.text (2).toRawUTF8());
        std::printf ("  rebuild keeping every id    %s ms   (%.1f%% of the first; goal: under 20%%)\n",
                     keep.text (2).toRawUTF8(), 100.0 * keep.median() / std::max (1e-9, first.median()));
        std::printf ("  first rows on the screen    %s ms after the rebuild\n", paint.text (2).toRawUTF8());
        std::printf ("  longest scroll stall        %s ms   (%d steps of %d px, %d repaints; goal: under 50 ms)\n",
                     stall.text (2).toRawUTF8(), steps, scrollStep, paints);
        std::printf ("  peak memory of the process  %s MiB\n", peak.text (1).toRawUTF8());
        std::printf ("  memory added by the page    %s MiB\n", pageRss.text (1).toRawUTF8());
    }
    return 0;
}
