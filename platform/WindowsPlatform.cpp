#include "platform/WindowsPlatform.h"

#include "core/ApiRecords.h"
#include "platform/OsLayer.h"
#include "platform/PlatformLog.h"

namespace qlm
{
namespace
{
const juce::String defaultSilentArgs = "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART";
const juce::String commandInterpreter = "C:\\Windows\\System32\\cmd.exe";

constexpr juce::uint32 errorCancelled = 1223; // the user declined the elevation prompt

// A self-referencing variable would otherwise expand for ever.
constexpr int maxExpansions = 64;

// Characters cmd.exe acts on even inside double quotes, or that end the quoting.
const juce::String commandSpecialCharacters = "\"&|<>^%\r\n";

ProcessResult startElevated (const juce::String& program, const juce::String& parameters, bool wait,
                             StartGuard* guard)
{
    ProcessResult result;
    StartGuard::Start check (guard);
    if (!check.allowed())
    {
        result.refused = true;
        result.error = StartGuard::refusedText;
        return result;
    }

    const auto start = osLayer().shellRunAs (program, parameters, wait, [&check] { check.started(); });
    check.started();

    if (!start.started)
    {
        if (start.failureText.isNotEmpty())
            result.error = start.failureText;
        else if (start.errorCode == errorCancelled)
            result.error = "Administrator permission is required.";
        else
            result.error = "Could not start the installer (error " + juce::String (start.errorCode) + ").";
        return result;
    }

    result.started = true;
    result.exitCode = (wait && start.hasProcess) ? start.exitCode : 0;
    return result;
}

bool isAbsoluteWindowsPath (const juce::String& path)
{
    return path.startsWithChar ('\\') || (path.length() >= 2 && path[1] == ':');
}

// A server's share (\\host\share, \\?\UNC\...) or a name in the object namespace (\\?\...,
// \\.\..., \??\...): asking the file system about one may reach another computer with the
// user's credentials, and none of them is a path the rules below can judge.
bool isNetworkOrDevicePath (const juce::String& path)
{
    const auto p = path.replaceCharacter ('/', '\\');
    return p.startsWith ("\\\\") || p.startsWith ("\\??\\");
}

enum class PathCheck
{
    ok,
    incomplete, // not an absolute path on a drive letter
    ambiguous   // a name Windows would read otherwise than written
};

// The one spelling of an absolute path on a drive letter: the letter in upper case, '/' read
// as '\', repeated separators as one, "." and ".." resolved (never above the root) and no
// trailing separator; a drive's root is "C:\". A name ending in a dot or blank (which Windows
// drops), holding ':' (a stream), a wildcard, or "~" and a digit (a short 8.3 alias, which can
// name any folder) is ambiguous, unless short aliases are allowed.
PathCheck normaliseDrivePath (const juce::String& path, juce::String& normalised, bool allowShortAliases = false)
{
    const auto p = path.replaceCharacter ('/', '\\');
    if (p.length() < 3 || p[1] != ':' || p[2] != '\\')
        return PathCheck::incomplete;
    const auto letter = juce::CharacterFunctions::toUpperCase (p[0]);
    if (letter < 'A' || letter > 'Z')
        return PathCheck::incomplete;

    juce::StringArray parts, resolved;
    parts.addTokens (p.substring (3), "\\", {});
    for (const auto& part : parts)
    {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..")
        {
            if (!resolved.isEmpty())
                resolved.remove (resolved.size() - 1);
            continue;
        }
        if (part.endsWithChar ('.') || part.endsWithChar (' ') || part.containsAnyOf (":*?"))
            return PathCheck::ambiguous;
        for (int tilde = part.indexOfChar ('~'); tilde >= 0 && !allowShortAliases;
             tilde = part.indexOfChar (tilde + 1, '~'))
            if (juce::CharacterFunctions::isDigit (part[tilde + 1]))
                return PathCheck::ambiguous;
        resolved.add (part);
    }

    normalised = juce::String::charToString (letter) + ":\\" + resolved.joinIntoString ("\\");
    return PathCheck::ok;
}

bool isDriveRoot (const juce::String& normalised)
{
    return normalised.length() == 3;
}

// The folder itself or any folder above it.
bool isOrContains (const juce::String& path, const juce::String& folder)
{
    if (path.equalsIgnoreCase (folder))
        return true;
    return folder.startsWithIgnoreCase (path.endsWithChar ('\\') ? path : path + "\\");
}

// The folders an uninstall by paths must never delete nor delete a folder above, each as this
// computer's environment names it: the system's folders, the program and shared folders, the
// profiles and the user's own folders, and the shared plug-in folders every host scans. A
// product's own folder inside any of them is not among them.
juce::StringArray protectedFolders()
{
    juce::StringArray folders;
    // The environment may name a folder by its short alias (never accepted in a path to
    // delete, so it cannot be reached that way): it is kept as written.
    auto add = [&folders] (const juce::String& path)
    {
        juce::String normalised;
        if (normaliseDrivePath (path, normalised, true) == PathCheck::ok)
            folders.addIfNotAlreadyThere (normalised, true);
    };
    auto variable = [] (const char* name) { return expandEnvironmentPath (juce::String ("%") + name + "%"); };
    auto parentOf = [] (const juce::String& path)
    {
        juce::String normalised;
        if (normaliseDrivePath (path, normalised, true) != PathCheck::ok)
            return juce::String();
        return normalised.upToLastOccurrenceOf ("\\", false, false); // "C:" for a root: not added
    };

    for (const auto* name : {"SystemRoot", "windir"})
        if (const auto windows = variable (name); windows.isNotEmpty())
            for (const auto* sub : {"", "\\System32", "\\SysWOW64"})
                add (windows + sub);

    for (const auto* name : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"})
        if (const auto programs = variable (name); programs.isNotEmpty())
            for (const auto* sub : {"", "\\VSTPlugins", "\\Steinberg\\VSTPlugins"})
                add (programs + sub);

    for (const auto* name : {"CommonProgramFiles", "CommonProgramW6432", "CommonProgramFiles(x86)"})
        if (const auto common = variable (name); common.isNotEmpty())
            for (const auto* sub : {"", "\\VST3", "\\CLAP", "\\Avid\\Audio\\Plug-Ins"})
                add (common + sub);

    for (const auto* name : {"ProgramData", "ALLUSERSPROFILE", "OneDrive", "OneDriveConsumer", "OneDriveCommercial"})
        add (variable (name));

    if (const auto pub = variable ("PUBLIC"); pub.isNotEmpty())
    {
        add (pub);
        add (parentOf (pub)); // the Users folder
    }

    juce::StringArray profiles{variable ("USERPROFILE")};
    if (const auto drive = variable ("HOMEDRIVE"), home = variable ("HOMEPATH");
        drive.isNotEmpty() && home.isNotEmpty())
        profiles.add (drive + home);
    for (const auto& profile : profiles)
    {
        if (profile.isEmpty())
            continue;
        add (profile);
        add (parentOf (profile)); // the Users folder
        for (const auto* sub : {"Documents", "Desktop", "Downloads", "Music", "Pictures", "Videos", "AppData",
                                "AppData\\Roaming", "AppData\\Local"})
            add (profile + "\\" + sub);
    }

    for (const auto* name : {"APPDATA", "LOCALAPPDATA"})
        if (const auto data = variable (name); data.isNotEmpty())
        {
            add (data);
            add (parentOf (data)); // AppData
        }

    for (const auto& folder : osLayer().userShellFolders())
        add (folder);

    return folders;
}

juce::String hexCode (juce::uint32 code)
{
    char text[16];
    std::snprintf (text, sizeof (text), "%x", (unsigned int)code);
    return text;
}

bool runsUninstaller (const juce::String& uninstallCommand, juce::String& error, StartGuard* guard)
{
    const auto command = uninstallCommand.trim();
    juce::String program, arguments;

    if (command.startsWithChar ('"'))
    {
        const auto closing = command.indexOfChar (1, '"');
        if (closing < 0)
        {
            arguments = command;
        }
        else
        {
            program = command.substring (1, closing);
            arguments = command.substring (closing + 1).trim();
        }
    }
    else
    {
        const auto blank = command.indexOfChar (' ');
        if (blank < 0)
        {
            program = command;
        }
        else
        {
            program = command.substring (0, blank);
            arguments = command.substring (blank + 1).trim();
        }
    }

    if (!arguments.containsIgnoreCase ("/SILENT") && !arguments.containsIgnoreCase ("/VERYSILENT"))
        arguments << " " << defaultSilentArgs;

    const auto result = startElevated (program, arguments, true, guard);
    if (!result.started)
    {
        error = result.error;
        return false;
    }
    if (result.exitCode != 0)
    {
        error = "The uninstaller returned code " + juce::String (result.exitCode) + ".";
        return false;
    }
    return true;
}

bool containsControlCharacter (const juce::String& text)
{
    for (auto p = text.getCharPointer(); !p.isEmpty(); ++p)
        if (*p < 0x20 || *p == 0x7f)
            return true;
    return false;
}

bool isOrContainsAny (const juce::String& normalised, const juce::StringArray& folders)
{
    if (isDriveRoot (normalised))
        return true;
    for (const auto& folder : folders)
        if (isOrContains (normalised, folder))
            return true;
    return false;
}

// True, with the user's text in error and a log line, when the expanded path must not be
// deleted; else normalised is the path to delete.
bool refusesPath (const juce::String& path, const juce::StringArray& protectedOnes, juce::String& normalised,
                  juce::String& error)
{
    juce::String reason;

    if (isNetworkOrDevicePath (path))
    {
        reason = "network or device path";
        error = "The product's uninstall paths name a network or device location.";
    }
    else if (const auto check = normaliseDrivePath (path, normalised);
             check == PathCheck::ambiguous || path.containsAnyOf (commandSpecialCharacters) ||
             containsControlCharacter (path))
    {
        // Anything the interpreter could read as more than a path, or Windows as another name.
        reason = "unsafe characters";
        error = "The product's uninstall paths contain characters that cannot be used safely.";
    }
    else if (check == PathCheck::incomplete)
    {
        // A relative or drive-relative path would be tested here but deleted in the
        // interpreter's own folder.
        reason = "not an absolute path on a drive";
        error = "The product's uninstall paths are not complete paths.";
    }
    else if (isOrContainsAny (normalised, protectedOnes))
    {
        reason = "protected folder";
        error = "The product's uninstall paths include a protected folder.";
    }
    else
        return false;

    writePlatformLog (Log::Warning, "uninstall", "path refused (" + reason + "), nothing removed: " + path);
    return true;
}

bool deletesPaths (const UninstallSpec& spec, juce::String& error, StartGuard* guard)
{
    if (spec.method != "paths" || spec.remove_paths.isEmpty())
    {
        error = "This product does not define an uninstaller.";
        return false;
    }

    // The paths come from the server (or a cache file) and are deleted with the user's
    // elevation: every one is judged before any is even looked at, and unless all are safe
    // nothing is deleted. An entry that expands to nothing names nothing and is left out.
    const auto protectedOnes = protectedFolders();
    juce::StringArray paths;
    for (const auto& entry : spec.remove_paths)
    {
        const auto path = expandEnvironmentPath (entry);
        juce::String normalised;
        if (path.isEmpty())
            continue;
        if (refusesPath (path, protectedOnes, normalised, error))
            return false;
        paths.add (normalised);
    }

    // The normalised path, which is the one judged, is the one deleted; it never ends in a
    // separator, so it stays one quoted argument for any reader of the command line.
    juce::String commands;
    for (const auto& path : paths)
    {
        const auto kind = osLayer().pathKind (path);
        if (kind == OsLayer::PathKind::none)
            continue;
        commands << (kind == OsLayer::PathKind::folder ? "rd /s /q" : "del /f /q") << " \"" << path << "\" & ";
    }

    if (commands.isEmpty())
        return true;

    const auto result = startElevated (commandInterpreter, "/c " + commands + "exit 0", true, guard);
    if (!result.started)
    {
        error = result.error;
        return false;
    }
    return true;
}
} // namespace

juce::String WindowsPlatform::platformName()
{
    return "windows";
}

juce::String WindowsPlatform::computerName()
{
    return juce::SystemStats::getComputerName();
}

bool WindowsPlatform::isElevated()
{
    return osLayer().tokenIsElevated();
}

ProcessResult WindowsPlatform::runElevatedAndWait (juce::File program, juce::String parameters, StartGuard* guard)
{
    return startElevated (program.getFullPathName(), parameters, true, guard);
}

ProcessResult WindowsPlatform::runElevated (juce::File program, juce::String parameters, StartGuard* guard)
{
    return startElevated (program.getFullPathName(), parameters, false, guard);
}

ProcessResult WindowsPlatform::runProcess (juce::StringArray arguments, int timeoutMs)
{
    ProcessResult result;
    juce::ChildProcess child;

    if (arguments.isEmpty() ||
        !child.start (arguments, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
    {
        result.error = "Could not start: " + arguments[0];
        return result;
    }

    result.started = true;
    result.output = child.readAllProcessOutput();
    child.waitForProcessToFinish (timeoutMs < 1 ? -1 : timeoutMs);
    result.exitCode = (int)child.getExitCode();
    return result;
}

bool WindowsPlatform::openUrl (juce::String address)
{
    return juce::URL (address).launchInDefaultBrowser();
}

bool WindowsPlatform::verifySignature (juce::File file, const SignatureInfo& expected, juce::String& detail)
{
    constexpr juce::uint32 valid = 0;
    constexpr juce::uint32 untrustedRoot = 0x800B0109u, chaining = 0x800B010Au, explicitDistrust = 0x800B0111u;
    constexpr juce::uint32 noSignature = 0x800B0100u, badDigest = 0x80096010u;

    const auto trust = osLayer().checkTrust (file.getFullPathName());
    const auto code = trust.code;
    const auto& thumbprint = trust.thumbprint;
    const bool pinMatches = expected.thumbprint.isEmpty() || expected.thumbprint == thumbprint;
    const bool pinnedSigner = expected.thumbprint.isNotEmpty() && expected.thumbprint == thumbprint;

    if (code == valid)
    {
        detail = "Authenticode signature valid, signer " + thumbprint;
        return pinMatches;
    }
    if ((code == untrustedRoot || code == chaining || code == explicitDistrust) && pinnedSigner)
    {
        detail = "signature by the pinned signer " + thumbprint + " (root not publicly trusted)";
        return true;
    }
    if (code == noSignature)
        detail = "the installer is not signed";
    else if (code == badDigest)
        detail = "the installer has been modified after signing";
    else
        detail = "signature check failed (0x" + hexCode (code) + ")";
    return false;
}

Detection WindowsPlatform::detect (const Manifest& manifest)
{
    auto& os = osLayer();
    const auto& spec = manifest.install_windows;
    Detection detection;
    bool keyFound = false;

    if (spec.inno_app_id.isNotEmpty())
    {
        for (const char* view : {"", "WOW6432Node\\"})
        {
            const auto key = juce::String ("HKEY_LOCAL_MACHINE\\SOFTWARE\\") + view +
                             "Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + spec.inno_app_id + "_is1\\";
            if (!os.registryKeyExists (key))
                continue;

            keyFound = true;
            detection.installed = true;
            detection.version = os.registryString (key, "DisplayVersion");
            detection.uninstallCommand = os.registryString (key, "QuietUninstallString");
            if (detection.uninstallCommand.isEmpty())
            {
                const auto plain = os.registryString (key, "UninstallString");
                if (plain.isNotEmpty())
                {
                    const auto& silent = manifest.uninstall_windows.silent_args;
                    detection.uninstallCommand = plain + " " + (silent.isNotEmpty() ? silent : defaultSilentArgs);
                }
            }
            detection.source = "registry " + key;
            break;
        }
    }

    for (const auto& marker : spec.markers)
    {
        const auto path = expandEnvironmentPath (marker);

        // Never asked about: on Windows the question alone sends the user's credentials to
        // the host it names.
        if (isNetworkOrDevicePath (path))
        {
            writePlatformLog (Log::Warning, "detect", "marker on a network share or device not checked: " + path);
            continue;
        }
        if (isAbsoluteWindowsPath (path) && os.pathKind (path) != OsLayer::PathKind::none)
            detection.foundMarkers.add (path);
    }

    // A product with an installer id is never detected by its markers alone.
    if (!keyFound)
        detection.installed = !detection.foundMarkers.isEmpty() && spec.inno_app_id.isEmpty();

    if (detection.installed && detection.version.isEmpty() && !detection.foundMarkers.isEmpty())
        detection.version = "unknown";

    return detection;
}

bool WindowsPlatform::uninstall (const Manifest& manifest, const Detection& detection, juce::String& error,
                                 StartGuard* guard)
{
    if (detection.uninstallCommand.isNotEmpty())
        return runsUninstaller (detection.uninstallCommand, error, guard);
    return deletesPaths (manifest.uninstall_windows, error, guard);
}

juce::String WindowsPlatform::silentArgs (const Manifest& manifest)
{
    const auto& silent = manifest.install_windows.silent_args;
    return silent.isNotEmpty() ? silent : defaultSilentArgs;
}

juce::StringArray WindowsPlatform::runningProcesses (const juce::StringArray& names)
{
    juce::StringArray running, answer;
    if (!osLayer().processNames (running))
        return answer;

    for (const auto& process : running)
        for (const auto& name : names)
            if (process.equalsIgnoreCase (name) && !answer.contains (name))
                answer.add (name);

    return answer;
}

std::unique_ptr<HeldFile> WindowsPlatform::holdFile (const juce::File& file)
{
    return osLayer().holdFile (file.getFullPathName());
}

juce::File WindowsPlatform::desktopFolder()
{
    const auto path = osLayer().desktopFolder();
    return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
}

juce::String expandEnvironmentPath (const juce::String& path)
{
    auto text = path;

    for (int expansions = 0; expansions < maxExpansions; ++expansions)
    {
        const auto first = text.indexOfChar ('%');
        const auto second = first < 0 ? -1 : text.indexOfChar (first + 1, '%');
        if (second < 0)
            break;

        const auto name = text.substring (first + 1, second);
        auto value = osLayer().environmentVariable (name);
        if (value.isEmpty() && name.equalsIgnoreCase ("COMMONPROGRAMFILES"))
            value = "C:\\Program Files\\Common Files";

        text = text.substring (0, first) + value + text.substring (second + 1);
    }
    return text;
}

juce::String signerThumbprint (const juce::File& file)
{
    return osLayer().signerThumbprint (file.getFullPathName());
}
} // namespace qlm
