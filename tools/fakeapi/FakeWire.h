#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qlm
{

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request exactly as it arrived on the wire.
struct RecordedRequest
{
    std::string method;
    std::string target;    // request-line target: path plus raw query, still escaped
    std::string path;      // target without the query
    std::string query;     // text after "?", empty when none
    std::string version;   // "HTTP/1.1"
    HeaderList headers;    // in wire order, names as sent
    std::string body;      // raw body bytes (chunked bodies decoded)
    std::string requestId; // the X-Request-Id of the answer

    // First value of a header, name compared without case; empty when absent.
    std::string header (const std::string& name) const;
    bool hasHeader (const std::string& name) const;
    // "Name: value" for every header line, in wire order.
    std::vector<std::string> headerLines() const;
    std::vector<std::string> headerNames() const;
};

// Holds the answers that carry it until the test opens it (or the server stops), so a test can
// act while a request is surely still unanswered, whatever the machine's speed.
class FakeGate
{
public:
    void open() { opened = true; }
    bool isOpen() const { return opened.load(); }

private:
    std::atomic<bool> opened{false};
};

// A scripted answer for one request, used instead of (or in front of) the real handler.
struct FakeAnswer
{
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    HeaderList headers;          // extra answer headers
    int delayMs = 0;             // wait before answering or passing on
    bool passThrough = false;    // the real handler answers (after the delay, shaped below)
    bool drop = false;           // close the connection without any answer
    int64_t truncateAfter = -1;  // send only this many body bytes, then close
    int64_t declaredLength = -1; // Content-Length to announce; -1 for the body's size
    size_t chunkBytes = 0;       // slow body: send this many bytes ...
    int chunkDelayMs = 0;        // ... then wait this long, repeatedly
    std::shared_ptr<FakeGate> gate = nullptr; // answer only once it is open (after the delay)

    static FakeAnswer json (int status, std::string body);
    static FakeAnswer error (int status, const std::string& code, const std::string& message);
    static FakeAnswer statusOnly (int status); // empty body
    static FakeAnswer dropped();
    static FakeAnswer real (int delayMs = 0);
    // The real handler's answer once the gate is open.
    static FakeAnswer realOnceOpen (std::shared_ptr<FakeGate> gate);
    // The real handler's answer cut after `bytes` body bytes, Content-Length unchanged.
    static FakeAnswer realTruncated (int64_t bytes);
    // The real handler's answer with its body sent in small, slow pieces.
    static FakeAnswer realSlow (size_t chunkBytes, int chunkDelayMs);
};

} // namespace qlm
