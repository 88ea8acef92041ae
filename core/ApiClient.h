#pragma once

#include "core/ApiResponse.h"
#include "core/WebTransfer.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

namespace qlm
{
class Settings;
class Log;

// The blocking HTTP JSON client of the account API. Exchanges run on worker threads;
// baseUrl and the token accessors may also be called on the message thread. The time-out of
// an exchange bounds all of it, body included; a worker's CancelScope ends its exchanges,
// its retry waits and its wait for another thread's token refresh.
class ApiClient
{
public:
    ApiClient (Settings& settings, Log& log);
    ~ApiClient();

    // The one listener told after every successful token refresh, on the refreshing thread.
    // Installed and removed under the token lock: a refresh on a worker may be telling it
    // while the message thread removes it.
    void setTokensRefreshedListener (std::function<void (const TokenSet&)> listener);
    bool hasTokensRefreshedListener() const;

    juce::String baseUrl() const;
    juce::String buildUrl (const juce::String& path) const;
    juce::String userAgent() const;

    void setTokens (const TokenSet& tokens);
    TokenSet tokens() const;
    void clearTokens();
    bool hasTokens() const;

    ApiResponse get (const juce::String& path, bool authorised);
    ApiResponse post (const juce::String& path, const juce::var& body, bool authorised);
    ApiResponse request (const juce::String& method, const juce::String& path, const juce::var& body, bool authorised,
                         int timeoutMs);
    ApiResponse send (const juce::String& method, const juce::String& path, const juce::var& body, bool authorised,
                      int timeoutMs);
    bool refreshTokens();

    // Account endpoints.
    ApiResponse login (const juce::String& email, const juce::String& password, bool rememberMe);
    ApiResponse refreshSession();
    // Tells the server that the session is over with the refresh token held when it begins (also
    // when the access token is renewed for the request) and forgets the tokens, whatever the answer.
    ApiResponse logout();
    ApiResponse me();
    ApiResponse requestPasswordReset (const juce::String& email);
    ApiResponse accountProducts();
    ApiResponse product (const juce::String& productId);
    ApiResponse productLatest (const juce::String& productId, const juce::String& platform, const juce::String& arch);
    ApiResponse requestDownload (const juce::String& productId, const juce::String& licenseId,
                                 const juce::String& platform, const juce::String& arch, const juce::String& version);
    ApiResponse selfUpdateLatest (const juce::String& platform, const juce::String& arch);
    ApiResponse selfUpdateDownload (const juce::String& platform, const juce::String& arch);

    static constexpr int timeoutMs = 20000;
    // No answer of the account API comes near this; a larger one is a failed exchange.
    static constexpr int maxAnswerBytes = 16 * 1024 * 1024;
    static constexpr int refreshMarginMs = 30000;
    static constexpr int defaultTokenLifetimeSeconds = 900;

    // Tests shorten the waits between GET attempts (800 and 1600 ms); the retry rules stay.
    void setRetryWaitsForTesting (int beforeSecondMs, int beforeThirdMs);

private:
    std::function<void (const TokenSet&)> onTokensRefreshed;
    Settings& settings;
    Log& log;
    juce::CriticalSection tokenLock;
    juce::String accessToken, refreshToken;
    juce::int64 expiresAtMs = 0;
    juce::CriticalSection refreshLock;
    std::atomic<int> waitBeforeSecondMs{800}, waitBeforeThirdMs{1600};
    TransferWatchHold watchHold;

    JUCE_DECLARE_NON_COPYABLE (ApiClient)
};
} // namespace qlm
