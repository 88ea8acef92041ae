#include "app/InstanceTransport.h"

#if JUCE_LINUX
 #include "core/Settings.h"

 #include <fcntl.h>
 #include <poll.h>
 #include <sys/file.h>
 #include <sys/socket.h>
 #include <sys/un.h>
 #include <unistd.h>
 #include <cstring>

namespace qlm::InstanceTransport
{
namespace
{
juce::File socketFile() { return Settings::appDataDirectory().getChildFile ("instance.sock"); }

bool makeAddress (sockaddr_un& address)
{
    const auto path = socketFile().getFullPathName().toStdString();
    std::memset (&address, 0, sizeof (address));
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof (address.sun_path))
        return false; // too long for a socket address: no hand-over, the lock still holds
    std::memcpy (address.sun_path, path.c_str(), path.size());
    return true;
}

// Only the same user may raise our window, or be told what it waits for.
bool peerIsSameUser (int fd)
{
    ucred cred {};
    socklen_t len = sizeof (cred);
    return getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

bool waitFor (int fd, short events, int timeoutMs)
{
    pollfd p { fd, events, 0 };
    return poll (&p, 1, timeoutMs) == 1 && (p.revents & (events | POLLHUP)) != 0;
}

class SocketConnection : public Connection
{
public:
    explicit SocketConnection (int socketFd) : fd (socketFd) {}
    ~SocketConnection() override { close (fd); }

    bool write (const std::string& bytes) override
    {
        return send (fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
    }

    int read (char* buffer, int size, int timeoutMs) override
    {
        if (!waitFor (fd, POLLIN, timeoutMs))
            return -1;
        const auto n = recv (fd, buffer, (size_t)size, 0);
        return n < 0 ? -1 : (int)n;
    }

private:
    const int fd;
};

class SocketEndpoint : public Endpoint
{
public:
    SocketEndpoint (int socketFd, std::string socketPath) : fd (socketFd), path (std::move (socketPath)) {}

    ~SocketEndpoint() override
    {
        close (fd);
        unlink (path.c_str());
    }

    std::unique_ptr<Connection> accept (int timeoutMs) override
    {
        if (!waitFor (fd, POLLIN, timeoutMs))
            return nullptr;
        const int peer = accept4 (fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            return nullptr;
        if (!peerIsSameUser (peer))
        {
            close (peer);
            return nullptr;
        }
        return std::make_unique<SocketConnection> (peer);
    }

private:
    const int fd;
    const std::string path;
};
} // namespace

bool available() noexcept { return true; }

bool takeLock()
{
    static int lockFd = -1;
    if (lockFd < 0)
    {
        const auto lockFile = socketFile().getSiblingFile ("instance.lock");
        lockFile.getParentDirectory().createDirectory();
        lockFd = open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lockFd < 0)
            return true; // without a lock file there is nothing to keep a second copy out
    }
    return flock (lockFd, LOCK_EX | LOCK_NB) == 0;
}

std::unique_ptr<Connection> connect()
{
    sockaddr_un address;
    if (!makeAddress (address))
        return nullptr;

    // Not blocking: a copy that hangs with a full backlog would otherwise hold connect.
    const int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return nullptr;
    if (::connect (fd, (const sockaddr*)&address, sizeof (address)) != 0 || !peerIsSameUser (fd))
    {
        close (fd);
        return nullptr;
    }
    return std::make_unique<SocketConnection> (fd);
}

std::unique_ptr<Endpoint> listen()
{
    sockaddr_un address;
    if (!makeAddress (address))
        return nullptr;

    socketFile().getParentDirectory().createDirectory();
    const int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;

    // A socket file left behind by a copy that crashed is stale.
    unlink (address.sun_path);
    if (bind (fd, (const sockaddr*)&address, sizeof (address)) != 0 || ::listen (fd, 4) != 0)
    {
        close (fd);
        return nullptr;
    }
    return std::make_unique<SocketEndpoint> (fd, address.sun_path);
}
} // namespace qlm::InstanceTransport
#endif
