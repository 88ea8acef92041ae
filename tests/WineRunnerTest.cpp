/*
 * Exercises the simulated Windows host's command-line splitting, process starting and process
 * listing. The tests without Wine build their inputs in temporary folders: a shell script, plain
 * files, and a fake proc tree of pid directories holding exe links and NUL-separated cmdline
 * files. The Wine tests share one WineFixture over a shared prefix. They skip themselves when
 * Wine, the MinGW-w64 probe or the demo installers are absent.
 */
#include "platform/sim/WineRunner.h"
#include "platform/sim/ProcessTable.h"
#include "platform/sim/RegistryHive.h"
#include "sim/SimTestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

using qlm::WinePrefix;
using qlm::WineRunner;
using namespace qlm::simtest;

// Each case traces one splitting rule. Backslashes stay literal unless a quote follows, so a\\b
// keeps both. Three backslashes before a quote give one backslash and a literal quote, turning
// c\\\"d into c\"d. Two backslashes before a closing quote give one and let the quote close. A
// doubled quote inside quotes is one literal quote. An empty pair of quotes is an empty argument.
// An unclosed quote runs to the end. The & is just another argument.
TEST (WineRunner, SplitsParametersLikeWindowsPrograms)
{
    struct Case
    {
        const char* text;
        juce::StringArray args;
    } cases[] = {
        {"", {}},
        {"  /VERYSILENT\t/NORESTART  ", {"/VERYSILENT", "/NORESTART"}},
        {"/DIR=\"C:\\Program Files\\Foo\" /LOG", {"/DIR=C:\\Program Files\\Foo", "/LOG"}},
        {"\"\" x", {"", "x"}},
        {"a\\\\b \\\"q\\\" c\\\\\\\"d", {"a\\\\b", "\"q\"", "c\\\"d"}},
        {"\"C:\\dir\\\\\" next", {"C:\\dir\\", "next"}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"/c rd /s /q \"C:\\a b\" & exit 0", {"/c", "rd", "/s", "/q", "C:\\a b", "&", "exit", "0"}},
        {"\"unterminated arg", {"unterminated arg"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ (WineRunner::splitCommandLine (c.text), c.args) << c.text;
}

TEST (WineRunner, StartsOtherFilesDirectlyAndReportsStartErrors)
{
    TempFolder dir;
    WinePrefix prefix (dir / "prefix");
    WineRunner noWine (prefix, {}, {});

    // The script writes each argument it received on its own line and exits with 4, so the test
    // sees both how the text was split and that a waited start reports the real exit code.
    auto script = dir / "tool.sh";
    auto argsOut = dir / "args.txt";
    script.replaceWithText ("#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" + argsOut.getFullPathName() +
                                "\"\nexit 4\n",
                            false, false, "\n");
    script.setExecutePermission (true);
    // In the text this is three\" at the end, where the backslash escapes the quote, so the third
    // argument ends in a literal quote.
    auto waited = noWine.start (script, "one \"two words\" three\\\"", true);
    EXPECT_TRUE (waited.started) << waited.error;
    EXPECT_EQ (waited.exitCode, 4);
    EXPECT_EQ (argsOut.loadFileAsString(), "one\ntwo words\nthree\"\n");

    // Without waiting, exitCode is expected to stay 0 even though the script exits with 4.
    auto detached = noWine.start (script, {}, false);
    EXPECT_TRUE (detached.started);
    EXPECT_EQ (detached.exitCode, 0);

    auto notExecutable = dir / "notes.txt";
    notExecutable.replaceWithText ("plain text");
    auto fakePe = dir / "fake.exe";
    fakePe.replaceWithText ("MZ but nothing else follows");

    struct Case
    {
        const char* name;
        juce::File file;
        int error;
    } failures[] = {
        {"missing", dir / "missing.exe", 2},
        {"not executable", notExecutable, 5},
        {"MZ without a PE header", fakePe, 5},
        {"PE file without Wine", probeProgram(), 193},
    };
    // Every failure is tried both waited and detached. Either way nothing starts, exitCode is -1
    // and error carries the case's number.
    for (const auto& c : failures)
    {
        if (c.file == juce::File())
            continue; // no MinGW-w64 build of the probe
        for (bool wait : {true, false})
        {
            auto outcome = noWine.start (c.file, "/S", wait);
            EXPECT_FALSE (outcome.started) << c.name;
            EXPECT_EQ (outcome.exitCode, -1) << c.name;
            EXPECT_EQ (outcome.error, c.error) << c.name;
        }
    }
    EXPECT_FALSE (prefix.folder().exists()); // nothing was set up for a start that failed
}

TEST (ProcessTable, NamesProcessesAsWindowsWould)
{
    TempFolder proc;
    struct Entry
    {
        const char* pid;
        const char* exe; // nullptr: the link cannot be read
        std::string cmdline;
    } entries[] = {
        {"10", "/usr/sbin/sshd", std::string ("/usr/sbin/sshd\0-D\0", 18)},
        {"20", "/usr/lib/wine/wine64", std::string ("C:\\Program Files\\REAPER\\reaper.exe\0-new\0", 41)},
        {"30", "/usr/lib/wine/wine64", std::string ("/tmp/dl/Setup Tool.exe\0", 23)},
        {"40", nullptr, ""},                                           // kernel thread
        {"50", nullptr, std::string ("/usr/bin/python3\0x.py\0", 22)}, // another user's process
        {"60", "/usr/bin/vim (deleted)", std::string ("vim\0", 4)},
        {"70", "/usr/lib/wine/wine64", ""}, // Wine before it named the program
        {"self", "/usr/bin/bash", "bash"},
    };
    // Builds the fake proc tree. cmdline is written with its explicit length because the arguments
    // are separated by NUL bytes; /usr/sbin/sshd, NUL, -D, NUL is 14 + 1 + 2 + 1 = 18 bytes.
    for (const auto& e : entries)
    {
        auto dir = proc / e.pid;
        dir.createDirectory();
        if (e.exe != nullptr)
        {
            ASSERT_EQ (symlink (e.exe, dir.getChildFile ("exe").getFullPathName().toRawUTF8()), 0);
        }
        dir.getChildFile ("cmdline").replaceWithData (e.cmdline.data(), e.cmdline.size());
    }
    auto names = qlm::ProcessTable::executableNames (proc.folder);
    names.sort (true);
    // The expected list shows the naming rules. Wine processes take the last part of their
    // program's path, Windows or Unix, as reaper.exe and Setup Tool.exe show. An unreadable link
    // falls back to the command line (python3), and a Wine process with an empty command line
    // stays wine64. vim appears without the deleted marker. The kernel thread is absent, and so is
    // the non-numeric self directory with bash.
    EXPECT_EQ (names.joinIntoString ("|"), "python3|reaper.exe|Setup Tool.exe|sshd|vim|wine64");

    // Without an argument the real process table is read, in which this test binary itself must be
    // listed.
    EXPECT_TRUE (qlm::ProcessTable::executableNames().contains ("qlm_tests"));
}

namespace
{
// Runs in the prefix all test processes share; skipped without Wine or the test program.
struct WineFixture
{
    // Every fixture points at the same prefix, so it is made once and reused by later tests and
    // test processes.
    WinePrefix prefix{sharedWinePrefix()};
    WineRunner runner{prefix};

    bool usable() const { return runner.hasWine() && probeProgram().existsAsFile(); }
};
} // namespace

TEST (WineRunner, RunsWindowsProgramsInThePrefixWithTheirExitCode)
{
    WineFixture wine;
    if (!wine.usable())
        GTEST_SKIP() << "Wine or the MinGW-w64 test program is missing";
    // The prefix must exist before the runs below, so failing to make it stops the test instead of
    // failing every run.
    ASSERT_TRUE (wine.runner.ensurePrefix());

    // Whole codes, also those whose low 8 bits are 0 (Wine's own status would say success).
    for (int code : {3, 256, 1603})
    {
        auto run = wine.runner.start (probeProgram(), "exit " + juce::String (code), true);
        EXPECT_TRUE (run.started);
        EXPECT_EQ (run.exitCode, code);
    }

    // A file that looks like a PE file but is none does not start in Wine either.
    TempFolder dir;
    auto broken = dir / "broken.exe";
    juce::MemoryBlock bytes (128, true);
    // Offset 0x3c holds where the PE signature lives. Pointing it at 0x40 and writing the
    // signature there passes isPortableExecutable, while the remaining zero bytes describe no
    // runnable program.
    bytes[0] = 'M', bytes[1] = 'Z', bytes[0x3c] = 0x40;
    bytes.copyFrom ("PE\0\0", 0x40, 4);
    broken.replaceWithData (bytes.getData(), bytes.getSize());
    ASSERT_TRUE (WineRunner::isPortableExecutable (broken));
    auto notStarted = wine.runner.start (broken, {}, true);
    EXPECT_FALSE (notStarted.started);
    EXPECT_NE (notStarted.error, 0);

    // The parameter text reaches the Windows program as the same arguments.
    const auto out = juce::String ("C:\\qlm-args-") + juce::String (juce::Random().nextInt64()) + ".txt";
    // After args and the file come four arguments: a b from its quotes, q"x with its escaped
    // quote, back\slash with its backslash kept, and an empty one from the empty quotes, which
    // becomes the empty last line.
    auto args = wine.runner.start (probeProgram(), "args " + out + " \"a b\" q\\\"x back\\slash \"\"", true);
    EXPECT_TRUE (args.started);
    EXPECT_EQ (args.exitCode, 0);
    auto written = wine.prefix.hostPath (out);
    EXPECT_EQ (written.loadFileAsString(), "a b\nq\"x\nback\\slash\n\n");
    written.deleteFile();
}

TEST (WineRunner, WhatAProgramWroteIsInTheHiveAfterItsRun)
{
    WineFixture wine;
    auto installer = demoInstaller ("QeloDemoVerb-2.0.0.exe");
    if (!wine.runner.hasWine() || !installer.existsAsFile())
        GTEST_SKIP() << "Wine or the demo installers are missing";

    const auto key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QeloDemoVerb_is1";
    auto installed = wine.runner.start (installer, "/VERYSILENT", true);
    ASSERT_TRUE (installed.started);
    EXPECT_EQ (installed.exitCode, 0);
    // The hive file is read after the installer returns, so the version under its uninstall key
    // shows that the installer's registry writes reached the file.
    auto hive = qlm::RegistryHive::load (wine.prefix.systemHive());
    EXPECT_EQ (hive.readString (key, "DisplayVersion"), "2.0.0");
    EXPECT_TRUE (wine.prefix.hostPath ("C:\\Program Files\\Qelo Audio\\QeloDemoVerb\\QeloDemoVerb.dat").existsAsFile());

    auto uninstaller = wine.prefix.hostPath ("C:\\Program Files\\Qelo Audio\\QeloDemoVerb\\unins000.exe");
    auto removed = wine.runner.start (uninstaller, "/VERYSILENT", true);
    EXPECT_TRUE (removed.started);
    EXPECT_EQ (removed.exitCode, 0);
    // Reloading the hive after the uninstaller shows the key gone from the file, not just from the
    // copy loaded earlier.
    EXPECT_FALSE (qlm::RegistryHive::load (wine.prefix.systemHive()).keyExists (key));
}

TEST (ProcessTable, ListsAProgramRunningUnderWineByItsWindowsName)
{
    WineFixture wine;
    if (!wine.usable())
        GTEST_SKIP() << "Wine or the MinGW-w64 test program is missing";
    TempFolder dir;
    auto host = dir / "Reaper Probe.exe";
    ASSERT_TRUE (probeProgram().copyFileTo (host));

    // The probe sleeps 4000 ms without being waited for, which gives a window in which it must
    // appear in the table under its Windows file name, space included.
    auto started = wine.runner.start (host, "sleep 4000", false);
    ASSERT_TRUE (started.started);
    bool seen = false;
    // The sleep sits in the loop's increment, so the first look is immediate, and up to 150 looks
    // 100 ms apart allow 15 s.
    for (int i = 0; i < 150 && !seen; ++i, juce::Thread::sleep (100))
        seen = qlm::ProcessTable::executableNames().contains ("Reaper Probe.exe");
    EXPECT_TRUE (seen);
}
