#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <string>

// What the instance channel needs of the system: a lock that only one process of the user holds,
// and a local endpoint beside it that only the same user reaches. A Unix socket and flock on
// Linux, a named pipe and a file opened without sharing on Windows.
namespace qlm::InstanceTransport
{
// Where this build has them.
bool available() noexcept;

// Takes the lock when no other process of this user holds it; held until the process ends, and
// let go by the system however it ends.
bool takeLock();

// One connection between a start and the running copy.
class Connection
{
public:
    virtual ~Connection() = default;
    virtual bool write (const std::string& bytes) = 0;
    // Bytes read (> 0), 0 once the other end has closed, -1 when the time is up or on a fault.
    virtual int read (char* buffer, int size, int timeoutMs) = 0;
};

// A start's side: null when nobody listens (or cannot take one more now).
std::unique_ptr<Connection> connect();

// The running copy's side.
class Endpoint
{
public:
    virtual ~Endpoint() = default;
    // The next start that connects, or null when none did within the time.
    virtual std::unique_ptr<Connection> accept (int timeoutMs) = 0;
};

// Only the holder of the lock opens it, so what a copy that crashed left behind is replaced.
std::unique_ptr<Endpoint> listen();
} // namespace qlm::InstanceTransport
