/*
 * Times Log::redact on hostile text built from each shape at 64 KiB and 512 KiB, taking the median
 * of the given runs, and prints the two times and their ratio. The shapes table feeds build, build
 * feeds medianSeconds, and runRedactBench drives both sizes per shape. It then times one whole
 * Log::write of the mixed shape into a temporary folder.
 */
#include "tools/bench/RedactBench.h"

#include "core/Log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <vector>

namespace qlm
{
namespace
{
using Clock = std::chrono::steady_clock;

struct Shape
{
    const char* name;
    const char* unit; // repeated up to the size
    const char* head; // once before the repetitions
};

// Keep "mixed" as the last entry: the Log::write timing picks it by position.
const Shape shapes[] = {
    {"key=value pairs", "password=a&", ""},
    {"keys after keys", "token: ", ""},
    {"bearer words", "Bearer ", ""},
    {"bearer, blank runs", "bearer \t  x", ""},
    {"quoted, never closed", "password: \"a ", ""},
    {"quoted, escapes", "\\\"x", "{\"password\":\""},
    {"escaped quotes, unclosed", "\\\"pwd\\\":\\\"a ", ""},
    {"one long blank run", " ", "password:"},
    {"line ends", "a\n", "secret=\n"},
    {"jwt-like runs", "eyJabc.def.", ""},
    {"mixed", "pwd = 'x' \"secret\":\tBearer\nserial: a b, ", ""},
};

juce::String build (const Shape& shape, int bytes)
{
    juce::String unit (shape.unit), text (shape.head);
    // Whole units that fit after the head, so the text can fall a few bytes short. For example,
    // 65536 bytes with an empty head and the 11-character unit "password=a&" gives 5957 repeats,
    // or 65527 characters. The jmax guards against an empty unit.
    const auto repeats = (bytes - text.length()) / juce::jmax (1, unit.length());
    text.preallocateBytes ((size_t)bytes + 16);
    return text + juce::String::repeatedString (unit, repeats);
}

double medianSeconds (const juce::String& text, int runs)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
    {
        const auto start = Clock::now();
        const auto result = Log::redact (text);
        times.push_back (std::chrono::duration<double> (Clock::now() - start).count());
        if (result.isEmpty())
            std::printf ("(empty result)\n");
    }
    std::sort (times.begin(), times.end());
    // The middle of the sorted times; with an even count it is the upper middle, so 4 runs give
    // index 2.
    return times[times.size() / 2];
}
} // namespace

int runRedactBench (int runs)
{
    std::printf ("Log::redact of hostile messages (median of %d runs)\n", runs);
    std::printf ("  %-24s %10s %10s %7s\n", "shape", "64 KiB", "512 KiB", "ratio");

    double worst = 0, worstRatio = 0;
    for (const auto& shape : shapes)
    {
        const double small = medianSeconds (build (shape, 64 * 1024), runs);
        const double large = medianSeconds (build (shape, 512 * 1024), runs);
        // The sizes differ eightfold, so linear work gives about 8. The 1e-9 floor keeps the
        // division finite when the small time measures zero.
        const double ratio = large / juce::jmax (small, 1e-9);
        worst = juce::jmax (worst, large);
        worstRatio = juce::jmax (worstRatio, ratio);
        std::printf ("  %-24s %8.2f ms %8.2f ms %7.1f\n", shape.name, small * 1000, large * 1000, ratio);
    }

    // The whole write, lock and file included, of the slowest kind of message.
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("qlm-redact-bench");
    // Clears what an earlier run left, so the write starts with no log file.
    folder.deleteRecursively();
    {
        // Scoped so the Log is gone before its folder is deleted below.
        Log log (folder, "qlm.log");
        const auto text = build (shapes[std::size (shapes) - 1], 512 * 1024); // mixed
        const auto start = Clock::now();
        log.write (Log::Info, "bench", text);
        std::printf ("  Log::write of 512 KiB (mixed): %.2f ms\n",
                     std::chrono::duration<double> (Clock::now() - start).count() * 1000);
    }
    folder.deleteRecursively();

    std::printf ("  slowest 512 KiB: %.2f ms; largest ratio %.1f (linear work gives about 8)\n", worst * 1000,
                 worstRatio);
    return 0;
}
} // namespace qlm
