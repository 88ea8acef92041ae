#pragma once

#include "tools/fakeapi/FakeWire.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace qlm
{

// A thin TCP front on 127.0.0.1: it reads each request off the socket as sent (so header
// order survives), records it, and then either writes a scripted answer itself or passes
// the request on to the real HTTP server behind it and relays that answer. One request
// per connection: every answer carries "Connection: close".
class FakeWireFront
{
public:
    using Decider = std::function<FakeAnswer (const RecordedRequest&)>;
    using Recorder = std::function<void (const RecordedRequest&)>;

    FakeWireFront (Decider decide, Recorder record);
    ~FakeWireFront();

    // Listens on the port (0 picks a free one) and relays to the upstream port.
    bool start (int port, int upstreamPort);
    void stop();
    int port() const { return listenPort; }

    // The header that tells the server behind which request id to answer with.
    static constexpr const char* requestIdHeader = "X-Fake-Request-Id";

private:
    struct Connection
    {
        std::thread thread;
        std::mutex lock;
        int clientFd = -1;
        int upstreamFd = -1;
        std::atomic<bool> finished{false};
    };

    void acceptLoop();
    void serve (Connection& c);
    bool sleepUnlessStopping (int ms);
    void reapFinished (bool all);

    Decider decide;
    Recorder record;
    int listenFd = -1;
    int listenPort = 0;
    int upstream = 0;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> nextId{1};
    std::thread acceptThread;
    std::mutex connectionsLock;
    std::list<std::unique_ptr<Connection>> connections;
    std::mutex sleepLock;
    std::condition_variable sleepWake;
};

} // namespace qlm
