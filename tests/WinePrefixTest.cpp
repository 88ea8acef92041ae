/*
 * Checks that a Wine prefix turns Windows paths into host files under drive_c or drive_d and back,
 * matching existing names without case, clamping ".." at the drive root, and yielding an empty
 * File for relative, UNC, non-letter or empty paths.
 */
#include "platform/sim/WinePrefix.h"

#include <gtest/gtest.h>

TEST (WinePrefix, MapsDrivePathsIntoThePrefix)
{
    juce::TemporaryFile temp;
    auto root = temp.getFile();
    qlm::WinePrefix prefix (root);
    auto c = root.getChildFile ("drive_c");
    // The folder must exist so the differently cased path can resolve to these existing names.
    ASSERT_TRUE (c.getChildFile ("Program Files/Qelo Audio").createDirectory());

    struct Case
    {
        const char* windows;
        juce::File host;
    } cases[] = {
        {"C:\\Program Files\\Qelo Audio\\x.dat", c.getChildFile ("Program Files/Qelo Audio/x.dat")},
        {"c:/program files/QELO AUDIO", c.getChildFile ("Program Files/Qelo Audio")}, // existing names win without case
        {"C:\\Program Files\\New Folder", c.getChildFile ("Program Files/New Folder")},
        {"\\Windows\\System32\\cmd.exe", c.getChildFile ("Windows/System32/cmd.exe")},
        {"\\\\?\\C:\\Temp", c.getChildFile ("Temp")},
        {"C:\\..\\..\\etc\\passwd", c.getChildFile ("etc/passwd")}, // never above the drive
        {"C:\\a\\.\\b\\..\\c", c.getChildFile ("a/c")},
        {"C:", c},
        {"D:\\Data\\x", root.getChildFile ("drive_d/Data/x")},
        {"relative\\path", {}},
        {"\\\\server\\share\\x", {}},
        {"1:\\x", {}},
        {"", {}},
    };
    // Streaming the Windows string labels any failing case.
    for (const auto& test : cases)
        EXPECT_EQ (prefix.hostPath (test.windows), test.host) << test.windows;

    EXPECT_EQ (prefix.windowsPath (c.getChildFile ("Program Files/Qelo Audio")), "C:\\Program Files\\Qelo Audio");
    // Host paths outside the prefix map under drive Z.
    EXPECT_EQ (prefix.windowsPath (juce::File ("/etc/passwd")), "Z:\\etc\\passwd");
    root.deleteRecursively();
}
