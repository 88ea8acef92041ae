#include "app/InstanceChannel.h"

#include "core/SerialWorker.h"
#include "core/Settings.h"

#include <atomic>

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

namespace
{
constexpr int maxMessage = 4096;
// The running copy's answers: the window was raised, or wait (the notice follows the line).
constexpr const char* takenReply = "ok";
constexpr const char* waitReply = "wait\n";

InstanceChannel::Answer parseReply (const std::string& reply)
{
    InstanceChannel::Answer answer;
    if (reply == takenReply)
        answer.kind = InstanceChannel::Answer::Taken;
    else if (reply.rfind (waitReply, 0) == 0)
    {
        answer.kind = InstanceChannel::Answer::Wait;
        const auto length = std::strlen (waitReply);
        answer.notice = juce::String::fromUTF8 (reply.data() + length, (int)(reply.size() - length));
    }
    return answer;
}
} // namespace

#if JUCE_LINUX
namespace
{
bool makeAddress (sockaddr_un& address)
{
    const auto path = InstanceChannel::socketFile().getFullPathName().toStdString();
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
    return poll (&p, 1, timeoutMs) == 1 && (p.revents & events) != 0;
}

bool sendAll (int fd, const std::string& bytes)
{
    return send (fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
}
} // namespace

bool InstanceChannel::needed() noexcept { return true; }

bool InstanceChannel::claim()
{
    // Held open until the process ends; the kernel lets go of the lock however the process
    // ends, so a copy that crashed never keeps a later start out.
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

InstanceChannel::Answer InstanceChannel::knock (const juce::String& commandLine, int timeoutMs)
{
    sockaddr_un address;
    if (!makeAddress (address))
        return {};

    // Not blocking: a copy that hangs with a full backlog would otherwise hold connect.
    const int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return {};

    std::string reply;
    bool complete = false;
    if (connect (fd, (const sockaddr*)&address, sizeof (address)) == 0 && peerIsSameUser (fd)
        && sendAll (fd, commandLine.substring (0, maxMessage - 1).toStdString() + "\n"))
    {
        // The answer ends where the running copy closes the connection.
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;
        char buffer[512];
        while (reply.size() < (size_t)maxMessage)
        {
            const auto now = juce::Time::getMillisecondCounter();
            if (now >= deadline || !waitFor (fd, POLLIN, (int)(deadline - now)))
                break;
            const auto n = recv (fd, buffer, sizeof (buffer), 0);
            if (n == 0)
                complete = true;
            if (n <= 0)
                break;
            reply.append (buffer, (size_t)n);
        }
    }
    close (fd);
    return complete ? parseReply (reply) : Answer {};
}

struct InstanceChannel::Listener : juce::Thread
{
    explicit Listener (std::function<void (const juce::String&)> callback)
        : juce::Thread ("QlmInstance"), onAnotherStart (std::move (callback))
    {
        // Made here, on the message thread, so the listener thread only ever copies it.
        masterReference.getSharedPointer (this);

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
        // Its polls end within a tenth of a second; it is waited for, never killed.
        endThread (*this);
        if (fd >= 0)
        {
            close (fd);
            unlink (path.c_str());
        }
        masterReference.clear();
    }

    void closing (const juce::String& notice)
    {
        const juce::ScopedLock sl (noticeLock);
        closingNotice = notice;
        isClosing = true;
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

        // "ok" only once the window has really been raised: a message posted just as the
        // window closes is never delivered, and the start that knocked would end in silence.
        const auto raised = std::make_shared<juce::WaitableEvent>();
        juce::MessageManager::callAsync ([weak = juce::WeakReference<Listener> (this), raised,
                                          commandLine = juce::String::fromUTF8 (line.data(), (int)end)] {
            if (weak != nullptr)
                weak->onAnotherStart (commandLine);
            raised->signal();
        });

        while (!threadShouldExit())
        {
            if (raised->wait (50))
            {
                sendAll (peer, takenReply);
                return;
            }
            if (isClosing)
            {
                juce::String notice;
                {
                    const juce::ScopedLock sl (noticeLock);
                    notice = closingNotice;
                }
                sendAll (peer, waitReply + notice.toStdString());
                return;
            }
        }
    }

    std::function<void (const juce::String&)> onAnotherStart;
    int fd = -1;
    std::string path;
    std::atomic<bool> isClosing { false };
    juce::CriticalSection noticeLock;
    juce::String closingNotice;

    JUCE_DECLARE_WEAK_REFERENCEABLE (Listener)
};
#else
bool InstanceChannel::needed() noexcept { return false; }
bool InstanceChannel::claim() { return true; }
InstanceChannel::Answer InstanceChannel::knock (const juce::String&, int) { return {}; }
struct InstanceChannel::Listener
{
    void closing (const juce::String&) {}
};
#endif

InstanceChannel::InstanceChannel (std::function<void (const juce::String&)> onAnotherStart)
#if JUCE_LINUX
    : listener (std::make_unique<Listener> (std::move (onAnotherStart)))
#endif
{
    juce::ignoreUnused (onAnotherStart);
}

InstanceChannel::~InstanceChannel() = default;

void InstanceChannel::closing (const juce::String& notice)
{
    if (listener != nullptr)
        listener->closing (notice);
}
} // namespace qlm
