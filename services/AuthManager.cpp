#include "services/AuthManager.h"

#include "core/ApiClient.h"
#include "core/ErrorMessages.h"
#include "core/JsonReaders.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/WebTransfer.h"
#include "platform/CredentialStore.h"

namespace qlm
{
namespace
{
bool succeeded (const ApiResponse& response)
{
    return !response.networkError && response.status >= 200 && response.status <= 299;
}
} // namespace

AuthManager::AuthManager (ApiClient& apiClient, Settings& settingsToUse, Log& logToUse)
    : api (apiClient), settings (settingsToUse), log (logToUse)
{
    api.setTokensRefreshedListener ([this] (const TokenSet& tokens) { persistRefreshToken (tokens); });
}

AuthManager::~AuthManager()
{
    // Ends the exchange under way, so the worker ends promptly; it is waited for, never killed.
    shuttingDown = true;
    restoring->store (true);
    api.setTokensRefreshedListener (nullptr);
    farewells.stop();
    worker.stop();
    masterReference.clear();
}

User AuthManager::currentUser() const
{
    const juce::ScopedLock sl (lock);
    return user;
}

bool AuthManager::isLoggedIn() const
{
    return signedIn.load() != 0;
}

void AuthManager::setUser (const User& newUser)
{
    const juce::ScopedLock sl (lock);
    user = newUser;
}

void AuthManager::runAsync (std::function<Result()> work, Callback completion)
{
    juce::WeakReference<AuthManager> self (this);

    worker.add (
        [this, self, work = std::move (work), completion = std::move (completion)]
        {
            const CancelScope scope (shuttingDown);
            auto result = work();

            juce::MessageManager::callAsync (
                [self, result = std::move (result), completion]
                {
                    if (self.get() != nullptr && completion)
                        completion (result);
                });
        });
}

void AuthManager::login (const juce::String& email, const juce::String& password, bool rememberMe, Callback callback)
{
    // The user signs in themselves: a remembered session still waiting for the server gives way.
    restoring->store (true);
    settings.setRememberMe (rememberMe);
    settings.setLastEmail (rememberMe ? email.trim() : juce::String());

    auto work = [this, email, password, rememberMe]
    {
        // The file write and the credential store can block (a disk flush, the system's secret
        // service), so they run here, still before the request, and never stall the window.
        settings.save();
        if (!rememberMe)
            CredentialStore::deleteRefreshToken();

        Result result;
        const auto answer = api.login (email, password, rememberMe);

        if (!succeeded (answer))
        {
            result.error = answer.error();
            result.message = (answer.status == 400 || answer.status == 401)
                                 ? juce::String ("Incorrect email or password.")
                                 : friendlyMessage (result.error);
            log.write (Log::Level::Info, "auth",
                       "login failed: " + (answer.networkError ? juce::String ("network") : Log::fromServer (result.error.code)));
            return result;
        }

        setUser (parseUser (jsonGet (answer.json, "user")));
        signedIn.exchange (1);

        if (rememberMe)
            persistRefreshToken (api.tokens());

        log.write (Log::Level::Info, "auth", "login ok");
        result.ok = true;
        return result;
    };

    // Completions run only while the service exists (runAsync).
    runAsync (work,
              [this, callback = std::move (callback)] (const Result& result)
              {
                  if (result.ok)
                      sendChangeMessage();

                  if (callback)
                      callback (result);
              });
}

void AuthManager::logout (Callback callback)
{
    // The session ends here, at the user's request: whatever is still answered for it (a 401,
    // a refused token refresh) belongs to a session that is over, and no request goes out with
    // its tokens any more but the one that tells the server.
    restoring->store (true);
    const auto ended = api.tokens();
    api.clearTokens();
    signedIn.exchange (0);
    setUser ({});
    sendChangeMessage();

    // That request may never be answered: it waits on a worker of its own, so the next sign-in
    // never queues behind it. It goes out on a client of its own that holds the ended session's
    // tokens: one renewed for it is neither the next session's nor stored (no listener there).
    farewells.add (
        [this, ended]
        {
            const CancelScope scope (shuttingDown);
            ApiClient endedSession (settings, log);
            endedSession.setTokens (ended);
            endedSession.logout();
        });

    // Queued before any later sign-in, so it never deletes the next session's token.
    auto work = [this]
    {
        CredentialStore::deleteRefreshToken();
        log.write (Log::Level::Info, "auth", "logged out");

        Result result;
        result.ok = true;
        return result;
    };

    runAsync (work, std::move (callback));
}

void AuthManager::requestPasswordReset (const juce::String& email, Callback callback)
{
    runAsync (
        [this, email]
        {
            Result result;
            const auto answer = api.requestPasswordReset (email);

            if (succeeded (answer) || (!answer.networkError && answer.status == 404))
            {
                result.ok = true;
                result.message = "If an account exists for that email, a password reset link has been sent.";
            }
            else
            {
                result.message = friendlyMessage (answer.error());
            }

            return result;
        },
        std::move (callback));
}

void AuthManager::restoreSession (Callback callback)
{
    const auto stored = settings.rememberMe() ? CredentialStore::readRefreshToken() : juce::String();

    if (stored.isEmpty())
    {
        if (callback)
            callback (Result());
        return;
    }

    TokenSet tokens;
    tokens.refreshToken = stored;
    api.setTokens (tokens);

    juce::WeakReference<AuthManager> self (this);
    restoring = std::make_shared<std::atomic<bool>> (false);

    auto work = [this, self, superseded = restoring]
    {
        // Ends with a sign-in or sign-out of the user's, and leaves the stored token to it.
        const CancelScope scope (*superseded);
        Result result;
        const auto refreshed = api.refreshSession();

        if (superseded->load())
            return result;

        if (!succeeded (refreshed))
        {
            result.error = refreshed.error();
            result.message = friendlyMessage (result.error);

            if (!refreshed.networkError)
                CredentialStore::deleteRefreshToken();

            return result;
        }

        const auto me = api.me();

        if (superseded->load())
            return result;

        if (!succeeded (me))
        {
            result.error = me.error();
            result.message = friendlyMessage (result.error);
            return result;
        }

        // The destructor waits for this job before it clears the weak reference.
        if (self.get() != nullptr)
        {
            setUser (parseUser (me.json));
            signedIn.exchange (1);
        }

        result.ok = true;
        return result;
    };

    runAsync (work,
              [this, callback = std::move (callback)] (const Result& result)
              {
                  if (result.ok)
                  {
                      log.write (Log::Level::Info, "auth", "session restored");
                      sendChangeMessage();
                  }

                  if (callback)
                      callback (result);
              });
}

void AuthManager::clearSession()
{
    signedIn.exchange (0);
    setUser ({});
    api.clearTokens();
    sendChangeMessage();
}

void AuthManager::persistRefreshToken (const TokenSet& tokens)
{
    if (!settings.rememberMe())
        return;

    if (tokens.refreshToken.isEmpty())
    {
        CredentialStore::deleteRefreshToken();
        return;
    }

    juce::String error;

    if (!CredentialStore::writeRefreshToken (tokens.refreshToken, error))
        log.write (Log::Level::Warning, "auth", "could not persist the session: " + error);
}
} // namespace qlm
