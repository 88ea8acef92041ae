#pragma once

#include "core/ApiRecords.h"
#include "core/SerialWorker.h"
#include "core/ApiResponse.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

namespace qlm
{
class ApiClient;
class Settings;
class Log;

// The session: signs in and out, asks for password resets and keeps the refresh token in the
// credential store while the user chose to be remembered. API calls run on a worker of its own;
// results come back on the message thread.
class AuthManager : public juce::ChangeBroadcaster
{
public:
    struct Result
    {
        bool ok = false;
        juce::String message; // user-facing; empty after a successful login, logout or restore
        ApiError error;
    };

    using Callback = std::function<void (const Result&)>;

    AuthManager (ApiClient& api, Settings& settings, Log& log);
    ~AuthManager() override;

    User currentUser() const;
    bool isLoggedIn() const;

    // Message thread; each reports later through its callback (which may be empty). A logout
    // signs out at once and announces it; the request to the server follows on a worker of
    // its own, which nothing waits for.
    void login (const juce::String& email, const juce::String& password, bool rememberMe, Callback callback);
    void logout (Callback callback);
    void requestPasswordReset (const juce::String& email, Callback callback);
    // Resumes a remembered session from the stored token. The program calls it nowhere: it always
    // starts signed out. Calls back at once, before returning, when there is nothing to restore.
    void restoreSession (Callback callback);

    // Ends the session locally, without a request; the stored token stays.
    void clearSession();


private:
    void runAsync (std::function<Result()> work, Callback completion);
    void persistRefreshToken (const TokenSet& tokens);
    void setUser (const User& newUser);

    ApiClient& api;
    Settings& settings;
    Log& log;
    std::atomic<int> signedIn{0};
    std::atomic<bool> shuttingDown{false};
    // Raised when a restore still under way gives way (message thread only).
    std::shared_ptr<std::atomic<bool>> restoring = std::make_shared<std::atomic<bool>> (false);
    juce::CriticalSection lock;
    User user;
    SerialWorker worker;
    SerialWorker farewells; // the logout requests to the server

    JUCE_DECLARE_WEAK_REFERENCEABLE (AuthManager)
    JUCE_DECLARE_NON_COPYABLE (AuthManager)
};
} // namespace qlm
