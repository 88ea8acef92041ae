#include "app/InstanceTransport.h"

#if JUCE_WINDOWS
 #include "core/Settings.h"

 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>

namespace qlm::InstanceTransport
{
namespace
{
constexpr DWORD bufferSize = 4096;

// Pipe names are machine-wide: the user's name keeps each user's copy to itself, and the pipe's
// default security lets only its owner (and administrators) write to it.
juce::String pipeName()
{
    return "\\\\.\\pipe\\QeloLicenseManager-instance-" + juce::SystemStats::getLogonName().toLowerCase();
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

HANDLE makeInstance (bool first)
{
    return CreateNamedPipeW (pipeName().toWideCharPointer(),
                             PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                             PIPE_UNLIMITED_INSTANCES, bufferSize, bufferSize, 0, nullptr);
}

class PipeEndpoint : public Endpoint
{
public:
    explicit PipeEndpoint (HANDLE first) : waiting (first) { event = CreateEventW (nullptr, TRUE, FALSE, nullptr); }

    ~PipeEndpoint() override
    {
        if (pending)
        {
            CancelIoEx (waiting, &overlapped);
            DWORD ignored = 0;
            GetOverlappedResult (waiting, &overlapped, &ignored, TRUE);
        }
        CloseHandle (waiting);
        if (event != nullptr)
            CloseHandle (event);
    }

    std::unique_ptr<Connection> accept (int timeoutMs) override
    {
        if (waiting == INVALID_HANDLE_VALUE || event == nullptr)
            return nullptr;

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
                return nullptr;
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
    // The connected instance goes to the caller; a new one waits for the next start.
    std::unique_ptr<Connection> handOver()
    {
        auto connection = std::make_unique<PipeConnection> (waiting, true);
        waiting = makeInstance (false);
        return connection;
    }

    HANDLE waiting;
    HANDLE event = nullptr;
    OVERLAPPED overlapped {};
    bool pending = false;
};
} // namespace

bool available() noexcept { return true; }

bool takeLock()
{
    // Opened without sharing and held until the process ends; the system closes it however the
    // process ends, so a copy that crashed never keeps a later start out.
    static HANDLE lock = INVALID_HANDLE_VALUE;
    if (lock != INVALID_HANDLE_VALUE)
        return true;

    const auto lockFile = Settings::appDataDirectory().getChildFile ("instance.lock");
    lockFile.getParentDirectory().createDirectory();
    lock = CreateFileW (lockFile.getFullPathName().toWideCharPointer(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (lock != INVALID_HANDLE_VALUE)
        return true;
    // Without a lock file there is nothing to keep a second copy out.
    return GetLastError() != ERROR_SHARING_VIOLATION;
}

std::unique_ptr<Connection> connect()
{
    const HANDLE pipe = CreateFileW (pipeName().toWideCharPointer(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        return nullptr; // nobody listens, or every instance is busy
    return std::make_unique<PipeConnection> (pipe, false);
}

std::unique_ptr<Endpoint> listen()
{
    const HANDLE first = makeInstance (true);
    if (first == INVALID_HANDLE_VALUE)
        return nullptr;
    return std::make_unique<PipeEndpoint> (first);
}
} // namespace qlm::InstanceTransport
#endif
