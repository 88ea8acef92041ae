#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <string>

// What the instance channel needs of the system: a lock that only one process of the user holds,
// and a local endpoint that only the same user reaches. Both sit in a per-machine, per-user
// folder. A Unix socket and flock on Linux, a named pipe and a file opened without sharing on
// Windows. Each lock and endpoint has a name ("instance", "waiting"), so several can be kept.
namespace qlm::InstanceTransport
{
// Where this build has them.
bool available() noexcept;

// The folder of the locks (and on Linux of the sockets): Linux, the session's runtime folder when
// it is private, else a private folder in /tmp; Windows, the local application data folder. An
// invalid file, with the reason in `problem`, when there is no safe one.
juce::File folder (juce::String& problem);

#if JUCE_LINUX
// The choice behind folder(): a subfolder of `runtimeDir` when that is set and private to this
// user, else `fallbackRoot`/qlm-<uid>, made 0700 and refused unless a real folder of this user.
juce::File folderIn (const char* runtimeDir, const juce::File& fallbackRoot, juce::String& problem);
#endif

#if JUCE_WINDOWS
// The pipe of the endpoint `name`: machine-wide, so it carries the user's SID and the session.
juce::String pipeName (const juce::String& name);
#endif

struct Lock
{
    enum State
    {
        Held,          // this process holds it, as long as `hold` lives
        HeldElsewhere, // another process holds it
        Unavailable    // it cannot be taken at all (`cause` says why)
    };
    State state = Unavailable;
    juce::String cause;
    // Held: not null, and lets go when the last copy goes; the system lets go however the process
    // ends.
    std::shared_ptr<void> hold;
};

// Tries the lock `name` in `folder` (a valid one) once. A lock file that cannot be written is still locked
// where the system allows it (read-only).
Lock takeLock (const juce::File& folder, const juce::String& name);

// One connection between a start and the running copy.
class Connection
{
public:
    virtual ~Connection() = default;
    virtual bool write (const std::string& bytes) = 0;
    // Bytes read (> 0), 0 once the other end has closed, -1 when the time is up or on a fault.
    virtual int read (char* buffer, int size, int timeoutMs) = 0;
};

// Who serves an endpoint, as the system tells it.
enum class Peer
{
    Nobody,    // nothing listens there
    SameUser,  // a process of this user
    OtherUser, // a process of another user
    Unknown    // something listens, but the system did not say who
};

struct Reached
{
    Peer peer = Peer::Nobody;
    std::unique_ptr<Connection> connection; // only for SameUser
};

// A start's side.
Reached connect (const juce::File& folder, const juce::String& name);

// The running copy's side.
class Endpoint
{
public:
    virtual ~Endpoint() = default;
    // The next start of this user that connects, or null when none did within the time (starts of
    // other users are dropped unheard).
    virtual std::unique_ptr<Connection> accept (int timeoutMs) = 0;
};

// Only the holder of the lock of the same name opens it, so what a copy that crashed left behind
// is replaced. Null, with the reason in `problem`, when it cannot listen.
std::unique_ptr<Endpoint> listen (const juce::File& folder, const juce::String& name, juce::String& problem);
} // namespace qlm::InstanceTransport
