#include "FakeOsLayer.h"

#include "core/ApiRecords.h"
#include "core/Downloader.h"
#include "platform/ScopedPlatformOverride.h"

#include <gtest/gtest.h>

using namespace qlm;

namespace
{
// SHA-256 of "abc".
const juce::String abcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

struct TempDir
{
    juce::File dir = juce::File::createTempFile ("qlm-checks");
    TempDir() { dir.createDirectory(); }
    ~TempDir() { dir.deleteRecursively(); }

    juce::File write (const juce::String& name, const juce::String& content) const
    {
        auto f = dir.getChildFile (name);
        f.replaceWithText (content);
        return f;
    }
};
} // namespace

TEST (InstallerChecks, Sha256Rules)
{
    const struct
    {
        const char* name;
        juce::String expectedSha;
        juce::int64 expectedSize;
        bool ok;
        juce::String detail;
    } cases[] = {
        {"match with size", abcSha, 3, true, "sha256 ok"},
        {"size 0 skips the size check", abcSha, 0, true, "sha256 ok"},
        {"case and blanks ignored", "  " + abcSha.toUpperCase() + "\t\n", 3, true, "sha256 ok"},
        {"size checked first", "0000", 4, false, "size 3 != expected 4"},
        {"no checksum refused", "   ", 3, false, "the server supplied no checksum"},
        {"mismatch", abcSha.replaceSection (0, 1, "c"), 3, false, "sha256 mismatch"},
    };

    for (const auto& c : cases)
    {
        TempDir t;
        auto f = t.write ("setup.exe", "abc");
        juce::String detail = "stale";
        EXPECT_EQ (verifySha256 (f, c.expectedSha, c.expectedSize, detail), c.ok) << c.name;
        EXPECT_EQ (detail, c.detail) << c.name;
        // A rejected installer never stays on disk.
        EXPECT_EQ (f.existsAsFile(), c.ok) << c.name;
    }
}

TEST (InstallerChecks, Sha256MissingFileDeletesNothing)
{
    TempDir t;
    auto sibling = t.write ("other.exe", "abc");
    juce::String detail;
    EXPECT_FALSE (verifySha256 (t.dir.getChildFile ("setup.exe"), abcSha, 3, detail));
    EXPECT_EQ (detail, "file missing");

    // A folder at the path is no file either, and stays.
    auto folder = t.dir.getChildFile ("folder.exe");
    folder.createDirectory();
    EXPECT_FALSE (verifySha256 (folder, abcSha, 3, detail));
    EXPECT_EQ (detail, "file missing");
    EXPECT_TRUE (folder.isDirectory());
    EXPECT_TRUE (sibling.existsAsFile());
}

TEST (InstallerChecks, SignatureFailureDeletesFileThatPassedChecksum)
{
    TempDir t;
    FakeOsLayer os;
    ScopedPlatformOverride seam (os);

    auto f = t.write ("setup.exe", "abc");
    juce::String detail;
    ASSERT_TRUE (verifySha256 (f, abcSha, 3, detail));

    SignatureInfo expected;
    EXPECT_FALSE (verifySignature (f, expected, detail)); // the fake host reports no signature
    EXPECT_EQ (detail, "the installer is not signed");
    EXPECT_FALSE (f.exists());

    auto signedFile = t.write ("signed.exe", "abc");
    os.trustCodes[signedFile.getFullPathName()] = 0;
    os.thumbprints[signedFile.getFullPathName()] = "AB01";
    expected.thumbprint = "AB01";
    EXPECT_TRUE (verifySignature (signedFile, expected, detail));
    EXPECT_EQ (detail, "Authenticode signature valid, signer AB01");
    EXPECT_TRUE (signedFile.existsAsFile());
}

#ifndef _WIN32
// On the simulated host (the default OS layer of this build) the held installer is checked
// through its descriptor: another file put under its name is neither checked nor deleted in
// its stead, and a rejected installer is released and deleted.
TEST (InstallerChecks, AHeldInstallerIsCheckedThroughTheHold)
{
    TempDir t;
    auto f = t.write ("setup.exe", "abc");
    juce::String detail;
    {
        HeldInstaller installer (f);
        ASSERT_TRUE (installer.isHeld());
        EXPECT_NE (installer.heldFile(), f);
        t.write ("intruder.exe", "evil!").moveFileTo (f);
        EXPECT_TRUE (verifySha256 (installer, abcSha, 3, detail)) << detail;
        EXPECT_EQ (installer.heldFile().loadFileAsString(), "abc");
    }
    EXPECT_EQ (f.loadFileAsString(), "evil!");

    f = t.write ("setup.exe", "abc");
    HeldInstaller rejected (f);
    EXPECT_FALSE (verifySha256 (rejected, abcSha, 4, detail));
    EXPECT_EQ (detail, "size 3 != expected 4");
    EXPECT_FALSE (rejected.isHeld());
    EXPECT_FALSE (f.exists());

    HeldInstaller missing (t.dir.getChildFile ("missing.exe"));
    EXPECT_FALSE (missing.isHeld());
    EXPECT_FALSE (verifySha256 (missing, abcSha, 3, detail));
    EXPECT_EQ (detail, "file missing");
}
#endif

TEST (InstallerChecks, AHeldInstallerFailingItsSignatureIsReleasedAndDeleted)
{
    TempDir t;
    FakeOsLayer os;
    ScopedPlatformOverride seam (os);

    auto f = t.write ("setup.exe", "abc");
    HeldInstaller installer (f);
    ASSERT_TRUE (installer.isHeld());
    juce::String detail;
    EXPECT_FALSE (verifySignature (installer, {}, detail));
    EXPECT_EQ (detail, "the installer is not signed");
    EXPECT_EQ (os.holdEvents, (juce::StringArray{"hold " + f.getFullPathName(), "end " + f.getFullPathName()}));
    EXPECT_FALSE (f.exists());

    // One that cannot be held is not checked, and deleted.
    f = t.write ("setup.exe", "abc");
    os.unholdable.insert (f.getFullPathName());
    HeldInstaller unheld (f);
    EXPECT_FALSE (verifySha256 (unheld, abcSha, 3, detail));
    EXPECT_EQ (detail, "the file could not be held for its checks");
    EXPECT_FALSE (f.exists());
}
