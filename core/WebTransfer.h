#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

namespace qlm
{
class TransferWatch;

// One HTTP exchange on the framework's web stream that its caller can always get out of.
// A read of that stream blocks for as long as the server holds it (on Linux until its whole
// block has arrived), and only the stream's cancel() from another thread ends it sooner (on
// Windows that closes WinINet's handles, which ends a call pending on them). A watch thread
// cancels once the exchange's deadline passes or its cancel flag is raised, so no worker
// stays blocked past its time-out or its owner's end.
class WebTransfer
{
public:
    struct Request
    {
        juce::String address; // sent exactly as given, never re-encoded
        juce::String method = "GET";
        juce::String headers; // lines each ending in "\r\n"
        juce::String body;    // sent when hasBody
        bool hasBody = false;
        int timeoutMs = 30000;     // the connection's; and the deadline of the answer's headers
        bool wholeExchange = true; // the deadline also bounds the body
        int maxRedirects = 0;      // followed here, and only to http and https
        const std::atomic<bool>* cancel = nullptr;
    };

    explicit WebTransfer (Request request);
    ~WebTransfer();

    // Sends the request and waits for the answer's headers, following redirects. False when
    // no answer came (refused, timed out, cancelled).
    bool open();

    int status() const { return statusCode; }
    const juce::StringPairArray& responseHeaders() const { return headers; }
    // The announced Content-Length; -1 when the answer gave none.
    juce::int64 announcedLength();

    // Up to maxBytes of the body; 0 at its end, and once timed out or cancelled.
    int read (void* dest, int maxBytes);
    bool isExhausted();

    bool timedOut() const;
    bool cancelled() const;
    // The stream itself reported a failure (a dropped connection, a broken chunked body).
    bool streamFailed() const;

private:
    friend class TransferWatch;
    struct Watched;

    void watch (juce::WebInputStream& stream);
    void unwatch();

    Request request;
    std::unique_ptr<juce::WebInputStream> stream;
    std::unique_ptr<Watched> watched;
    juce::SharedResourcePointer<TransferWatch> watcher;
    juce::int64 deadline = 0;
    int statusCode = 0;
    juce::StringPairArray headers;
    juce::int64 totalLength = -1; // as the stream knew it once the answer came

    JUCE_DECLARE_NON_COPYABLE (WebTransfer)
};

// Marks the calling thread's work as belonging to an owner with a cancel flag: the API
// exchanges made on the thread while the scope lives end as soon as the flag is raised.
class CancelScope
{
public:
    explicit CancelScope (const std::atomic<bool>& flag);
    ~CancelScope();

    // The innermost flag of the calling thread, or null.
    static const std::atomic<bool>* current();
    static bool isCancelled();

private:
    const std::atomic<bool>* previous;

    JUCE_DECLARE_NON_COPYABLE (CancelScope)
};

// Owners of web exchanges hold one so that the watch thread outlives their transfers instead
// of starting and stopping with each of them.
class TransferWatchHold
{
public:
    TransferWatchHold();
    ~TransferWatchHold();

private:
    juce::SharedResourcePointer<TransferWatch> watcher;
};
} // namespace qlm
