#include "app/InstanceTransport.h"

#if JUCE_WINDOWS
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>
 #include <sddl.h>

namespace qlm::InstanceTransport
{
namespace
{
constexpr DWORD bufferSize = 4096;

struct Handle
{
    HANDLE h = nullptr;
    ~Handle()
    {
        if (h != nullptr && h != INVALID_HANDLE_VALUE)
            CloseHandle (h);
    }
};

// The SID of the user a process runs as ("S-1-5-21-..."), empty when the system does not say.
juce::String processUser (HANDLE process)
{
    Handle token;
    if (!OpenProcessToken (process, TOKEN_QUERY, &token.h))
        return {};
    DWORD size = 0;
    GetTokenInformation (token.h, TokenUser, nullptr, 0, &size);
    juce::HeapBlock<char> buffer (size, true);
    LPWSTR text = nullptr;
    if (size == 0 || !GetTokenInformation (token.h, TokenUser, buffer.getData(), size, &size)
        || !ConvertSidToStringSidW (reinterpret_cast<TOKEN_USER*> (buffer.getData())->User.Sid, &text))
        return {};
    const juce::String sid (text);
    LocalFree (text);
    return sid;
}

const juce::String& ownUser()
{
    static const juce::String sid = processUser (GetCurrentProcess());
    return sid;
}

Peer userOf (DWORD processId)
{
    if (processId == 0 || ownUser().isEmpty())
        return Peer::Unknown;
    if (processId == GetCurrentProcessId())
        return Peer::SameUser;
    Handle process;
    process.h = OpenProcess (PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process.h == nullptr)
        return Peer::Unknown; // a process we may not look at is not ours
    const auto user = processUser (process.h);
    return user.isEmpty() ? Peer::Unknown : (user == ownUser() ? Peer::SameUser : Peer::OtherUser);
}

// One overlapped call, waited for within the time; cancelled (and its end waited for) when the
// time is up, so the buffer is never written after it has gone.
bool finish (HANDLE handle, OVERLAPPED& overlapped, BOOL started, DWORD timeoutMs, DWORD& transferred)
{
    if (!started && GetLastError() != ERROR_IO_PENDING)
        return false;
    if (WaitForSingleObject (overlapped.hEvent, timeoutMs) != WAIT_OBJECT_0)
        CancelIoEx (handle, &overlapped);
    return GetOverlappedResult (handle, &overlapped, &transferred, TRUE) != 0;
}

class PipeConnection : public Connection
{
public:
    PipeConnection (HANDLE pipe, bool serverSide) : handle (pipe), server (serverSide)
    {
        event = CreateEventW (nullptr, TRUE, FALSE, nullptr);
    }

    ~PipeConnection() override
    {
        // Disconnecting drops what the start has not read yet: the start closes its end once it
        // has the whole answer, which is waited for here, but no longer than a second, so that
        // a start that hangs cannot hold the running copy.
        if (server)
        {
            const auto deadline = GetTickCount64() + 1000;
            char rest[64];
            for (auto now = GetTickCount64(); now < deadline; now = GetTickCount64())
                if (read (rest, (int)sizeof (rest), (int)(deadline - now)) <= 0)
                    break;
            DisconnectNamedPipe (handle);
        }
        CloseHandle (handle);
        if (event != nullptr)
            CloseHandle (event);
    }

    bool write (const std::string& bytes) override
    {
        OVERLAPPED overlapped {};
        overlapped.hEvent = event;
        DWORD written = 0;
        const auto started = WriteFile (handle, bytes.data(), (DWORD)bytes.size(), nullptr, &overlapped);
        return finish (handle, overlapped, started, 1000, written) && written == bytes.size();
    }

    int read (char* buffer, int size, int timeoutMs) override
    {
        OVERLAPPED overlapped {};
        overlapped.hEvent = event;
        DWORD got = 0;
        const auto started = ReadFile (handle, buffer, (DWORD)size, nullptr, &overlapped);
        if (finish (handle, overlapped, started, (DWORD)timeoutMs, got))
            return (int)got;
        const auto error = GetLastError();
        return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ? 0 : -1;
    }

private:
    const HANDLE handle;
    const bool server;
    HANDLE event = nullptr;
};

// Only this user may open the pipe: a protected list with one entry, for nobody else (no
// everyone, no anonymous).
struct OwnerOnly
{
    OwnerOnly()
    {
        const auto sddl = "D:P(A;;GA;;;" + ownUser() + ")";
        if (ownUser().isNotEmpty()
            && ConvertStringSecurityDescriptorToSecurityDescriptorW (sddl.toWideCharPointer(), SDDL_REVISION_1, &descriptor, nullptr))
            attributes = { sizeof (SECURITY_ATTRIBUTES), descriptor, FALSE };
    }
    ~OwnerOnly()
    {
        if (descriptor != nullptr)
            LocalFree (descriptor);
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes {};
};

HANDLE makeInstance (const juce::String& name, bool first)
{
    // Without the owner-only descriptor there is no pipe: the default one lets everyone read.
    const OwnerOnly security;
    if (security.descriptor == nullptr)
        return INVALID_HANDLE_VALUE;
    // The first instance fails when the name is taken, by anyone: a squatter is never joined.
    return CreateNamedPipeW (pipeName (name).toWideCharPointer(),
                             PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                             PIPE_UNLIMITED_INSTANCES, bufferSize, bufferSize, 0,
                             const_cast<SECURITY_ATTRIBUTES*> (&security.attributes));
}

class PipeEndpoint : public Endpoint
{
public:
    PipeEndpoint (HANDLE first, juce::String pipe) : name (std::move (pipe)), waiting (first)
    {
        event = CreateEventW (nullptr, TRUE, FALSE, nullptr);
    }

    ~PipeEndpoint() override
    {
        if (pending)
        {
            CancelIoEx (waiting, &overlapped);
            DWORD ignored = 0;
            GetOverlappedResult (waiting, &overlapped, &ignored, TRUE);
        }
        if (waiting != INVALID_HANDLE_VALUE)
            CloseHandle (waiting);
        if (event != nullptr)
            CloseHandle (event);
    }

    std::unique_ptr<Connection> accept (int timeoutMs) override
    {
        if (waiting == INVALID_HANDLE_VALUE)
            waiting = makeInstance (name, false);
        if (waiting == INVALID_HANDLE_VALUE || event == nullptr)
        {
            // Its caller asks again at once: the time is waited here, not spun away.
            Sleep ((DWORD)timeoutMs);
            return nullptr;
        }

        if (!pending)
        {
            overlapped = {};
            overlapped.hEvent = event;
            if (ConnectNamedPipe (waiting, &overlapped))
                return handOver();
            const auto error = GetLastError();
            if (error == ERROR_PIPE_CONNECTED)
                return handOver();
            if (error != ERROR_IO_PENDING)
            {
                // A start that connected and left before it was come to (ERROR_NO_DATA) keeps the
                // instance until it is disconnected; until then no other start could reach it.
                DisconnectNamedPipe (waiting);
                if (error != ERROR_NO_DATA)
                    Sleep ((DWORD)timeoutMs);
                return nullptr;
            }
            pending = true;
        }

        // The connect stays pending across calls; it is cancelled only when the endpoint goes.
        if (WaitForSingleObject (event, (DWORD)timeoutMs) != WAIT_OBJECT_0)
            return nullptr;
        pending = false;
        DWORD ignored = 0;
        if (!GetOverlappedResult (waiting, &overlapped, &ignored, FALSE))
            return nullptr;
        return handOver();
    }

private:
    // The connected instance goes to the caller when a process of this user holds its other end
    // (one of anyone else is dropped unheard); a new one waits for the next start.
    std::unique_ptr<Connection> handOver()
    {
        const auto connected = waiting;
        waiting = makeInstance (name, false);
        ULONG client = 0;
        if (!GetNamedPipeClientProcessId (connected, &client) || userOf (client) != Peer::SameUser)
        {
            DisconnectNamedPipe (connected);
            CloseHandle (connected);
            return nullptr;
        }
        return std::make_unique<PipeConnection> (connected, true);
    }

    const juce::String name;
    HANDLE waiting;
    HANDLE event = nullptr;
    OVERLAPPED overlapped {};
    bool pending = false;
};

juce::String errorText (const juce::String& what, DWORD error)
{
    return what + " (system error " + juce::String ((juce::uint64)error) + ")";
}
} // namespace

bool available() noexcept { return true; }

// The user's SID and the session keep each login's copy to itself. The name alone proves nothing
// (anyone may make it first), hence the checks on both ends.
juce::String pipeName (const juce::String& name)
{
    DWORD session = 0;
    ProcessIdToSessionId (GetCurrentProcessId(), &session);
    return "\\\\.\\pipe\\QeloLicenseManager-" + ownUser() + "-" + juce::String ((juce::uint64)session) + "-" + name;
}

juce::File folder (juce::String& problem)
{
    // Local, not roaming: the pipe is this machine's, and so must the lock be.
    const auto ours = juce::File::getSpecialLocation (juce::File::windowsLocalAppData)
                          .getChildFile ("Qelo Audio")
                          .getChildFile ("License Manager");
    if (ours.createDirectory() && ours.isDirectory())
        return ours;
    problem = ours.getFullPathName() + " cannot be made";
    return {};
}

Lock takeLock (const juce::File& in, const juce::String& name)
{
    Lock lock;
    // Opened without sharing and held until the process ends; the system closes it however the
    // process ends, so a copy that crashed never keeps a later start out. A read-only lock file
    // is opened for reading, which keeps everyone else out just as well.
    const auto path = in.getChildFile (name + ".lock").getFullPathName();
    HANDLE file = CreateFileW (path.toWideCharPointer(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        file = CreateFileW (path.toWideCharPointer(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE)
    {
        lock.state = Lock::Held;
        lock.hold = std::shared_ptr<void> (file, [] (void* h) { CloseHandle ((HANDLE)h); });
        return lock;
    }
    const auto error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION)
        lock.state = Lock::HeldElsewhere;
    else
        lock.cause = errorText (path + " cannot be opened", error);
    return lock;
}

Reached connect (const juce::File&, const juce::String& name)
{
    Reached reached;
    const auto pipe = pipeName (name);
    // Identification level: whoever serves the pipe may learn who we are, never act as us.
    const auto open = [&pipe] {
        return CreateFileW (pipe.toWideCharPointer(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    };
    HANDLE handle = open();
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY && WaitNamedPipeW (pipe.toWideCharPointer(), 200))
        handle = open();
    if (handle == INVALID_HANDLE_VALUE)
    {
        const auto error = GetLastError();
        reached.peer = error == ERROR_FILE_NOT_FOUND ? Peer::Nobody
                     : error == ERROR_ACCESS_DENIED  ? Peer::OtherUser // a pipe of that name that shuts us out
                                                     : Peer::Unknown;
        return reached;
    }
    ULONG server = 0;
    reached.peer = GetNamedPipeServerProcessId (handle, &server) ? userOf (server) : Peer::Unknown;
    if (reached.peer != Peer::SameUser)
    {
        CloseHandle (handle);
        return reached;
    }
    reached.connection = std::make_unique<PipeConnection> (handle, false);
    return reached;
}

std::unique_ptr<Endpoint> listen (const juce::File&, const juce::String& name, juce::String& problem)
{
    const HANDLE first = makeInstance (name, true);
    if (first == INVALID_HANDLE_VALUE)
    {
        const auto error = GetLastError();
        problem = errorText (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY
                                 ? "the pipe " + pipeName (name) + " is already served by another process"
                                 : "the pipe " + pipeName (name) + " cannot be made",
                             error);
        return nullptr;
    }
    return std::make_unique<PipeEndpoint> (first, name);
}
} // namespace qlm::InstanceTransport
#endif
