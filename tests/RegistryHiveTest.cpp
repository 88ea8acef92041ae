/*
 * Feeds RegistryHive text in Wine's saved-hive format and checks what parse, load, keyExists,
 * findValue and readString return. readString gives text only for string-typed values and empty
 * otherwise, and names and key paths match regardless of case. The native and Wow6432Node views
 * stay apart. Broken lines and missing files give empty results instead of errors, and the
 * readable rest is still kept.
 */
#include "platform/sim/RegistryHive.h"

#include <gtest/gtest.h>

using qlm::RegistryHive;

namespace
{
// Written the way Wine saves "system.reg": escaped key names, metadata lines, a long
// binary value over several lines, an expandable string in both of Wine's notations.
const char* const wineHive = R"(WINE REGISTRY Version 2
;; All keys relative to \\Machine

#arch=win64

[Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Foo_is1] 1700000000
#time=1da4c4e2b9a3c10
"DisplayVersion"="2.1.0"
"UninstallString"="\"C:\\Program Files\\Foo\\unins000.exe\""
"Quoted \"name\""="back\\slash"
"InstallLocation"=str(2):"%ProgramFiles%\\Foo"
"HexExpand"=hex(2):25,00,41,00,25,00,5c,00,78,00,00,00
"Blob"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\
  17,18,19,1a,1b
"Count"=dword:0000002a
"Umlaut"="Gr\xfc\x00dfe \x6c34"
@="default"

[Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Foo_is1] 1700000000
"DisplayVersion"="1.0.0-x86"

[Software\\Classes\\Odd\]Name] 1700000000
"Trailing"="C:\\"
)";
// In the hive text, key names are written with doubled backslashes, while lookups use single ones.
const char* const uninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Foo_is1";
} // namespace

TEST (RegistryHive, ReadsWineHiveValues)
{
    auto hive = RegistryHive::parse (wineHive);
    struct Case
    {
        const char* value;
        const char* expected;
    } cases[] = {
        {"DisplayVersion", "2.1.0"},
        {"displayversion", "2.1.0"},
        {"UninstallString", "\"C:\\Program Files\\Foo\\unins000.exe\""},
        {"Quoted \"name\"", "back\\slash"},
        {"InstallLocation", "%ProgramFiles%\\Foo"}, // not expanded
        {"HexExpand", "%A%\\x"},
        {"Umlaut", "Gr\xc3\xbc\xc3\x9f"
                   "e \xe6\xb0\xb4"},
        {"", "default"},
        {"Blob", ""},  // not a string
        {"Count", ""}, // not a string
        {"Missing", ""},
    };
    // Each row streams its value name into the failure message so that a failing case can be told
    // apart; expected text is given as UTF-8 bytes and converted before comparing.
    for (const auto& c : cases)
        EXPECT_EQ (hive.readString (uninstallKey, c.value), juce::String::fromUTF8 (c.expected)) << c.value;

    auto* blob = hive.findValue (uninstallKey, "Blob");
    ASSERT_NE (blob, nullptr);
    EXPECT_EQ (blob->type, RegistryHive::regBinary);
    ASSERT_EQ (blob->data.getSize(), 28u);
    EXPECT_EQ ((int)static_cast<const unsigned char*> (blob->data.getData())[27], 0x1b);
    // The str(2) notation keeps the expandable-string type even though readString returns the text
    // unexpanded.
    EXPECT_EQ (hive.findValue (uninstallKey, "InstallLocation")->type, RegistryHive::regExpandString);
    // The header escapes a closing bracket inside the key name, and the value ends in a backslash
    // right before its closing quote; both must come through unescaped.
    EXPECT_EQ (hive.readString ("Software\\Classes\\Odd]Name", "Trailing"), "C:\\");
}

TEST (RegistryHive, KeysIgnoreCaseAndViewsAreSeparate)
{
    auto hive = RegistryHive::parse (wineHive);
    EXPECT_TRUE (hive.keyExists ("SOFTWARE\\MICROSOFT\\windows\\CurrentVersion\\Uninstall\\foo_IS1\\"));
    // No header names Software\\Microsoft, yet it counts as present because a deeper key lies
    // under it; a partial segment such as Micro does not match.
    EXPECT_TRUE (hive.keyExists ("Software\\Microsoft")); // parents exist without lines of their own
    EXPECT_FALSE (hive.keyExists ("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Bar_is1"));
    EXPECT_FALSE (hive.keyExists ("Software\\Micro"));
    EXPECT_FALSE (hive.keyExists (""));

    // The same value name under the Wow6432Node path gives the x86 version, while the native path
    // keeps its own.
    EXPECT_EQ (hive.readString ("SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Foo_is1",
                                "DisplayVersion"),
               "1.0.0-x86");
    EXPECT_EQ (hive.readString (uninstallKey, "DisplayVersion"), "2.1.0");
}

TEST (RegistryHive, MissingOrBrokenInputGivesAnEmptyHive)
{
    // Loading a file that does not exist must give an empty hive rather than fail.
    auto missing = RegistryHive::load (
        juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("no-such-prefix/system.reg"));
    EXPECT_FALSE (missing.keyExists ("Software"));

    // Unterminated names, values outside a key and unknown notations are skipped; the rest is read.
    auto hive =
        RegistryHive::parse ("\"Orphan\"=\"x\"\n[Software\\\\Broken\n[Software\\\\Ok]\n\"A\"=\"unterminated\n"
                             "\"B\"=weird:1\n\"C\"=hex:zz\n\"D\"=\"fine\"\n\"E\"=str(2:\"x\"\n\"F\"=\"\\xd800\"");
    // The header without a closing bracket opens no key, and "Orphan" comes before any key, so
    // neither is stored; the values after the valid header are checked one by one.
    EXPECT_FALSE (hive.keyExists ("Software\\Broken"));
    EXPECT_TRUE (hive.keyExists ("Software\\Ok"));
    for (auto name : {"Orphan", "A", "B", "C", "E"})
        EXPECT_EQ (hive.findValue ("Software\\Ok", name), nullptr) << name;
    EXPECT_EQ (hive.readString ("Software\\Ok", "D"), "fine");
    // A lone \xd800 escape is not a complete character, so the value reads as a single 0xfffd
    // replacement character instead of being dropped.
    EXPECT_EQ (hive.readString ("Software\\Ok", "F"), juce::String::charToString (0xfffd));
}
