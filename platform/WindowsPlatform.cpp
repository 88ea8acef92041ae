#include "platform/WindowsPlatform.h"

#include "core/ApiRecords.h"
#include "platform/OsLayer.h"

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

ProcessResult startElevated (const juce::String& program, const juce::String& parameters, bool wait)
{
    ProcessResult result;
    const auto start = osLayer().shellRunAs (program, parameters, wait);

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

juce::String hexCode (juce::uint32 code)
{
    char text[16];
    std::snprintf (text, sizeof (text), "%x", (unsigned int)code);
    return text;
}

bool runsUninstaller (const juce::String& uninstallCommand, juce::String& error)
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

    const auto result = startElevated (program, arguments, true);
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

bool deletesPaths (const UninstallSpec& spec, juce::String& error)
{
    if (spec.method != "paths" || spec.remove_paths.isEmpty())
    {
        error = "This product does not define an uninstaller.";
        return false;
    }

    juce::StringArray paths;
    for (const auto& entry : spec.remove_paths)
        paths.add (expandEnvironmentPath (entry));

    // These paths come from the server and go into an elevated command line: anything
    // the interpreter could read as more than a path stops the whole uninstall. A
    // relative path would be tested here but deleted in the interpreter's own folder.
    for (const auto& path : paths)
    {
        if (path.containsAnyOf (commandSpecialCharacters))
        {
            error = "The product's uninstall paths contain characters that cannot be used safely.";
            return false;
        }
        if (path.isNotEmpty() && !isAbsoluteWindowsPath (path))
        {
            error = "The product's uninstall paths are not complete paths.";
            return false;
        }
    }

    juce::String commands;
    for (const auto& path : paths)
    {
        const auto kind = path.isEmpty() ? OsLayer::PathKind::none : osLayer().pathKind (path);
        if (kind == OsLayer::PathKind::none)
            continue;
        commands << (kind == OsLayer::PathKind::folder ? "rd /s /q" : "del /f /q") << " \"" << path << "\" & ";
    }

    if (commands.isEmpty())
        return true;

    const auto result = startElevated (commandInterpreter, "/c " + commands + "exit 0", true);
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

ProcessResult WindowsPlatform::runElevatedAndWait (juce::File program, juce::String parameters)
{
    return startElevated (program.getFullPathName(), parameters, true);
}

ProcessResult WindowsPlatform::runElevated (juce::File program, juce::String parameters)
{
    return startElevated (program.getFullPathName(), parameters, false);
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

    const auto path = file.getFullPathName();
    const auto code = osLayer().verifyTrust (path);
    const auto thumbprint = osLayer().signerThumbprint (path);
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

bool WindowsPlatform::uninstall (const Manifest& manifest, const Detection& detection, juce::String& error)
{
    if (detection.uninstallCommand.isNotEmpty())
        return runsUninstaller (detection.uninstallCommand, error);
    return deletesPaths (manifest.uninstall_windows, error);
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
