/*
 * Tests the sign-in service against a fake server harness and a fake OS layer. Each test builds a
 * fresh AuthManager over the harness's API client, settings and log, and drives login, logout,
 * password reset, session restore or clear. It then checks the callback's result, what reached
 * settings.json and the credential store, the log text and the change notifications. The fixture's
 * callbacks and its change counter write into one shared list, so a test can assert their order.
 * Work is awaited with runUntil, and queued FakeAnswers or FakeGates hold a request unanswered
 * while the test starts the next operation.
 */
#include "services/AuthManager.h"

#include "FakeOsLayer.h"
#include "ServiceTestSupport.h"
#include "platform/CredentialStore.h"
#include "platform/ScopedPlatformOverride.h"

#include <gtest/gtest.h>

#include <optional>

using namespace qlm;
using namespace qlm::testing;

namespace
{
// The one account the fixture registers on the fake server; several tests also check that this
// password text never reaches the log.
constexpr const char* email = "ann@example.com";
constexpr const char* password = "secret pw";

// Members are built in declaration order: os first, then override from it, then the harness, then
// the event list and the counter that writes into it.
struct AuthTest : ::testing::Test
{
    // The user is registered and the counter subscribed before any test body runs, so every
    // counted change comes from the test's own calls.
    AuthTest() : override (os)
    {
        harness.server.addUser (email, password, "Ann", "customer");
        auth = std::make_unique<AuthManager> (*harness.api, *harness.settings, *harness.log);
        auth->addChangeListener (&changes);
    }

    ~AuthTest() override
    {
        // A test that has already reset auth has unsubscribed the counter itself, so the
        // destructor only unsubscribes a manager that still exists.
        if (auth != nullptr)
            auth->removeChangeListener (&changes);
    }

    // The callback's result; events gets "callback" when it runs, after any earlier "change".
    AuthManager::Result wait (std::optional<AuthManager::Result>& slot)
    {
        // On timeout the failure is recorded but the test goes on, using a default-constructed
        // Result instead of throwing on an empty optional.
        EXPECT_TRUE (runUntil ([&] { return slot.has_value(); }));
        return slot.value_or (AuthManager::Result());
    }

    AuthManager::Callback capture (std::optional<AuthManager::Result>& slot)
    {
        // The slot is captured by reference, so the caller's optional must stay alive until the
        // callback has run; callers keep it as a local and wait on it.
        return [this, &slot] (const AuthManager::Result& r)
        {
            events.add ("callback");
            slot = r;
        };
    }

    // A blocking wrapper: it starts the login and spins runUntil until the callback has filled the
    // local slot.
    AuthManager::Result login (const juce::String& address, const juce::String& pw, bool remember)
    {
        std::optional<AuthManager::Result> result;
        auth->login (address, pw, remember, capture (result));
        return wait (result);
    }

    juce::var settingsOnDisk() const
    {
        // Reads the file itself rather than the in-memory settings, so assertions see only what
        // was persisted.
        return juce::JSON::parse (Settings::appDataDirectory().getChildFile ("settings.json").loadFileAsString());
    }

    FakeOsLayer os;
    // Keeps platform calls routed to os for the fixture's lifetime, so the credential store reads
    // os.credentials and honours os.credentialWriteError.
    ScopedPlatformOverride override;
    ApiHarness harness;
    juce::StringArray events;
    // Appends "change" to events on each notification; because capture appends "callback" to the
    // same list, the two orders can be compared.
    ChangeCounter changes{&events};
    // Held by pointer so that a test can destroy the manager in the middle of an operation.
    std::unique_ptr<AuthManager> auth;
};
} // namespace

TEST_F (AuthTest, LoginWithRememberMeSavesSettingsBeforeTheRequestAndStoresTheToken)
{
    harness.server.queue ("/auth/login", FakeAnswer::real (200));

    std::optional<AuthManager::Result> result;
    // The address has surrounding spaces and mixed case; the saved last_email below is trimmed but
    // keeps its case.
    auth->login ("  Ann@Example.com ", password, true, capture (result));
    // On disk by the time the request arrives, before it has been answered.
    ASSERT_TRUE (runUntil ([&] { return harness.server.requestsTo ("/auth/login").size() == 1; }));
    // The callback has not run yet, so the settings checks that follow happen while the login is
    // still outstanding.
    EXPECT_FALSE (result.has_value());
    EXPECT_EQ (settingsOnDisk()["last_email"].toString(), "Ann@Example.com");
    EXPECT_TRUE ((bool)settingsOnDisk()["remember_me"]);

    const auto r = wait (result);
    EXPECT_TRUE (r.ok);
    EXPECT_EQ (r.message, "");
    EXPECT_TRUE (auth->isLoggedIn());
    EXPECT_EQ (auth->currentUser().email, email);
    EXPECT_EQ (auth->currentUser().display_name, "Ann");
    EXPECT_EQ (CredentialStore::readRefreshToken(), harness.api->tokens().refreshToken);
    // Together with the previous check, this rules out both the store and the client being empty
    // and so comparing equal.
    EXPECT_TRUE (harness.api->tokens().refreshToken.isNotEmpty());
    // The change notification arrives asynchronously and after the callback, so the test waits for
    // it before checking the order.
    ASSERT_TRUE (runUntil ([&] { return changes.count == 1; }));
    EXPECT_EQ (events.joinIntoString (","), "callback,change");
    EXPECT_TRUE (harness.logText().contains ("[auth] login ok"));

    // A token refresh by any worker writes the new token while remember-me is on.
    ASSERT_TRUE (harness.api->refreshTokens());
    EXPECT_EQ (CredentialStore::readRefreshToken(), harness.api->tokens().refreshToken);

    // The next credential write is refused with error 5; the refresh still succeeds and only a
    // warning naming that code is logged.
    os.credentialWriteError = 5;
    ASSERT_TRUE (harness.api->refreshTokens());
    EXPECT_TRUE (harness.logText().contains ("WARN  [auth] could not persist the session: Windows Credential Manager "
                                             "refused the write (error 5)."));
}

TEST_F (AuthTest, LoginWithoutRememberMeClearsTheAddressAndDeletesTheToken)
{
    juce::String ignored;
    // Seeds a token as if an earlier session had been remembered, so the test can see login with
    // remember-me off delete it.
    CredentialStore::writeRefreshToken ("remembered-earlier", ignored);

    // Also when the login then fails.
    const auto failed = login (email, "wrong", false);
    EXPECT_FALSE (failed.ok);
    EXPECT_EQ (settingsOnDisk()["last_email"].toString(), "");
    EXPECT_FALSE ((bool)settingsOnDisk()["remember_me"]);
    EXPECT_EQ (CredentialStore::readRefreshToken(), "");

    // A successful login with remember-me off stores nothing either.
    const auto r = login (email, password, false);
    EXPECT_TRUE (r.ok);
    EXPECT_TRUE (auth->isLoggedIn());
    EXPECT_EQ (CredentialStore::readRefreshToken(), "");

    // Refreshes leave the store alone while the user is not remembered.
    ASSERT_TRUE (harness.api->refreshTokens());
    // Checks the fake OS map directly, so no entry of any kind was written, not just none under
    // the token's key.
    EXPECT_TRUE (os.credentials.empty());
}

TEST_F (AuthTest, FailedLoginsGiveTheirTextsAndLogTheCode)
{
    struct Case
    {
        const char* what;
        std::vector<FakeAnswer> answers; // empty: the server's own answer
        const char* pw;
        const char* message;
        const char* logLine;
        const char* code;
    };

    // A 400 carrying any code shows the same text as wrong credentials, while the log and
    // error.code keep the server's own code.
    const Case cases[] = {
        {"wrong password",
         {},
         "wrong",
         "Incorrect email or password.",
         "login failed: invalid_credentials",
         "invalid_credentials"},
        {"400 with another code",
         {FakeAnswer::error (400, "account_disabled", "x")},
         password,
         "Incorrect email or password.",
         "login failed: account_disabled",
         "account_disabled"},
        {"rate limited",
         {FakeAnswer::error (429, "rate_limited", "x")},
         password,
         "Too many attempts. Please wait a few minutes and try again.",
         "login failed: rate_limited",
         "rate_limited"},
        {"no connection",
         {FakeAnswer::dropped()},
         password,
         "Unable to contact the QELO licensing server.",
         "login failed: network",
         "network"},
    };

    for (const auto& c : cases)
    {
        // With no queued answers, the fake server judges the password itself.
        if (!c.answers.empty())
            harness.server.queue ("/auth/login", c.answers);

        // Remember-me is on, yet every failure leaves the user signed out.
        const auto r = login (email, c.pw, true);
        EXPECT_FALSE (r.ok) << c.what;
        EXPECT_EQ (r.message, c.message) << c.what;
        EXPECT_EQ (r.error.code, c.code) << c.what;
        EXPECT_TRUE (harness.logText().contains ("INFO  [auth] " + juce::String (c.logLine))) << c.what;
        EXPECT_FALSE (auth->isLoggedIn()) << c.what;
    }

    // Gives a late change notification time to arrive before asserting that none did; failed
    // logins must not notify.
    runFor (50);
    EXPECT_EQ (changes.count, 0);
    // None of the four failures wrote the password text to the log.
    EXPECT_FALSE (harness.logText().contains (password));
}

TEST_F (AuthTest, LogoutWithoutAConnectionStillSignsOut)
{
    ASSERT_TRUE (login (email, password, true).ok);
    ASSERT_TRUE (runUntil ([&] { return changes.count == 1; }));
    ASSERT_NE (CredentialStore::readRefreshToken(), "");

    // The logout request gets no answer, yet the result is ok and all local state below is
    // cleared.
    harness.server.queue ("/auth/logout", FakeAnswer::dropped());
    std::optional<AuthManager::Result> result;
    auth->logout (capture (result));
    const auto r = wait (result);

    EXPECT_TRUE (r.ok);
    EXPECT_EQ (r.message, "");
    EXPECT_FALSE (auth->isLoggedIn());
    EXPECT_EQ (auth->currentUser().email, "");
    EXPECT_FALSE (harness.api->hasTokens());
    EXPECT_EQ (CredentialStore::readRefreshToken(), "");
    EXPECT_TRUE (harness.logText().contains ("[auth] logged out"));
    // Two changes: one from the login, one from the logout.
    EXPECT_TRUE (runUntil ([&] { return changes.count == 2; }));
}

// The logout request is only news for the server: one without an answer holds up no sign-in,
// goes out with the ended session's tokens, and never takes the next session's stored token.
TEST_F (AuthTest, ALogoutWithoutAnAnswerHoldsUpNoSignIn)
{
    ASSERT_TRUE (login (email, password, true).ok);
    // Copied now because logout removes the tokens from the client at once, as checked a few lines
    // below.
    const auto ended = harness.api->tokens();

    auto gate = std::make_shared<FakeGate>();
    // The logout answer is held until the gate opens, so the request stays unanswered while a
    // second user signs in.
    harness.server.queue ("/auth/logout", FakeAnswer::realOnceOpen (gate));
    std::optional<AuthManager::Result> loggedOut;
    auth->logout (capture (loggedOut));
    EXPECT_FALSE (harness.api->hasTokens());
    ASSERT_TRUE (runUntil ([&] { return harness.server.requestsTo ("/auth/logout").size() == 1; }));

    harness.server.addUser ("bob@example.com", "bob pw", "Bob", "customer");
    ASSERT_TRUE (login ("bob@example.com", "bob pw", true).ok);
    // The second login finished with the gate still shut, so it did not wait on the logout.
    EXPECT_FALSE (gate->isOpen());
    // The logout callback had already reported ok without any answer from the server.
    EXPECT_TRUE (wait (loggedOut).ok);
    EXPECT_EQ (auth->currentUser().email, "bob@example.com");
    const auto next = harness.api->tokens();

    gate->open();
    ASSERT_TRUE (runUntil ([&] { return harness.logText().contains ("POST /auth/logout -> 200"); }));
    const auto sent = harness.server.requestsTo ("/auth/logout");
    // The held request was built from the ended session's tokens, not from those of the session
    // that replaced it.
    EXPECT_EQ (sent[0].header ("Authorization"), "Bearer " + ended.accessToken.toStdString());
    EXPECT_TRUE (juce::String (sent[0].body).contains (ended.refreshToken));
    // Once the late answer arrives, the client's tokens and the stored token are still the second
    // session's.
    EXPECT_EQ (harness.api->tokens().accessToken, next.accessToken);
    EXPECT_EQ (CredentialStore::readRefreshToken(), next.refreshToken);
}

// An ended session whose access token runs out is renewed for its logout alone: the body
// carries the token it ended with, and the renewed one is neither stored nor the client's.
TEST_F (AuthTest, AnEndedSessionIsRenewedForItsLogoutAlone)
{
    ASSERT_TRUE (login (email, password, true).ok);
    // The ended session's tokens, with a near expiry, so the client must refresh before it can
    // send the logout.
    auto ended = harness.api->tokens();
    ended.expiresAtMs = juce::Time::currentTimeMillis() + 1000; // within the renewal margin
    harness.api->setTokens (ended);

    auto renewal = std::make_shared<FakeGate>();
    // Holds the refresh answer so the state between logout's callback and the renewal can be
    // inspected.
    harness.server.queue ("/auth/refresh", FakeAnswer::realOnceOpen (renewal));
    std::optional<AuthManager::Result> loggedOut;
    auth->logout (capture (loggedOut));
    // Logout reports ok before the renewal has been answered.
    EXPECT_TRUE (wait (loggedOut).ok);
    ASSERT_TRUE (runUntil ([&] { return harness.server.requestsTo ("/auth/refresh").size() == 1; }));
    // The stored token is already gone while the refresh is pending.
    EXPECT_EQ (CredentialStore::readRefreshToken(), "");

    renewal->open();
    ASSERT_TRUE (runUntil ([&] { return harness.logText().contains ("POST /auth/logout -> 200"); }));
    const auto sent = harness.server.requestsTo ("/auth/logout");
    ASSERT_EQ (sent.size(), 1u);
    // The body names exactly the refresh token the session ended with, while the Authorization
    // header carries the renewed access token instead.
    EXPECT_EQ (sent[0].body, R"({"refresh_token": ")" + ended.refreshToken.toStdString() + R"("})");
    EXPECT_NE (sent[0].header ("Authorization"), "Bearer " + ended.accessToken.toStdString());
    EXPECT_EQ (CredentialStore::readRefreshToken(), "");
    // After the renewal nothing was stored, and the client still holds no tokens.
    EXPECT_FALSE (harness.api->hasTokens());
}

// A remembered session still waiting for the server gives way to the user's own
// sign-in: the sign-in does not wait for it, and it neither signs in nor touches the store.
TEST_F (AuthTest, ASignInDoesNotWaitForARestoreStillUnanswered)
{
    harness.settings->setRememberMe (true);
    juce::String ignored;
    // A remembered session: remember-me on and a token the fake server itself issued in the store.
    CredentialStore::writeRefreshToken (harness.server.issueTokens (email).refreshToken, ignored);
    auto gate = std::make_shared<FakeGate>();
    // Holds the refresh answer so the restore is still pending when the second user signs in.
    harness.server.queue ("/auth/refresh", FakeAnswer::realOnceOpen (gate));

    std::optional<AuthManager::Result> restored;
    auth->restoreSession (capture (restored));
    ASSERT_TRUE (runUntil ([&] { return harness.server.requestsTo ("/auth/refresh").size() == 1; }));

    harness.server.addUser ("bob@example.com", "bob pw", "Bob", "customer");
    ASSERT_TRUE (login ("bob@example.com", "bob pw", true).ok);
    EXPECT_FALSE (gate->isOpen());
    // The pending restore reports failure once the sign-in has taken over.
    EXPECT_FALSE (wait (restored).ok);
    EXPECT_EQ (auth->currentUser().email, "bob@example.com");
    // The store holds the new session's token, untouched by the restore.
    EXPECT_EQ (CredentialStore::readRefreshToken(), harness.api->tokens().refreshToken);
    // Releases the held refresh answer before the fixture is torn down.
    gate->open();
}

TEST_F (AuthTest, PasswordResetTexts)
{
    struct Case
    {
        const char* what;
        std::vector<FakeAnswer> answers;
        const char* address;
        bool ok;
        const char* message;
    };

    const auto sent = "If an account exists for that email, a password reset link has been sent.";
    // A 404 for an unknown address is reported as success with the same text as a known one; only
    // rate limiting fails.
    const Case cases[] = {
        {"known address", {}, email, true, sent},
        {"unknown address (404)", {}, "nobody@example.com", true, sent},
        {"rate limited",
         {FakeAnswer::error (429, "rate_limited", "x")},
         email,
         false,
         "Too many attempts. Please wait a few minutes and try again."},
    };

    for (const auto& c : cases)
    {
        if (!c.answers.empty())
            harness.server.queue ("/auth/password-reset", c.answers);

        std::optional<AuthManager::Result> result;
        auth->requestPasswordReset (c.address, capture (result));
        const auto r = wait (result);
        EXPECT_EQ (r.ok, c.ok) << c.what;
        EXPECT_EQ (r.message, c.message) << c.what;
        // No error code or status reaches the result, not even for the rate-limited failure.
        EXPECT_EQ (r.error.code, "") << c.what;
        EXPECT_EQ (r.error.status, 0) << c.what;
    }

    runFor (50);
    // Password resets never notify listeners.
    EXPECT_EQ (changes.count, 0);
}

TEST_F (AuthTest, RestoreSession)
{
    // Remember-me off: answered before restoreSession returns, nothing queued.
    bool called = false;
    auth->restoreSession (
        [&] (const AuthManager::Result& r)
        {
            called = true;
            EXPECT_FALSE (r.ok);
            EXPECT_EQ (r.message, "");
        });
    // Checked right away without runUntil, since the callback must already have run.
    EXPECT_TRUE (called);

    // A remembered token resumes the session.
    harness.settings->setRememberMe (true);
    juce::String ignored;
    // A token the fake server issued, so the refresh is accepted.
    CredentialStore::writeRefreshToken (harness.server.issueTokens (email).refreshToken, ignored);

    std::optional<AuthManager::Result> result;
    auth->restoreSession (capture (result));
    auto r = wait (result);
    EXPECT_TRUE (r.ok);
    EXPECT_TRUE (auth->isLoggedIn());
    EXPECT_EQ (auth->currentUser().email, email);
    EXPECT_TRUE (harness.logText().contains ("[auth] session restored"));
    EXPECT_TRUE (runUntil ([&] { return changes.count == 1; }));
    // The refresh rotated the token and the listener stored the new one.
    EXPECT_EQ (CredentialStore::readRefreshToken(), harness.api->tokens().refreshToken);

    // A token the server refuses is deleted.
    auth->clearSession();
    // A token the fake server never issued, so the refresh is answered with 401.
    CredentialStore::writeRefreshToken ("not-a-token", ignored);
    // Emptied so that wait sees only this restore's result.
    result.reset();
    auth->restoreSession (capture (result));
    r = wait (result);
    EXPECT_FALSE (r.ok);
    EXPECT_EQ (r.message, "Your session has expired. Please log in again.");
    EXPECT_EQ (r.error.status, 401);
    EXPECT_FALSE (auth->isLoggedIn());
    EXPECT_EQ (CredentialStore::readRefreshToken(), "");
}

TEST_F (AuthTest, ClearSessionIsLocalAndKeepsTheStoredToken)
{
    ASSERT_TRUE (login (email, password, true).ok);
    ASSERT_TRUE (runUntil ([&] { return changes.count == 1; }));
    const auto stored = CredentialStore::readRefreshToken();
    // Snapshot of the request count, to show that clearSession sends nothing to the server.
    const auto requests = harness.server.requestCount();

    auth->clearSession();
    EXPECT_FALSE (auth->isLoggedIn());
    EXPECT_EQ (auth->currentUser().email, "");
    EXPECT_FALSE (harness.api->hasTokens());
    // Unlike logout, the stored token survives, so a later restore can still use it.
    EXPECT_EQ (CredentialStore::readRefreshToken(), stored);
    EXPECT_TRUE (runUntil ([&] { return changes.count == 2; }));
    EXPECT_EQ (harness.server.requestCount(), requests);
}

TEST_F (AuthTest, DestroyedWhileALoginIsInFlightCallsNothing)
{
    harness.server.queue ("/auth/login", FakeAnswer::real (200));
    bool called = false;
    auth->login (email, password, false, [&] (const AuthManager::Result&) { called = true; });
    // Waits until the login request has reached the server, so the manager is destroyed
    // mid-flight.
    ASSERT_TRUE (harness.server.waitForRequests (1, 5000));

    // Unsubscribed here because the fixture's destructor skips this once auth is null.
    auth->removeChangeListener (&changes);
    auth.reset(); // waits for the running login; its result is dropped
    // Destruction also detaches the manager from the API client's token-refresh notifications.
    EXPECT_FALSE (harness.api->hasTokensRefreshedListener());

    // Leaves time for a late result or notification to show up before asserting that none did.
    runFor (300);
    EXPECT_FALSE (called);
    EXPECT_EQ (changes.count, 0);
}

// A server's strings reach the log only cut to a few hundred characters, marked as cut: a
// failed sign-in carrying a 1 MiB error code and a long request id writes short lines.
TEST_F (AuthTest, ServerStringsInTheLogAreCut)
{
    // An error code of 1024 × 1024 = 1048576 characters.
    const std::string code (1024 * 1024, 'c');
    auto answer = FakeAnswer::error (400, code, "x");
    // A request id of 64 × 1024 = 65536 characters, sent in a response header.
    answer.headers.push_back ({"X-Request-Id", std::string (64 * 1024, 'r')});
    harness.server.queue ("/auth/login", answer);

    EXPECT_FALSE (login (email, password, false).ok);

    const auto lines = juce::StringArray::fromLines (harness.logText());
    int cut = 0;
    for (const auto& line : lines)
    {
        // On failure only the first 200 characters of the offending line are printed.
        EXPECT_LT (line.length(), 1024) << line.substring (0, 200);
        cut += line.contains ("characters cut]") ? 1 : 0;
    }
    // Worked number: 1048576 characters kept to the first 256 leaves 1048576 − 256 = 1048320
    // reported as cut.
    EXPECT_TRUE (harness.logText().contains ("INFO  [auth] login failed: " + juce::String (std::string (256, 'c')) +
                                             "... [" + juce::String (1024 * 1024 - 256) + " characters cut]"));
    // The request id is cut to its first 256 characters in the same way.
    EXPECT_TRUE (harness.logText().contains (" req " + juce::String (std::string (256, 'r')) + "... ["));
    // Exactly two cut markers: one for the error code and one for the request id.
    EXPECT_EQ (cut, 2);
}
