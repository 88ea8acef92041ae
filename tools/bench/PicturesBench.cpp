// Hostile product pictures, each in a fresh process: the peak resident memory, the time until the
// card has its picture or its initials, and the longest hold of the message thread meanwhile, for
// the cards' picture path (header check, decode on the worker, box-size copy) and, for
// comparison, for the framework's readers on the message thread as cards used them before
// (`--framework`). A process that passes 4 GiB is stopped there, as the fault report's test did,
// and one still running after a minute is ended by its alarm. `--stop` measures instead how long
// a decode runs on once it is told to stop, for each file stopped at several points of its decode.
// Usage: build/tools/bench/qlm_pictures_bench [--framework | --stop] [--runs N] (default 3) [--only TEXT]

#include "core/PictureFile.h"
#include "tests/PictureFixtures.h"
#include "ui/PictureCache.h"
#include "ui/PictureCodecs.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace qlm;
namespace pictures = qlm::testing::pictures;

constexpr rlim_t memoryCap = 4ull << 30;
constexpr unsigned timeCapSeconds = 60;
constexpr int box = 86; // a card's picture box at scale 1

// A PNG of deflated zeros declaring width x height, its rows streamed through zlib; 8-bit RGB,
// or the costliest kind to read: 16-bit RGBA, interlaced (seven passes, 8 bytes a pixel).
std::string zerosPng (int width, int height, bool costliest = false)
{
    juce::MemoryOutputStream packed;
    {
        juce::GZIPCompressorOutputStream zlib (packed, 9);
        const std::vector<char> row ((size_t)width * (costliest ? 8 : 3) + 1, 0);
        // Enough rows for the passes too: the reader stops once it has the picture.
        for (int y = 0; y < height * (costliest ? 2 : 1); ++y)
            zlib.write (row.data(), row.size());
    }
    auto out = pictures::pngHeader ((std::uint32_t)width, (std::uint32_t)height);
    if (costliest)
    {
        out = out.substr (0, 8);
        std::string ihdr;
        pictures::putBe32 (ihdr, (std::uint32_t)width);
        pictures::putBe32 (ihdr, (std::uint32_t)height);
        ihdr += std::string ("\x10\x06\x00\x00\x01", 5);
        pictures::pngChunk (out, "IHDR", ihdr);
    }
    pictures::pngChunk (out, "IDAT", std::string ((const char*)packed.getData(), packed.getDataSize()));
    pictures::pngChunk (out, "IEND", {});
    return out;
}

// A GIF declaring 65535 x 65535 whose one frame says so too.
std::string hugeFrameGif()
{
    auto out = pictures::hugeGif();
    const auto frame = out.find (',', 13);
    out[frame + 5] = out[frame + 6] = out[frame + 7] = out[frame + 8] = (char)0xff;
    return out;
}

// A legitimate picture of the largest size: gradients and rings, as a product shot has edges and shades.
std::string drawn (int width, int height, juce::ImageFileFormat&& format)
{
    juce::Image image (juce::Image::RGB, width, height, true);
    {
        juce::Graphics g (image);
        g.setGradientFill (juce::ColourGradient (juce::Colours::darkblue, 0, 0, juce::Colours::orange, (float)width,
                                                 (float)height, false));
        g.fillAll();
        for (int i = 0; i < 40; ++i)
        {
            g.setColour (juce::Colour::fromHSV ((float)i / 40.0f, 0.7f, 0.9f, 1.0f));
            g.drawEllipse ((float)(i * 97 % width), (float)(i * 53 % height), 300.0f + (float)i * 20, 200.0f, 6.0f);
        }
    }
    juce::MemoryOutputStream out;
    format.writeImageToStream (image, out);
    return std::string ((const char*)out.getData(), out.getDataSize());
}

// In the child: one picture through one path; prints "ms stall-ms peak-MiB shown".
int measureOne (const char* path, bool framework)
{
    rlimit cap { memoryCap, memoryCap };
    setrlimit (RLIMIT_AS, &cap);
    alarm (timeCapSeconds);

    juce::ScopedJuceInitialiser_GUI gui;
    const auto before = pictures::peakResidentKiB();
    const auto start = juce::Time::getMillisecondCounterHiRes();
    bool shown = false;
    double stall = 0.0;

    if (framework)
    {
        // The card's old first paint: the whole file decoded on the message thread, then fitted.
        const auto full = juce::ImageFileFormat::loadFrom (juce::File (path));
        if (full.isValid())
            shown = full.rescaled (box, box, juce::Graphics::highResamplingQuality).isValid();
        stall = juce::Time::getMillisecondCounterHiRes() - start;
    }
    else
    {
        PictureCache cache;
        const auto source = PictureCache::Source::of (juce::File (path));
        double last = start;
        cache.get (source, box, box);
        while (cache.stateOf (source, box, box) == PictureCache::State::decoding)
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
            const auto now = juce::Time::getMillisecondCounterHiRes();
            stall = std::max (stall, now - last - 1.0);
            last = now;
        }
        shown = cache.get (source, box, box).isValid();
    }

    const auto ms = juce::Time::getMillisecondCounterHiRes() - start;
    std::printf ("%.1f %.1f %.1f %d\n", ms, std::max (0.0, stall), (pictures::peakResidentKiB() - before) / 1024.0, shown ? 1 : 0);
    return 0;
}

double msSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
}

double cpuMs (clockid_t clock)
{
    timespec t {};
    clock_gettime (clock, &t);
    return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1.0e6;
}

// How long a decode runs on once stopped: the file decoded whole once to time it, then stopped at
// a tenth, three tenths ... nine tenths of that time (`runs` times each); prints the longest
// time from the stop to the decode's return on the clock and in the decoding thread's own CPU
// time (the work done after the stop, whatever the machine's load does to the clock), and how
// many stops came before the decode's end.
void measureStops (const std::string& name, const std::string& bytes, int runs)
{
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const bool picture = PictureCodecs::decode (bytes.data(), bytes.size(), box, box).isValid();
    const auto whole = msSince (start);

    double longest = 0, longestCpu = 0;
    int landed = 0, tried = 0;
    for (int run = 0; run < runs; ++run)
        for (const double part : { 0.1, 0.3, 0.5, 0.7, 0.9 })
        {
            std::atomic<bool> stop { false }, started { false }, ended { false };
            clock::time_point end;
            double endCpu = 0;
            std::thread decoder (
                [&]
                {
                    started = true;
                    (void)PictureCodecs::decode (bytes.data(), bytes.size(), box, box, &stop);
                    endCpu = cpuMs (CLOCK_THREAD_CPUTIME_ID);
                    end = clock::now();
                    ended = true;
                });
            clockid_t decoderClock {};
            pthread_getcpuclockid (decoder.native_handle(), &decoderClock);
            while (!started)
                std::this_thread::yield();
            const auto begun = clock::now();
            while (msSince (begun) < whole * part)
                std::this_thread::yield();
            const auto stopCpu = cpuMs (decoderClock);
            const auto stopped = clock::now();
            stop = true;
            const bool before = !ended;
            decoder.join();
            ++tried;
            if (before)
            {
                ++landed;
                longest = std::max (longest, std::chrono::duration<double, std::milli> (end - stopped).count());
                longestCpu = std::max (longestCpu, endCpu - stopCpu);
            }
        }
    std::printf ("%-62s %9zu  %8.1f | %s | %2d of %2d | %6.2f | %6.2f\n", name.c_str(), bytes.size(), whole,
                 picture ? "picture " : "none    ", landed, tried, longest, longestCpu);
    std::fflush (stdout);
}

std::string runChild (const std::string& self, const std::string& file, bool framework)
{
    int pipeFds[2];
    if (pipe (pipeFds) != 0)
        return "pipe failed";

    const auto pid = fork();
    if (pid == 0)
    {
        dup2 (pipeFds[1], 1);
        close (pipeFds[0]);
        execl (self.c_str(), self.c_str(), "--one", file.c_str(), framework ? "framework" : "cards", (char*)nullptr);
        _exit (127);
    }
    close (pipeFds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = read (pipeFds[0], buffer, sizeof (buffer))) > 0;)
        out.append (buffer, (size_t)n);
    close (pipeFds[0]);

    int status = 0;
    waitpid (pid, &status, 0);
    if (WIFSIGNALED (status) && WTERMSIG (status) == SIGALRM)
        return "still running after " + std::to_string (timeCapSeconds) + " s: ended";
    if (WIFSIGNALED (status))
        return std::string ("ended by signal ") + std::to_string (WTERMSIG (status)) + " (" + strsignal (WTERMSIG (status)) + ")";
    if (!WIFEXITED (status) || WEXITSTATUS (status) != 0 || out.empty())
        return "failed (over the 4 GiB cap, or exit " + std::to_string (WEXITSTATUS (status)) + ")";
    return out;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc == 4 && std::strcmp (argv[1], "--one") == 0)
        return measureOne (argv[2], std::strcmp (argv[3], "framework") == 0);

    bool framework = false, stops = false;
    int runs = 3;
    std::string only;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--framework") == 0)
            framework = true;
        else if (std::strcmp (argv[i], "--stop") == 0)
            stops = true;
        else if (std::strcmp (argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max (1, std::atoi (argv[++i]));
        else if (std::strcmp (argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
    }

    const auto folder = juce::File::createTempFile ("qlm-pictures-bench");
    folder.createDirectory();
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString();

    std::vector<pictures::Case> cases;
    {
        juce::ScopedJuceInitialiser_GUI gui; // the JPEG writer of the fixtures
        cases = {
            { "PNG of deflated zeros, 30000 x 30000", zerosPng (30000, 30000) },
            { "GIF declaring 65535 x 65535", hugeFrameGif() },
            { "JPEG declaring 65500 x 65500", pictures::hugeJpeg() },
            { "PNG of deflated zeros, 12000 x 12000", zerosPng (12000, 12000) },
            { "PNG cut inside its image data", pictures::brokenFiles()[3].bytes },
            { "PNG with a bad adaptive filter value", pictures::brokenFiles()[5].bytes },
            { "PNG of zTXt chunks, 256 KiB", pictures::textChunksPng (256 << 10) },
            { "PNG of zTXt chunks, 1 MiB", pictures::textChunksPng (1 << 20) },
            { "PNG of zTXt chunks, 4 MiB", pictures::textChunksPng (4 << 20) },
            { "PNG whose tEXt declares 2 GiB", pictures::declaredLengthPng() },
            { "JPEG of endless scans, 24 KiB", pictures::endlessScansJpeg (24 << 10) },
            { "JPEG of endless scans, 64 KiB", pictures::endlessScansJpeg (64 << 10) },
            { "JPEG of endless scans, 1 MiB", pictures::endlessScansJpeg (1 << 20) },
            { "JPEG of endless scans, 4 MiB", pictures::endlessScansJpeg (4 << 20) },
            { "PNG 4096 x 2048 (the largest shown)", zerosPng (4096, 2048) },
            { "PNG 4096 x 2048 16-bit RGBA interlaced", zerosPng (4096, 2048, true) },
            { "PNG 4096 x 2048, drawn", drawn (4096, 2048, juce::PNGImageFormat()) },
            { "JPEG 4096 x 2048, drawn", drawn (4096, 2048, juce::JPEGImageFormat()) },
            { "JPEG 4096 x 2048 progressive, ten scans", pictures::progressiveJpeg (4096, 2048, 3, 9) },
            { "GIF 4096 x 2048, bands", pictures::gif (4096, 2048, pictures::bands (4096, 2048)) },
            { "PNG 256 x 256", pictures::png (256, 256, juce::Colours::orange) },
        };
        // The kinds that cost seconds before, each at 4 MiB or its own size, after the largest.
        for (auto& kind : pictures::hostileKinds())
            cases.push_back (std::move (kind));
        cases.erase (std::remove_if (cases.begin(), cases.end(),
                                     [&] (const auto& c) { return c.name.find (only) == std::string::npos; }),
                     cases.end());
    }

    if (stops)
    {
        std::printf ("decodes stopped at 5 points of their time, %d run(s) each, box %d x %d\n", runs, box, box);
        std::printf ("%-62s %9s  %s\n", "file", "bytes", "whole ms | result   | stops before the end | longest ms from stop to return | of it CPU");
        juce::ScopedJuceInitialiser_GUI gui;
        for (const auto& c : cases)
            measureStops (c.name, c.bytes, runs);
        folder.deleteRecursively();
        return 0;
    }

    std::printf ("pictures through %s, %d run(s) each, box %d x %d; limits %d a side, %lld pixels\n",
                 framework ? "the framework's readers on the message thread" : "the cards' path (worker)", runs, box,
                 box, PictureFile::maxSide, (long long)PictureFile::maxPixels);
    std::printf ("%-62s %9s  %-60s\n", "file", "bytes", "ms to card | longest message-thread hold ms | peak MiB | picture");
    int n = 0;
    for (const auto& c : cases)
    {
        const auto file = folder.getChildFile ("picture" + juce::String (n++));
        file.replaceWithData (c.bytes.data(), c.bytes.size());
        for (int run = 0; run < runs; ++run)
        {
            auto result = runChild (self, file.getFullPathName().toStdString(), framework);
            double ms = 0, stall = 0, mib = 0;
            int shown = 0;
            if (std::sscanf (result.c_str(), "%lf %lf %lf %d", &ms, &stall, &mib, &shown) == 4)
                result = juce::String::formatted ("%8.1f | %8.1f | %7.1f | %s", ms, stall, mib, shown ? "shown" : "initials")
                             .toStdString();
            std::printf ("%-62s %9zu  %s\n", run == 0 ? c.name.c_str() : "", c.bytes.size(), result.c_str());
            std::fflush (stdout);
        }
    }
    folder.deleteRecursively();
    return 0;
}
