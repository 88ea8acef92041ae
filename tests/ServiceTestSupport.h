#pragma once

#include "core/ApiClient.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "tools/fakeapi/FakeApiServer.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qlm::testing
{
// Runs the message loop in small steps until the condition holds or the time is up.
inline bool runUntil (const std::function<bool()>& condition, int timeoutMs = 15000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;

    while (!condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;

        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

// For threads other than the message thread: polls until the condition holds or the time is up.
inline bool waitUntil (const std::function<bool()>& condition, int timeoutMs = 15000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;

    while (!condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;

        juce::Thread::sleep (5);
    }
    return true;
}

inline void runFor (int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

inline int countOccurrences (const juce::String& text, const juce::String& what)
{
    int n = 0;
    for (int i = text.indexOf (what); i >= 0; i = text.indexOf (i + 1, what))
        ++n;
    return n;
}

// The ways a catalogue refresh is still answering when its session ends: a late manifest, and a
// late 401 (its token refresh refused too) that would end a session. Each queues its answers.
inline std::vector<std::pair<const char*, std::function<void()>>> lateRefreshAnswers (FakeApiServer& server, int delayMs)
{
    auto late401 = FakeAnswer::error (401, "token_expired", "expired");
    late401.delayMs = delayMs;
    return {
        {"late manifest", [&server, delayMs] { server.queue ("/products/*", FakeAnswer::real (delayMs)); }},
        {"late 401",
         [&server, late401]
         {
             server.queue ("/account/products", late401);
             server.queue ("/auth/refresh", FakeAnswer::error (401, "refresh_invalid", "expired"));
         }},
    };
}

// Counts change messages and remembers what happened in which order.
struct ChangeCounter : juce::ChangeListener
{
    explicit ChangeCounter (juce::StringArray* eventsToUse = nullptr) : events (eventsToUse) {}

    void changeListenerCallback (juce::ChangeBroadcaster*) override
    {
        ++count;
        if (events != nullptr)
            events->add ("change");
    }

    int count = 0;
    juce::StringArray* events;
};

// The fake account API, with the program's settings, log and API client pointed at it.
struct ApiHarness
{
    ApiHarness()
    {
        server.start();
        ::setenv ("QELO_API_BASE", server.baseUrl().c_str(), 1);
        settings = std::make_unique<Settings>();
        log = std::make_unique<Log> (Settings::logsDirectory(), "qlm.log");
        api = std::make_unique<ApiClient> (*settings, *log);
        api->setRetryWaitsForTesting (1, 1);
    }

    ~ApiHarness()
    {
        api.reset();
        log.reset();
        settings.reset();
        server.stop();
    }

    // Signs the client in as the user without going through a login.
    void signIn (const std::string& email)
    {
        const auto t = server.issueTokens (email);
        api->setTokens ({t.accessToken, t.refreshToken, juce::Time::currentTimeMillis() + t.expiresIn * 1000LL});
    }

    juce::String logText() const { return log == nullptr ? juce::String() : logFile().loadFileAsString(); }
    static juce::File logFile() { return Settings::logsDirectory().getChildFile ("qlm.log"); }

    FakeApiServer server;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<Log> log;
    std::unique_ptr<ApiClient> api;
};
} // namespace qlm::testing
