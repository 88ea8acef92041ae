#include "app/InstanceChannel.h"

#include "app/InstanceTransport.h"
#include "core/SerialWorker.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace qlm
{
namespace
{
constexpr size_t maxMessage = 4096;
// A start sends its command line and a line feed. The running copy answers that it raised its
// window, or wait with the notice after the line feed; a NUL ends the answer, so that neither
// side waits for the other to close first.
constexpr const char* takenReply = "ok";
constexpr const char* waitReply = "wait\n";
constexpr char startEnd = '\n';
constexpr char answerEnd = '\0';

const char* nameOf (InstanceChannel::Role role)
{
    return role == InstanceChannel::Role::Program ? "instance" : "waiting";
}

InstanceChannel::Answer parseReply (const std::string& reply)
{
    InstanceChannel::Answer answer;
    answer.kind = InstanceChannel::Answer::NoAnswer;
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

// Reads up to the end mark (left out) within the time and at most maxMessage bytes; false
// when the other end closed, the time ran out or the message was too long before it.
bool readMessage (InstanceTransport::Connection& connection, std::string& message, int timeoutMs, char end)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;
    char buffer[512];
    while (message.size() < maxMessage)
    {
        if (const auto at = message.find (end); at != std::string::npos)
        {
            message.resize (at);
            return true;
        }
        const auto now = juce::Time::getMillisecondCounter();
        if (now >= deadline)
            return false;
        const int n = connection.read (buffer, (int)sizeof (buffer), (int)(deadline - now));
        if (n <= 0)
            return false;
        message.append (buffer, (size_t)n);
    }
    return false;
}

bool writeMessage (InstanceTransport::Connection& connection, const std::string& message, char end)
{
    return connection.write (message + end);
}
} // namespace

bool InstanceChannel::needed() noexcept { return InstanceTransport::available(); }

InstanceChannel::Claim InstanceChannel::claim (Role role)
{
    juce::String problem;
    const auto folder = InstanceTransport::folder (problem);
    if (folder == juce::File())
        return { InstanceTransport::Lock::Unavailable, problem, {} };
    auto lock = InstanceTransport::takeLock (folder, nameOf (role));
    if (role == Role::Program && lock.state == InstanceTransport::Lock::Held)
    {
        // Held to the end of the process, past the endpoint it guards.
        static std::mutex heldLock;
        static std::shared_ptr<void> held;
        const std::lock_guard<std::mutex> g (heldLock);
        held = lock.hold;
    }
    return { lock.state, lock.cause, lock.hold };
}

InstanceChannel::Answer InstanceChannel::judge (InstanceTransport::Peer peer, const std::optional<std::string>& reply)
{
    if (peer != InstanceTransport::Peer::SameUser)
        return {};
    if (!reply.has_value())
        return { Answer::NoAnswer, {} };
    return parseReply (*reply);
}

InstanceChannel::Answer InstanceChannel::knock (const juce::String& commandLine, int timeoutMs, Role role)
{
    juce::String problem;
    auto reached = InstanceTransport::connect (InstanceTransport::folder (problem), nameOf (role));
    std::optional<std::string> reply;
    if (reached.connection != nullptr
        && writeMessage (*reached.connection, commandLine.toStdString().substr (0, maxMessage - 1), startEnd))
    {
        std::string message;
        if (readMessage (*reached.connection, message, timeoutMs, answerEnd))
            reply = message;
    }
    return judge (reached.peer, reply);
}

struct InstanceChannel::Listener : juce::Thread
{
    Listener (std::function<void (const juce::String&)> callback, Role role)
        : juce::Thread ("QlmInstance"), onAnotherStart (std::move (callback))
    {
        const auto folder = InstanceTransport::folder (problem);
        if (folder != juce::File())
            endpoint = InstanceTransport::listen (folder, nameOf (role), problem);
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
        if (!readMessage (peer, line, 1000, startEnd))
            return;

        // "ok" only once the window has really been raised: a message posted just as the
        // window closes is never delivered, and the start that knocked would end in silence.
        const auto raised = std::make_shared<juce::WaitableEvent>();
        juce::MessageManager::callAsync ([weak = juce::WeakReference<Listener> (this), raised,
                                          commandLine = juce::String::fromUTF8 (line.data(), (int)line.size())] {
            if (weak != nullptr)
                weak->onAnotherStart (commandLine);
            raised->signal();
        });

        while (!threadShouldExit())
        {
            if (raised->wait (50))
            {
                writeMessage (peer, takenReply, answerEnd);
                return;
            }
            if (isClosing)
            {
                juce::String notice;
                {
                    const juce::ScopedLock sl (noticeLock);
                    notice = closingNotice;
                }
                writeMessage (peer, waitReply + notice.toStdString(), answerEnd);
                return;
            }
        }
    }

    std::function<void (const juce::String&)> onAnotherStart;
    juce::String problem;
    std::unique_ptr<InstanceTransport::Endpoint> endpoint;
    std::atomic<bool> isClosing { false };
    juce::CriticalSection noticeLock;
    juce::String closingNotice;

    JUCE_DECLARE_WEAK_REFERENCEABLE (Listener)
};

InstanceChannel::InstanceChannel (std::function<void (const juce::String&)> onAnotherStart, Role role)
    : listener (std::make_unique<Listener> (std::move (onAnotherStart), role))
{
}

InstanceChannel::~InstanceChannel() = default;

juce::String InstanceChannel::problem() const { return listener->problem; }

void InstanceChannel::closing (const juce::String& notice) { listener->closing (notice); }
} // namespace qlm
