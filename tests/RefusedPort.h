#pragma once

#include <juce_core/juce_core.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qlm::testing
{
// A loopback port held by a socket that never listens: connections to it are refused, and no
// other test's server can take the port meanwhile (a stopped server's port can be taken).
class RefusedPort
{
public:
    RefusedPort()
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t len = sizeof (addr);
        if (::bind (fd, (sockaddr*)&addr, len) == 0 && ::getsockname (fd, (sockaddr*)&addr, &len) == 0)
            port = ntohs (addr.sin_port);
    }
    ~RefusedPort() { ::close (fd); }

    bool isValid() const { return port > 0; }
    juce::String rootUrl() const { return "http://127.0.0.1:" + juce::String (port); }

private:
    int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    int port = 0;

    JUCE_DECLARE_NON_COPYABLE (RefusedPort)
};
} // namespace qlm::testing
