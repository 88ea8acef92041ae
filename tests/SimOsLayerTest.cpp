// The platform rules on the simulated Windows host: a Wine prefix, /proc, libcrypto, libsecret.
#include "platform/sim/SimOsLayer.h"
#include "core/ApiRecords.h"
#include "platform/CredentialStore.h"
#include "platform/PlatformNames.h"
#include "platform/ScopedPlatformOverride.h"
#include "platform/WindowsPlatform.h"
#include "sim/SimTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

using namespace qlm;
using namespace qlm::simtest;

namespace
{
const juce::String uninstallRoot = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const juce::String uninstallRoot32 =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

SimOsLayer::Options optionsFor (const juce::File& prefix, bool withWine = true)
{
    SimOsLayer::Options options;
    options.prefix = prefix;
    if (!withWine)
        options.wine = options.wineServer = juce::File();
    return options;
}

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
    SimOsLayer layer (optionsFor (prefix, false));
    ScopedPlatformOverride seam (layer);
    WindowsPlatform platform;

    // Nothing is there before the prefix exists.
    EXPECT_FALSE (platform.detect (manifest ("Foo", {"%ProgramFiles%\\Foo"})).installed);

    prefix.getChildFile ("drive_c/Program Files/Common Files/VST3").createDirectory();
    prefix.getChildFile ("drive_c/Program Files/Common Files/VST3/Foo.vst3").create();
    prefix.getChildFile ("system.reg")
        .replaceWithText (
            "WINE REGISTRY Version 2\n\n"
            "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Foo_is1] 1\n"
            "\"DisplayVersion\"=\"2.1.0\"\n"
            "\"UninstallString\"=\"\\\"C:\\\\Program Files\\\\Foo\\\\unins000.exe\\\"\"\n"
            "[Software\\\\Wow6432Node\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Bar_is1] 1\n"
            "\"DisplayVersion\"=\"1.0\"\n"
            "\"QuietUninstallString\"=str(2):\"%ProgramFiles(x86)%\\\\Bar\\\\u.exe /S\"\n");

    auto foo = platform.detect (manifest ("foo", {"%CommonProgramFiles%\\VST3\\foo.VST3", "C:\\Missing"}));
    EXPECT_TRUE (foo.installed);
    EXPECT_EQ (foo.version, "2.1.0");
    EXPECT_EQ (foo.uninstallCommand,
               "\"C:\\Program Files\\Foo\\unins000.exe\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART");
    EXPECT_EQ (foo.source, "registry " + uninstallRoot + "foo_is1\\");
    EXPECT_EQ (foo.foundMarkers, juce::StringArray ({"C:\\Program Files\\Common Files\\VST3\\foo.VST3"}));

    auto bar = platform.detect (manifest ("Bar"));
    EXPECT_TRUE (bar.installed);
    EXPECT_EQ (bar.uninstallCommand, "%ProgramFiles(x86)%\\Bar\\u.exe /S");
    EXPECT_EQ (bar.source, "registry " + uninstallRoot32 + "Bar_is1\\");

    // An install changes the hive file; the next detection reads the new one.
    juce::Thread::sleep (20);
    prefix.getChildFile ("system.reg").replaceWithText ("WINE REGISTRY Version 2\n");
    EXPECT_FALSE (platform.detect (manifest ("Foo")).installed);
    EXPECT_FALSE (layer.registryKeyExists ("HKEY_CURRENT_USER\\Software"));
}

TEST (SimOsLayer, AnswersForThisHost)
{
    TempFolder dir;
    SimOsLayer layer (optionsFor (dir / "prefix", false));
    ScopedPlatformOverride seam (layer);
    WindowsPlatform platform;

    EXPECT_EQ (platform.isElevated(), geteuid() == 0);
    EXPECT_EQ (platform.runningProcesses ({"QLM_TESTS", "qlm_tests.exe", "QLM_TESTS"}),
               juce::StringArray ({"QLM_TESTS"}));
    EXPECT_EQ (expandEnvironmentPath ("%ProgramFiles%\\Qelo Audio\\%APPDATA%"),
               "C:\\Program Files\\Qelo Audio\\C:\\users\\" + layer.environmentVariable ("USERNAME") +
                   "\\AppData\\Roaming");

    juce::String detail;
    auto text = dir / "setup.exe";
    text.replaceWithText ("no program");
    EXPECT_FALSE (platform.verifySignature (text, {}, detail));
    EXPECT_EQ (detail, "signature check failed (0x800b0003)");
    if (probeProgram().existsAsFile())
    {
        EXPECT_FALSE (platform.verifySignature (probeProgram(), {}, detail));
        EXPECT_EQ (detail, "the installer is not signed");

        // Without Wine a Windows program does not start, and nothing pretends it did.
        auto start = platform.runElevatedAndWait (probeProgram(), "exit 0");
        EXPECT_FALSE (start.started);
        EXPECT_EQ (start.error, "Could not start the installer (error 193).");
    }

    auto script = dir / "tool.sh";
    script.replaceWithText ("#!/bin/sh\nexit 7\n", false, false, "\n");
    script.setExecutePermission (true);
    auto native = platform.runElevatedAndWait (script, "");
    EXPECT_TRUE (native.started);
    EXPECT_EQ (native.exitCode, 7);
    auto missing = platform.runElevated (dir / "missing.exe", "");
    EXPECT_EQ (missing.error, "Could not start the installer (error 2).");
}

TEST (SimOsLayer, RefreshTokenInTheSecretService)
{
    TempFolder dir;
    SimOsLayer layer (optionsFor (dir / "prefix", false));
    ScopedPlatformOverride seam (layer);

    juce::String error;
    const auto token = juce::String::fromUTF8 ("tok\xc3\xa9n-") + juce::Uuid().toString();
    if (!CredentialStore::writeRefreshToken (token, error))
    {
        if (std::getenv ("QLM_REQUIRE_SECRET_SERVICE") == nullptr)
            GTEST_SKIP() << "no Secret Service on this session (the private-keyring test entry runs this)";
        FAIL() << error;
    }
    EXPECT_EQ (CredentialStore::readRefreshToken(), token);
    EXPECT_TRUE (CredentialStore::deleteRefreshToken());
    EXPECT_EQ (CredentialStore::readRefreshToken(), "");
    EXPECT_TRUE (CredentialStore::deleteRefreshToken()); // nothing left counts as deleted
}

TEST (SimOsLayer, WithoutASecretServiceTheTokenIsNotKept)
{
    setenv ("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qlm-bus", 1);
    TempFolder dir;
    SimOsLayer layer (optionsFor (dir / "prefix", false));
    ScopedPlatformOverride seam (layer);

    juce::String error;
    EXPECT_FALSE (CredentialStore::writeRefreshToken ("refresh-token", error));
    EXPECT_EQ (error, "Windows Credential Manager refused the write (error 1312).");
    EXPECT_EQ (CredentialStore::readRefreshToken(), "");
}

TEST (SimOsLayer, IsTheDefaultLayerWithItsPrefixASetting)
{
    setenv ("QELO_WINE_PREFIX", "/tmp/qlm-configured-prefix", 1);
    auto layer = OsLayer::createDefault();
    auto* sim = dynamic_cast<SimOsLayer*> (layer.get());
    ASSERT_NE (sim, nullptr);
    EXPECT_EQ (sim->prefix().folder(), juce::File ("/tmp/qlm-configured-prefix"));

    unsetenv ("QELO_WINE_PREFIX");
    const auto byDefault = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                               .getChildFile ("Qelo Audio/License Manager/wine");
    EXPECT_EQ (SimOsLayer::Options::fromSettings().prefix, byDefault);

    // A settings file nested past any real one is not parsed: the default stands.
    const auto settingsFile = byDefault.getSiblingFile ("settings.json");
    ASSERT_TRUE (settingsFile.getParentDirectory().createDirectory());
    ASSERT_TRUE (settingsFile.replaceWithText (R"({"wine_prefix": "/tmp/qlm-x", "deep": )" +
                                               juce::String::repeatedString ("[", 60000)));
    EXPECT_EQ (SimOsLayer::Options::fromSettings().prefix, byDefault);
    settingsFile.deleteFile();
}

// A real install, detection, signature check and both uninstall ways through Wine.
TEST (SimOsLayer, InstallsDetectsAndUninstallsAWindowsProgram)
{
    auto installer = demoInstaller ("QeloDemoSynth-1.0.0.exe");
    SimOsLayer layer (optionsFor (sharedWinePrefix()));
    if (WineRunner::installedWine() == juce::File() || !installer.existsAsFile())
        GTEST_SKIP() << "Wine or the demo installers are missing";
    ScopedPlatformOverride seam (layer);
    WindowsPlatform platform;

    SignatureInfo pinned;
    pinned.thumbprint = installer.getSiblingFile ("signing-thumbprint.txt").loadFileAsString().trim();
    juce::String detail;
    EXPECT_TRUE (platform.verifySignature (installer, pinned, detail));
    EXPECT_EQ (detail, "signature by the pinned signer " + pinned.thumbprint + " (root not publicly trusted)");

    auto product = manifest ("QeloDemoSynth", {"%CommonProgramFiles%\\VST3\\QeloDemoSynth.vst3"});
    product.uninstall_windows.method = "paths";
    product.uninstall_windows.remove_paths = {"%ProgramFiles%\\Qelo Audio\\QeloDemoSynth",
                                              "%CommonProgramFiles%\\VST3\\QeloDemoSynth.vst3"};
    const auto plugin = layer.prefix().hostPath ("C:\\Program Files\\Common Files\\VST3\\QeloDemoSynth.vst3");
    const auto folder = layer.prefix().hostPath ("C:\\Program Files\\Qelo Audio\\QeloDemoSynth");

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
    EXPECT_TRUE (platform.uninstall (product, found, error)) << error;
    auto gone = platform.detect (product);
    EXPECT_FALSE (gone.installed);
    EXPECT_TRUE (gone.foundMarkers.isEmpty());

    // The paths method: Wine's command interpreter deletes what the installer made.
    found = install();
    EXPECT_TRUE (plugin.existsAsFile() && folder.isDirectory());
    found.uninstallCommand.clear();
    EXPECT_TRUE (platform.uninstall (product, found, error)) << error;
    EXPECT_FALSE (plugin.exists());
    EXPECT_FALSE (folder.exists());
    EXPECT_TRUE (platform.detect (product).foundMarkers.isEmpty());

    // The key is left for the uninstaller that is gone now: remove it with Wine's reg.exe.
    auto reg = layer.shellRunAs ("C:\\Windows\\System32\\reg.exe",
                                 "delete \"" + uninstallRoot + "QeloDemoSynth_is1\" /f", true);
    EXPECT_TRUE (reg.started);
    EXPECT_EQ (reg.exitCode, 0);
    EXPECT_FALSE (platform.detect (product).installed);
}
