/*
 * Keeps the single-instance lock and endpoint on Linux. The lock is a flock on a file, and the
 * endpoint is a Unix stream socket; both live in a folder that only this user can enter. folderIn
 * picks a subfolder of the runtime folder, or /tmp/qlm-<uid>. takeLock and listen are then called
 * with that folder. Both ends compare the peer's uid with SO_PEERCRED before passing a connection
 * on. listen removes any socket file of the same name, so it must be called only by the holder of
 * the lock of that name, or it would cut off a live copy.
 */
#include "app/InstanceTransport.h"

#if JUCE_LINUX
 #include <cerrno>
 #include <cstring>
 #include <fcntl.h>
 #include <poll.h>
 #include <sys/file.h>
 #include <sys/socket.h>
 #include <sys/stat.h>
 #include <sys/un.h>
 #include <unistd.h>

namespace qlm::InstanceTransport
{
namespace
{
juce::String systemError (int error) { return juce::String (std::strerror (error)); }

// A folder only this user can enter, so nobody else can put a socket or a lock in our place.
// Our own subfolder is made (and its mode put right); a folder we are only given is checked.
bool privateFolder (const juce::String& path, bool makeIt, juce::String& problem)
{
    // EEXIST is accepted, so an existing folder goes through the same checks as a new one, and one
    // planted by someone else fails the owner check.
    if (makeIt && mkdir (path.toRawUTF8(), 0700) != 0 && errno != EEXIST)
    {
        problem = path + " cannot be made: " + systemError (errno);
        return false;
    }
    struct stat st {};
    // lstat, not stat, so that a symbolic link is judged as itself and refused instead of
    // followed.
    if (lstat (path.toRawUTF8(), &st) != 0)
        problem = path + ": " + systemError (errno);
    else if (S_ISLNK (st.st_mode))
        problem = path + " is a symbolic link";
    else if (!S_ISDIR (st.st_mode))
        problem = path + " is not a folder";
    else if (st.st_uid != getuid())
        problem = path + " belongs to another user";
    else if ((st.st_mode & 077) != 0 && !(makeIt && chmod (path.toRawUTF8(), 0700) == 0))
        problem = path + " is open to other users";
    else
        return true;
    return false;
}

bool makeAddress (const juce::File& folder, const juce::String& name, sockaddr_un& address, juce::String& problem)
{
    const auto path = folder.getChildFile (name + ".sock").getFullPathName().toStdString();
    std::memset (&address, 0, sizeof (address));
    address.sun_family = AF_UNIX;
    // An invalid folder fails with problem left empty; listen supplies its own text and connect
    // ignores it.
    if (folder == juce::File())
        return false;
    // The length must be strictly below the size of sun_path, so that the zero from the memset
    // stays as terminator.
    if (path.size() >= sizeof (address.sun_path))
    {
        problem = "the socket path " + juce::String (path) + " is longer than a socket address allows";
        return false;
    }
    std::memcpy (address.sun_path, path.c_str(), path.size());
    return true;
}

bool peerIsSameUser (int fd)
{
    ucred cred {};
    socklen_t len = sizeof (cred);
    // A failed query counts as not the same user.
    return getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

bool waitFor (int fd, short events, int timeoutMs)
{
    pollfd p { fd, events, 0 };
    // POLLHUP counts as ready, so a closed peer makes read go on to recv, which returns 0 (closed)
    // rather than -1 (time up).
    return poll (&p, 1, timeoutMs) == 1 && (p.revents & (events | POLLHUP)) != 0;
}

class SocketConnection : public Connection
{
public:
    explicit SocketConnection (int socketFd) : fd (socketFd) {}
    ~SocketConnection() override { close (fd); }

    bool write (const std::string& bytes) override
    {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A partial
        // send counts as failure.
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
        // Removing the socket file at the end lets later starts see Nobody instead of a dead
        // endpoint.
        unlink (path.c_str());
    }

    std::unique_ptr<Connection> accept (int timeoutMs) override
    {
        if (!waitFor (fd, POLLIN, timeoutMs))
            return nullptr;
        // The accepted socket is blocking; each read waits in poll first, so it never blocks past
        // its time.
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

juce::File folderIn (const char* runtimeDir, const juce::File& fallbackRoot, juce::String& problem)
{
    // The runtime folder is short, per machine and per login, whatever the home folder is.
    juce::String ignored;
    // The runtime folder's own fault is dropped, because /tmp is tried next. But when our
    // subfolder inside it fails, there is no fallback.
    if (runtimeDir != nullptr && juce::File::isAbsolutePath (runtimeDir) && privateFolder (runtimeDir, false, ignored))
    {
        const auto ours = juce::File (runtimeDir).getChildFile ("qelo-license-manager");
        if (privateFolder (ours.getFullPathName(), true, problem))
            return ours;
        return {};
    }
    // For example, uid 1000 gives /tmp/qlm-1000.
    const auto fallback = fallbackRoot.getChildFile ("qlm-" + juce::String ((juce::int64)getuid()));
    if (privateFolder (fallback.getFullPathName(), true, problem))
        return fallback;
    return {};
}

juce::File folder (juce::String& problem) { return folderIn (std::getenv ("XDG_RUNTIME_DIR"), juce::File ("/tmp"), problem); }

Lock takeLock (const juce::File& in, const juce::String& name)
{
    Lock lock;
    const auto path = in.getChildFile (name + ".lock").getFullPathName();
    // O_NOFOLLOW refuses a lock file that is a symbolic link.
    int fd = open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // flock needs no write access: a lock file left read-only still serves.
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
        fd = open (path.toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
    {
        lock.cause = path + " cannot be opened: " + systemError (errno);
        return lock;
    }
    // LOCK_NB tries once; EWOULDBLOCK means another open of the file holds the lock.
    if (flock (fd, LOCK_EX | LOCK_NB) == 0)
    {
        lock.state = Lock::Held;
        // The descriptor stays open inside hold. Closing it, when the last copy goes or the
        // process ends, releases the flock.
        lock.hold = std::shared_ptr<int> (new int (fd), [] (int* held) {
            close (*held);
            delete held;
        });
        return lock;
    }
    const auto error = errno;
    close (fd);
    if (error == EWOULDBLOCK)
        lock.state = Lock::HeldElsewhere;
    else
        lock.cause = path + " cannot be locked: " + systemError (error);
    return lock;
}

Reached connect (const juce::File& in, const juce::String& name)
{
    Reached reached;
    sockaddr_un address;
    juce::String ignored;
    if (!makeAddress (in, name, address, ignored))
        return reached;

    // Not blocking: a copy that hangs with a full backlog would otherwise hold connect.
    const int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return reached;
    // An unlinked or dead socket file fails with errors other than EAGAIN, and so counts as
    // Nobody.
    if (::connect (fd, (const sockaddr*)&address, sizeof (address)) != 0)
    {
        // A full backlog: something listens, but has not taken the starts before us.
        reached.peer = errno == EAGAIN ? Peer::Unknown : Peer::Nobody;
        close (fd);
        return reached;
    }
    if (!peerIsSameUser (fd))
    {
        reached.peer = Peer::OtherUser;
        close (fd);
        return reached;
    }
    reached.peer = Peer::SameUser;
    reached.connection = std::make_unique<SocketConnection> (fd);
    return reached;
}

std::unique_ptr<Endpoint> listen (const juce::File& in, const juce::String& name, juce::String& problem)
{
    sockaddr_un address;
    if (!makeAddress (in, name, address, problem))
    {
        if (problem.isEmpty())
            problem = "no folder for the socket";
        return nullptr;
    }

    const int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        problem = "no socket: " + systemError (errno);
        return nullptr;
    }

    // A socket file left behind by a copy that crashed is stale.
    unlink (address.sun_path);
    // The backlog of 4 is the number of pending starts before connect sees EAGAIN.
    if (bind (fd, (const sockaddr*)&address, sizeof (address)) != 0 || ::listen (fd, 4) != 0)
    {
        problem = juce::String (address.sun_path) + ": " + systemError (errno);
        close (fd);
        return nullptr;
    }
    // The path is kept so that the endpoint's destructor can unlink it.
    return std::make_unique<SocketEndpoint> (fd, address.sun_path);
}
} // namespace qlm::InstanceTransport
#endif
