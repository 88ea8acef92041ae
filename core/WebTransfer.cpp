#include "core/WebTransfer.h"

#include "core/Downloader.h"
#include "core/SerialWorker.h"
#include "core/UrlOrigin.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace qlm
{
namespace
{
enum Ending
{
    running = 0,
    deadlinePassed = 1,
    cancelRaised = 2
};

juce::int64 nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
}

thread_local const std::atomic<bool>* currentCancelFlag = nullptr;
} // namespace

struct WebTransfer::Watched
{
    juce::WebInputStream* stream = nullptr;
    std::atomic<juce::int64> deadline{0}; // 0: none
    const std::atomic<bool>* cancel = nullptr;
    std::atomic<int> ending{running};
};

// Cancels watched streams from its own thread: the reading thread is blocked inside them.
// It polls only while something is watched; a cancel flag is seen within one poll.
class TransferWatch : private juce::Thread
{
public:
    TransferWatch() : juce::Thread ("QlmTransferWatch") { startThread(); }
    ~TransferWatch() override { endThread (*this); }

    void add (WebTransfer::Watched& w)
    {
        {
            const std::lock_guard<std::mutex> g (lock);
            watched.push_back (&w);
            check (w, nowMs());
        }
        notify();
    }

    void remove (WebTransfer::Watched& w)
    {
        const std::lock_guard<std::mutex> g (lock);
        watched.erase (std::remove (watched.begin(), watched.end(), &w), watched.end());
    }

    // The stream reads its own error and end state without its lock, while cancel() clears that
    // state from this thread: the owner reads them under the lock the cancel is made under.
    bool failed (juce::WebInputStream& s)
    {
        const std::lock_guard<std::mutex> g (lock);
        return s.isError();
    }

    bool exhausted (juce::WebInputStream& s)
    {
        const std::lock_guard<std::mutex> g (lock);
        return s.isExhausted();
    }

    // The status, headers and length pass through the stream's connect(), which reads that
    // state too.
    void readAnswer (juce::WebInputStream& s, int& status, juce::StringPairArray& headers, juce::int64& length)
    {
        const std::lock_guard<std::mutex> g (lock);
        status = s.getStatusCode();
        headers = s.getResponseHeaders();
        length = s.getTotalLength();
    }

private:
    static constexpr int pollMs = 50;

    // Under the lock, so a stream is never cancelled while its owner destroys it.
    static void check (WebTransfer::Watched& w, juce::int64 now)
    {
        if (w.ending != running)
            return;

        const auto deadline = w.deadline.load();
        if (w.cancel != nullptr && w.cancel->load())
            w.ending = cancelRaised;
        else if (deadline > 0 && now >= deadline)
            w.ending = deadlinePassed;
        else
            return;

        w.stream->cancel();
    }

    void run() override
    {
        while (!threadShouldExit())
        {
            bool any = false;
            {
                const std::lock_guard<std::mutex> g (lock);
                const auto now = nowMs();
                for (auto* w : watched)
                    check (*w, now);
                any = !watched.empty();
            }
            wait (any ? pollMs : -1);
        }
    }

    std::mutex lock;
    std::vector<WebTransfer::Watched*> watched;
};

//==============================================================================
WebTransfer::WebTransfer (Request r) : request (std::move (r)) {}

WebTransfer::~WebTransfer()
{
    unwatch();
}

void WebTransfer::watch (juce::WebInputStream& s)
{
    unwatch();
    watched = std::make_unique<Watched>();
    watched->stream = &s;
    watched->deadline = deadline;
    watched->cancel = request.cancel;
    watcher->add (*watched);
}

void WebTransfer::unwatch()
{
    if (watched != nullptr)
        watcher->remove (*watched);
}

bool WebTransfer::open()
{
    deadline = request.timeoutMs > 0 ? nowMs() + request.timeoutMs : 0;
    auto address = request.address;
    auto sentHeaders = request.headers;

    for (int hopsLeft = juce::jmax (0, request.maxRedirects);; --hopsLeft)
    {
        auto url = juce::URL::createWithoutParsing (address);
        if (request.hasBody)
            url = url.withPOSTData (request.body);

        // Redirects are never left to the stream: it would follow them to any scheme, and
        // send the extra headers (a credential among them) to whatever host they name.
        unwatch();
        watched.reset();
        stream = std::make_unique<juce::WebInputStream> (url, false);
        // Under a deadline the watch ends the exchange and says so: the stream's own timer, which
        // may fire a moment sooner, would end it as a failure that looks like no answer at all.
        const bool watchEnds = request.wholeExchange && request.timeoutMs > 0;
        stream->withExtraHeaders (sentHeaders)
            .withCustomRequestCommand (request.method)
            .withConnectionTimeout (watchEnds ? request.timeoutMs + 1000 : request.timeoutMs)
            .withNumRedirectsToFollow (0);
        watch (*stream);

        // The stream reports a refused or dropped connection only through isError().
        const bool connected = stream->connect (nullptr);
        int status = 0;
        headers.clear();
        totalLength = -1;
        if (connected)
            watcher->readAnswer (*stream, status, headers, totalLength);
        statusCode = juce::jmax (0, status);
        const bool answered = connected && statusCode > 0 && !watcher->failed (*stream) && !timedOut() && !cancelled();

        if (!answered)
            return false;

        const auto location = headers.getValue ("Location", {}).trim();
        if (statusCode < 300 || statusCode > 399 || location.isEmpty() || hopsLeft == 0)
            break;

        // Only on to the web: a file address would be opened as a local file (on Windows
        // even a network share), and other schemes have no place in a download.
        const auto target = Downloader::resolveLocation (address, location);
        if (const auto scheme = UrlOrigin::of (target).scheme; scheme != "http" && scheme != "https")
            break;

        if (Downloader::hasCredentials (sentHeaders) && !sameOrigin (target, address))
            sentHeaders = Downloader::withoutCredentials (sentHeaders);
        address = target;
    }

    if (!request.wholeExchange && watched != nullptr)
        watched->deadline = 0;

    return true;
}

juce::int64 WebTransfer::announcedLength()
{
    const auto text = headers.getValue ("Content-Length", {}).trim();
    if (text.isNotEmpty() && text.containsOnly ("0123456789"))
        return text.getLargeIntValue();

    // Where the stream parsed the headers incompletely it may still know the length itself.
    return statusCode > 0 ? juce::jmax ((juce::int64)-1, totalLength) : -1;
}

int WebTransfer::read (void* dest, int maxBytes)
{
    if (stream == nullptr || timedOut() || cancelled())
        return 0;
    return juce::jmax (0, stream->read (dest, maxBytes));
}

bool WebTransfer::isExhausted()
{
    return stream == nullptr || timedOut() || cancelled() || watcher->exhausted (*stream);
}

bool WebTransfer::timedOut() const
{
    return watched != nullptr && watched->ending == deadlinePassed;
}

bool WebTransfer::cancelled() const
{
    return (watched != nullptr && watched->ending == cancelRaised) ||
           (request.cancel != nullptr && request.cancel->load());
}

bool WebTransfer::streamFailed() const
{
    return stream == nullptr || watcher->failed (*stream);
}

//==============================================================================
CancelScope::CancelScope (const std::atomic<bool>& flag) : previous (currentCancelFlag)
{
    currentCancelFlag = &flag;
}

CancelScope::~CancelScope()
{
    currentCancelFlag = previous;
}

const std::atomic<bool>* CancelScope::current()
{
    return currentCancelFlag;
}

bool CancelScope::isCancelled()
{
    return currentCancelFlag != nullptr && currentCancelFlag->load();
}

TransferWatchHold::TransferWatchHold() = default;
TransferWatchHold::~TransferWatchHold() = default;
} // namespace qlm
