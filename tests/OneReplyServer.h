/*
 * A loopback server that accepts one connection on a port the kernel picks, reads up to the end of
 * the request's headers, sends the stored reply bytes unchanged and closes. The constructor binds,
 * listens and starts the answering thread. The destructor shuts the listener down so that a thread
 * still waiting in accept returns, and then joins it.
 */
#pragma once

#include <juce_core/juce_core.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace qlm::testing
{
// A loopback peer that answers one request with a reply given byte for byte, for answers the
// fake account API never gives (no Content-Length, a header order of the test's choosing).
class OneReplyServer
{
public:
    explicit OneReplyServer (std::string replyBytes) : reply (std::move (replyBytes))
    {
        // The port stays 0 from value-initialisation, so bind takes a free port, which getsockname
        // then reads back.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t len = sizeof (addr);
        ::bind (listener, (sockaddr*)&addr, len);
        ::listen (listener, 1);
        ::getsockname (listener, (sockaddr*)&addr, &len);
        port = ntohs (addr.sin_port);
        thread = std::thread ([this] { answerOne(); });
    }

    ~OneReplyServer()
    {
        ::shutdown (listener, SHUT_RDWR);
        thread.join();
        ::close (listener);
    }

    juce::String url (const juce::String& path = "/") const
    {
        return "http://127.0.0.1:" + juce::String (port) + path;
    }

private:
    void answerOne()
    {
        const int fd = ::accept (listener, nullptr, nullptr);
        if (fd < 0)
            return;

        std::string request;
        char buf[1024];
        // Reads only until the blank line that ends the headers, so a body is not waited for. A
        // peer that closes or fails ends the wait early.
        while (request.find ("\r\n\r\n") == std::string::npos)
        {
            const auto n = ::recv (fd, buf, sizeof (buf), 0);
            if (n <= 0)
                break;
            request.append (buf, (size_t)n);
        }

        for (size_t sent = 0; sent < reply.size();)
        {
            // MSG_NOSIGNAL turns a client that already hung up into an error here, rather than a
            // SIGPIPE that would end the test process.
            const auto n = ::send (fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += (size_t)n;
        }
        ::close (fd);
    }

    std::string reply;
    int listener = ::socket (AF_INET, SOCK_STREAM, 0);
    int port = 0;
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE (OneReplyServer)
};
} // namespace qlm::testing
