/*
 * Tests WindowsPlatform against FakeOsLayer. The fixture installs the fake through
 * ScopedPlatformOverride, so registry reads, path queries, environment reads, process starts and
 * holds all go to maps and lists that the test fills and inspects. The cases cover detection from
 * uninstall keys and markers, environment expansion, uninstall commands made silent, the paths
 * uninstall method and its refusals, held files, elevated starts, signature trust codes, process
 * matching and the StartGuard. CapturedLog sends the platform log to a file so that warnings can
 * be checked. os is declared before seam and seam before platform, so the override is in place
 * when platform is built.
 */
#include "FakeOsLayer.h"

#include "core/ApiRecords.h"
#include "core/Log.h"
#include "platform/PlatformLog.h"
#include "platform/ScopedPlatformOverride.h"
#include "platform/WindowsPlatform.h"
#ifndef _WIN32
#include "platform/sim/WineRunner.h"
#endif

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace qlm;
using PathKind = OsLayer::PathKind;

namespace
{
// These are the key paths that detection names in its source string; the 32-bit view lives under
// WOW6432Node.
const juce::String uninstallRoot = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const juce::String uninstallRoot32 =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// These switches are appended to an uninstall string that has none. They are also the install
// default when the manifest gives no silent args.
const juce::String defaultSwitches = "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART";

class WindowsPlatformTest : public ::testing::Test
{
protected:
    FakeOsLayer os;
    ScopedPlatformOverride seam{os};
    WindowsPlatform platform;

    // The manifest sets only the installer id and the markers; everything else keeps its default.
    static Manifest manifest (const juce::String& appId, juce::StringArray markers = {})
    {
        Manifest m;
        m.install_windows.inno_app_id = appId;
        m.install_windows.markers = markers;
        return m;
    }

    // The manifest sets only the uninstall method and its paths; method can be changed to test
    // other spellings.
    static Manifest pathsManifest (juce::StringArray removePaths, const juce::String& method = "paths")
    {
        Manifest m;
        m.uninstall_windows.method = method;
        m.uninstall_windows.remove_paths = removePaths;
        return m;
    }

    // The detection is installed and carries the given uninstall command, as uninstall receives
    // it.
    static Detection withCommand (const juce::String& command)
    {
        Detection d;
        d.installed = true;
        d.uninstallCommand = command;
        return d;
    }

    // A Windows computer's environment, as the OS layer reports it.
    void windowsEnvironment()
    {
        // SHARE points at a UNC path, so a variable can lead to a network location. OneDrive
        // supplies a profile folder outside the usual ones.
        os.environment = {{"SystemRoot", "C:\\Windows"},
                          {"windir", "C:\\WINDOWS"},
                          {"ProgramFiles", "C:\\Program Files"},
                          {"ProgramW6432", "C:\\Program Files"},
                          {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
                          {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
                          {"CommonProgramW6432", "C:\\Program Files\\Common Files"},
                          {"CommonProgramFiles(x86)", "C:\\Program Files (x86)\\Common Files"},
                          {"ProgramData", "C:\\ProgramData"},
                          {"ALLUSERSPROFILE", "C:\\ProgramData"},
                          {"PUBLIC", "C:\\Users\\Public"},
                          {"USERPROFILE", "C:\\Users\\ann"},
                          {"HOMEDRIVE", "C:"},
                          {"HOMEPATH", "\\Users\\ann"},
                          {"APPDATA", "C:\\Users\\ann\\AppData\\Roaming"},
                          {"LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local"},
                          {"OneDrive", "C:\\Users\\ann\\OneDrive"},
                          {"SHARE", "\\\\files\\plugins"}};
    }

    // The platform layer's log lines, written to a log of the test's own.
    struct CapturedLog
    {
        // folder is a unique temporary name, and the log writes qlm.log inside it. While the scope
        // lives, the platform layer's lines go there; text() reads what has been written so far.
        juce::File folder = juce::File::createTempFile ("qlm-platform-log");
        Log log{folder, "qlm.log"};
        ScopedPlatformLog scope{log};
        ~CapturedLog() { folder.deleteRecursively(); }
        juce::String text() const { return folder.getChildFile ("qlm.log").loadFileAsString(); }
    };
};

TEST_F (WindowsPlatformTest, DetectReadsTheUninstallKeyAndDecidesTheVerdict)
{
    struct Case
    {
        const char* name;
        juce::String appId;
        // seed fills the case's own fake registry and paths before detection runs.
        std::function<void (FakeOsLayer&)> seed;
        juce::StringArray markers;
        juce::String uninstallSilentArgs;
        bool installed;
        juce::String version, command, source;
        juce::StringArray found;
    };
    // These are the source strings for the native and WOW6432Node keys of the test's installer id.
    const auto native = uninstallRoot + "QeloSynth_is1\\";
    const auto wow = uninstallRoot32 + "QeloSynth_is1\\";

    const Case cases[] = {
        {"native key with quiet command",
         "QeloSynth",
         [&] (FakeOsLayer& os)
         {
             // When a quiet string exists it becomes the command as written, and the plain
             // UninstallString is ignored.
             os.registry[native] = {{"DisplayVersion", "1.2.0"},
                                    {"QuietUninstallString", "\"C:\\Q\\unins000.exe\" /SILENT"},
                                    {"UninstallString", "\"C:\\Q\\unins000.exe\""}};
         },
         {},
         "",
         true,
         "1.2.0",
         "\"C:\\Q\\unins000.exe\" /SILENT",
         "registry " + native,
         {}},
        {"only the 32-bit key",
         "QeloSynth",
         [&] (FakeOsLayer& os) {
             // Only the 32-bit key exists, so it is used. There is no command, because neither
             // uninstall string is set.
             os.registry[wow] = {{"DisplayVersion", "0.9"}};
         },
         {},
         "",
         true,
         "0.9",
         "",
         "registry " + wow,
         {}},
        {"both keys: the native one wins",
         "QeloSynth",
         [&] (FakeOsLayer& os)
         {
             // The native key wins even though only the 32-bit key has a quiet command.
             os.registry[native] = {{"DisplayVersion", "2.0"}};
             os.registry[wow] = {{"DisplayVersion", "1.0"}, {"QuietUninstallString", "x.exe"}};
         },
         {},
         "",
         true,
         "2.0",
         "",
         "registry " + native,
         {}},
        {"plain command gets the default switches",
         "QeloSynth",
         [&] (FakeOsLayer& os) {
             // With no quiet string, the plain one gets a blank and then the default switches.
             os.registry[native] = {{"UninstallString", "\"C:\\Q\\unins000.exe\""}};
         },
         {},
         "",
         true,
         "",
         "\"C:\\Q\\unins000.exe\" " + defaultSwitches,
         "registry " + native,
         {}},
        {"plain command gets the manifest's switches",
         "QeloSynth",
         [&] (FakeOsLayer& os) {
             // The manifest's uninstall silent args replace the default switches.
             os.registry[native] = {{"UninstallString", "C:\\Q\\u.exe"}};
         },
         {},
         "/S /QUIET",
         true,
         "",
         "C:\\Q\\u.exe /S /QUIET",
         "registry " + native,
         {}},
        {"key without version but with a marker",
         "QeloSynth",
         [&] (FakeOsLayer& os)
         {
             // An empty key still counts as installed, with version unknown, and the existing
             // marker is listed as found.
             os.registry[native] = {};
             os.paths["C:\\Q"] = PathKind::folder;
         },
         {"C:\\Q"},
         "",
         true,
         "unknown",
         "",
         "registry " + native,
         {"C:\\Q"}},
        {"installer id without key is never detected by markers",
         "QeloSynth",
         [&] (FakeOsLayer& os) { os.paths["C:\\Q\\Synth.dll"] = PathKind::file; },
         {"C:\\Q\\Synth.dll"},
         "",
         false,
         "",
         "",
         "",
         {"C:\\Q\\Synth.dll"}},
        {"no installer id and a marker",
         "",
         [&] (FakeOsLayer& os)
         {
             // With no installer id the key named just _is1 is not used. The marker alone makes
             // the product installed, with version unknown and no source.
             os.paths["C:\\Q\\Synth.dll"] = PathKind::file;
             os.registry[uninstallRoot + "_is1\\"] = {{"DisplayVersion", "9"}};
         },
         {"C:\\Missing", "C:\\Q\\Synth.dll"},
         "",
         true,
         "unknown",
         "",
         "",
         {"C:\\Q\\Synth.dll"}},
        {"relative markers are never tested",
         "",
         [&] (FakeOsLayer& os)
         {
             // Q\Synth.dll is never tested because it is relative. \Q\Synth.dll, which starts with
             // a backslash, is tested and found.
             os.paths["Q\\Synth.dll"] = PathKind::file;
             os.paths["\\Q\\Synth.dll"] = PathKind::file;
         },
         {"Q\\Synth.dll", "\\Q\\Synth.dll"},
         "",
         true,
         "unknown",
         "",
         "",
         {"\\Q\\Synth.dll"}},
        {"nothing at all", "", [] (FakeOsLayer&) {}, {"C:\\Missing"}, "", false, "", "", "", {}},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case gets a fresh fake, and its override replaces the fixture's for the loop body.
        FakeOsLayer fresh;
        ScopedPlatformOverride layer (fresh);
        c.seed (fresh);
        auto m = manifest (c.appId, c.markers);
        m.uninstall_windows.silent_args = c.uninstallSilentArgs;

        const auto d = platform.detect (m);
        EXPECT_EQ (d.installed, c.installed);
        EXPECT_EQ (d.version, c.version);
        EXPECT_EQ (d.uninstallCommand, c.command);
        EXPECT_EQ (d.source, c.source);
        EXPECT_EQ (d.foundMarkers, c.found);
    }
}

TEST_F (WindowsPlatformTest, MarkersOnANetworkShareOrDeviceAreNeverAskedAbout)
{
    CapturedLog captured;
    // SHARE expands to a UNC path, so a marker can reach a share through a variable.
    os.environment["SHARE"] = "\\\\files\\plugins";
    const juce::StringArray remote{"\\\\host\\share\\Synth.dll", "//host/share/Synth.dll",
                                   "\\/host\\share\\Synth.dll", "\\\\?\\UNC\\host\\share\\Synth.dll",
                                   "\\\\?\\C:\\Q\\Synth.dll", "\\\\.\\pipe\\Synth", "\\??\\UNC\\host\\s\\x",
                                   "%SHARE%\\Synth.vst3"};
    // Each of these paths exists in the fake, so only the refusal can keep them out of
    // foundMarkers.
    for (const auto& marker : remote)
        os.paths[expandEnvironmentPath (marker)] = PathKind::file;
    os.paths["C:\\Q\\Synth.dll"] = PathKind::file;
    // The query record is cleared after seeding, so it holds only the checks made by detection.
    os.pathQueries.clear();

    auto markers = remote;
    markers.add ("C:\\Q\\Synth.dll");
    const auto d = platform.detect (manifest ("", markers));

    // Counted as not found, never touched, each logged.
    EXPECT_EQ (d.foundMarkers, juce::StringArray ("C:\\Q\\Synth.dll"));
    // Only the local marker was asked about.
    EXPECT_EQ (os.pathQueries, juce::StringArray ("C:\\Q\\Synth.dll"));
    const auto log = captured.text();
    for (const auto& marker : remote)
        EXPECT_TRUE (log.contains ("WARN  [detect] marker on a network share or device not checked: " +
                                   expandEnvironmentPath (marker)))
            << marker << "\n"
            << log;

    // Only network and device markers: nothing is installed.
    EXPECT_FALSE (platform.detect (manifest ("", remote)).installed);
}

TEST_F (WindowsPlatformTest, ExpandEnvironmentPath)
{
    // OUTER refers to INNER, while SELF and GROW refer to themselves; GROW doubles the text each
    // time it is replaced.
    os.environment = {{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"},
                      {"OUTER", "%INNER%\\x"},
                      {"INNER", "C:\\in"},
                      {"SELF", "%SELF%"},
                      {"GROW", "%GROW%%GROW%"}};
    // Names match regardless of case, and COMMONPROGRAMFILES gives the usual C: folder even though
    // it is missing from this environment. An unset name expands to nothing, so
    // "C:\%UNSET%Qelo\%UNSET%" becomes "C:\Qelo\". A lone % stays, and %% is dropped. Expanded
    // text is expanded again, as OUTER shows.
    const std::pair<juce::String, juce::String> cases[] = {
        {"%APPDATA%\\Qelo", "C:\\Users\\u\\AppData\\Roaming\\Qelo"},
        {"%COMMONPROGRAMFILES%\\VST3\\Synth.vst3", "C:\\Program Files\\Common Files\\VST3\\Synth.vst3"},
        {"%commonprogramfiles%\\VST3", "C:\\Program Files\\Common Files\\VST3"},
        {"C:\\%UNSET%Qelo\\%UNSET%", "C:\\Qelo\\"},
        {"C:\\100%\\a", "C:\\100%\\a"},
        {"%%C:\\a", "C:\\a"},
        {"%OUTER%", "C:\\in\\x"},
        {"no references", "no references"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ (expandEnvironmentPath (input), expected) << input;

    // Self-references end after a bounded number of replacements.
    for (const juce::String input : {"%SELF%", "a%GROW%b"})
    {
        // environmentReads counts the lookups. Keeping it at 64 or fewer bounds the work even
        // while GROW doubles the text.
        os.environmentReads = 0;
        // A % is left in the result because expansion stops before the references run out.
        EXPECT_TRUE (expandEnvironmentPath (input).contains ("%"));
        EXPECT_LE (os.environmentReads, 64);
    }

    // A value set in the environment replaces the path that was given without it.
    os.environment["COMMONPROGRAMFILES"] = "D:\\Common";
    EXPECT_EQ (expandEnvironmentPath ("%COMMONPROGRAMFILES%\\VST3"), "D:\\Common\\VST3");
}

TEST_F (WindowsPlatformTest, UninstallerCommandIsSplitAndMadeSilent)
{
    // A quoted program is unquoted, and the whole command is trimmed. Parameters that already hold
    // /SILENT or /verysilent stay as they are; otherwise a blank and the default switches are
    // appended, which is why a bare program gets " /VERYSILENT …". An unclosed quote leaves the
    // program empty.
    const struct
    {
        juce::String command, program, parameters;
    } cases[] = {
        {"\"C:\\Program Files\\Q\\unins000.exe\" /SILENT", "C:\\Program Files\\Q\\unins000.exe", "/SILENT"},
        {"  \"C:\\Q\\u.exe\"   /LOG  ", "C:\\Q\\u.exe", "/LOG " + defaultSwitches},
        {"C:\\Q\\u.exe /verysilent /x", "C:\\Q\\u.exe", "/verysilent /x"},
        {"C:\\Q\\u.exe", "C:\\Q\\u.exe", " " + defaultSwitches},
        // An unquoted path with blanks is cut at its first blank.
        {"C:\\Program Files\\Q\\u.exe /x", "C:\\Program", "Files\\Q\\u.exe /x " + defaultSwitches},
        {"\"C:\\Q\\u.exe /x", "", "\"C:\\Q\\u.exe /x " + defaultSwitches},
    };
    for (const auto& c : cases)
    {
        os.starts.clear();
        juce::String error = "untouched";
        // With the fake's default start result the uninstall succeeds and leaves error untouched.
        EXPECT_TRUE (platform.uninstall ({}, withCommand (c.command), error)) << c.command;
        EXPECT_EQ (error, "untouched");
        ASSERT_EQ (os.starts.size(), 1u);
        EXPECT_EQ (os.starts[0].program, c.program) << c.command;
        EXPECT_EQ (os.starts[0].parameters, c.parameters) << c.command;
        // Each of these starts waits for the uninstaller.
        EXPECT_TRUE (os.starts[0].wait);
    }
}

TEST_F (WindowsPlatformTest, UninstallerFailuresAreReported)
{
    struct Case
    {
        OsLayer::ShellStart start;
        juce::String error;
    };
    // exit3 started with a process and exited with code 3. declined and failed did not start and
    // carry only an error code.
    OsLayer::ShellStart exit3, declined, failed;
    exit3.started = exit3.hasProcess = true;
    exit3.exitCode = 3;
    declined.errorCode = 1223;
    failed.errorCode = 2;
    // 1223 is reported as a need for administrator permission, and any other start error by its
    // number. A non-zero exit is reported by its code.
    const Case cases[] = {{exit3, "The uninstaller returned code 3."},
                          {declined, "Administrator permission is required."},
                          {failed, "Could not start the installer (error 2)."}};
    for (const auto& c : cases)
    {
        os.nextStart = c.start;
        juce::String error;
        EXPECT_FALSE (platform.uninstall ({}, withCommand ("C:\\Q\\u.exe"), error));
        EXPECT_EQ (error, c.error);
    }
}

TEST_F (WindowsPlatformTest, PathsMethodDeletesExistingPathsInOneElevatedCommand)
{
    os.environment["APPDATA"] = "C:\\Users\\u\\AppData\\Roaming";
    // One folder and one file exist. C:\Missing does not, so it is left out of the command.
    os.paths["C:\\Program Files\\Common Files\\VST3\\Synth.vst3"] = PathKind::folder;
    os.paths["C:\\Users\\u\\AppData\\Roaming\\Synth.cfg"] = PathKind::file;
    juce::String error = "untouched";

    EXPECT_TRUE (platform.uninstall (
        pathsManifest ({"%COMMONPROGRAMFILES%\\VST3\\Synth.vst3", "C:\\Missing", "%APPDATA%\\Synth.cfg"}), {}, error));

    EXPECT_EQ (error, "untouched");
    ASSERT_EQ (os.starts.size(), 1u);
    EXPECT_EQ (os.starts[0].program, "C:\\Windows\\System32\\cmd.exe");
    // Folders get rd /s /q and files get del /f /q. The parts are joined with & into one cmd.exe
    // call, in the manifest's order, ending in exit 0, so a single elevation covers every path.
    EXPECT_EQ (os.starts[0].parameters, "/c rd /s /q \"C:\\Program Files\\Common Files\\VST3\\Synth.vst3\" & "
                                        "del /f /q \"C:\\Users\\u\\AppData\\Roaming\\Synth.cfg\" & exit 0");
    EXPECT_TRUE (os.starts[0].wait);

    // The exit code of the interpreter is not judged; a failed start is.
    os.nextStart.errorCode = 1223;
    os.nextStart.started = false;
    EXPECT_FALSE (platform.uninstall (pathsManifest ({"%APPDATA%\\Synth.cfg"}), {}, error));
    EXPECT_EQ (error, "Administrator permission is required.");
}

TEST_F (WindowsPlatformTest, PathsMethodRunsNothingWhenThereIsNothingToDo)
{
    juce::String error;
    // The list holds only missing or empty paths. Having nothing to delete counts as success, and
    // nothing is started.
    EXPECT_TRUE (platform.uninstall (pathsManifest ({"C:\\Missing", ""}), {}, error));

    // The method must be exactly "paths", in lower case, and have at least one path. "Paths", an
    // empty list and an empty method all mean there is no uninstaller.
    for (const auto& m : {pathsManifest ({"C:\\Q"}, "Paths"), pathsManifest ({}), pathsManifest ({"C:\\Q"}, "")})
    {
        os.paths["C:\\Q"] = PathKind::folder;
        EXPECT_FALSE (platform.uninstall (m, {}, error));
        EXPECT_EQ (error, "This product does not define an uninstaller.");
    }
    EXPECT_TRUE (os.starts.empty());
}

TEST_F (WindowsPlatformTest, PathsMethodRefusesPathsTheInterpreterWouldReadAsCommands)
{
    // EVIL expands to text with quotes and &, which shows the check runs on the expanded path.
    os.environment["EVIL"] = "x\" & calc & \"";
    // Each entry holds a character that cmd.exe treats specially (quote, &, |, <, >, ^, %, or a
    // line break) or is not absolute.
    const juce::String unsafe[] = {"C:\\Q\" & format C: & \"",
                                   "C:\\a&b",
                                   "C:\\a|b",
                                   "C:\\a<b",
                                   "C:\\a>b",
                                   "C:\\a^b",
                                   "C:\\100%",
                                   "C:\\a\nb",
                                   "C:\\a\rb",
                                   "C:\\%EVIL%",
                                   "Relative\\Q",
                                   "\\..\\x&y"};
    for (const auto& path : unsafe)
    {
        os.paths[expandEnvironmentPath (path)] = PathKind::folder;
        os.paths["C:\\Safe"] = PathKind::folder;
        juce::String error;
        // A safe, existing path comes first, yet a single bad entry refuses the whole list.
        EXPECT_FALSE (platform.uninstall (pathsManifest ({"C:\\Safe", path}), {}, error)) << path;
        EXPECT_TRUE (error.isNotEmpty());
    }
    EXPECT_TRUE (os.starts.empty());
}

TEST_F (WindowsPlatformTest, PathsMethodRefusesProtectedFoldersAndRunsNothing)
{
    windowsEnvironment();
    // shellFolders reports folders beyond the environment, such as a redirected Desktop.
    // D:\Redirected is refused because it contains one of them.
    os.shellFolders = {"C:\\Users\\ann\\OneDrive\\Documents", "D:\\Redirected\\Desktop"};
    CapturedLog captured;
    // This allowed product folder comes first in every list, so the refusal must come from the
    // second entry.
    const juce::String product = "C:\\Program Files\\Qelo Audio\\Synth";

    const std::pair<juce::String, juce::String> refused[] = {
        // Drive roots, however written, and paths that are not absolute on a drive letter.
        {"C:\\", "protected folder"},
        {"c:/", "protected folder"},
        {"D:\\", "protected folder"},
        {"C:\\\\\\", "protected folder"},
        {"C:\\Program Files\\..\\..\\..", "protected folder"},
        {"C:", "not an absolute path on a drive"},
        {"C:name", "not an absolute path on a drive"},
        {"C:Windows\\System32", "not an absolute path on a drive"},
        {"\\Windows", "not an absolute path on a drive"},
        {"Windows", "not an absolute path on a drive"},
        {"%UNSET%\\Windows", "not an absolute path on a drive"},
        {"1:\\x", "not an absolute path on a drive"},
        // Network and device paths.
        {"\\\\server\\share\\Synth", "network or device path"},
        {"//server/share/Synth", "network or device path"},
        {"\\\\?\\C:\\Program Files\\Qelo Audio\\Synth", "network or device path"},
        {"\\\\?\\UNC\\server\\share", "network or device path"},
        {"\\\\.\\C:\\Synth", "network or device path"},
        {"\\??\\C:\\Synth", "network or device path"},
        {"%SHARE%\\Synth", "network or device path"},
        // The system's folders, the program and shared folders, the profiles.
        {"C:\\Windows", "protected folder"},
        {"c:\\windows\\", "protected folder"},
        {"C:\\Windows\\System32", "protected folder"},
        {"C:\\Windows\\SysWOW64", "protected folder"},
        {"C:\\Program Files", "protected folder"},
        {"C:\\Program Files (x86)", "protected folder"},
        {"%CommonProgramFiles%", "protected folder"},
        {"C:\\Program Files (x86)\\Common Files\\", "protected folder"},
        {"C:\\ProgramData", "protected folder"},
        {"C:\\Users", "protected folder"},
        {"C:\\Users\\Public", "protected folder"},
        {"%USERPROFILE%", "protected folder"},
        {"C:\\Users\\ann\\Documents", "protected folder"},
        {"%USERPROFILE%\\Desktop", "protected folder"},
        {"%USERPROFILE%\\Downloads\\", "protected folder"},
        {"%USERPROFILE%\\Music", "protected folder"},
        {"%USERPROFILE%\\AppData", "protected folder"},
        {"%APPDATA%", "protected folder"},
        {"%LOCALAPPDATA%", "protected folder"},
        {"%OneDrive%", "protected folder"},
        {"C:\\Users\\ann\\OneDrive\\Documents", "protected folder"},
        {"D:\\Redirected", "protected folder"},
        // The shared plug-in folders every host scans.
        {"%CommonProgramFiles%\\VST3", "protected folder"},
        {"C:\\Program Files\\Common Files\\CLAP", "protected folder"},
        {"C:\\Program Files\\Common Files\\Avid", "protected folder"},
        {"C:\\Program Files\\Steinberg", "protected folder"},
        // Reached only through "..", "." or repeated separators, or an unset variable.
        {"C:\\Program Files\\Qelo Audio\\..\\..\\Windows", "protected folder"},
        {"C:\\Users\\ann\\Documents\\Qelo\\..", "protected folder"},
        {"C:\\Users\\ann\\.\\Documents\\.", "protected folder"},
        {"C:\\Users\\\\ann\\\\Documents\\\\", "protected folder"},
        {"C:/Users/ann/Documents/", "protected folder"},
        {"C:\\Users\\%UNSET%", "protected folder"},
        {"%USERPROFILE%\\Documents\\%UNSET%", "protected folder"},
        {"C:\\%UNSET%", "protected folder"},
        // Names Windows reads otherwise than written.
        {"C:\\Users\\ann\\Documents.", "unsafe characters"},
        {"C:\\Users\\ann\\Documents \\", "unsafe characters"},
        {"C:\\PROGRA~1\\Qelo Audio", "unsafe characters"},
        {"C:\\Users\\ann\\Documents::$INDEX_ALLOCATION", "unsafe characters"},
        {"C:\\Users\\ann\\Documents\\*", "unsafe characters"},
        {"C:\\Program Files\\Qelo Audio\\Syn?h", "unsafe characters"},
        {"C:\\Program Files\\Qelo\tAudio", "unsafe characters"},
    };
    for (const auto& [path, reason] : refused)
    {
        SCOPED_TRACE (path.toStdString());
        // Whatever exists, nothing is even looked at: the first entry is harmless and exists.
        os.paths[product] = PathKind::folder;
        // The refused path exists as well, so the refusal cannot come from a missing path.
        os.paths[expandEnvironmentPath (path)] = PathKind::folder;
        // Every path is judged before any is looked up, which keeps pathQueries empty.
        os.pathQueries.clear();

        juce::String error;
        EXPECT_FALSE (platform.uninstall (pathsManifest ({product, path}), {}, error));
        EXPECT_TRUE (error.startsWith ("The product's uninstall paths ")) << error;
        EXPECT_TRUE (os.pathQueries.isEmpty());
        // The log names the reason from the table and the expanded path.
        EXPECT_TRUE (captured.text().contains ("WARN  [uninstall] path refused (" + reason + "), nothing removed: " +
                                               expandEnvironmentPath (path)))
            << captured.text();
    }
    EXPECT_TRUE (os.starts.empty());

    // The user's texts.
    juce::String error;
    // Each kind of refusal has its own message for the user.
    EXPECT_FALSE (platform.uninstall (pathsManifest ({"%USERPROFILE%"}), {}, error));
    EXPECT_EQ (error, "The product's uninstall paths include a protected folder.");
    EXPECT_FALSE (platform.uninstall (pathsManifest ({"\\\\server\\share"}), {}, error));
    EXPECT_EQ (error, "The product's uninstall paths name a network or device location.");
    EXPECT_FALSE (platform.uninstall (pathsManifest ({"C:name"}), {}, error));
    EXPECT_EQ (error, "The product's uninstall paths are not complete paths.");
    EXPECT_FALSE (platform.uninstall (pathsManifest ({"C:\\PROGRA~1"}), {}, error));
    EXPECT_EQ (error, "The product's uninstall paths contain characters that cannot be used safely.");
    EXPECT_TRUE (os.starts.empty());
}

TEST_F (WindowsPlatformTest, PathsMethodDeletesAProductsOwnFoldersInsideProtectedOnes)
{
    windowsEnvironment();
    // Folders inside protected ones can be deleted. Paths are normalised first: the trailing
    // separator is dropped, . and .. are resolved, and slashes and the drive letter's case are
    // fixed. A tilde in a longer name passes, unlike PROGRA~1.
    const std::pair<juce::String, juce::String> allowed[] = {
        {"%CommonProgramFiles%\\VST3\\Synth.vst3", "C:\\Program Files\\Common Files\\VST3\\Synth.vst3"},
        {"%USERPROFILE%\\Documents\\Qelo Audio\\Synth", "C:\\Users\\ann\\Documents\\Qelo Audio\\Synth"},
        {"%APPDATA%\\Qelo Audio\\Synth\\", "C:\\Users\\ann\\AppData\\Roaming\\Qelo Audio\\Synth"},
        {"C:\\ProgramData\\Qelo Audio\\Synth\\.\\presets\\..", "C:\\ProgramData\\Qelo Audio\\Synth"},
        {"c:/Program Files/Qelo Audio//Synth", "C:\\Program Files\\Qelo Audio\\Synth"},
        {"C:\\Program Files\\Common Files\\Avid\\Audio\\Plug-Ins\\Synth.aaxplugin",
         "C:\\Program Files\\Common Files\\Avid\\Audio\\Plug-Ins\\Synth.aaxplugin"},
        {"C:\\Windows\\Fonts\\QeloSynth.ttf", "C:\\Windows\\Fonts\\QeloSynth.ttf"},
        {"D:\\Samples\\Qelo Synth~Library", "D:\\Samples\\Qelo Synth~Library"},
    };
    for (const auto& [path, deleted] : allowed)
    {
        SCOPED_TRACE (path.toStdString());
        os.starts.clear();
        // Only the normalised form is seeded, so the delete command must use exactly that form.
        os.paths[deleted] = PathKind::folder;
        juce::String error = "untouched";
        EXPECT_TRUE (platform.uninstall (pathsManifest ({path}), {}, error));
        EXPECT_EQ (error, "untouched");
        ASSERT_EQ (os.starts.size(), 1u);
        EXPECT_EQ (os.starts[0].parameters, "/c rd /s /q \"" + deleted + "\" & exit 0");
    }

    // The folders come from this computer's environment: a Windows folder elsewhere is
    // protected there, and a folder of that name on C: is not.
    os.environment["SystemRoot"] = os.environment["windir"] = "E:\\WinNT";
    os.paths["E:\\WinNT"] = os.paths["C:\\Windows"] = PathKind::folder;
    juce::String error;
    EXPECT_FALSE (platform.uninstall (pathsManifest ({"E:\\WinNT"}), {}, error));
    os.starts.clear();
    EXPECT_TRUE (platform.uninstall (pathsManifest ({"C:\\Windows"}), {}, error));
    EXPECT_EQ (os.starts.size(), 1u);

    // A profile the environment names by its short alias still gives its folders.
    os.environment = {{"USERPROFILE", "C:\\Users\\RUNNER~1"}};
    os.paths["C:\\Users"] = PathKind::folder;
    EXPECT_FALSE (platform.uninstall (pathsManifest ({"C:\\Users"}), {}, error));
    EXPECT_EQ (error, "The product's uninstall paths include a protected folder.");
}

TEST_F (WindowsPlatformTest, PathsMethodSendsEveryPathAsOneQuotedArgument)
{
    windowsEnvironment();
    os.paths["C:\\Program Files\\Qelo Audio\\Synth"] = PathKind::folder;
    os.paths["C:\\ProgramData\\Qelo Audio\\Synth.cfg"] = PathKind::file;

    juce::String error;
    ASSERT_TRUE (platform.uninstall (
        pathsManifest ({"C:\\Program Files\\Qelo Audio\\Synth\\", "C:\\ProgramData\\Qelo Audio\\Synth.cfg"}), {},
        error));
    ASSERT_EQ (os.starts.size(), 1u);
    const auto parameters = os.starts[0].parameters;
    // The folder's trailing backslash is dropped before quoting, so no argument ends in a
    // backslash right before its closing quote.
    EXPECT_EQ (parameters, "/c rd /s /q \"C:\\Program Files\\Qelo Audio\\Synth\" & "
                           "del /f /q \"C:\\ProgramData\\Qelo Audio\\Synth.cfg\" & exit 0");
#ifndef _WIN32
    // The simulated host splits the parameters by the rules Windows programs use: a folder
    // path with its trailing backslash would have swallowed the closing quote.
    EXPECT_EQ (WineRunner::splitCommandLine (parameters),
               juce::StringArray ({"/c", "rd", "/s", "/q", "C:\\Program Files\\Qelo Audio\\Synth", "&", "del", "/f",
                                   "/q", "C:\\ProgramData\\Qelo Audio\\Synth.cfg", "&", "exit", "0"}));
#endif
}

TEST_F (WindowsPlatformTest, HoldsFilesThroughTheLayer)
{
    const juce::File file ("/downloads/setup.exe");
    // heldNames gives the path the fake hands out for this file.
    os.heldNames[file.getFullPathName()] = "/held/7";
    {
        auto held = platform.holdFile (file);
        ASSERT_NE (held, nullptr);
        EXPECT_EQ (held->path(), "/held/7");
        EXPECT_EQ (os.holdEvents, juce::StringArray ("hold " + file.getFullPathName()));
    }
    // Leaving the scope ends the hold, which the fake records as an end event.
    EXPECT_EQ (os.holdEvents, (juce::StringArray{"hold " + file.getFullPathName(), "end " + file.getFullPathName()}));

    // A file that the layer cannot hold gives nullptr.
    os.unholdable.insert (file.getFullPathName());
    EXPECT_EQ (platform.holdFile (file), nullptr);
}

TEST_F (WindowsPlatformTest, ElevatedStarts)
{
    const juce::File program ("/opt/setup.exe");

    // nextStart is the result the fake returns, and it stays in effect for every start until it is
    // changed; each start is also recorded in starts.
    os.nextStart = {};
    os.nextStart.errorCode = 1223;
    auto declined = platform.runElevatedAndWait (program, "/S");
    EXPECT_FALSE (declined.started);
    EXPECT_EQ (declined.exitCode, -1);
    EXPECT_EQ (declined.error, "Administrator permission is required.");
    EXPECT_EQ (platform.runElevated (program, "").error, "Administrator permission is required.");

    os.nextStart.errorCode = 5;
    EXPECT_EQ (platform.runElevatedAndWait (program, "").error, "Could not start the installer (error 5).");

    // A failure text from the layer replaces the numbered message, even with error 5 still set.
    os.nextStart.failureText = "cannot start here";
    EXPECT_EQ (platform.runElevated (program, "").error, "cannot start here");

    os.nextStart = {};
    os.nextStart.started = true; // no process handle came back
    auto noHandle = platform.runElevatedAndWait (program, "/S");
    EXPECT_TRUE (noHandle.started);
    // Without a process handle there is nothing to wait on, so the exit code is 0.
    EXPECT_EQ (noHandle.exitCode, 0);

    os.nextStart.hasProcess = true;
    os.nextStart.exitCode = 7;
    EXPECT_EQ (platform.runElevatedAndWait (program, "/S").exitCode, 7);
    auto detached = platform.runElevated (program, "/SILENT");
    EXPECT_TRUE (detached.started);
    // A detached start reports 0 even though the fake's exit code is 7.
    EXPECT_EQ (detached.exitCode, 0);

    // Seven starts are recorded: two declined, error 5, the failure text, no handle, code 7 and
    // the detached one. Index 4 is the no-handle start, which waited.
    ASSERT_EQ (os.starts.size(), 7u);
    EXPECT_EQ (os.starts.back().program, program.getFullPathName());
    EXPECT_EQ (os.starts.back().parameters, "/SILENT");
    EXPECT_FALSE (os.starts.back().wait);
    EXPECT_TRUE (os.starts[4].wait);
}

TEST_F (WindowsPlatformTest, VerifySignatureMapsEveryCode)
{
    const juce::File file ("/tmp/setup.exe");
    const auto path = file.getFullPathName();
    // The signer is 40 hex digits in upper case. The pinned comparison is exact, so the lower-case
    // form does not match.
    const juce::String signer = "0123456789ABCDEF0123456789ABCDEF01234567";
    const juce::String other = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";
    const auto validDetail = "Authenticode signature valid, signer " + signer;
    const auto pinnedDetail = "signature by the pinned signer " + signer + " (root not publicly trusted)";

    // Code 0 passes when no thumbprint is pinned or the pinned one matches. 0x800B0109, 0x800B010A
    // and 0x800B0111 pass only with an exact pinned match and give the pinned detail. 0x800B0100
    // and 0x80096010 have texts of their own. Any other code fails with its value in lower-case
    // hex.
    const struct
    {
        juce::uint32 code;
        juce::String expected;
        bool result;
        juce::String detail;
    } cases[] = {
        {0, "", true, validDetail},
        {0, signer, true, validDetail},
        {0, other, false, validDetail},
        {0, signer.toLowerCase(), false, validDetail},
        {0x800B0109u, signer, true, pinnedDetail},
        {0x800B010Au, signer, true, pinnedDetail},
        {0x800B0111u, signer, true, pinnedDetail},
        {0x800B0109u, "", false, "signature check failed (0x800b0109)"},
        {0x800B010Au, other, false, "signature check failed (0x800b010a)"},
        {0x800B0111u, signer.toLowerCase(), false, "signature check failed (0x800b0111)"},
        {0x800B0100u, signer, false, "the installer is not signed"},
        {0x80096010u, signer, false, "the installer has been modified after signing"},
        {0x80096010u, "", false, "the installer has been modified after signing"},
        {0x1u, "", false, "signature check failed (0x1)"},
        {0x800B0101u, signer, false, "signature check failed (0x800b0101)"},
    };
    // The fake gives the same signer in every case; only the trust code changes.
    os.thumbprints[path] = signer;
    for (const auto& c : cases)
    {
        os.trustCodes[path] = c.code;
        SignatureInfo expected;
        expected.thumbprint = c.expected;
        juce::String detail;
        EXPECT_EQ (platform.verifySignature (file, expected, detail), c.result) << std::hex << c.code;
        EXPECT_EQ (detail, c.detail);
    }
    // signerThumbprint reads the same value directly.
    EXPECT_EQ (signerThumbprint (file), signer);
}

TEST_F (WindowsPlatformTest, RunningProcessesMatchFileNamesIgnoringCase)
{
    os.processes = {"System", "explorer.exe", "Cubase12.exe", "REAPER.EXE", "reaper.exe", "Live.exe"};
    // Matching ignores case, and the result follows the process list. Each name is reported once,
    // in the request's spelling: reaper.exe appears once, while Live.exe and LIVE.exe both appear.
    // explorer, without .exe, does not match.
    EXPECT_EQ (platform.runningProcesses (
                   {"reaper.exe", "Ableton.exe", "Cubase12.exe", "reaper.exe", "explorer", "Live.exe", "LIVE.exe"}),
               juce::StringArray ({"Cubase12.exe", "reaper.exe", "Live.exe", "LIVE.exe"}));

    // A failed process snapshot gives an empty list.
    os.snapshotFails = true;
    EXPECT_TRUE (platform.runningProcesses ({"reaper.exe"}).isEmpty());
}

TEST_F (WindowsPlatformTest, SilentArgsAreTakenUnchanged)
{
    Manifest m;
    // Empty silent args give the default switches. Anything else, even blanks alone, is passed on
    // unchanged.
    EXPECT_EQ (platform.silentArgs (m), defaultSwitches);
    m.install_windows.silent_args = "  ";
    EXPECT_EQ (platform.silentArgs (m), "  ");
    m.install_windows.silent_args = "/S";
    EXPECT_EQ (platform.silentArgs (m), "/S");
}

#ifndef _WIN32
TEST_F (WindowsPlatformTest, RunProcessCapturesOutputAndExitCode)
{
    // The output closes before the process ends: a time-out of 0 must still wait for the end.
    auto result =
        platform.runProcess ({"/bin/sh", "-c", "echo out; echo err >&2; exec >&- 2>&-; sleep 0.3; exit 3"}, 0);
    EXPECT_TRUE (result.started);
    EXPECT_EQ (result.exitCode, 3);
    EXPECT_TRUE (result.output.contains ("out"));
    EXPECT_TRUE (result.output.contains ("err"));

    // An empty command line does not start, and nothing follows the colon in the error.
    auto none = platform.runProcess ({}, 1000);
    EXPECT_FALSE (none.started);
    EXPECT_EQ (none.exitCode, -1);
    EXPECT_EQ (none.error, "Could not start: ");
}
#endif
} // namespace

// Once the guard is closed nothing reaches the layer's start: no installer, hand-over, uninstaller
// command or deletion of paths. While a started program runs the guard is free again, so a quit
// request is not held up until the program ends.
TEST_F (WindowsPlatformTest, StartsKeepToTheGuard)
{
    windowsEnvironment();
    os.paths["C:\\Program Files\\Qelo Audio\\Synth"] = PathKind::folder;
    const juce::File program ("/opt/setup.exe");
    // The guard is handed to each start below; once it is closed, the starts are refused.
    StartGuard guard;

    juce::WaitableEvent closed;
    std::thread quitter;
    bool closedWhileRunning = false;
    // whileWaiting runs while the fake waits on the started program. The thread closes the guard
    // at that moment, and the wait succeeds only if close() does not block on the running start.
    os.whileWaiting = [&]
    {
        quitter = std::thread (
            [&]
            {
                guard.close();
                closed.signal();
            });
        // The 60-second bound turns a close that blocks until the program ends into a test failure
        // instead of a hang.
        closedWhileRunning = closed.wait (60000);
    };
    EXPECT_TRUE (platform.runElevatedAndWait (program, "/S", &guard).started);
    // The thread is joined before the callback is cleared, so it no longer uses anything the
    // callback captured.
    quitter.join();
    os.whileWaiting = nullptr;
    EXPECT_TRUE (closedWhileRunning);

    os.starts.clear();
    // Once closed, both the waited and the detached start are refused and marked refused, with
    // StartGuard::refusedText as the error.
    for (const auto& refused : {platform.runElevatedAndWait (program, "/S", &guard), platform.runElevated (program, "", &guard)})
    {
        EXPECT_FALSE (refused.started);
        EXPECT_TRUE (refused.refused);
        EXPECT_EQ (refused.error, StartGuard::refusedText);
    }
    juce::String byCommand, byPaths;
    EXPECT_FALSE (platform.uninstall ({}, withCommand ("C:\\Q\\u.exe"), byCommand, &guard));
    EXPECT_FALSE (platform.uninstall (pathsManifest ({"C:\\Program Files\\Qelo Audio\\Synth"}), {}, byPaths, &guard));
    EXPECT_EQ (byCommand, StartGuard::refusedText);
    EXPECT_EQ (byPaths, StartGuard::refusedText);
    // Neither uninstall way reached the layer.
    EXPECT_TRUE (os.starts.empty());
}
