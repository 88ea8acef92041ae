// The platform rules on the simulated Windows host: a Wine prefix, /proc, libcrypto, libsecret.
#include "platform/sim/SimOsLayer.h"
#include "core/ApiRecords.h"
#include "platform/CredentialStore.h"
#include "platform/PlatformNames.h"
#include "platform/ScopedPlatformOverride.h"
#include "platform/WindowsPlatform.h"
#include "sim/SimTestSupport.h"

#include <gtest/gtest.h>

#include "core/Sha256.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using namespace qlm;
using namespace qlm::simtest;

namespace
{
// These are the key paths that detection names in its source string; the 32-bit view lives under
// WOW6432Node.
const juce::String uninstallRoot = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const juce::String uninstallRoot32 =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// The options start from their defaults. Passing false for withWine clears both the wine and
// wineServer files, so these tests run without Wine.
SimOsLayer::Options optionsFor (const juce::File& prefix, bool withWine = true)
{
    SimOsLayer::Options options;
    options.prefix = prefix;
    if (!withWine)
        options.wine = options.wineServer = juce::File();
    return options;
}

// The manifest is marked valid, and its product id and installer id are both appId. Detection
// looks for the uninstall key appId followed by _is1.
Manifest manifest (const juce::String& appId, const juce::StringArray& markers = {})
{
    Manifest m;
    m.product_id = appId;
    m.valid = true;
    m.install_windows.inno_app_id = appId;
    m.install_windows.markers = markers;
    return m;
}
} // namespace

TEST (SimOsLayer, DetectsProductsFromThePrefixHiveAndDrives)
{
    TempFolder dir;
    auto prefix = dir / "prefix";
    // The prefix directory does not exist yet, so the first detect finds neither a hive nor a
    // drive.
    SimOsLayer layer (optionsFor (prefix, false));
    ScopedPlatformOverride seam (layer);
    WindowsPlatform platform;

    // Nothing is there before the prefix exists.
    EXPECT_FALSE (platform.detect (manifest ("Foo", {"%ProgramFiles%\\Foo"})).installed);

    prefix.getChildFile ("drive_c/Program Files/Common Files/VST3").createDirectory();
    prefix.getChildFile ("drive_c/Program Files/Common Files/VST3/Foo.vst3").create();
    // The hive is in Wine's text format, with doubled backslashes in the key names. Foo_is1 sits
    // in the native view and Bar_is1 in the Wow6432Node view; Bar has only a quiet uninstall
    // string.
    prefix.getChildFile ("system.reg")
        .replaceWithText (
            "WINE REGISTRY Version 2\n\n"
            "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Foo_is1] 1\n"
            "\"DisplayVersion\"=\"2.1.0\"\n"
            "\"UninstallString\"=\"\\\"C:\\\\Program Files\\\\Foo\\\\unins000.exe\\\"\"\n"
            "[Software\\\\Wow6432Node\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Bar_is1] 1\n"
            "\"DisplayVersion\"=\"1.0\"\n"
            "\"QuietUninstallString\"=str(2):\"%ProgramFiles(x86)%\\\\Bar\\\\u.exe /S\"\n");

    // The lower-case id still finds Foo_is1, and the source repeats the manifest's spelling. The
    // marker matches Foo.vst3 regardless of case and is reported as its expanded C: path.
    // C:\Missing is left out of foundMarkers.
    auto foo = platform.detect (manifest ("foo", {"%CommonProgramFiles%\\VST3\\foo.VST3", "C:\\Missing"}));
    EXPECT_TRUE (foo.installed);
    EXPECT_EQ (foo.version, "2.1.0");
    // Foo's key has no quiet string, so the plain UninstallString gets the default silent switches
    // appended.
    EXPECT_EQ (foo.uninstallCommand,
               "\"C:\\Program Files\\Foo\\unins000.exe\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART");
    EXPECT_EQ (foo.source, "registry " + uninstallRoot + "foo_is1\\");
    EXPECT_EQ (foo.foundMarkers, juce::StringArray ({"C:\\Program Files\\Common Files\\VST3\\foo.VST3"}));

    auto bar = platform.detect (manifest ("Bar"));
    EXPECT_TRUE (bar.installed);
    // A quiet uninstall string is taken as written, with its environment reference left
    // unexpanded.
    EXPECT_EQ (bar.uninstallCommand, "%ProgramFiles(x86)%\\Bar\\u.exe /S");
    EXPECT_EQ (bar.source, "registry " + uninstallRoot32 + "Bar_is1\\");

    // An install changes the hive file; the next detection reads the new one.
    juce::Thread::sleep (20);
    prefix.getChildFile ("system.reg").replaceWithText ("WINE REGISTRY Version 2\n");
    EXPECT_FALSE (platform.detect (manifest ("Foo")).installed);
    // Keys under HKEY_CURRENT_USER are absent in this prefix as well.
    EXPECT_FALSE (layer.registryKeyExists ("HKEY_CURRENT_USER\\Software"));
}

TEST (SimOsLayer, AnswersForThisHost)
{
    TempFolder dir;
    SimOsLayer layer (optionsFor (dir / "prefix", false));
    ScopedPlatformOverride seam (layer);
    WindowsPlatform platform;

    // The elevated answer follows this process's effective user id, so it is true only when the
    // tests run as root.
    EXPECT_EQ (platform.isElevated(), geteuid() == 0);
    // This machine's Desktop, only when it is there (the tests' private home has none at first).
    const auto desktop = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Desktop");
    // desktopFolder gives an empty juce::File while the folder is missing, and the real folder
    // once it exists.
    desktop.deleteRecursively();
    EXPECT_EQ (platform.desktopFolder(), juce::File());
    ASSERT_TRUE (desktop.createDirectory());
    EXPECT_EQ (platform.desktopFolder(), desktop);
    desktop.deleteRecursively();
    // QLM_TESTS was asked for twice but is reported once. The lower-case name with .exe does not
    // count as a match.
    EXPECT_EQ (platform.runningProcesses ({"QLM_TESTS", "qlm_tests.exe", "QLM_TESTS"}),
               juce::StringArray ({"QLM_TESTS"}));
    // Each reference expands on its own, even the one in the middle of the path. APPDATA becomes a
    // C: path under users that uses the layer's own USERNAME.
    EXPECT_EQ (expandEnvironmentPath ("%ProgramFiles%\\Qelo Audio\\%APPDATA%"),
               "C:\\Program Files\\Qelo Audio\\C:\\users\\" + layer.environmentVariable ("USERNAME") +
                   "\\AppData\\Roaming");

    juce::String detail;
    auto text = dir / "setup.exe";
    text.replaceWithText ("no program");
    // A file that is not a program fails the check, and the detail carries the raw code in
    // lower-case hex.
    EXPECT_FALSE (platform.verifySignature (text, {}, detail));
    EXPECT_EQ (detail, "signature check failed (0x800b0003)");
    // This block runs only where the probe program is available.
    if (probeProgram().existsAsFile())
    {
        EXPECT_FALSE (platform.verifySignature (probeProgram(), {}, detail));
        EXPECT_EQ (detail, "the installer is not signed");

        // Without Wine a Windows program does not start, and nothing pretends it did.
        auto start = platform.runElevatedAndWait (probeProgram(), "exit 0");
        // The start is reported as not started, and the error carries code 193 from the layer.
        EXPECT_FALSE (start.started);
        EXPECT_EQ (start.error, "Could not start the installer (error 193).");
    }

    auto script = dir / "tool.sh";
    // JUCE writes \r\n line ends by default. A \r after /bin/sh would name an interpreter that
    // does not exist, so the script is written with plain \n.
    script.replaceWithText ("#!/bin/sh\nexit 7\n", false, false, "\n");
    script.setExecutePermission (true);
    // A native executable runs directly on the host, and its exit code 7 comes back.
    auto native = platform.runElevatedAndWait (script, "");
    EXPECT_TRUE (native.started);
    EXPECT_EQ (native.exitCode, 7);
    // A program that does not exist fails to start with error 2.
    auto missing = platform.runElevated (dir / "missing.exe", "");
    EXPECT_EQ (missing.error, "Could not start the installer (error 2).");
}

TEST (SimOsLayer, OneSignatureCheckVerifiesTheFileOnce)
{
    TempFolder dir;
    auto options = optionsFor (dir / "prefix", false);
    int verifications = 0;
    // The real verifier is wrapped in a counter, so the test can see how often a file is verified.
    options.verify = [&verifications] (const juce::File& file)
    {
        ++verifications;
        return AuthenticodeVerifier().verify (file);
    };
    SimOsLayer layer (options);
    ScopedPlatformOverride seam (layer);
    WindowsPlatform platform;

    auto text = dir / "setup.exe";
    text.replaceWithText ("no program");
    juce::String detail;
    // A full signature check, with its code and its detail, reaches the verifier exactly once.
    EXPECT_FALSE (platform.verifySignature (text, {}, detail));
    EXPECT_EQ (detail, "signature check failed (0x800b0003)");
    EXPECT_EQ (verifications, 1);

    // A direct checkTrust call verifies again, which brings the count to 2, and it reports the
    // same code.
    const auto check = layer.checkTrust (text.getFullPathName());
    EXPECT_EQ (check.code, 0x800B0003u);
    EXPECT_EQ (verifications, 2);
}

// Another process of the user swaps the checked file for its own between the check and the
// start: what is read and started through the hold is still the file that was held.
TEST (SimOsLayer, AHeldFileIsReadAndStartedWhateverBecomesOfItsName)
{
    TempFolder dir;
    SimOsLayer layer (optionsFor (dir / "prefix", false));
    ScopedPlatformOverride seam (layer);
    WindowsPlatform platform;

    const auto installer = dir / "setup.sh", intruder = dir / "intruder.sh", out = dir / "ran.txt";
    // Each script appends its own name to the out file and exits with its own code. Both the
    // output and the exit code therefore show which file ran.
    auto script = [&out] (const char* who, int code)
    {
        return juce::String ("#!/bin/sh\necho ") + who + " >> \"" + out.getFullPathName() + "\"\nexit " +
               juce::String (code) + "\n";
    };
    auto write = [] (const juce::File& f, const juce::String& text)
    {
        ASSERT_TRUE (f.replaceWithText (text, false, false, "\n"));
        ASSERT_TRUE (f.setExecutePermission (true));
    };
    write (installer, script ("checked", 7));
    // This is the digest of the checked content. It is compared later against the name after the
    // swap and against the held path.
    const auto checkedSha = sha256OfFile (installer);

    // The held path is an open descriptor under /proc/<pid>/fd. It keeps reaching the same file
    // after the name is reused.
    auto held = platform.holdFile (installer);
    ASSERT_NE (held, nullptr);
    const juce::File heldFile (held->path());
    EXPECT_EQ (held->path(), "/proc/" + juce::String ((int)getpid()) + "/fd/" + heldFile.getFileName());

    // Replaced by a rename over it, as an attacker would.
    write (intruder, script ("intruder", 9));
    // The rename replaces the directory entry. The name now leads to new content, while the
    // descriptor still reaches the old file.
    ASSERT_TRUE (intruder.moveFileTo (installer));
    EXPECT_NE (sha256OfFile (installer), checkedSha);

    EXPECT_EQ (sha256OfFile (heldFile), checkedSha);
    // The held file keeps the size of the checked script, not that of the script now under the
    // name.
    EXPECT_EQ (heldFile.getSize(), (juce::int64)script ("checked", 7).length());
    // Started through the held path, the checked script runs, so its code 7 comes back rather than
    // the 9 of the script that replaced it.
    const auto waited = platform.runElevatedAndWait (heldFile, "");
    EXPECT_TRUE (waited.started) << waited.error;
    EXPECT_EQ (waited.exitCode, 7);

    // Not waited for, it keeps the file even once the hold has ended.
    const auto detached = platform.runElevated (heldFile, "");
    EXPECT_TRUE (detached.started) << detached.error;
    // The hold ends right after a detached start, and the started process must still get the file.
    held.reset();
    // The loop polls up to 200 times, 10 ms apart, until both lines are there: "checked\nchecked"
    // trimmed is 7 + 1 + 7 = 15 characters.
    for (int i = 0; i < 200 && out.loadFileAsString().trim().length() < 15; ++i)
        juce::Thread::sleep (10);
    EXPECT_EQ (out.loadFileAsString(), "checked\nchecked\n");

    // Deleted: the same.
    write (installer, script ("checked", 3));
    held = platform.holdFile (installer);
    ASSERT_NE (held, nullptr);
    // Even with its name gone, the held path still runs the deleted script, which exits with code
    // 3.
    ASSERT_TRUE (installer.deleteFile());
    EXPECT_EQ (platform.runElevatedAndWait (juce::File (held->path()), "").exitCode, 3);
}

TEST (SimOsLayer, HoldsOnlyAPlainFile)
{
    TempFolder dir;
    SimOsLayer layer (optionsFor (dir / "prefix", false));
    const auto pipe = dir / "pipe.exe";
    // The FIFO gives the test something that is neither a file nor a directory.
    ASSERT_EQ (mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);

    // No hold is given for a missing file, a directory, a FIFO or a network path.
    EXPECT_EQ (layer.holdFile ((dir / "missing.exe").getFullPathName()), nullptr);
    EXPECT_EQ (layer.holdFile (dir.folder.getFullPathName()), nullptr);
    EXPECT_EQ (layer.holdFile (pipe.getFullPathName()), nullptr); // and does not wait for a writer
    EXPECT_EQ (layer.holdFile ("\\\\server\\share\\setup.exe"), nullptr);

    // A Windows path names the file in the prefix.
    ASSERT_TRUE ((dir / "prefix/drive_c/Q").createDirectory());
    ASSERT_TRUE ((dir / "prefix/drive_c/Q/setup.exe").replaceWithText ("x"));
    auto held = layer.holdFile ("C:\\Q\\setup.exe");
    ASSERT_NE (held, nullptr);
    EXPECT_EQ (juce::File (held->path()).loadFileAsString(), "x");
}

TEST (SimOsLayer, RefreshTokenInTheSecretService)
{
    TempFolder dir;
    SimOsLayer layer (optionsFor (dir / "prefix", false));
    ScopedPlatformOverride seam (layer);

    juce::String error;
    // The non-ASCII character checks that UTF-8 survives the round trip. The random UUID makes
    // sure a value left by an earlier run cannot match.
    const auto token = juce::String::fromUTF8 ("tok\xc3\xa9n-") + juce::Uuid().toString();
    // When no Secret Service is reachable the test is skipped. If QLM_REQUIRE_SECRET_SERVICE is
    // set, the failed write fails the test instead.
    if (!CredentialStore::writeRefreshToken (token, error))
    {
        if (std::getenv ("QLM_REQUIRE_SECRET_SERVICE") == nullptr)
            GTEST_SKIP() << "no Secret Service on this session (the private-keyring test entry runs this)";
        FAIL() << error;
    }
    EXPECT_EQ (CredentialStore::readRefreshToken(), token);
    EXPECT_TRUE (CredentialStore::deleteRefreshToken());
    EXPECT_EQ (CredentialStore::readRefreshToken(), "");
    // A second delete, with nothing stored, still reports success.
    EXPECT_TRUE (CredentialStore::deleteRefreshToken()); // nothing left counts as deleted
}

TEST (SimOsLayer, WithoutASecretServiceTheTokenIsNotKept)
{
    // The session bus now points at a socket path that does not exist. This setting stays for the
    // rest of the test process, so the Secret Service cannot be reached.
    setenv ("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qlm-bus", 1);
    TempFolder dir;
    SimOsLayer layer (optionsFor (dir / "prefix", false));
    ScopedPlatformOverride seam (layer);

    juce::String error;
    EXPECT_FALSE (CredentialStore::writeRefreshToken ("refresh-token", error));
    // The failure is reported with the Windows wording and error code that the platform layer uses
    // for a refused write.
    EXPECT_EQ (error, "Windows Credential Manager refused the write (error 1312).");
    EXPECT_EQ (CredentialStore::readRefreshToken(), "");
}

TEST (SimOsLayer, IsTheDefaultLayerWithItsPrefixASetting)
{
    // QELO_WINE_PREFIX sets the prefix of the layer that createDefault returns.
    setenv ("QELO_WINE_PREFIX", "/tmp/qlm-configured-prefix", 1);
    auto layer = OsLayer::createDefault();
    auto* sim = dynamic_cast<SimOsLayer*> (layer.get());
    ASSERT_NE (sim, nullptr);
    EXPECT_EQ (sim->prefix().folder(), juce::File ("/tmp/qlm-configured-prefix"));

    unsetenv ("QELO_WINE_PREFIX");
    // Without the variable or a settings file, the prefix is the wine folder under the user's
    // application data.
    const auto byDefault = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                               .getChildFile ("Qelo Audio/License Manager/wine");
    EXPECT_EQ (SimOsLayer::Options::fromSettings().prefix, byDefault);

    // A settings file nested past any real one is not parsed: the default stands.
    const auto settingsFile = byDefault.getSiblingFile ("settings.json");
    ASSERT_TRUE (settingsFile.getParentDirectory().createDirectory());
    // 60000 nested brackets go deeper than the parser accepts. fromSettings must then ignore the
    // whole file, including its wine_prefix, and keep the default.
    ASSERT_TRUE (settingsFile.replaceWithText (R"({"wine_prefix": "/tmp/qlm-x", "deep": )" +
                                               juce::String::repeatedString ("[", 60000)));
    EXPECT_EQ (SimOsLayer::Options::fromSettings().prefix, byDefault);
    // The settings file is removed so that later tests see no settings.
    settingsFile.deleteFile();
}

// A real install, detection, signature check and both uninstall ways through Wine.
TEST (SimOsLayer, InstallsDetectsAndUninstallsAWindowsProgram)
{
    auto installer = demoInstaller ("QeloDemoSynth-1.0.0.exe");
    SimOsLayer layer (optionsFor (sharedWinePrefix()));
    // The test is skipped when Wine is not installed or the demo installer is missing.
    if (WineRunner::installedWine() == juce::File() || !installer.existsAsFile())
        GTEST_SKIP() << "Wine or the demo installers are missing";
    ScopedPlatformOverride seam (layer);
    WindowsPlatform platform;

    SignatureInfo pinned;
    // The expected signer's thumbprint is read from the file next to the installer, with its line
    // end trimmed.
    pinned.thumbprint = installer.getSiblingFile ("signing-thumbprint.txt").loadFileAsString().trim();
    juce::String detail;
    EXPECT_TRUE (platform.verifySignature (installer, pinned, detail));
    // The detail shows that the check passed through the pinned signer, with the root not publicly
    // trusted.
    EXPECT_EQ (detail, "signature by the pinned signer " + pinned.thumbprint + " (root not publicly trusted)");

    auto product = manifest ("QeloDemoSynth", {"%CommonProgramFiles%\\VST3\\QeloDemoSynth.vst3"});
    product.uninstall_windows.method = "paths";
    // The folder with a trailing backslash: it still reaches the interpreter as one argument.
    product.uninstall_windows.remove_paths = {"%ProgramFiles%\\Qelo Audio\\QeloDemoSynth\\",
                                              "%CommonProgramFiles%\\VST3\\QeloDemoSynth.vst3"};
    // hostPath maps a C: path to its file inside the prefix, so the test can look at what the
    // installer left.
    const auto plugin = layer.prefix().hostPath ("C:\\Program Files\\Common Files\\VST3\\QeloDemoSynth.vst3");
    const auto folder = layer.prefix().hostPath ("C:\\Program Files\\Qelo Audio\\QeloDemoSynth");

    // Each install must exit with 0 and leave the native _is1 key at version 1.0.0, with exactly
    // one marker found.
    auto install = [&]
    {
        auto run = platform.runElevatedAndWait (installer, platform.silentArgs (product));
        EXPECT_TRUE (run.started) << run.error;
        EXPECT_EQ (run.exitCode, 0);
        auto found = platform.detect (product);
        EXPECT_TRUE (found.installed);
        EXPECT_EQ (found.version, "1.0.0");
        EXPECT_EQ (found.source, "registry " + uninstallRoot + "QeloDemoSynth_is1\\");
        EXPECT_EQ (found.foundMarkers.size(), 1);
        return found;
    };

    // Its own uninstaller, from the key.
    auto found = install();
    EXPECT_TRUE (found.uninstallCommand.contains ("unins000.exe"));
    juce::String error;
    // With a command from the key, uninstall runs the program's own uninstaller, and afterwards
    // both the key and the markers are gone.
    EXPECT_TRUE (platform.uninstall (product, found, error)) << error;
    auto gone = platform.detect (product);
    EXPECT_FALSE (gone.installed);
    EXPECT_TRUE (gone.foundMarkers.isEmpty());

    // The paths method: Wine's command interpreter deletes what the installer made.
    found = install();
    EXPECT_TRUE (plugin.existsAsFile() && folder.isDirectory());
    // With the command cleared, uninstall uses the manifest's paths method, and Wine's cmd.exe
    // removes the plug-in and the folder.
    found.uninstallCommand.clear();
    EXPECT_TRUE (platform.uninstall (product, found, error)) << error;
    EXPECT_FALSE (plugin.exists());
    EXPECT_FALSE (folder.exists());
    // The files are gone, but detection still finds the key, which the next step removes.
    EXPECT_TRUE (platform.detect (product).foundMarkers.isEmpty());

    // The key is left for the uninstaller that is gone now: remove it with Wine's reg.exe.
    auto reg = layer.shellRunAs ("C:\\Windows\\System32\\reg.exe",
                                 "delete \"" + uninstallRoot + "QeloDemoSynth_is1\" /f", true);
    EXPECT_TRUE (reg.started);
    EXPECT_EQ (reg.exitCode, 0);
    EXPECT_FALSE (platform.detect (product).installed);
}

// The swap under Wine: a signed installer is held, another program is put under its name,
// and the check and the start through the hold still see the signed one.
TEST (SimOsLayer, AHeldWindowsProgramIsCheckedAndRunWhateverReplacesIt)
{
    const auto exit3 = demoInstaller ("QeloDemoSynth-1.1.0-exit3.exe"),
               exit5 = demoInstaller ("QeloDemoSynth-1.1.0-exit5.exe");
    SimOsLayer layer (optionsFor (sharedWinePrefix()));
    // Both installer variants and the probe are needed, as well as Wine.
    if (WineRunner::installedWine() == juce::File() || !exit3.existsAsFile() || !exit5.existsAsFile() ||
        !probeProgram().existsAsFile())
        GTEST_SKIP() << "Wine or the demo installers are missing";
    ScopedPlatformOverride seam (layer);
    WindowsPlatform platform;

    TempFolder dir;
    const auto installer = dir / "QeloDemoSynth-1.1.0.exe";
    // A copy is held rather than the built installer, so swapping its name leaves the demo files
    // untouched.
    ASSERT_TRUE (exit3.copyFileTo (installer));
    SignatureInfo pinned;
    pinned.thumbprint = exit3.getSiblingFile ("signing-thumbprint.txt").loadFileAsString().trim();

    auto held = platform.holdFile (installer);
    ASSERT_NE (held, nullptr);
    const juce::File heldFile (held->path());

    // An unsigned program in its place: the check through the hold sees the signed one.
    ASSERT_TRUE (probeProgram().copyFileTo (dir / "unsigned.exe"));
    ASSERT_TRUE ((dir / "unsigned.exe").moveFileTo (installer));
    juce::String detail;
    // Checked by name, the file is now the unsigned probe and fails. Checked through the hold, it
    // is still the signed copy and passes.
    EXPECT_FALSE (platform.verifySignature (installer, pinned, detail));
    EXPECT_TRUE (platform.verifySignature (heldFile, pinned, detail)) << detail;

    // Another signed program (exit code 5) in its place: the held one (exit code 3) runs.
    ASSERT_TRUE (exit5.copyFileTo (dir / "other.exe"));
    ASSERT_TRUE ((dir / "other.exe").moveFileTo (installer));
    // Exit code 3 shows that the held copy ran, not the exit-5 program now under its name.
    const auto run = platform.runElevatedAndWait (heldFile, "/VERYSILENT");
    EXPECT_TRUE (run.started) << run.error;
    EXPECT_EQ (run.exitCode, 3);

    // Not waited for, the held program runs even once the hold has ended. The wine server,
    // which opens the program too, is already running here, as another program keeps it up.
    const auto probe = dir / "probe.exe", out = dir / "args.txt", sleeper = dir / "sleeper.exe";
    ASSERT_TRUE (probeProgram().copyFileTo (sleeper));
    ASSERT_TRUE (platform.runElevated (sleeper, "sleep 4000").started);
    // The pause gives the sleeper time to bring the wine server up before the hold is taken.
    juce::Thread::sleep (1000);
    ASSERT_TRUE (probeProgram().copyFileTo (probe));
    held = platform.holdFile (probe);
    ASSERT_NE (held, nullptr);
    ASSERT_TRUE (exit5.copyFileTo (dir / "other.exe"));
    ASSERT_TRUE ((dir / "other.exe").moveFileTo (probe));
    // The output file is passed as its Windows path inside the prefix, followed by the word held,
    // which the test expects to find in args.txt.
    const auto detached =
        platform.runElevated (juce::File (held->path()), "args \"" + layer.prefix().windowsPath (out) + "\" held");
    EXPECT_TRUE (detached.started) << detached.error;
    held.reset();
    // The loop polls up to 600 times 50 ms, which is 30 seconds, because the hold ends before the
    // started program has written anything.
    for (int i = 0; i < 600 && out.loadFileAsString().isEmpty(); ++i)
        juce::Thread::sleep (50);
    EXPECT_EQ (out.loadFileAsString(), "held\n");
}
