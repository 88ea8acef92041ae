#pragma once

#include <juce_core/juce_core.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace qlm::testing
{
// A loopback port that takes every connection, counts it and closes it at once: shows whether
// a client went there at all, whatever the protocol it meant to speak.
class CountingPeer
{
public:
    CountingPeer()
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t len = sizeof (addr);
        ::bind (listener, (sockaddr*)&addr, len);
        ::listen (listener, 8);
        ::getsockname (listener, (sockaddr*)&addr, &len);
        port = ntohs (addr.sin_port);
        thread = std::thread (
            [this]
            {
                for (;;)
                {
                    const int fd = ::accept (listener, nullptr, nullptr);
                    if (fd < 0)
                        return;
                    ++connections;
                    ::close (fd);
                }
            });
    }

    ~CountingPeer()
    {
        ::shutdown (listener, SHUT_RDWR);
        thread.join();
        ::close (listener);
    }

    juce::String address (const juce::String& scheme, const juce::String& path = "/") const
    {
        return scheme + "://127.0.0.1:" + juce::String (port) + path;
    }

    std::atomic<int> connections{0};

private:
    int listener = ::socket (AF_INET, SOCK_STREAM, 0);
    int port = 0;
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE (CountingPeer)
};
} // namespace qlm::testing
