// The Windows build's platform against the real Win32 calls, run under Wine. The fixture
// folder (QLM_WINE_FIXTURES) and the registry keys are prepared by scripts/wine-tests.sh.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "core/ApiRecords.h"
#include "core/Downloader.h"
#include "core/Sha256.h"
#include "platform/CredentialStore.h"
#include "platform/IPlatform.h"
#include "platform/OsLayer.h"
#include "platform/PlatformNames.h"
#include "platform/WindowsPlatform.h"

#include <gtest/gtest.h>

using namespace qlm;

namespace
{
// cmd.exe serves as a program whose exit code is set by its arguments, e.g. "/c exit 3" exits with
// 3, so every run has a known result.
const juce::File cmdExe ("C:\\windows\\system32\\cmd.exe");
// Expected start of a detection source in the native registry view; the app id and "_is1\\"
// follow, as in "QeloWineBoth_is1\\".
const juce::String uninstallKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// The 32-bit view of the same key; an app id found only here must still be detected, with this
// path in its source.
const juce::String uninstallKey32 =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

juce::File fixture (const char* name)
{
    return juce::File (juce::SystemStats::getEnvironmentVariable ("QLM_WINE_FIXTURES", {})).getChildFile (name);
}

// A manifest with just the Inno app id set in its Windows install section, for detection through
// the uninstall keys.
Manifest withAppId (const juce::String& id)
{
    Manifest m;
    m.install_windows.inno_app_id = id;
    return m;
}

TEST (Wine, CredentialManagerWritesReadsAndDeletes)
{
    // Starts from no stored token, whatever an earlier run left, so the raw delete below meets a
    // missing credential and must fail with code 1168.
    CredentialStore::deleteRefreshToken();
    juce::uint32 code = 0;
    EXPECT_FALSE (osLayer().credentialDelete ("QeloAudio/LicenseManager/refresh", code));
    EXPECT_EQ (code, 1168u);
    // Deleting through the store reports success although nothing is stored, so a second delete is
    // not an error.
    EXPECT_TRUE (CredentialStore::deleteRefreshToken());
    EXPECT_EQ (CredentialStore::readRefreshToken(), "");

    juce::String error;
    // The token mixes two-, three- and four-byte UTF-8 sequences, so it reads back equal only if
    // the text passes through the store unchanged.
    const auto token = juce::String (juce::CharPointer_UTF8 ("t\xc3\xb6ken-\xe2\x82\xac-\xf0\x9f\x94\x91"));
    ASSERT_TRUE (CredentialStore::writeRefreshToken ("first", error)) << error;
    ASSERT_TRUE (CredentialStore::writeRefreshToken (token, error)) << error;
    EXPECT_EQ (CredentialStore::readRefreshToken(), token);

    ASSERT_TRUE (CredentialStore::writeRefreshToken ({}, error)) << error;
    EXPECT_EQ (CredentialStore::readRefreshToken(), "");

    EXPECT_TRUE (CredentialStore::deleteRefreshToken());
    EXPECT_EQ (CredentialStore::readRefreshToken(), "");
}

TEST (Wine, TextsHandedToWindowsAreNotRewritten)
{
    // The credential names are constants shared by every thread: converting them in place
    // (a new buffer, the old one released) races with the other threads reading them.
    const juce::String target ("QeloAudio/LicenseManager/untouched"), program ("C:\\nowhere\\setup.exe");
    // The buffer addresses are kept so the checks below can tell whether any call gave either
    // string a new buffer; equal addresses mean the texts were only read.
    const auto* targetText = target.getCharPointer().getAddress();
    const auto* programText = program.getCharPointer().getAddress();

    juce::uint32 code = 0;
    juce::MemoryBlock blob;
    osLayer().credentialRead (target, blob);
    osLayer().credentialDelete (target, code);
    osLayer().shellRunAs (program, {}, true);
    osLayer().pathKind (program);

    EXPECT_EQ (target.getCharPointer().getAddress(), targetText);
    EXPECT_EQ (program.getCharPointer().getAddress(), programText);
}

TEST (Wine, UninstallKeysInBothRegistryViews)
{
    auto& p = platform();

    // With a key in both views, the expected version and source come from the native view, so that
    // one is reported.
    const auto both = p.detect (withAppId ("QeloWineBoth"));
    EXPECT_TRUE (both.installed);
    EXPECT_EQ (both.version, "2.0");
    EXPECT_EQ (both.source, "registry " + uninstallKey + "QeloWineBoth_is1\\");
    EXPECT_EQ (both.uninstallCommand, "\"C:\\Q\\unins000.exe\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART");

    const auto only32 = p.detect (withAppId ("QeloWine32"));
    EXPECT_TRUE (only32.installed);
    EXPECT_EQ (only32.version, "3.1");
    EXPECT_EQ (only32.source, "registry " + uninstallKey32 + "QeloWine32_is1\\");
    EXPECT_EQ (only32.uninstallCommand, "\"C:\\Q32\\unins000.exe\" /SILENT");

    EXPECT_FALSE (p.detect (withAppId ("QeloWineMissing")).installed);

    Manifest byMarker;
    // One marker is the absolute path of an existing fixture, the other expands an environment
    // variable to a file that does not exist; only the first may be reported.
    byMarker.install_windows.markers = {fixture ("reaper.exe").getFullPathName(), "%QLM_WINE_FIXTURES%\\none"};
    const auto marked = p.detect (byMarker);
    EXPECT_TRUE (marked.installed);
    EXPECT_EQ (marked.version, "unknown");
    EXPECT_EQ (marked.foundMarkers, juce::StringArray (fixture ("reaper.exe").getFullPathName()));
}

TEST (Wine, ElevatedStartsReturnTheExitCode)
{
    auto& p = platform();
    EXPECT_TRUE (p.isElevated());

    const auto waited = p.runElevatedAndWait (cmdExe, "/c exit 3");
    EXPECT_TRUE (waited.started) << waited.error;
    EXPECT_EQ (waited.exitCode, 3);

    // runElevated does not wait, so it reports exit code 0 even though cmd exits with 4.
    const auto detached = p.runElevated (cmdExe, "/c exit 4");
    EXPECT_TRUE (detached.started);
    EXPECT_EQ (detached.exitCode, 0);

    // A program that does not exist is reported as not started, with exit code -1 and an error
    // starting with a fixed phrase.
    const auto missing = p.runElevatedAndWait (juce::File ("C:\\nowhere\\setup.exe"), "");
    EXPECT_FALSE (missing.started);
    EXPECT_EQ (missing.exitCode, -1);
    EXPECT_TRUE (missing.error.startsWith ("Could not start the installer (error ")) << missing.error;

    juce::String error;
    Detection d;
    // The uninstall command runs cmd with "/c exit 5 /SILENT"; cmd ends with 5, and uninstall must
    // fail and name that code.
    d.uninstallCommand = "\"" + cmdExe.getFullPathName() + "\" /c exit 5 /SILENT";
    EXPECT_FALSE (p.uninstall ({}, d, error));
    EXPECT_EQ (error, "The uninstaller returned code 5.");
}

TEST (Wine, ChildProcessOutputAndExitCode)
{
    auto& p = platform();
    // The third argument is one string; "&" makes cmd echo and then exit 2, so both the captured
    // output and the exit code are checked.
    const auto result = p.runProcess ({cmdExe.getFullPathName(), "/c", "echo hello& exit 2"}, 0);
    EXPECT_TRUE (result.started);
    EXPECT_EQ (result.exitCode, 2);
    EXPECT_TRUE (result.output.contains ("hello")) << result.output;

    const auto missing = p.runProcess ({"C:\\nowhere\\tool.exe"}, 1000);
    EXPECT_FALSE (missing.started);
    EXPECT_EQ (missing.error, "Could not start: C:\\nowhere\\tool.exe");
}

TEST (Wine, ProcessSnapshotFindsARunningHost)
{
    juce::ChildProcess host;
    ASSERT_TRUE (host.start (fixture ("reaper.exe").getFullPathName(), 0));

    // The query holds a different case, a name without ".exe" and a duplicate; the single expected
    // name shows that matching ignores case, needs the full name and reports each process once.
    EXPECT_EQ (platform().runningProcesses ({"Cubase12.exe", "REAPER.EXE", "reaper", "REAPER.EXE"}),
               juce::StringArray ("REAPER.EXE"));
    host.kill();
}

TEST (Wine, AuthenticodeSignatures)
{
    auto& p = platform();
    const auto signer = fixture ("thumbprint.txt").loadFileAsString().trim();
    // A certificate thumbprint is 40 hex characters; the assertion stops the test if the file
    // holds anything else.
    ASSERT_EQ (signer.length(), 40);

    EXPECT_EQ (signerThumbprint (fixture ("signed.exe")), signer);
    EXPECT_EQ (signerThumbprint (fixture ("unsigned.exe")), "");

    SignatureInfo pinned, other;
    pinned.thumbprint = signer;
    // Twenty "AB" pairs make a 40-character thumbprint of the right form that differs from the
    // fixture's signer.
    other.thumbprint = juce::String::repeatedString ("AB", 20);
    juce::String detail;
    EXPECT_TRUE (p.verifySignature (fixture ("signed.exe"), pinned, detail)) << detail;
    EXPECT_TRUE (detail.contains (signer)) << detail;
    EXPECT_FALSE (p.verifySignature (fixture ("signed.exe"), other, detail));

    // With no pin an unsigned file still fails; the unsigned and the tampered file give different
    // fixed messages, so the two failures can be told apart.
    EXPECT_FALSE (p.verifySignature (fixture ("unsigned.exe"), {}, detail));
    EXPECT_EQ (detail, "the installer is not signed");
    EXPECT_FALSE (p.verifySignature (fixture ("tampered.exe"), pinned, detail));
    EXPECT_EQ (detail, "the installer has been modified after signing");
}

TEST (Wine, PathsMethodDeletesThroughTheCommandInterpreter)
{
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
    // The names hold spaces and parentheses, so the delete must pass each path on whole.
    const auto folder = temp.getChildFile ("Qelo Wine Plugin.vst3");
    const auto file = temp.getChildFile ("Qelo Wine (settings).cfg");
    ASSERT_TRUE (folder.getChildFile ("Contents").createDirectory());
    ASSERT_TRUE (folder.getChildFile ("Contents\\plugin.dll").replaceWithText ("x"));
    ASSERT_TRUE (file.replaceWithText ("y"));

    Manifest m;
    m.uninstall_windows.method = "paths";
    // One entry is absolute, one expands %TEMP% and one does not exist; the uninstall must still
    // succeed, so a missing path is not an error.
    m.uninstall_windows.remove_paths = {folder.getFullPathName(), "%TEMP%\\Qelo Wine (settings).cfg",
                                        temp.getChildFile ("missing").getFullPathName()};
    juce::String error;
    EXPECT_TRUE (platform().uninstall (m, {}, error)) << error;
    EXPECT_FALSE (folder.exists());
    EXPECT_FALSE (file.exists());
}
// The file that runs is the file that was checked: while held, the file can be read and
// started but not written, replaced, renamed or deleted.
TEST (Wine, AHeldFileCanBeReadAndStartedButNotChangedReplacedOrDeleted)
{
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
    const auto installer = temp.getChildFile ("Qelo Held Setup.exe"), other = temp.getChildFile ("Qelo Other.exe");
    // A copy of cmd.exe can be started with a chosen exit code; the other file is the source of
    // the replacing move below.
    ASSERT_TRUE (cmdExe.copyFileTo (installer));
    ASSERT_TRUE (fixture ("unsigned.exe").copyFileTo (other));
    const std::wstring path (juce::String (installer.getFullPathName()).toWideCharPointer()),
        otherPath (juce::String (other.getFullPathName()).toWideCharPointer());
    // The digest taken before the hold is compared below with the digest read through the hold.
    const auto checked = sha256OfFile (installer);

    auto held = platform().holdFile (installer);
    ASSERT_NE (held, nullptr);
    const juce::File heldFile (held->path());
    EXPECT_TRUE (heldFile.getFullPathName().equalsIgnoreCase (installer.getFullPathName())) << held->path();

    // Opening for write fails even when every sharing flag is offered, and replacing by move,
    // deleting and renaming are refused too while the hold is open.
    const HANDLE writer =
        CreateFileW (path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ (writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE)
        CloseHandle (writer);
    EXPECT_FALSE (MoveFileExW (otherPath.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE (DeleteFileW (path.c_str()));
    EXPECT_FALSE (MoveFileW (path.c_str(), (path + L".moved").c_str()));

    // Read and started through the hold.
    EXPECT_EQ (sha256OfFile (heldFile), checked);
    const auto run = platform().runElevatedAndWait (heldFile, "/c exit 6");
    EXPECT_TRUE (run.started) << run.error;
    EXPECT_EQ (run.exitCode, 6);

    // Releasing the hold makes both files deletable again, and a file that no longer exists cannot
    // be held.
    held.reset();
    EXPECT_TRUE (installer.deleteFile());
    EXPECT_TRUE (other.deleteFile());
    EXPECT_EQ (platform().holdFile (installer), nullptr);
}

TEST (Wine, TheChecksOfAHeldInstallerAndItsRejection)
{
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
    const auto signedCopy = temp.getChildFile ("Qelo Signed Setup.exe");
    ASSERT_TRUE (fixture ("signed.exe").copyFileTo (signedCopy));
    SignatureInfo pinned;
    pinned.thumbprint = fixture ("thumbprint.txt").loadFileAsString().trim();

    {
        // The installer stays held for this block; the checksum and signature are verified through
        // the hold.
        HeldInstaller installer (signedCopy);
        ASSERT_TRUE (installer.isHeld());
        juce::String detail;
        EXPECT_TRUE (verifySha256 (installer, sha256OfFile (signedCopy), signedCopy.getSize(), detail)) << detail;
        EXPECT_TRUE (verifySignature (installer, pinned, detail)) << detail;
    }
    {
        // A rejected installer is released and deleted, although it was held.
        HeldInstaller installer (signedCopy);
        juce::String detail;
        // A digest of 64 'a' characters and a size of 0 do not match the copy, so the check fails,
        // releases the hold and deletes the file.
        EXPECT_FALSE (verifySha256 (installer, std::string (64, 'a'), 0, detail));
        EXPECT_EQ (detail, "sha256 mismatch");
        EXPECT_FALSE (installer.isHeld());
        EXPECT_FALSE (signedCopy.exists());
    }
}

TEST (Wine, UninstallPathsNeverReachTheUsersOrTheSystemsFolders)
{
    const auto shell = osLayer().userShellFolders();
    EXPECT_FALSE (shell.isEmpty());

    // Each path is a user, program or system folder or a root; "%PUBLIC%\\.." climbs above the
    // Public folder, so it is refused only if ".." is taken into account.
    for (const juce::String path : {"%USERPROFILE%", "%USERPROFILE%\\Documents", "%APPDATA%", "%ProgramFiles%",
                                    "%CommonProgramFiles%\\VST3", "%SystemRoot%\\System32", "C:\\", "%PUBLIC%\\.."})
    {
        Manifest m;
        m.uninstall_windows.method = "paths";
        m.uninstall_windows.remove_paths = {path};
        juce::String error;
        EXPECT_FALSE (platform().uninstall (m, {}, error)) << path;
        EXPECT_EQ (error, "The product's uninstall paths include a protected folder.") << path;
    }
    for (const auto& folder : shell)
    {
        Manifest m;
        m.uninstall_windows.method = "paths";
        m.uninstall_windows.remove_paths = {folder};
        juce::String error;
        EXPECT_FALSE (platform().uninstall (m, {}, error)) << folder;
    }

    // A network marker is never asked about (it would not be found here anyway).
    Manifest byMarker;
    byMarker.install_windows.markers = {"\\\\qlm-no-such-host\\share\\Synth.vst3"};
    EXPECT_TRUE (platform().detect (byMarker).foundMarkers.isEmpty());
}
} // namespace

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
