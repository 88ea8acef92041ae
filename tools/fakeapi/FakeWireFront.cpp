/*
 * Runs a one-request-per-connection HTTP/1.1 front on loopback. start binds and spawns an accept
 * thread, every accepted socket gets its own Connection and thread running serve, and stop tears
 * all of it down. serve reads head and body through SocketReader, stamps a "fake-N" request id,
 * passes the request to the recorder and then the decider, and either writes the scripted answer
 * or forwards a rebuilt request upstream and relays the reply. Delays, gate waits and slow-body
 * pauses all sleep through sleepUnlessStopping, so stop() cuts them short.
 */
#include "tools/fakeapi/FakeWireFront.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <strings.h>

namespace qlm
{
namespace
{
// Cap on request-head bytes buffered before "\r\n\r\n" must appear; a longer head ends the
// connection without any answer.
constexpr size_t maxHeadBytes = 1 << 20;
// Size of each recv from the upstream server while relaying.
constexpr size_t relayBufferBytes = 256 * 1024;

bool equalsNoCase (const std::string& a, const char* b)
{
    return strcasecmp (a.c_str(), b) == 0;
}

std::string trim (const std::string& s)
{
    auto b = s.find_first_not_of (" \t");
    if (b == std::string::npos)
        return {};
    auto e = s.find_last_not_of (" \t");
    return s.substr (b, e - b + 1);
}

// Loops because send may accept only part of the data; EINTR retries, and MSG_NOSIGNAL turns a
// closed peer into a false return instead of SIGPIPE.
bool sendAll (int fd, const char* data, size_t len)
{
    while (len > 0)
    {
        auto n = ::send (fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= (size_t)n;
    }
    return true;
}

bool sendAll (int fd, const std::string& s)
{
    return sendAll (fd, s.data(), s.size());
}

// Supplies only the phrase for the status line; any status not listed still gets a well-formed
// line ending in "Status".
const char* reasonPhrase (int status)
{
    switch (status)
    {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

// Reads a request off a socket, keeping what was read past the current position.
struct SocketReader
{
    int fd;
    // Everything received so far; pos marks the first unconsumed byte, so bytes read past a
    // delimiter, such as body bytes that arrive with the head, stay available to the next read.
    std::string buf;
    size_t pos = 0;

    // Appends one recv's worth of bytes; returns false on peer close or error, retrying only on
    // EINTR.
    bool fill()
    {
        char tmp[65536];
        for (;;)
        {
            auto n = ::recv (fd, tmp, sizeof (tmp), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            buf.append (tmp, (size_t)n);
            return true;
        }
    }

    // Returns the text before the next delimiter and moves pos past it. It fails once more than
    // limit unconsumed bytes are buffered without a delimiter, or when the socket ends.
    bool readUntil (const char* delimiter, size_t limit, std::string& out)
    {
        size_t found;
        while ((found = buf.find (delimiter, pos)) == std::string::npos)
        {
            if (buf.size() - pos > limit || !fill())
                return false;
        }
        out = buf.substr (pos, found - pos);
        pos = found + std::strlen (delimiter);
        return true;
    }

    // Appends to out rather than assigning, so chunked bodies accumulate piece by piece into one
    // string.
    bool readExactly (size_t n, std::string& out)
    {
        while (buf.size() - pos < n)
            if (!fill())
                return false;
        out.append (buf, pos, n);
        pos += n;
        return true;
    }

    // True when the client has sent nothing past the head yet.
    bool nothingBuffered() const { return pos >= buf.size(); }
};

// Decodes chunked framing: a hex size line, that many bytes and a CRLF, repeated until size 0.
// strtoull stops at the first non-hex character, so "1a;x=1" reads as 26; a line without a leading
// hex digit fails. After the zero chunk, trailer lines are skipped up to the empty line.
bool readChunkedBody (SocketReader& in, std::string& body)
{
    for (;;)
    {
        std::string line;
        if (!in.readUntil ("\r\n", 4096, line))
            return false;
        char* end = nullptr;
        auto size = std::strtoull (line.c_str(), &end, 16);
        if (end == line.c_str())
            return false;
        if (size == 0)
        {
            // Trailer lines up to the empty line.
            for (;;)
            {
                if (!in.readUntil ("\r\n", 65536, line))
                    return false;
                if (line.empty())
                    return true;
            }
        }
        if (!in.readExactly ((size_t)size, body))
            return false;
        std::string crlf;
        // The chunk data must be followed directly by CRLF; any other bytes there mean broken
        // framing.
        if (!in.readUntil ("\r\n", 2, crlf) || !crlf.empty())
            return false;
    }
}

int connectLoopback (int port)
{
    int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons ((uint16_t)port);
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (::connect (fd, (sockaddr*)&addr, sizeof (addr)) != 0)
    {
        ::close (fd);
        return -1;
    }
    int one = 1;
    ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one));
    return fd;
}
} // namespace

FakeWireFront::FakeWireFront (Decider d, Recorder r) : decide (std::move (d)), record (std::move (r)) {}

FakeWireFront::~FakeWireFront()
{
    stop();
}

// Port 0 lets the kernel choose; getsockname reads back the bound port that port() reports. On any
// failure listenFd returns to -1, so stop() stays a no-op.
bool FakeWireFront::start (int port, int upstreamPort)
{
    upstream = upstreamPort;
    listenFd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0)
        return false;
    int one = 1;
    ::setsockopt (listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons ((uint16_t)port);
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t len = sizeof (addr);
    if (::bind (listenFd, (sockaddr*)&addr, sizeof (addr)) != 0 || ::listen (listenFd, 128) != 0 ||
        ::getsockname (listenFd, (sockaddr*)&addr, &len) != 0)
    {
        ::close (listenFd);
        listenFd = -1;
        return false;
    }
    listenPort = ntohs (addr.sin_port);
    stopping = false;
    // Started after stopping is reset, so a front restarted after stop() does not leave its loop
    // at once.
    acceptThread = std::thread ([this] { acceptLoop(); });
    return true;
}

// listenFd < 0 means never started or already stopped, so the destructor's call after an explicit
// stop() does nothing.
void FakeWireFront::stop()
{
    if (listenFd < 0)
        return;
    {
        // Setting stopping under sleepLock means no thread between the predicate check and the
        // wait in sleepUnlessStopping can miss the notify.
        std::lock_guard<std::mutex> g (sleepLock);
        stopping = true;
    }
    sleepWake.notify_all();
    ::shutdown (listenFd, SHUT_RDWR);
    if (acceptThread.joinable())
        acceptThread.join();
    ::close (listenFd);
    listenFd = -1;
    {
        std::lock_guard<std::mutex> g (connectionsLock);
        for (auto& c : connections)
        {
            // Shutdown rather than close: it wakes a serve thread blocked in recv or send while
            // the descriptor stays owned by serve, which closes it under this same lock.
            std::lock_guard<std::mutex> cg (c->lock);
            if (c->clientFd >= 0)
                ::shutdown (c->clientFd, SHUT_RDWR);
            if (c->upstreamFd >= 0)
                ::shutdown (c->upstreamFd, SHUT_RDWR);
        }
    }
    // Joins every connection thread, finished or not, now that their sockets are shut down.
    reapFinished (true);
}

// Connections are moved out under the lock and joined only after it is released, so no join
// happens while connectionsLock is held.
void FakeWireFront::reapFinished (bool all)
{
    std::list<std::unique_ptr<Connection>> done;
    {
        std::lock_guard<std::mutex> g (connectionsLock);
        for (auto it = connections.begin(); it != connections.end();)
        {
            if (all || (*it)->finished)
            {
                done.push_back (std::move (*it));
                it = connections.erase (it);
            }
            else
                ++it;
        }
    }
    for (auto& c : done)
        if (c->thread.joinable())
            c->thread.join();
}

void FakeWireFront::acceptLoop()
{
    while (!stopping)
    {
        int fd = ::accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
        {
            if (stopping)
                break;
            // Transient accept failures retry; any other error ends the accept loop.
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
                continue;
            break;
        }
        int one = 1;
        ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one));
        // Joins connections that already finished before adding a new one, so the list does not
        // grow with every request.
        reapFinished (false);
        auto c = std::make_unique<Connection>();
        c->clientFd = fd;
        auto* raw = c.get();
        {
            std::lock_guard<std::mutex> g (connectionsLock);
            connections.push_back (std::move (c));
            // The thread is assigned while connectionsLock is held, so reapFinished cannot take
            // this Connection before its thread member is set; finished turns true only after
            // serve returns.
            raw->thread = std::thread (
                [this, raw]
                {
                    serve (*raw);
                    raw->finished = true;
                });
        }
    }
}

// Returns false when stopping, early or not; callers treat that as close and give up.
bool FakeWireFront::sleepUnlessStopping (int ms)
{
    std::unique_lock<std::mutex> g (sleepLock);
    sleepWake.wait_for (g, std::chrono::milliseconds (ms), [this] { return stopping.load(); });
    return !stopping;
}

void FakeWireFront::serve (Connection& c)
{
    // Closes and marks -1 under the connection lock, pairing with stop(), which shuts down only
    // descriptors still >= 0 under that lock.
    auto closeFd = [&c] (int& fd)
    {
        std::lock_guard<std::mutex> g (c.lock);
        if (fd >= 0)
            ::close (fd);
        fd = -1;
    };
    const int fd = c.clientFd;
    SocketReader in{fd, {}, 0};

    RecordedRequest r;
    std::string head;
    if (!in.readUntil ("\r\n\r\n", maxHeadBytes, head))
    {
        closeFd (c.clientFd);
        return;
    }
    size_t lineEnd = head.find ("\r\n");
    std::string requestLine = head.substr (0, lineEnd);
    {
        // The method ends at the first space and the version begins after the last, so the target
        // is everything between; fewer than two spaces gets a 400.
        auto s1 = requestLine.find (' ');
        auto s2 = requestLine.rfind (' ');
        if (s1 == std::string::npos || s2 == s1)
        {
            sendAll (fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            closeFd (c.clientFd);
            return;
        }
        r.method = requestLine.substr (0, s1);
        r.target = requestLine.substr (s1 + 1, s2 - s1 - 1);
        r.version = requestLine.substr (s2 + 1);
        // Example: target "/api/x?a=1" gives path "/api/x" and query "a=1"; with no "?", substr(0,
        // npos) keeps the whole target as the path.
        auto q = r.target.find ('?');
        r.path = r.target.substr (0, q);
        r.query = q == std::string::npos ? std::string() : r.target.substr (q + 1);
    }
    // Header lines without a colon are skipped; names keep their case and order, values lose
    // surrounding spaces and tabs.
    while (lineEnd != std::string::npos)
    {
        auto start = lineEnd + 2;
        lineEnd = head.find ("\r\n", start);
        auto line = head.substr (start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        auto colon = line.find (':');
        if (colon == std::string::npos)
            continue;
        r.headers.emplace_back (line.substr (0, colon), trim (line.substr (colon + 1)));
    }

    const bool chunked = r.header ("Transfer-Encoding").find ("chunked") != std::string::npos;
    const auto lengthText = r.header ("Content-Length");
    // A missing or non-numeric Content-Length counts as 0, so such a request is read with an empty
    // body.
    const size_t contentLength = lengthText.empty() ? 0 : (size_t)std::strtoull (lengthText.c_str(), nullptr, 10);
    // 100 Continue goes out only when a body is announced but none of it has arrived yet.
    if (equalsNoCase (r.header ("Expect"), "100-continue") && (chunked || contentLength > 0) && in.nothingBuffered())
        sendAll (fd, "HTTP/1.1 100 Continue\r\n\r\n");
    if (chunked ? !readChunkedBody (in, r.body) : !in.readExactly (contentLength, r.body))
    {
        closeFd (c.clientFd);
        return;
    }

    // nextId is atomic, so concurrent connections get distinct ids "fake-1", "fake-2" and so on.
    r.requestId = "fake-" + std::to_string (nextId++);
    // Recorded before the decider runs, so even dropped or delayed requests are on record.
    record (r);
    FakeAnswer answer = decide (r);

    if (answer.delayMs > 0 && !sleepUnlessStopping (answer.delayMs))
    {
        closeFd (c.clientFd);
        return;
    }
    // The gate is polled every 5 ms after any delay; stop() ends the wait and closes without an
    // answer.
    while (answer.gate != nullptr && !answer.gate->isOpen())
    {
        if (!sleepUnlessStopping (5))
        {
            closeFd (c.clientFd);
            return;
        }
    }
    if (answer.drop)
    {
        closeFd (c.clientFd);
        return;
    }

    // Sends body bytes, honouring the slow-body and truncation shaping.
    int64_t bodySent = 0;
    // Returns false once the truncation point is reached, which ends the relay loop. Example:
    // truncateAfter 10 with reads of 4 and 8 bytes sends 4 (true), then min(8, 10 - 4) = 6, so
    // bodySent is 10 and the result is false. With chunkBytes set, each piece of at most
    // chunkBytes is followed by a chunkDelayMs pause.
    auto sendBody = [&] (const char* data, size_t len) -> bool
    {
        if (answer.truncateAfter >= 0)
            len = (size_t)std::min<int64_t> ((int64_t)len, std::max<int64_t> (0, answer.truncateAfter - bodySent));
        while (len > 0)
        {
            size_t piece = answer.chunkBytes > 0 ? std::min (len, answer.chunkBytes) : len;
            if (!sendAll (fd, data, piece))
                return false;
            data += piece;
            len -= piece;
            bodySent += (int64_t)piece;
            if (answer.chunkBytes > 0 && answer.chunkDelayMs > 0 && !sleepUnlessStopping (answer.chunkDelayMs))
                return false;
        }
        return answer.truncateAfter < 0 || bodySent < answer.truncateAfter;
    };

    if (!answer.passThrough)
    {
        // declaredLength may differ from the bytes actually sent; Content-Type is written only
        // when a non-empty body is announced.
        auto declared = answer.declaredLength >= 0 ? answer.declaredLength : (int64_t)answer.body.size();
        std::string out = "HTTP/1.1 " + std::to_string (answer.status) + " " + reasonPhrase (answer.status) + "\r\n";
        if (!answer.contentType.empty() && declared > 0)
            out += "Content-Type: " + answer.contentType + "\r\n";
        out += "Content-Length: " + std::to_string (declared) + "\r\n";
        // A scripted answer may bring a request id of its own.
        bool ownRequestId = false;
        for (auto& header : answer.headers)
            ownRequestId = ownRequestId || strcasecmp (header.first.c_str(), "X-Request-Id") == 0;
        if (!ownRequestId)
            out += "X-Request-Id: " + r.requestId + "\r\n";
        for (auto& [name, value] : answer.headers)
            out += name + ": " + value + "\r\n";
        out += "Connection: close\r\n\r\n";
        if (sendAll (fd, out))
            sendBody (answer.body.data(), answer.body.size());
        ::shutdown (fd, SHUT_WR);
        closeFd (c.clientFd);
        return;
    }

    int ufd = connectLoopback (upstream);
    if (ufd < 0)
    {
        sendAll (fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nX-Request-Id: " + r.requestId +
                         "\r\nConnection: close\r\n\r\n");
        closeFd (c.clientFd);
        return;
    }
    {
        std::lock_guard<std::mutex> g (c.lock);
        c.upstreamFd = ufd;
    }
    // If stop() already passed this connection before upstreamFd was set, the socket is shut down
    // here so the relay ends at once.
    if (stopping)
        ::shutdown (ufd, SHUT_RDWR);

    std::string out = r.method + " " + r.target + " " + r.version + "\r\n";
    for (auto& [name, value] : r.headers)
    {
        // Hop-by-hop and framing headers are removed because the front writes its own framing; any
        // X-Fake-Request-Id sent by the client gives way to the front's id.
        static const char* dropped[] = {"Connection",       "Keep-Alive",      "Expect", "Transfer-Encoding",
                                        "Content-Length",   "Accept-Encoding", "TE",     "Upgrade",
                                        "Proxy-Connection", requestIdHeader};
        bool skip = false;
        for (auto* d : dropped)
            skip = skip || equalsNoCase (name, d);
        if (!skip)
            out += name + ": " + value + "\r\n";
    }
    // The body always goes upstream with a Content-Length, so a chunked request arrives
    // length-framed; a request that declared any length, even 0, keeps one.
    if (!r.body.empty() || !lengthText.empty() || chunked)
        out += "Content-Length: " + std::to_string (r.body.size()) + "\r\n";
    out += std::string (requestIdHeader) + ": " + r.requestId + "\r\nConnection: close\r\n\r\n";
    out += r.body;

    if (sendAll (ufd, out))
    {
        // Unshaped answers pass each received block straight through after the head; only
        // truncation or slow chunks route body bytes through sendBody.
        const bool shaped = answer.truncateAfter >= 0 || answer.chunkBytes > 0;
        std::vector<char> buffer (relayBufferBytes);
        std::string pendingHead;
        bool headDone = false;
        for (;;)
        {
            auto n = ::recv (ufd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            if (headDone)
            {
                if (!(shaped ? sendBody (buffer.data(), (size_t)n) : sendAll (fd, buffer.data(), (size_t)n)))
                    break;
                continue;
            }
            pendingHead.append (buffer.data(), (size_t)n);
            auto end = pendingHead.find ("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            headDone = true;
            // Answers the server made up itself (a malformed request, say) still get an id.
            auto answerHead = pendingHead.substr (0, end + 2);
            if (strcasestr (answerHead.c_str(), "\r\nX-Request-Id:") == nullptr)
                answerHead += "X-Request-Id: " + r.requestId + "\r\n";
            answerHead += "\r\n";
            if (!sendAll (fd, answerHead) || !sendBody (pendingHead.data() + end + 4, pendingHead.size() - end - 4))
                break;
        }
    }
    // Reached on upstream end of stream, an error, or a failed or finished client send.
    closeFd (c.upstreamFd);
    ::shutdown (fd, SHUT_WR);
    closeFd (c.clientFd);
}

} // namespace qlm
