#include "platform/sim/SimOsLayer.h"

#include "core/JsonReaders.h"
#include "core/Settings.h"
#include "platform/sim/ProcessTable.h"
#include "platform/sim/SecretStore.h"

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qlm
{
namespace
{
// The environment variable, else the key of "settings.json", when it names an absolute path.
juce::File pathSetting (const char* variable, const juce::var& settings, const char* key)
{
    for (auto text :
         {juce::SystemStats::getEnvironmentVariable (variable, {}), settings.getProperty (key, {}).toString()})
        if (text.trim().startsWithChar ('/'))
            return juce::File (text.trim());
    return {};
}

// A held file is its open descriptor, named "/proc/<this process>/fd/<n>": that name opens the
// held file itself, whatever has become of the path it was opened by.
class SimHeldFile final : public HeldFile
{
public:
    explicit SimHeldFile (int descriptor)
        : fd (descriptor), name ("/proc/" + juce::String ((int)getpid()) + "/fd/" + juce::String (descriptor))
    {
    }
    ~SimHeldFile() override { close (fd); }
    juce::String path() const override { return name; }

private:
    int fd;
    juce::String name;
};

// The descriptor a held file's name gives, or -1 for any other path.
int heldDescriptor (const juce::String& path)
{
    const auto prefix = "/proc/" + juce::String ((int)getpid()) + "/fd/";
    const auto number = path.fromFirstOccurrenceOf (prefix, false, false);
    if (!path.startsWith (prefix) || number.isEmpty() || !number.containsOnly ("0123456789") || number.length() > 9)
        return -1;
    return number.getIntValue();
}

juce::String userName()
{
    if (auto* entry = getpwuid (geteuid()); entry != nullptr && entry->pw_name != nullptr && *entry->pw_name != 0)
        return juce::String::fromUTF8 (entry->pw_name);
    return "user";
}

// The variables Windows (and Wine, for a 64-bit prefix) defines for every program.
juce::String windowsVariable (const juce::String& name)
{
    const auto profile = "C:\\users\\" + userName();
    const struct
    {
        const char* name;
        juce::String value;
    } variables[] = {
        {"ProgramFiles", "C:\\Program Files"},
        {"ProgramW6432", "C:\\Program Files"},
        {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
        {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
        {"CommonProgramW6432", "C:\\Program Files\\Common Files"},
        {"CommonProgramFiles(x86)", "C:\\Program Files (x86)\\Common Files"},
        {"ProgramData", "C:\\ProgramData"},
        {"ALLUSERSPROFILE", "C:\\ProgramData"},
        {"PUBLIC", "C:\\users\\Public"},
        {"SystemDrive", "C:"},
        {"SystemRoot", "C:\\windows"},
        {"windir", "C:\\windows"},
        {"ComSpec", "C:\\windows\\system32\\cmd.exe"},
        {"USERNAME", userName()},
        {"USERPROFILE", profile},
        {"APPDATA", profile + "\\AppData\\Roaming"},
        {"LOCALAPPDATA", profile + "\\AppData\\Local"},
        {"TEMP", profile + "\\AppData\\Local\\Temp"},
        {"TMP", profile + "\\AppData\\Local\\Temp"},
    };
    for (const auto& v : variables)
        if (name.equalsIgnoreCase (v.name))
            return v.value;
    return {};
}
} // namespace

SimOsLayer::Options SimOsLayer::Options::fromSettings()
{
    Options options;
    const auto folder = Settings::appDataDirectory();
    const auto settings = parseJson (folder.getChildFile ("settings.json").loadFileAsString());
    options.prefix = pathSetting ("QELO_WINE_PREFIX", settings, "wine_prefix");
    if (options.prefix == juce::File())
        options.prefix = folder.getChildFile ("wine");
    options.trustStore = pathSetting ("QELO_TRUST_STORE", settings, "trust_store");
    return options;
}

SimOsLayer::SimOsLayer (const Options& options)
    : winePrefix (options.prefix), runner (winePrefix, options.wine, options.wineServer),
      trustStore (options.trustStore), verify (options.verify)
{
    if (!verify)
        verify = [store = trustStore] (const juce::File& file) { return AuthenticodeVerifier (store).verify (file); };
}

juce::File SimOsLayer::hostFile (const juce::String& path) const
{
    return path.startsWithChar ('/') ? juce::File (path) : winePrefix.hostPath (path);
}

bool SimOsLayer::machineKey (const juce::String& keyPath, juce::String& relative)
{
    const auto root = keyPath.upToFirstOccurrenceOf ("\\", false, false);
    if (!root.equalsIgnoreCase ("HKEY_LOCAL_MACHINE") && !root.equalsIgnoreCase ("HKLM"))
        return false;
    relative = keyPath.fromFirstOccurrenceOf ("\\", false, false);
    return true;
}

// Reads go to the hive as last saved; it is read again whenever the file has changed.
template <typename Reader> auto SimOsLayer::withHive (Reader&& reader)
{
    const auto file = winePrefix.systemHive();
    std::lock_guard<std::mutex> lock (hiveLock);
    const auto time = file.getLastModificationTime();
    const auto size = file.getSize();
    if (time != hiveTime || size != hiveSize)
    {
        hive = RegistryHive::load (file);
        hiveTime = time;
        hiveSize = size;
    }
    return reader (hive);
}

bool SimOsLayer::registryKeyExists (const juce::String& keyPath)
{
    juce::String relative;
    return machineKey (keyPath, relative) && withHive ([&] (const RegistryHive& h) { return h.keyExists (relative); });
}

juce::String SimOsLayer::registryString (const juce::String& keyPath, const juce::String& valueName)
{
    juce::String relative;
    if (!machineKey (keyPath, relative))
        return {};
    return withHive ([&] (const RegistryHive& h) { return h.readString (relative, valueName); });
}

bool SimOsLayer::credentialWrite (const juce::String& target, const juce::String& user, const juce::MemoryBlock& blob,
                                  juce::uint32& errorCode)
{
    const auto code = SecretStore::write (target, user, blob);
    if (code != SecretStore::ok)
        errorCode = code;
    return code == SecretStore::ok;
}

bool SimOsLayer::credentialRead (const juce::String& target, juce::MemoryBlock& blob)
{
    return SecretStore::read (target, blob) == SecretStore::ok;
}

bool SimOsLayer::credentialDelete (const juce::String& target, juce::uint32& errorCode)
{
    const auto code = SecretStore::remove (target);
    if (code != SecretStore::ok)
        errorCode = code;
    return code == SecretStore::ok;
}

bool SimOsLayer::processNames (juce::StringArray& names)
{
    const juce::File proc ("/proc");
    if (!proc.isDirectory())
        return false;
    names = ProcessTable::executableNames (proc);
    return true;
}

bool SimOsLayer::tokenIsElevated()
{
    return geteuid() == 0;
}

OsLayer::ShellStart SimOsLayer::shellRunAs (const juce::String& program, const juce::String& parameters, bool wait,
                                            const std::function<void()>& started)
{
    // Windows paths name files in the prefix, which must exist before they can be found.
    if (!program.startsWithChar ('/') && runner.hasWine())
        runner.ensurePrefix();

    ShellStart start;
    auto file = hostFile (program);
    if (file == juce::File())
    {
        start.errorCode = 2; // ERROR_FILE_NOT_FOUND: a relative or network path
        return start;
    }

    // A held file runs through its descriptor. A waited program finds it under this process,
    // which holds it until the program ends; a program not waited for may outlive this
    // process, so it keeps its own copy of the descriptor and is named under its own process.
    int inherited = -1;
    if (const auto held = heldDescriptor (program); held >= 0 && !wait)
    {
        inherited = held;
        file = juce::File ("/proc/self/fd/" + juce::String (held));
    }
    const auto outcome = runner.start (file, parameters, wait, inherited, started);
    start.started = outcome.started;
    start.errorCode = (juce::uint32)outcome.error;
    start.hasProcess = outcome.started && wait;
    start.exitCode = wait ? outcome.exitCode : -1;
    return start;
}

juce::uint32 SimOsLayer::verifyTrust (const juce::String& path)
{
    return checkTrust (path).code;
}

juce::String SimOsLayer::signerThumbprint (const juce::String& path)
{
    return checkTrust (path).thumbprint;
}

// One verification gives both the code and the signer: the file is read and hashed, and the
// trust store loaded, once.
OsLayer::TrustCheck SimOsLayer::checkTrust (const juce::String& path)
{
    const auto result = verify (hostFile (path));
    return {result.code, result.thumbprint};
}

std::unique_ptr<HeldFile> SimOsLayer::holdFile (const juce::String& path)
{
    const auto file = hostFile (path);
    if (file == juce::File())
        return nullptr;

    // Not blocking on a pipe planted under the name; only a plain file is held.
    int fd;
    while ((fd = open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) < 0 &&
           errno == EINTR)
    {
    }
    if (fd < 0)
        return nullptr;
    struct stat info;
    if (fstat (fd, &info) != 0 || !S_ISREG (info.st_mode))
    {
        close (fd);
        return nullptr;
    }
    return std::make_unique<SimHeldFile> (fd);
}

OsLayer::PathKind SimOsLayer::pathKind (const juce::String& path)
{
    const auto file = hostFile (path);
    if (file.isDirectory())
        return PathKind::folder;
    return file.existsAsFile() ? PathKind::file : PathKind::none;
}

juce::String SimOsLayer::environmentVariable (const juce::String& name)
{
    const auto value = windowsVariable (name);
    return value.isNotEmpty() ? value : juce::SystemStats::getEnvironmentVariable (name, {});
}

// This machine's own Desktop, where the user finds what the program saves there. Windows always
// has one; a Linux home often has none, and a save dialog would then start in a folder that
// is not there.
juce::String SimOsLayer::desktopFolder()
{
    const auto desktop = juce::File::getSpecialLocation (juce::File::userDesktopDirectory);
    return desktop.isDirectory() ? desktop.getFullPathName() : juce::String();
}

std::unique_ptr<OsLayer> OsLayer::createDefault()
{
    return std::make_unique<SimOsLayer> (SimOsLayer::Options::fromSettings());
}
} // namespace qlm
