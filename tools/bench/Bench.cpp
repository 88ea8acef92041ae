// Measures, side by side in one run:
//   verifySha256 of a large file against `openssl dgst -sha256` of the same file;
//   Downloader::download of that file from the fake account API on 127.0.0.1 against
//   `curl -o` of the same URL, with each downloader's peak memory taken from its own process.
// Usage: qlm_bench [--dir FOLDER] [--size-mib N] [--runs N]
// Separately, qlm_bench --catalog [--products N] [--runs N] times a catalog refresh (CatalogRefreshBench.h),
// and qlm_bench --redact [--runs N] the log's redaction of hostile messages (RedactBench.h).

#include "core/Downloader.h"
#include "core/Log.h"
#include "tools/bench/CatalogRefreshBench.h"
#include "tools/bench/RedactBench.h"
#include "tools/fakeapi/FakeApiServer.h"

#include <juce_events/juce_events.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// One measured run: wall time in seconds, the child's peak resident memory in KiB as wait4 reports
// it, and whether it exited 0.
struct Sample
{
    double seconds = 0;
    long peakKiB = 0;
    bool ok = false;
};

// Takes a copy to sort; with an even count it picks the upper middle value, e.g. four samples give
// the third smallest, and an empty list gives 0.
double median (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Runs a program with stdout and stderr to /dev/null; wall time and the child's own peak RSS.
Sample runChild (const std::vector<std::string>& args)
{
    // execvp wants a null-terminated array of char pointers; they point into args, which stays
    // alive until the call returns.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (const_cast<char*> (a.c_str()));
    argv.push_back (nullptr);

    // The clock starts before fork, so each time includes starting the program.
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        // In the child only: output is discarded, and a failed exec exits 127, which the parent
        // counts as not ok.
        const int devNull = ::open ("/dev/null", O_WRONLY);
        ::dup2 (devNull, 1);
        ::dup2 (devNull, 2);
        ::execvp (argv[0], argv.data());
        ::_exit (127);
    }
    int status = 0;
    rusage usage {};
    ::wait4 (pid, &status, 0, &usage);
    Sample s;
    s.seconds = std::chrono::duration<double> (Clock::now() - start).count();
    s.peakKiB = usage.ru_maxrss;
    s.ok = WIFEXITED (status) && WEXITSTATUS (status) == 0;
    return s;
}

// This binary's own path, so a download can run in a child of the same program.
std::string selfPath()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString();
}

void fillRandom (const juce::File& file, juce::int64 bytes)
{
    // Deleted first because the stream would otherwise write after any existing content.
    file.deleteFile();
    juce::FileOutputStream out (file, 1 << 20);
    // A 4 MiB block of 64-bit words is refilled each pass by xorshift steps from a fixed seed, so
    // the file has the same bytes on every run.
    std::vector<juce::uint64> block ((4 << 20) / 8);
    juce::uint64 x = 0x9E3779B97F4A7C15ull;
    for (juce::int64 left = bytes; left > 0;)
    {
        for (auto& v : block)
        {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        // The last pass writes only what is left, e.g. 6 MiB goes out as 4 MiB then 2 MiB.
        const auto n = (size_t) std::min<juce::int64> (left, (juce::int64) (block.size() * 8));
        out.write (block.data(), n);
        left -= (juce::int64) n;
    }
}

juce::String opensslDigest (const juce::File& file)
{
    juce::ChildProcess p;
    if (! p.start (juce::StringArray { "openssl", "dgst", "-sha256", "-r", file.getFullPathName() }))
        return {};
    // With -r openssl prints the digest, a space and the file name, so the text before the first
    // space is the digest; a failed start gives an empty string.
    return p.readAllProcessOutput().upToFirstOccurrenceOf (" ", false, false).trim();
}

// The URL of the file as the fake server hands it out for the manager's own update.
juce::String releaseUrl (const qlm::FakeApiServer& server)
{
    const auto address = juce::URL (juce::String (server.baseUrl()) + "/license-manager/latest")
                             .withParameter ("platform", "windows")
                             .withParameter ("arch", "x64");
    auto in = address.createInputStream (
        juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
            .withExtraHeaders ("X-Qelo-Client: qlm-bench\r\nX-Qelo-Client-Id: bench\r\n")
            .withConnectionTimeoutMs (10000));
    if (in == nullptr)
        return {};
    // The "url" field of the JSON reply; empty when no stream opens or the field is missing.
    return juce::JSON::parse (in->readEntireStreamAsString()).getProperty ("url", {}).toString();
}

// Child mode: one download, the process exits 0 on success.
int downloadChild (const juce::String& url, const juce::File& destination, const juce::File& logFolder)
{
    // Runs as its own process, so it sets up JUCE for itself before the downloader is made.
    juce::ScopedJuceInitialiser_GUI juce;
    qlm::Log log (logFolder, "qlm.log");
    qlm::Downloader downloader (log);
    auto result = downloader.download (url, {}, destination, 0, [] (double, juce::int64, juce::int64) {}, nullptr);
    if (! result.ok)
        std::fprintf (stderr, "download failed: %s\n", result.detail.toRawUTF8());
    return result.ok ? 0 : 1;
}

// Throughput is mib / seconds, e.g. 1024 MiB in 2 s prints 512 MiB/s; a peak of 0 means none was
// measured and is left out.
void printRow (const char* name, double seconds, double mib, long peakKiB)
{
    std::printf ("  %-28s %8.3f s  %8.0f MiB/s", name, seconds, mib / seconds);
    if (peakKiB > 0)
        std::printf ("  peak %6.1f MiB", (double) peakKiB / 1024.0);
    std::printf ("\n");
}
} // namespace

int main (int argc, char** argv)
{
    // Child mode for the download benchmark below, taking exactly the URL, destination and log
    // folder.
    if (argc == 5 && std::strcmp (argv[1], "--download-child") == 0)
        return downloadChild (argv[2], juce::File (juce::String (argv[3])), juce::File (juce::String (argv[4])));

    if (argc >= 2 && std::strcmp (argv[1], "--catalog") == 0)
    {
        int products = 200, catalogRuns = 3;
        // Options come in pairs; a last option without a value is ignored, and values below 1
        // become 1.
        for (int i = 2; i + 1 < argc; i += 2)
        {
            const juce::String opt (argv[i]), value (argv[i + 1]);
            if (opt == "--products")
                products = juce::jmax (1, value.getIntValue());
            else if (opt == "--runs")
                catalogRuns = juce::jmax (1, value.getIntValue());
            else
            {
                std::fprintf (stderr, "usage: qlm_bench --catalog [--products N] [--runs N]\n");
                return 2;
            }
        }
        return qlm::runCatalogRefreshBench (products, catalogRuns);
    }

    if (argc >= 2 && std::strcmp (argv[1], "--redact") == 0)
    {
        int redactRuns = 5;
        // Only the exact form "--redact --runs N" sets the count; other trailing arguments leave
        // it at 5.
        if (argc == 4 && std::strcmp (argv[2], "--runs") == 0)
            redactRuns = juce::jmax (1, std::atoi (argv[3]));
        return qlm::runRedactBench (redactRuns);
    }

    juce::File dir = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("qlm-bench");
    juce::int64 sizeMiB = 1024;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const juce::String opt (argv[i]), value (argv[i + 1]);
        if (opt == "--dir")
            dir = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        else if (opt == "--size-mib")
            sizeMiB = juce::jmax ((juce::int64) 1, value.getLargeIntValue());
        else if (opt == "--runs")
            runs = juce::jmax (1, value.getIntValue());
        else
        {
            std::fprintf (stderr, "usage: qlm_bench [--dir FOLDER] [--size-mib N] [--runs N]\n"
                                  "       qlm_bench --catalog [--products N] [--runs N]\n"
                                  "       qlm_bench --redact [--runs N]\n");
            return 2;
        }
    }

    juce::ScopedJuceInitialiser_GUI juce;
    dir.createDirectory();
    const auto source = dir.getChildFile ("source.bin");
    const auto destination = dir.getChildFile ("downloads").getChildFile ("installer.exe");
    const auto curlDestination = dir.getChildFile ("installer-curl.exe");
    // Shifting by 20 turns MiB into bytes, e.g. 1024 becomes 1073741824.
    const juce::int64 bytes = sizeMiB << 20;
    const double mib = (double) sizeMiB;

    // The test file is written only when its size differs, so later runs reuse it.
    if (source.getSize() != bytes)
    {
        std::printf ("writing %lld MiB test file %s\n", (long long) sizeMiB, source.getFullPathName().toRawUTF8());
        fillRandom (source, bytes);
    }

    // --- checksum ------------------------------------------------------------------------
    std::printf ("\nSHA-256 of %lld MiB (median of %d runs, file in the page cache)\n", (long long) sizeMiB, runs);
    const auto expected = opensslDigest (source); // also warms the cache
    // A SHA-256 digest in hex has 64 characters; anything else means openssl failed.
    if (expected.length() != 64)
    {
        std::fprintf (stderr, "openssl dgst failed\n");
        return 1;
    }
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i)
    {
        // openssl runs as a child, so its time includes process start, while verifySha256 below is
        // timed in this process.
        auto s = runChild ({"openssl", "dgst", "-sha256", source.getFullPathName().toStdString()});
        theirs.push_back (s.seconds);

        juce::String detail;
        const auto start = Clock::now();
        // The openssl digest is the expected value, so a mismatch stops the bench as an error
        // rather than a slow run.
        const bool ok = qlm::verifySha256 (source, expected, bytes, detail);
        ours.push_back (std::chrono::duration<double> (Clock::now() - start).count());
        if (! ok)
        {
            std::fprintf (stderr, "verifySha256 disagrees with openssl: %s\n", detail.toRawUTF8());
            return 1;
        }
    }
    // Above 1 means verifySha256 is slower than openssl.
    const double shaRatio = median (ours) / median (theirs);
    printRow ("verifySha256", median (ours), mib, 0);
    printRow ("openssl dgst -sha256", median (theirs), mib, 0);
    std::printf ("  ratio %.2f (goal <= 1.15): %s\n", shaRatio, shaRatio <= 1.15 ? "met" : "MISSED");

    // --- download ------------------------------------------------------------------------
    qlm::FakeApiServer server;
    if (! server.start())
    {
        std::fprintf (stderr, "the fake server did not start\n");
        return 1;
    }
    // The fake server hands out the source file as the release, so both downloaders fetch the same
    // bytes.
    qlm::FakeRelease release;
    release.version = "9.9.9";
    release.path = source.getFullPathName().toStdString();
    release.filename = "installer.exe";
    server.setRelease (release);
    const auto url = releaseUrl (server);
    if (url.isEmpty())
    {
        std::fprintf (stderr, "no download URL from the fake server\n");
        return 1;
    }

    std::printf ("\ndownload of %lld MiB from %s (median of %d runs, each process measured alone)\n",
                 (long long) sizeMiB, url.toRawUTF8(), runs);
    std::vector<double> oursDl, curlDl;
    long oursPeak = 0, curlPeak = 0;
    const auto logs = dir.getChildFile ("logs");
    for (int i = 0; i < runs; ++i)
    {
        // Each run starts without the earlier runs' files still being written back.
        destination.deleteFile();
        curlDestination.deleteFile();
        ::sync();
        auto c = runChild ({"curl", "-s", "-S", "-f", "-o", curlDestination.getFullPathName().toStdString(),
                            url.toStdString()});
        // curl's file is deleted and flushed again before the downloader runs, so neither writes
        // while the other is timed.
        curlDestination.deleteFile();
        ::sync();
        // The downloader runs in a fresh process of this program, so its peak memory is measured
        // alone like curl's.
        auto q = runChild ({selfPath(), "--download-child", url.toStdString(),
                            destination.getFullPathName().toStdString(), logs.getFullPathName().toStdString()});
        // A run counts only if both exited 0 and the downloaded file has the full size.
        if (! c.ok || ! q.ok || destination.getSize() != bytes)
        {
            std::fprintf (stderr, "a download failed (curl %s, downloader %s)\n", c.ok ? "ok" : "failed",
                          q.ok ? "ok" : "failed");
            return 1;
        }
        curlDl.push_back (c.seconds);
        oursDl.push_back (q.seconds);
        // Peaks are the largest over all runs, while times are medians.
        curlPeak = std::max (curlPeak, c.peakKiB);
        oursPeak = std::max (oursPeak, q.peakKiB);
    }
    // Only the download is deleted; the source file is kept for the next run.
    destination.deleteFile();
    server.stop();

    const double dlRatio = median (oursDl) / median (curlDl);
    // 64 * 1024 KiB is the 64 MiB goal.
    const bool memoryOk = oursPeak < 64 * 1024;
    printRow ("Downloader::download", median (oursDl), mib, oursPeak);
    printRow ("curl -o", median (curlDl), mib, curlPeak);
    std::printf ("  ratio %.2f (goal <= 1.3): %s; peak memory %.1f MiB (goal < 64): %s\n", dlRatio,
                 dlRatio <= 1.3 ? "met" : "MISSED", (double) oursPeak / 1024.0, memoryOk ? "met" : "MISSED");
    std::printf ("\nthe test file stays in %s for the next run\n", dir.getFullPathName().toRawUTF8());
    return 0;
}
