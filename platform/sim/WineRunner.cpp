/*
 * Starts programs on a Linux host as a Windows host would: PE files go through the Wine loader in
 * the prefix, and other files go by direct execve, never through a shell. start classifies the
 * file and builds the argument vector: the loader, the optional exit-code relay and its result
 * file, the program's Windows name, then the split parameters. run forks the child, learns of a
 * failed exec through a close-on-exec pipe, and then waits or detaches. ensurePrefix must succeed
 * before a PE file runs, and it serialises prefix creation across processes with a file lock.
 * After a waited Wine program, waitForServer lets the prefix's wineserver end before the relay's
 * result file is read.
 */
#include "platform/sim/WineRunner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The current process environment, which childEnvironment copies entry by entry into each child's
// environment.
extern char** environ;

namespace qlm
{
namespace
{
// Windows error numbers reported in Outcome::error; windowsError maps Unix errno values onto them.
constexpr int errorFileNotFound = 2, errorAccessDenied = 5, errorNotEnoughMemory = 8, errorBadExeFormat = 193;

// Searches PATH in order for an executable file called name and returns File() when nothing
// matches. Relative and empty entries are skipped, and an unset PATH counts as /usr/bin:/bin.
juce::File onPath (const char* name)
{
    juce::StringArray dirs;
    dirs.addTokens (juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin"), ":", {});
    for (auto& dir : dirs)
    {
        juce::File candidate (juce::File::isAbsolutePath (dir) ? juce::File (dir).getChildFile (name) : juce::File());
        // access with X_OK rejects a file that exists but may not be executed by this process, so
        // the search goes on to later entries.
        if (candidate.existsAsFile() && access (candidate.getFullPathName().toRawUTF8(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// The file at the fixed path when it exists, otherwise the first match for name on PATH.
juce::File firstExisting (const char* fixed, const char* name)
{
    juce::File file (fixed);
    return file.existsAsFile() ? file : onPath (name);
}

// Any errno not listed here, ENOEXEC among them, reports errorBadExeFormat (193).
int windowsError (int unixError)
{
    switch (unixError)
    {
    case ENOENT:
    case ENOTDIR:
        return errorFileNotFound;
    case EACCES:
    case EPERM:
        return errorAccessDenied;
    case ENOMEM:
        return errorNotEnoughMemory;
    default:
        return errorBadExeFormat;
    }
}

// The environment of a started program: ours, with the prefix and Wine's debug output off.
std::vector<std::string> childEnvironment (const juce::File& prefix)
{
    // Any inherited WINEPREFIX, WINEDEBUG or WINEDLLOVERRIDES entry is dropped, so each appears
    // exactly once, with the value set below.
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    {
        std::string entry (*e);
        if (entry.rfind ("WINEPREFIX=", 0) != 0 && entry.rfind ("WINEDEBUG=", 0) != 0 &&
            entry.rfind ("WINEDLLOVERRIDES=", 0) != 0)
            env.push_back (entry);
    }
    env.push_back ("WINEPREFIX=" + prefix.getFullPathName().toStdString());
    env.push_back ("WINEDEBUG=-all");
    // No downloads of Wine's optional .NET and HTML engines on a machine without them.
    env.push_back ("WINEDLLOVERRIDES=mscoree,mshtml=");
    return env;
}

// name with its first "self" replaced by the process id, into out (of at least name's size
// plus 21); without allocating, as in a child between fork and exec.
void withProcessId (char* out, const std::string& name, size_t self, pid_t pid)
{
    // Example: name /proc/self/fd/7, self 6, pid 4321. It copies /proc/, writes 4321, then the 5
    // bytes after self (/fd/7), giving /proc/4321/fd/7.
    memcpy (out, name.data(), self);
    out += self;
    char digits[21];
    int n = 0;
    // Digits are produced least significant first and copied back reversed. The n == 0 test makes
    // pid 0 still write 0, and 20 digits cover any unsigned long.
    for (auto value = (unsigned long)pid; n == 0 || value != 0; value /= 10)
        digits[n++] = (char)('0' + value % 10);
    while (n > 0)
        *out++ = digits[--n];
    const auto rest = name.size() - self - 4;
    memcpy (out, name.data() + self + 4, rest);
    out[rest] = 0;
}

// Builds an argv- or envp-style array pointing into the strings' own buffers, ending in nullptr.
// It stays valid only while strings is alive and unchanged.
std::vector<char*> pointers (std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back (s.data());
    out.push_back (nullptr);
    return out;
}

// Reaps pid and returns its exit status, or -1 when it ended by a signal. A negative timeoutMs
// waits without limit. Otherwise it polls every 20 ms and, once past the deadline, sends SIGTERM,
// reaps the child and returns -1. EINTR restarts each wait.
int waitFor (pid_t pid, int timeoutMs)
{
    int status = 0;
    if (timeoutMs < 0)
    {
        while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
        {
        }
    }
    else
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;
        for (;;)
        {
            auto done = waitpid (pid, &status, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR))
                break;
            if (juce::Time::getMillisecondCounter() >= deadline)
            {
                kill (pid, SIGTERM);
                while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
                {
                }
                return -1;
            }
            juce::Thread::sleep (20);
        }
    }
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}
} // namespace

WineRunner::WineRunner (const WinePrefix& p, const juce::File& loader, const juce::File& wineserver)
    : prefix (p), wine (loader), server (wineserver)
{
}

// Uses whatever Wine is installed; hasWine() then reports whether both files were found.
WineRunner::WineRunner (const WinePrefix& p) : WineRunner (p, installedWine(), installedWineServer()) {}

// Order: /usr/lib/wine/wine64, then wine64 on PATH, then wine on PATH; File() when none exists.
juce::File WineRunner::installedWine()
{
    auto file = firstExisting ("/usr/lib/wine/wine64", "wine64");
    return file.existsAsFile() ? file : onPath ("wine");
}

juce::File WineRunner::installedWineServer()
{
    return firstExisting ("/usr/lib/wine/wineserver64", "wineserver");
}

// Set only when QLM_SIM_EXIT_RELAY is defined at build time. Otherwise it is File(), and start
// reports Wine's own exit status.
juce::File WineRunner::exitCodeRelay()
{
#ifdef QLM_SIM_EXIT_RELAY
    return juce::File (QLM_SIM_EXIT_RELAY);
#else
    return {};
#endif
}

bool WineRunner::hasWine() const
{
    return wine.existsAsFile() && server.existsAsFile();
}

// Reads the 64-byte DOS header and requires MZ. It then takes the little-endian 32-bit offset at
// 0x3c and checks for PE followed by two zero bytes there. Example: bytes 80 00 00 00 at 0x3c
// point to offset 128. Short or unreadable files give false.
bool WineRunner::isPortableExecutable (const juce::File& file)
{
    juce::FileInputStream in (file);
    uint8_t dos[64];
    if (in.failedToOpen() || in.read (dos, sizeof dos) != (int)sizeof dos || dos[0] != 'M' || dos[1] != 'Z')
        return false;
    const auto pe = (int64_t)(dos[0x3c] | (dos[0x3d] << 8) | (dos[0x3e] << 16) | ((uint32_t)dos[0x3f] << 24));
    uint8_t signature[4];
    return in.setPosition (pe) && in.read (signature, 4) == 4 && memcmp (signature, "PE\0\0", 4) == 0;
}

juce::StringArray WineRunner::splitCommandLine (const juce::String& text)
{
    // Backslashes are literal unless they precede a double quote: 2n of them then give n and
    // the quote delimits, 2n+1 give n and a literal quote. "" inside quotes is a literal quote.
    juce::StringArray args;
    // Example: the text a\\\"b "c d" gives two arguments, a\"b and c d. A lone "" gives one empty
    // argument, while empty or blank text gives none.
    juce::String current;
    bool inArg = false, quoted = false;
    auto p = text.getCharPointer();
    while (!p.isEmpty())
    {
        auto c = *p;
        if (!quoted && (c == ' ' || c == '\t'))
        {
            if (inArg)
                args.add (current), current.clear(), inArg = false;
            ++p;
            continue;
        }
        inArg = true;
        if (c == '\\')
        {
            int count = 0;
            while (*p == '\\')
                ++count, ++p;
            if (*p == '"')
            {
                current << juce::String::repeatedString ("\\", count / 2);
                if (count % 2 == 1)
                    current << '"', ++p;
            }
            else
                current << juce::String::repeatedString ("\\", count);
            continue;
        }
        if (c == '"')
        {
            ++p;
            if (quoted && *p == '"')
                current << '"', ++p;
            else
                quoted = !quoted;
            continue;
        }
        current << c;
        ++p;
    }
    if (inArg)
        args.add (current);
    return args;
}

WineRunner::Outcome WineRunner::start (const juce::File& program, const juce::String& parameters, bool wait,
                                       int inheritedFd, const std::function<void()>& started) const
{
    if (!program.existsAsFile())
        return {false, -1, errorFileNotFound};

    auto args = splitCommandLine (parameters);
    // A file that is not PE runs directly, with its host path as argv[0]; neither Wine nor the
    // prefix is needed.
    if (!isPortableExecutable (program))
    {
        args.insert (0, program.getFullPathName());
        return run (args, wait, -1, inheritedFd, 0, started);
    }
    if (!hasWine() || !ensurePrefix())
        return {false, -1, errorBadExeFormat};

    // A program inside the prefix's drives runs under its Windows name, as it was installed.
    args.insert (0, prefix.windowsPath (program));
    // programIndex counts from the argument after the loader, and +1 below turns it into the
    // program's index in argv. Example with the relay: wine, relay, result file, program gives 2 +
    // 1 = 3.
    int programIndex = 0;
    const auto relay = exitCodeRelay();
    // The relay writes its answer into this file, which Wine sees under its Windows path; the file
    // is deleted when start returns.
    juce::TemporaryFile result;
    if (wait && relay.existsAsFile())
    {
        args.insert (0, prefix.windowsPath (result.getFile()));
        args.insert (0, prefix.windowsPath (relay));
        programIndex += 2;
    }
    args.insert (0, wine.getFullPathName());
    auto outcome = run (args, wait, -1, inheritedFd, programIndex + 1, started);
    if (!outcome.started || !wait)
        return outcome;
    // Runs for every waited Wine start, with or without the relay, and always before the relay's
    // answer is read.
    waitForServer();

    // The relay's answer: "exit N" or "start-error N"; without one, Wine's 8-bit status stands.
    const auto answer = juce::StringArray::fromTokens (result.getFile().loadFileAsString().trim(), false);
    // Goes through uint32 so a full 32-bit code keeps its bits: exit 3221225477 becomes
    // -1073741819. Any other answer, including a missing file, leaves outcome as run returned it.
    const auto number = (int)(uint32_t)answer[1].getLargeIntValue();
    if (answer.size() == 2 && answer[0] == "exit")
        outcome.exitCode = number;
    else if (answer.size() == 2 && answer[0] == "start-error")
        outcome = {false, -1, number};
    return outcome;
}

WineRunner::Outcome WineRunner::run (const juce::StringArray& args, bool wait, int timeoutMs, int inheritedFd,
                                     int programIndex, const std::function<void()>& started) const
{
    // Everything the child uses is built before fork, so between fork and exec the child only
    // reads memory that already exists.
    std::vector<std::string> argStrings, envStrings = childEnvironment (prefix.folder());
    for (auto& a : args)
        argStrings.push_back (a.toStdString());
    auto argv = pointers (argStrings);
    auto envp = pointers (envStrings);

    // A program that keeps a descriptor of ours is named under /proc/self/; the child puts its
    // own process id there, since the name is also opened by other processes (the wine server).
    std::string ownName;
    size_t self = std::string::npos;
    std::vector<char> ownNameBuffer;
    // A buffer is prepared only when a descriptor is passed and the program name contains self.
    // The 24 extra bytes exceed what the up to 20 digits replacing four letters, plus the
    // terminator, need.
    if (inheritedFd >= 0 && programIndex >= 0 && programIndex < (int)argStrings.size())
    {
        ownName = argStrings[(size_t)programIndex];
        self = ownName.find ("self");
        if (self != std::string::npos)
            ownNameBuffer.resize (ownName.size() + 24);
    }

    // The child reports a failed exec through a pipe that closes by itself on success.
    int report[2];
    // Both ends are close-on-exec. A successful execve closes the child's write end, so the read
    // below sees end of file; a failure sends errno as an int.
    if (pipe2 (report, O_CLOEXEC) != 0)
        return {false, -1, windowsError (errno)};
    // Opened before fork so the child only duplicates it; if it cannot be opened, the child keeps
    // this process's standard streams.
    const int devNull = open ("/dev/null", O_RDWR | O_CLOEXEC);

    const pid_t pid = fork();
    if (pid == 0)
    {
        // When detached, the intermediate child exits at once and the grandchild execs. The
        // parent's read still waits until the grandchild has exec'd or failed, because both hold
        // the write end.
        if (!wait)
        {
            // Detached: the grandchild is re-parented and nobody has to reap it.
            setsid();
            const pid_t grandchild = fork();
            if (grandchild != 0)
            {
                if (grandchild < 0)
                {
                    int e = errno;
                    (void)!write (report[1], &e, sizeof e);
                }
                _exit (0);
            }
        }
        if (devNull >= 0)
            dup2 (devNull, 0), dup2 (devNull, 1), dup2 (devNull, 2);
        // A descriptor above 2 gets close-on-exec cleared so the started program receives it.
        if (inheritedFd > 2)
            fcntl (inheritedFd, F_SETFD, 0);
        if (!ownNameBuffer.empty())
        {
            withProcessId (ownNameBuffer.data(), ownName, self, getpid());
            argv[(size_t)programIndex] = ownNameBuffer.data();
        }
        // execve does not search PATH, so argv[0] must be a path to the file to run.
        execve (argv[0], argv.data(), envp.data());
        int e = errno;
        (void)!write (report[1], &e, sizeof e);
        // 127 only marks the failure; the parent takes the reason from the pipe, not from this
        // status.
        _exit (127);
    }
    // errno is read at once, before close can overwrite it.
    const int forkError = errno;
    close (report[1]);
    if (devNull >= 0)
        close (devNull);
    if (pid < 0)
    {
        close (report[0]);
        return {false, -1, windowsError (forkError)};
    }

    int execError = 0;
    ssize_t got;
    // Blocks until every write end is closed: 0 bytes means the program started, and a full int
    // carries its errno.
    while ((got = read (report[0], &execError, sizeof execError)) < 0 && errno == EINTR)
    {
    }
    close (report[0]);

    // Reaps the child that failed to exec, or the intermediate child of a detached start, which
    // exits at once. A started, waited program is reaped by the timed wait below.
    if (got == (ssize_t)sizeof execError || !wait)
        waitFor (pid, -1); // the failed child, or the intermediate one of a detached start
    if (got == (ssize_t)sizeof execError)
        return {false, -1, windowsError (execError)};
    if (!wait)
        return {true, 0, 0};
    // Called on this thread after a successful exec and before the wait.
    if (started)
        started();
    return {true, waitFor (pid, timeoutMs), 0};
}

bool WineRunner::ensurePrefix() const
{
    auto folder = prefix.folder();
    // The marker is created only after wineboot succeeded and system.reg exists, so its presence
    // means a complete prefix.
    auto ready = folder.getChildFile (".qlm-prefix-ready");
    if (ready.existsAsFile())
        return true;
    if (!folder.createDirectory())
        return false;

    // One process creates the prefix; the others wait for it and then find it ready.
    const int lock = open (folder.getChildFile (".qlm-prefix-lock").getFullPathName().toRawUTF8(),
                           O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0)
        return false;
    while (flock (lock, LOCK_EX) != 0 && errno == EINTR)
    {
    }
    // Checked again under the exclusive lock: processes that waited find the first one's marker
    // and skip wineboot. A failed attempt leaves no marker, so the next call tries again, and
    // close releases the lock.
    bool ok = ready.existsAsFile();
    if (!ok)
    {
        // wineboot -i initialises the prefix; the server wait afterwards lets system.reg be saved
        // before the hive check.
        auto outcome = run ({wine.getFullPathName(), "wineboot", "-i"}, true);
        waitForServer();
        ok = outcome.started && outcome.exitCode == 0 && prefix.systemHive().existsAsFile() && ready.create();
    }
    close (lock);
    return ok;
}

// Runs wineserver -w, which returns once the prefix's server has ended; past timeoutMs waitFor
// sends it SIGTERM. Nothing runs without Wine or before the prefix folder exists.
void WineRunner::waitForServer (int timeoutMs) const
{
    if (hasWine() && prefix.folder().isDirectory())
        run ({server.getFullPathName(), "-w"}, true, timeoutMs);
}
} // namespace qlm
