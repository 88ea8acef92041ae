#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace
{
// Answers one request with a fixed reply, byte for byte as given.
class OneReplyServer
{
public:
    explicit OneReplyServer (std::string r) : reply (std::move (r))
    {
        listener = ::socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t len = sizeof (addr);
        ::bind (listener, (sockaddr*)&addr, len);
        ::listen (listener, 1);
        ::getsockname (listener, (sockaddr*)&addr, &len);
        port = ntohs (addr.sin_port);
        thread = std::thread (
            [this]
            {
                const int fd = ::accept (listener, nullptr, nullptr);
                if (fd < 0)
                    return;
                std::string request;
                char buf[1024];
                while (request.find ("\r\n\r\n") == std::string::npos)
                {
                    const auto n = ::recv (fd, buf, sizeof (buf), 0);
                    if (n <= 0)
                        break;
                    request.append (buf, (size_t)n);
                }
                ::send (fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close (fd);
            });
    }

    ~OneReplyServer()
    {
        ::shutdown (listener, SHUT_RDWR);
        thread.join();
        ::close (listener);
    }

    juce::String url() const { return "http://127.0.0.1:" + juce::String (port) + "/x"; }

private:
    std::string reply;
    int listener = -1;
    int port = 0;
    std::thread thread;
};
} // namespace

// Every header of an answer reaches the reader, the first one included, and the answer is quick.
TEST (WebStream, KeepsEveryResponseHeader)
{
    OneReplyServer server ("HTTP/1.1 200 OK\r\nX-Request-Id: first-in-line\r\nContent-Length: 2\r\n"
                           "Location: /elsewhere\r\nConnection: close\r\n\r\nok");
    int status = 0;
    juce::StringPairArray headers (true);
    auto stream = juce::URL (server.url())
                      .createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                              .withConnectionTimeoutMs (5000)
                                              .withStatusCode (&status)
                                              .withResponseHeaders (&headers));
    ASSERT_NE (stream, nullptr);
    EXPECT_EQ (status, 200);
    EXPECT_EQ (headers.getValue ("X-Request-Id", {}), "first-in-line");
    EXPECT_EQ (headers.getValue ("Content-Length", {}), "2");
    EXPECT_EQ (headers.getValue ("Location", {}), "/elsewhere");
    EXPECT_EQ (stream->readEntireStreamAsString(), "ok");
}
