#include "app/InstanceChannel.h"

#include "core/SerialWorker.h"
#include "core/Settings.h"

#if JUCE_LINUX
 #include <fcntl.h>
 #include <poll.h>
 #include <sys/file.h>
 #include <sys/socket.h>
 #include <sys/un.h>
 #include <unistd.h>
 #include <cerrno>
 #include <cstring>
#endif

namespace qlm
{
juce::File InstanceChannel::socketFile()
{
    return Settings::appDataDirectory().getChildFile ("instance.sock");
}

#if JUCE_LINUX
namespace
{
constexpr int maxMessage = 4096;

bool makeAddress (sockaddr_un& address)
{
    const auto path = InstanceChannel::socketFile().getFullPathName().toStdString();
    std::memset (&address, 0, sizeof (address));
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof (address.sun_path))
        return false; // too long for a socket address: no hand-over, the framework's lock still holds
    std::memcpy (address.sun_path, path.c_str(), path.size());
    return true;
}

// Only the same user may raise our window.
bool peerIsSameUser (int fd)
{
    ucred cred {};
    socklen_t len = sizeof (cred);
    return getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

bool waitFor (int fd, short events, int timeoutMs)
{
    pollfd p { fd, events, 0 };
    return poll (&p, 1, timeoutMs) == 1 && (p.revents & events) != 0;
}
} // namespace

bool InstanceChannel::needed() noexcept { return true; }

bool InstanceChannel::claimOrHandOver (const juce::String& commandLine)
{
    const auto lockFile = socketFile().getSiblingFile ("instance.lock");
    lockFile.getParentDirectory().createDirectory();

    // Held open until the process ends; the kernel lets go of it however the process ends.
    static int lockFd = -1;
    lockFd = open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0 || flock (lockFd, LOCK_EX | LOCK_NB) == 0)
        return true; // without a lock file there is nothing to keep a second copy out

    // The running copy may still be starting up: give it a moment to listen.
    for (int attempt = 0; attempt < 30; ++attempt)
    {
        if (handOver (commandLine))
            break;
        juce::Thread::sleep (100);
    }
    return false;
}

bool InstanceChannel::handOver (const juce::String& commandLine)
{
    sockaddr_un address;
    if (!makeAddress (address))
        return false;

    const int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;

    bool taken = false;
    if (connect (fd, (const sockaddr*)&address, sizeof (address)) == 0 && peerIsSameUser (fd))
    {
        const auto message = commandLine.substring (0, maxMessage - 1).toStdString() + "\n";
        char reply[3] = {};
        taken = send (fd, message.data(), message.size(), MSG_NOSIGNAL) == (ssize_t)message.size()
                && waitFor (fd, POLLIN, 3000) && recv (fd, reply, 2, 0) == 2 && std::strcmp (reply, "ok") == 0;
    }
    close (fd);
    return taken;
}

struct InstanceChannel::Listener : juce::Thread
{
    explicit Listener (std::function<void (const juce::String&)> callback)
        : juce::Thread ("QlmInstance"), onAnotherStart (std::move (callback))
    {
        sockaddr_un address;
        if (!makeAddress (address))
            return;

        socketFile().getParentDirectory().createDirectory();
        fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;

        // Only the holder of the lock gets here, so a socket file left behind by a copy that
        // crashed is stale.
        unlink (address.sun_path);
        if (bind (fd, (const sockaddr*)&address, sizeof (address)) != 0 || listen (fd, 4) != 0)
        {
            close (fd);
            fd = -1;
            return;
        }
        path = address.sun_path;
        startThread();
    }

    ~Listener() override
    {
        // Its polls end within a second; it is waited for, never killed.
        endThread (*this);
        if (fd >= 0)
        {
            close (fd);
            unlink (path.c_str());
        }
    }

    void run() override
    {
        while (!threadShouldExit())
        {
            if (!waitFor (fd, POLLIN, 100))
                continue;

            const int peer = accept4 (fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0)
                continue;

            if (peerIsSameUser (peer))
                serve (peer);
            close (peer);
        }
    }

    void serve (int peer)
    {
        std::string line;
        char buffer[512];
        while (line.size() < (size_t)maxMessage && line.find ('\n') == std::string::npos && waitFor (peer, POLLIN, 1000))
        {
            const auto n = recv (peer, buffer, sizeof (buffer), 0);
            if (n <= 0)
                break;
            line.append (buffer, (size_t)n);
        }

        const auto end = line.find ('\n');
        if (end == std::string::npos)
            return;

        send (peer, "ok", 2, MSG_NOSIGNAL);
        const auto commandLine = juce::String::fromUTF8 (line.data(), (int)end);
        juce::MessageManager::callAsync ([weak = juce::WeakReference<Listener> (this), commandLine] {
            if (weak != nullptr)
                weak->onAnotherStart (commandLine);
        });
    }

    std::function<void (const juce::String&)> onAnotherStart;
    int fd = -1;
    std::string path;

    JUCE_DECLARE_WEAK_REFERENCEABLE (Listener)
};
#else
bool InstanceChannel::needed() noexcept { return false; }
bool InstanceChannel::claimOrHandOver (const juce::String&) { return true; }
bool InstanceChannel::handOver (const juce::String&) { return false; }
struct InstanceChannel::Listener {};
#endif

InstanceChannel::InstanceChannel (std::function<void (const juce::String&)> onAnotherStart)
#if JUCE_LINUX
    : listener (std::make_unique<Listener> (std::move (onAnotherStart)))
#endif
{
    juce::ignoreUnused (onAnotherStart);
}

InstanceChannel::~InstanceChannel() = default;
} // namespace qlm
