#include "app/InstanceChannel.h"

#include "app/InstanceTransport.h"
#include "core/SerialWorker.h"

#include <atomic>
#include <cstring>

namespace qlm
{
namespace
{
constexpr size_t maxMessage = 4096;
// The running copy's answers: the window was raised, or wait (the notice follows the line).
// Each answer ends where the running copy closes the connection.
constexpr const char* takenReply = "ok";
constexpr const char* waitReply = "wait\n";

InstanceChannel::Answer parseReply (const std::string& reply)
{
    InstanceChannel::Answer answer;
    if (reply == takenReply)
        answer.kind = InstanceChannel::Answer::Taken;
    else if (reply.rfind (waitReply, 0) == 0)
    {
        answer.kind = InstanceChannel::Answer::Wait;
        const auto length = std::strlen (waitReply);
        answer.notice = juce::String::fromUTF8 (reply.data() + length, (int)(reply.size() - length));
    }
    return answer;
}

// Reads until the other end closes (true) or the line ends (with untilLineEnd), at most
// maxMessage bytes, within the time.
bool readMessage (InstanceTransport::Connection& connection, std::string& message, int timeoutMs, bool untilLineEnd)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;
    char buffer[512];
    while (message.size() < maxMessage)
    {
        if (untilLineEnd && message.find ('\n') != std::string::npos)
            return true;
        const auto now = juce::Time::getMillisecondCounter();
        if (now >= deadline)
            return false;
        const int n = connection.read (buffer, (int)sizeof (buffer), (int)(deadline - now));
        if (n == 0)
            return !untilLineEnd;
        if (n < 0)
            return false;
        message.append (buffer, (size_t)n);
    }
    return false;
}
} // namespace

bool InstanceChannel::needed() noexcept { return InstanceTransport::available(); }

bool InstanceChannel::claim() { return InstanceTransport::takeLock(); }

InstanceChannel::Answer InstanceChannel::knock (const juce::String& commandLine, int timeoutMs)
{
    auto connection = InstanceTransport::connect();
    if (connection == nullptr
        || !connection->write (commandLine.toStdString().substr (0, maxMessage - 1) + "\n"))
        return {};

    std::string reply;
    return readMessage (*connection, reply, timeoutMs, false) ? parseReply (reply) : Answer{};
}

struct InstanceChannel::Listener : juce::Thread
{
    explicit Listener (std::function<void (const juce::String&)> callback)
        : juce::Thread ("QlmInstance"), onAnotherStart (std::move (callback)), endpoint (InstanceTransport::listen())
    {
        // Made here, on the message thread, so the listener thread only ever copies it.
        masterReference.getSharedPointer (this);
        if (endpoint != nullptr)
            startThread();
    }

    ~Listener() override
    {
        // Its waits end within a tenth of a second; it is waited for, never killed.
        endThread (*this);
        masterReference.clear();
    }

    void closing (const juce::String& notice)
    {
        const juce::ScopedLock sl (noticeLock);
        closingNotice = notice;
        isClosing = true;
    }

    void run() override
    {
        while (!threadShouldExit())
            if (auto peer = endpoint->accept (100))
                serve (*peer);
    }

    void serve (InstanceTransport::Connection& peer)
    {
        std::string line;
        if (!readMessage (peer, line, 1000, true))
            return;

        // "ok" only once the window has really been raised: a message posted just as the
        // window closes is never delivered, and the start that knocked would end in silence.
        const auto raised = std::make_shared<juce::WaitableEvent>();
        juce::MessageManager::callAsync ([weak = juce::WeakReference<Listener> (this), raised,
                                          commandLine = juce::String::fromUTF8 (line.data(), (int)line.find ('\n'))] {
            if (weak != nullptr)
                weak->onAnotherStart (commandLine);
            raised->signal();
        });

        while (!threadShouldExit())
        {
            if (raised->wait (50))
            {
                peer.write (takenReply);
                return;
            }
            if (isClosing)
            {
                juce::String notice;
                {
                    const juce::ScopedLock sl (noticeLock);
                    notice = closingNotice;
                }
                peer.write (waitReply + notice.toStdString());
                return;
            }
        }
    }

    std::function<void (const juce::String&)> onAnotherStart;
    std::unique_ptr<InstanceTransport::Endpoint> endpoint;
    std::atomic<bool> isClosing { false };
    juce::CriticalSection noticeLock;
    juce::String closingNotice;

    JUCE_DECLARE_WEAK_REFERENCEABLE (Listener)
};

InstanceChannel::InstanceChannel (std::function<void (const juce::String&)> onAnotherStart)
    : listener (std::make_unique<Listener> (std::move (onAnotherStart)))
{
}

InstanceChannel::~InstanceChannel() = default;

void InstanceChannel::closing (const juce::String& notice) { listener->closing (notice); }
} // namespace qlm
