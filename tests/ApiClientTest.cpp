/*
 * Tests ApiClient against an in-process fake server. Each test points QELO_API_BASE at the fake,
 * signs in without touching the wire, calls client methods, and then checks the requests the fake
 * recorded, the tokens held and the lines written to the log file. The fixture starts the server
 * and sets the environment before building Settings, Log and ApiClient, and it releases them
 * before stopping the server. Retry waits are shortened except in the test that checks the real
 * ones. Most tests are tables of cases, and each failure is tagged with its case name.
 */
#include "core/ApiClient.h"
#include "core/JsonReaders.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "tools/fakeapi/FakeApiServer.h"

#include "OneReplyServer.h"
#include "RefusedPort.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

using namespace qlm;
using qlm::testing::countOccurrences;

namespace
{
const std::string email = "ann@example.com";
// The leading and trailing spaces show that the password is sent untouched, while the email is
// trimmed and lowercased.
const std::string password = " pw with spaces ";

// Our own header lines of a recorded request, in wire order (the transport adds
// others).
std::vector<std::string> clientHeaderLines (const RecordedRequest& r)
{
    // A header is kept when its lowercased name is in this list, in the order the fake recorded.
    // The expected vectors therefore check both which of these headers went out and their order.
    static const std::vector<std::string> ours{"accept", "x-qelo-client", "x-qelo-client-id", "authorization",
                                               "content-type"};
    std::vector<std::string> lines;

    for (const auto& [name, value] : r.headers)
        if (std::find (ours.begin(), ours.end(), juce::String (name).toLowerCase().toStdString()) != ours.end())
            lines.push_back (name + ": " + value);

    return lines;
}

class ApiClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (server.start());
        // Several tests set this again after the client exists and expect the new address to be
        // used.
        setenv ("QELO_API_BASE", server.baseUrl().c_str(), 1);
        server.addUser (email, password);
        settings = std::make_unique<Settings>();
        log = std::make_unique<Log> (Settings::logsDirectory(), "qlm.log");
        client = std::make_unique<ApiClient> (*settings, *log);
        // Shortened waits keep the retry cases fast; RetryWaitsAreTheRealOnesByDefault builds its
        // own client to see the defaults.
        client->setRetryWaitsForTesting (10, 20);
    }

    void TearDown() override
    {
        client.reset();
        log.reset();
        server.stop();
    }

    // Signs in through the fake without going over the wire, so the record stays
    // empty.
    TokenSet signIn (juce::int64 expiresAtMs)
    {
        const auto t = server.issueTokens (email);
        TokenSet tokens{t.accessToken, t.refreshToken, expiresAtMs};
        client->setTokens (tokens);
        return tokens;
    }

    // One hour ahead, far enough that no refresh before expiry starts.
    static juce::int64 farFuture() { return juce::Time::currentTimeMillis() + 3600 * 1000; }

    // Read back from disk, so every assertion sees all lines written so far, including those from
    // earlier cases in the same test.
    juce::String logText() const { return Settings::logsDirectory().getChildFile ("qlm.log").loadFileAsString(); }

    std::string clientIdLine() const { return "X-Qelo-Client-Id: " + settings->clientId().toStdString(); }

    FakeApiServer server;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<Log> log;
    std::unique_ptr<ApiClient> client;
};
} // namespace

TEST_F (ApiClientTest, SendsTheHeaderBlockInOrder)
{
    // One GET without a body and one POST with a JSON body. Content-Type is expected only on the
    // POST, after Authorization.
    const auto tokens = signIn (farFuture());
    const auto agent = std::string ("X-Qelo-Client: QeloLicenseManager/1.0.8 (windows; x64)");
    EXPECT_EQ (client->userAgent(), "QeloLicenseManager/1.0.8 (windows; x64)");

    ASSERT_EQ (client->me().status, 200);
    client->requestDownload ("synth", "lic-1", "windows", "x64", "");

    const auto sent = server.requests();
    ASSERT_EQ (sent.size(), 2u);
    const auto bearer = "Authorization: Bearer " + tokens.accessToken.toStdString();

    EXPECT_EQ (clientHeaderLines (sent[0]),
               (std::vector<std::string>{"Accept: application/json", agent, clientIdLine(), bearer}));
    EXPECT_TRUE (sent[0].body.empty());
    EXPECT_EQ (clientHeaderLines (sent[1]), (std::vector<std::string>{"Accept: application/json", agent, clientIdLine(),
                                                                      bearer, "Content-Type: application/json"}));
    // The descriptor is a header of its own, not the transport's user agent.
    EXPECT_EQ (sent[0].header ("User-Agent").find ("QeloLicenseManager"), std::string::npos);
}

// Each case clears the record, makes one call, and checks the method, the full target with its
// query, the body, whether a bearer was sent, and that the response's request id matches the one
// the fake recorded.
TEST_F (ApiClientTest, EveryEndpointSendsItsRequest)
{
    const auto tokens = signIn (farFuture());
    const auto clientId = settings->clientId().toStdString();

    struct Case
    {
        const char* what;
        std::function<ApiResponse()> call;
        std::string method, target;
        bool authorised;
        std::string body;
    };

    // The escaped-id case shows that the id is percent-encoded as one path segment, slash
    // included, while parentheses stay literal. The password-reset cases show the email trimmed
    // and lowercased, and any non-ASCII letters written as JSON escapes. The self-update endpoints
    // go unauthorised even while signed in.
    const std::vector<Case> cases = {
        {"me", [&] { return client->me(); }, "GET", "/api/v2/auth/me", true, ""},
        {"products", [&] { return client->accountProducts(); }, "GET", "/api/v2/account/products", true, ""},
        {"product, plain id", [&] { return client->product ("Synth-2"); }, "GET", "/api/v2/products/Synth-2", true, ""},
        {"product, escaped id", [&] { return client->product (juce::CharPointer_UTF8 ("a b/c\xc3\xa9~(1)")); }, "GET",
         "/api/v2/products/a%20b%2Fc%C3%A9%7E(1)", true, ""},
        {"product latest", [&] { return client->productLatest ("a b", "windows", "x64"); }, "GET",
         "/api/v2/products/a%20b/latest?platform=windows&arch=x64", true, ""},
        {"password reset", [&] { return client->requestPasswordReset ("  Ann@Example.COM "); }, "POST",
         "/api/v2/auth/password-reset", false, R"({"email": "ann@example.com"})"},
        {"password reset, letters of any script",
         [&]
         {
             // The address is given as UTF-8 bytes; the expected body holds its lowercased form as
             // JSON escapes.
             return client->requestPasswordReset (juce::CharPointer_UTF8 ("\xc3\x85sa.\xce\xa3\xd0\x98@B\xc3\x9c"
                                                                          "cher.DE"));
         },
         "POST", "/api/v2/auth/password-reset", false, R"({"email": "\u00e5sa.\u03c3\u0438@b\u00fccher.de"})"},
        {"download, no version", [&] { return client->requestDownload ("synth", "lic-1", "windows", "x64", ""); },
         "POST", "/api/v2/downloads/request", true,
         R"({"product_id": "synth", "license_id": "lic-1", "platform": "windows", "arch": "x64"})"},
        {"download, version", [&] { return client->requestDownload ("synth", "lic-1", "windows", "x64", "2.1"); },
         "POST", "/api/v2/downloads/request", true,
         R"({"product_id": "synth", "license_id": "lic-1", "platform": "windows", "arch": "x64", "version": "2.1"})"},
        {"self-update latest", [&] { return client->selfUpdateLatest ("windows", "x64"); }, "GET",
         "/api/v2/license-manager/latest?platform=windows&arch=x64", false, ""},
        {"self-update download", [&] { return client->selfUpdateDownload ("windows", "x64"); }, "POST",
         "/api/v2/license-manager/download", false, R"({"platform": "windows", "arch": "x64"})"},
    };

    for (const auto& c : cases)
    {
        // Without this, requests from earlier cases would break the one-request assertion.
        server.clearRequests();
        const auto answer = c.call();
        EXPECT_FALSE (answer.networkError) << c.what;
        EXPECT_NE (answer.status, 0) << c.what;

        const auto sent = server.requests();
        ASSERT_EQ (sent.size(), 1u) << c.what;
        EXPECT_EQ (sent[0].method, c.method) << c.what;
        EXPECT_EQ (sent[0].target, c.target) << c.what;
        EXPECT_EQ (sent[0].body, c.body) << c.what;
        EXPECT_EQ (sent[0].header ("Authorization"),
                   c.authorised ? "Bearer " + tokens.accessToken.toStdString() : std::string())
            << c.what;
        // Ties the client's reported request id to the id the fake recorded for that same
        // exchange.
        EXPECT_EQ (answer.requestId.toStdString(), sent[0].requestId) << c.what;
    }
}

TEST_F (ApiClientTest, LoginSendsTheNormalisedBodyAndStoresTokens)
{
    int refreshCalls = 0;
    client->setTokensRefreshedListener ([&] (const TokenSet&) { ++refreshCalls; });

    const auto before = juce::Time::currentTimeMillis();
    // The tab and spaces around the email are trimmed and the email is lowercased, while the
    // password keeps its spaces. remember_me and the client block ride in the same body.
    const auto answer = client->login ("  Ann@Example.COM\t", password, true);
    const auto after = juce::Time::currentTimeMillis();
    ASSERT_EQ (answer.status, 200);

    const auto sent = server.requests();
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].method, "POST");
    EXPECT_EQ (sent[0].target, "/api/v2/auth/login");
    EXPECT_FALSE (sent[0].hasHeader ("Authorization"));
    EXPECT_EQ (sent[0].body, R"({"email": "ann@example.com", "password": " pw with spaces ", "remember_me": true, )"
                             R"("client": {"id": ")" +
                                 settings->clientId().toStdString() +
                                 R"(", "app": "QeloLicenseManager", "version": "1.0.8", "platform": "windows", )"
                                 R"("arch": "x64"}})");

    const auto tokens = client->tokens();
    EXPECT_EQ (tokens.accessToken, jsonString (answer.json, "access_token", {}));
    EXPECT_EQ (tokens.refreshToken, jsonString (answer.json, "refresh_token", {}));
    EXPECT_TRUE (tokens.accessToken.isNotEmpty() && tokens.refreshToken.isNotEmpty());
    // expires_in is in seconds. The client stamps the expiry from its own clock, so it must fall
    // between before + lifetime and after + lifetime.
    const auto lifetime = (juce::int64)jsonInt (answer.json, "expires_in", 0) * 1000;
    EXPECT_GE (tokens.expiresAtMs, before + lifetime);
    EXPECT_LE (tokens.expiresAtMs, after + lifetime);
    // A login stores tokens but is not a refresh, so the refresh listener stays silent.
    EXPECT_EQ (refreshCalls, 0);

    // Nothing secret reaches the log, only the exchange line.
    const auto text = logText();
    EXPECT_TRUE (text.contains ("POST /auth/login -> 200 req " + answer.requestId)) << text;
    EXPECT_FALSE (text.contains ("pw with spaces"));
    EXPECT_FALSE (text.contains (tokens.accessToken));
    EXPECT_FALSE (text.contains (tokens.refreshToken));
}

TEST_F (ApiClientTest, LoginWithoutLifetimeAssumes900Seconds)
{
    // The queued answer lacks expires_in, so 900 s (900000 ms) is assumed.
    server.queue ("/auth/login", FakeAnswer::json (200, R"({"access_token":"acc","refresh_token":"ref"})"));
    const auto before = juce::Time::currentTimeMillis();
    ASSERT_EQ (client->login (email, password, false).status, 200);
    const auto after = juce::Time::currentTimeMillis();

    const auto tokens = client->tokens();
    EXPECT_EQ (tokens.accessToken, "acc");
    EXPECT_GE (tokens.expiresAtMs, before + 900000);
    EXPECT_LE (tokens.expiresAtMs, after + 900000);
}

TEST_F (ApiClientTest, FailedLoginKeepsHeldTokensAndReadsTheError)
{
    const auto held = signIn (farFuture());
    // A 401 from login is final: one request, no refresh, and the tokens signed in earlier are
    // left as they were.
    const auto answer = client->login (email, "wrong", false);

    // A wrong password is returned at once: no refresh, no retry.
    EXPECT_EQ (answer.status, 401);
    EXPECT_EQ (server.requestCount(), 1u);
    const auto error = answer.error();
    EXPECT_EQ (error.code, "invalid_credentials");
    EXPECT_TRUE (error.requestId.isNotEmpty());
    EXPECT_EQ (client->tokens().accessToken, held.accessToken);
    EXPECT_EQ (client->tokens().refreshToken, held.refreshToken);
}

// The logout tells the server with the refresh token held when it began, also when the access
// token is renewed for it first or after a 401, and leaves no token behind whatever the answer.
TEST_F (ApiClientTest, LogoutSendsTheTokenHeldWhenItBeganAndForgetsTheTokens)
{
    struct Case
    {
        const char* what;
        juce::int64 expiresInMs;
        std::vector<std::pair<std::string, FakeAnswer>> answers; // by path, before the real ones
        std::vector<std::string> sent;                           // the paths that go out, in order
        int status;
        bool renewed;       // the last logout carries a renewed access token
        int refusalsLogged; // "token refresh failed" lines (as redaction writes them)
    };

    const std::string logout = "/api/v2/auth/logout", refresh = "/api/v2/auth/refresh";
    const auto refused = FakeAnswer::error (401, "unauthenticated", "x");
    // 20 s left counts as expiring and triggers a renewal first, while an hour does not. Queued
    // answers are used before the fake's real handling, so a queued refusal hits only the first
    // request to that path.
    const std::vector<Case> cases = {
        {"a valid token", 3600000, {}, {logout}, 200, false, 0},
        {"an expiring access token is renewed first", 20000, {}, {refresh, logout}, 200, true, 0},
        {"a renewal refused", 20000, {{"/auth/refresh", refused}}, {refresh, logout}, 200, false, 1},
        {"a 401 is renewed and sent again", 3600000, {{"/auth/logout", refused}}, {logout, refresh, logout}, 200, true, 0},
        {"a server error", 3600000, {{"/auth/logout", FakeAnswer::statusOnly (503)}}, {logout}, 503, false, 0},
        {"no answer", 3600000, {{"/auth/logout", FakeAnswer::dropped()}}, {logout}, 0, false, 0},
    };

    for (const auto& c : cases)
    {
        const auto held = signIn (juce::Time::currentTimeMillis() + c.expiresInMs);
        server.clearQueues();
        server.clearRequests();
        for (const auto& [path, answer] : c.answers)
            server.queue (path, answer);
        // Counted before each case because the log file keeps growing across cases.
        const auto refusalsBefore = countOccurrences (logText(), "WARN  [auth] token [redacted] failed: unauthenticated");

        const auto answer = client->logout();
        EXPECT_EQ (answer.status, c.status) << c.what;
        EXPECT_EQ (answer.networkError, c.status == 0) << c.what;
        // Whatever the status, including 0 for a dropped answer, the client ends with no tokens
        // and a zero expiry.
        EXPECT_FALSE (client->hasTokens()) << c.what;
        EXPECT_EQ (client->tokens().expiresAtMs, 0) << c.what;

        const auto sent = server.requests();
        std::vector<std::string> paths;
        for (const auto& r : sent)
            paths.push_back (r.path);
        ASSERT_EQ (paths, c.sent) << c.what;

        // Each request, the refresh included, carries the refresh token held when the logout
        // began.
        const auto copied = R"({"refresh_token": ")" + held.refreshToken.toStdString() + R"("})";
        for (const auto& r : sent)
            EXPECT_EQ (r.body, copied) << c.what << ": " << r.path;
        const auto bearer = sent.back().header ("Authorization");
        // The last bearer equals the original access token exactly when no renewal succeeded. In
        // the refused-renewal case the logout still goes out with the old token and gets 200.
        EXPECT_EQ (bearer == "Bearer " + held.accessToken.toStdString(), !c.renewed) << c.what;
        EXPECT_EQ (bearer.rfind ("Bearer ", 0), 0u) << c.what;
        EXPECT_EQ (countOccurrences (logText(), "WARN  [auth] token [redacted] failed: unauthenticated"),
                   refusalsBefore + c.refusalsLogged)
            << c.what;
    }
}

TEST_F (ApiClientTest, LogoutWithoutConnectionIsOneAttempt)
{
    signIn (farFuture());
    const qlm::testing::RefusedPort nothing;
    ASSERT_TRUE (nothing.isValid());
    // Set after the client was built, to a port that refuses connections.
    setenv ("QELO_API_BASE", (nothing.rootUrl() + "/api/v2").toRawUTF8(), 1);

    const auto answer = client->logout();
    EXPECT_TRUE (answer.networkError);
    EXPECT_FALSE (client->hasTokens());
    // A logout is a POST, so a refused connection gives exactly one attempt; the tokens are
    // dropped anyway.
    EXPECT_EQ (countOccurrences (logText(), "POST /auth/logout -> no response (network)"), 1);
}

TEST_F (ApiClientTest, RetriesOnlyGetAfterTransportAndServerFailures)
{
    // A redirect to the server's own /auth/me that the client must not follow; the 302 itself is
    // returned.
    const auto location = FakeAnswer{302, "", "text/plain", {{"Location", server.baseUrl() + "/auth/me"}}};

    struct Case
    {
        const char* what;
        const char* method;
        std::vector<FakeAnswer> answers;
        size_t exchanges;
        int status;
    };

    // A GET is retried after a dropped answer or a 500, 502, 503 or 504, for at most three
    // exchanges. When the queue runs out, the fake answers for real: "500 then success" takes 2
    // exchanges and ends in 200. A 501, any 4xx and a 3xx are final, and a POST is never retried.
    const std::vector<Case> cases = {
        {"503 three times",
         "GET",
         {FakeAnswer::statusOnly (503), FakeAnswer::statusOnly (503), FakeAnswer::statusOnly (503)},
         3,
         503},
        {"500 then success", "GET", {FakeAnswer::statusOnly (500)}, 2, 200},
        {"502 and 504 then success", "GET", {FakeAnswer::statusOnly (502), FakeAnswer::statusOnly (504)}, 3, 200},
        {"dropped then success", "GET", {FakeAnswer::dropped()}, 2, 200},
        {"501 is final", "GET", {FakeAnswer::statusOnly (501)}, 1, 501},
        {"404 is final", "GET", {FakeAnswer::error (404, "not_found", "x")}, 1, 404},
        {"429 is final", "GET", {FakeAnswer::error (429, "rate_limited", "x")}, 1, 429},
        {"redirect is not followed", "GET", {location}, 1, 302},
        {"POST 503 once", "POST", {FakeAnswer::statusOnly (503)}, 1, 503},
        {"POST dropped once", "POST", {FakeAnswer::dropped()}, 1, 0},
    };

    signIn (farFuture());

    for (const auto& c : cases)
    {
        server.clearQueues();
        server.clearRequests();
        const std::string path = c.method == std::string ("GET") ? "/account/products" : "/downloads/request";
        server.queue (path, c.answers);

        const auto answer = c.method == std::string ("GET")
                                ? client->accountProducts()
                                : client->requestDownload ("synth", "lic-1", "windows", "x64", "");
        EXPECT_EQ (server.requestsTo ("/api/v2" + path).size(), c.exchanges) << c.what;
        EXPECT_EQ (answer.status, c.status) << c.what;
        EXPECT_EQ (answer.networkError, c.status == 0) << c.what;
    }
}

TEST_F (ApiClientTest, AnAnswerNestedTooDeeplyIsAFailedExchange)
{
    // The self-update check runs unauthenticated at every start.
    const auto deep = FakeAnswer::json (200, std::string (60000, '['));
    server.queue ("/license-manager/latest", {deep, deep, deep});

    const auto answer = client->selfUpdateLatest ("windows", "x64");
    EXPECT_TRUE (answer.networkError);
    EXPECT_EQ (answer.status, 0);
    EXPECT_TRUE (answer.json.isVoid());
    EXPECT_EQ (countOccurrences (logText(), "WARN  [api] GET /license-manager/latest?platform=windows&arch=x64 -> 200, "
                                            "answer refused (JSON nested too deeply)"),
               3);
}

TEST_F (ApiClientTest, RetryWaitsAreTheRealOnesByDefault)
{
    // This client keeps the default waits, so three 503s take at least 800 + 1600 = 2400 ms
    // between attempts.
    ApiClient plain (*settings, *log);
    server.queue ("/license-manager/latest",
                  {FakeAnswer::statusOnly (503), FakeAnswer::statusOnly (503), FakeAnswer::statusOnly (503)});

    const auto start = juce::Time::getMillisecondCounterHiRes();
    EXPECT_EQ (plain.selfUpdateLatest ("windows", "x64").status, 503);
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - start, 800.0 + 1600.0);
    EXPECT_EQ (server.requestCount(), 3u);
}

TEST_F (ApiClientTest, NoConnectionGivesThreeNetworkAttempts)
{
    const qlm::testing::RefusedPort nothing;
    ASSERT_TRUE (nothing.isValid());
    setenv ("QELO_API_BASE", (nothing.rootUrl() + "/api/v2").toRawUTF8(), 1);
    // A plain GET against a refused port is tried three times, and each attempt logs a network
    // line; the error code is "network".
    const auto answer = client->get ("/auth/me", false);

    EXPECT_TRUE (answer.networkError);
    EXPECT_EQ (answer.status, 0);
    EXPECT_EQ (answer.error().code, "network");
    EXPECT_EQ (countOccurrences (logText(), "WARN  [api] GET /auth/me -> no response (network)"), 3);
}

TEST_F (ApiClientTest, RefreshesBeforeTheTokenExpires)
{
    struct Case
    {
        const char* what;
        juce::int64 expiresInMs; // relative to now; 0 keeps the expiry unknown
        bool dropAccessToken;
        bool refreshes;
    };

    // 20 s left or already expired refreshes first, while an hour does not. Expiry 0 counts as
    // unknown and does not trigger a refresh. A missing access token refreshes even with an hour
    // left.
    const Case cases[] = {
        {"expires in 20 s", 20000, false, true},       {"already expired", -5000, false, true},
        {"expires in an hour", 3600000, false, false}, {"unknown expiry", 0, false, false},
        {"no access token", 3600000, true, true},
    };

    for (const auto& c : cases)
    {
        auto held = signIn (c.expiresInMs == 0 ? 0 : juce::Time::currentTimeMillis() + c.expiresInMs);

        if (c.dropAccessToken)
        {
            held.accessToken = {};
            // The tokens are set again with an empty access token, keeping the same refresh token.
            client->setTokens (held);
        }

        std::vector<TokenSet> told;
        client->setTokensRefreshedListener ([&] (const TokenSet& t) { told.push_back (t); });
        server.clearRequests();

        EXPECT_EQ (client->accountProducts().status, 200) << c.what;
        const auto sent = server.requests();
        const auto now = client->tokens();

        // The refresh goes without a bearer and carries the held refresh token; the real request
        // then uses the new access token. The listener hears of the new pair exactly once.
        if (c.refreshes)
        {
            ASSERT_EQ (sent.size(), 2u) << c.what;
            EXPECT_EQ (sent[0].target, "/api/v2/auth/refresh") << c.what;
            EXPECT_FALSE (sent[0].hasHeader ("Authorization")) << c.what;
            EXPECT_EQ (sent[0].body, R"({"refresh_token": ")" + held.refreshToken.toStdString() + R"("})") << c.what;
            EXPECT_EQ (sent[1].header ("Authorization"), "Bearer " + now.accessToken.toStdString()) << c.what;
            EXPECT_NE (now.accessToken, held.accessToken) << c.what;
            EXPECT_NE (now.refreshToken, held.refreshToken) << c.what;
            ASSERT_EQ (told.size(), 1u) << c.what;
            EXPECT_EQ (told[0].accessToken, now.accessToken) << c.what;
            EXPECT_EQ (told[0].refreshToken, now.refreshToken) << c.what;
        }
        else
        {
            ASSERT_EQ (sent.size(), 1u) << c.what;
            EXPECT_EQ (sent[0].target, "/api/v2/account/products") << c.what;
            EXPECT_TRUE (told.empty()) << c.what;
        }

        // Cleared so the lambda, which refers to this iteration's vector, is not called after the
        // vector is gone.
        client->setTokensRefreshedListener (nullptr);
    }
}

TEST_F (ApiClientTest, RefreshesAndResendsAfter401)
{
    const auto held = signIn (farFuture());
    // The fake now rejects the held access token, so the first request gets a 401. The client then
    // refreshes and resends: three requests in all.
    server.expireAccessTokens();

    const auto answer = client->accountProducts();
    EXPECT_EQ (answer.status, 200);

    const auto sent = server.requests();
    ASSERT_EQ (sent.size(), 3u);
    EXPECT_EQ (sent[0].header ("Authorization"), "Bearer " + held.accessToken.toStdString());
    EXPECT_EQ (sent[1].target, "/api/v2/auth/refresh");
    EXPECT_EQ (sent[2].target, "/api/v2/account/products");
    EXPECT_EQ (sent[2].header ("Authorization"), "Bearer " + client->tokens().accessToken.toStdString());

    const auto text = logText();
    // No token, old or new, appears anywhere in the log.
    EXPECT_FALSE (text.contains (held.accessToken) || text.contains (held.refreshToken));
    EXPECT_FALSE (text.contains (client->tokens().accessToken) || text.contains (client->tokens().refreshToken));
}

TEST_F (ApiClientTest, FailedRefreshReturnsThe401)
{
    const auto held = signIn (farFuture());
    server.expireAccessTokens();
    server.queue ("/auth/refresh", FakeAnswer::error (401, "refresh_reused", "used"));

    const auto answer = client->accountProducts();
    EXPECT_EQ (answer.status, 401);
    // After the refresh is refused, the original 401 is returned without a resend, and the held
    // tokens stay in place.
    EXPECT_EQ (server.requests().size(), 2u);
    EXPECT_EQ (client->tokens().accessToken, held.accessToken);
    EXPECT_EQ (client->tokens().refreshToken, held.refreshToken);
    // "token refresh failed: " + code, as the log's key redaction writes it.
    EXPECT_TRUE (logText().contains ("WARN  [auth] token [redacted] failed: refresh_reused"));
    // The queued refusal is used up, so the fake's real handling now accepts the same refresh
    // token.
    EXPECT_EQ (client->refreshSession().status,
               200); // the queued refusal is used up
}

TEST_F (ApiClientTest, RefreshAnswerDefaults)
{
    signIn (farFuture());
    server.queue ("/auth/refresh", FakeAnswer::json (200, R"({"access_token":"fresh"})"));

    const auto before = juce::Time::currentTimeMillis();
    const auto old = client->tokens();
    // An answer without refresh_token keeps the old one, and an answer without expires_in assumes
    // 900 s from the time of the answer.
    EXPECT_TRUE (client->refreshTokens());

    const auto now = client->tokens();
    EXPECT_EQ (now.accessToken, "fresh");
    EXPECT_EQ (now.refreshToken, old.refreshToken);
    EXPECT_GE (now.expiresAtMs, before + 900000);
    EXPECT_LE (now.expiresAtMs, juce::Time::currentTimeMillis() + 900000);
}

TEST_F (ApiClientTest, RefreshWithoutRefreshTokenSendsNothing)
{
    client->setTokens ({"only-access", {}, 0});
    // Without a refresh token nothing goes out: refreshTokens gives false and refreshSession
    // reports 401, with zero requests recorded.
    EXPECT_FALSE (client->refreshTokens());
    EXPECT_EQ (client->refreshSession().status, 401);
    EXPECT_EQ (server.requestCount(), 0u);
}

TEST_F (ApiClientTest, ConcurrentRefreshesRunOneAfterTheOther)
{
    const auto held = signIn (farFuture());
    // The first refresh is held up, so an unserialised second one would reuse the
    // same refresh token.
    server.queue ("/auth/refresh", FakeAnswer::real (300));

    bool first = false, second = false;
    // Both threads succeed. The second waits for the first and then sends the rotated refresh
    // token, so the two bodies differ.
    std::thread a ([&] { first = client->refreshTokens(); });
    std::thread b ([&] { second = client->refreshTokens(); });
    a.join();
    b.join();

    EXPECT_TRUE (first);
    EXPECT_TRUE (second);
    const auto sent = server.requestsTo ("/api/v2/auth/refresh");
    ASSERT_EQ (sent.size(), 2u);
    EXPECT_NE (sent[0].body, sent[1].body);
}

// A refresh answered after its session ended (a logout, or a new login) installs nothing and
// tells the listener nothing, so the old session neither comes back nor reaches the credential store.
TEST_F (ApiClientTest, ARefreshAnsweredAfterItsSessionEndedIsDropped)
{
    int told = 0;
    client->setTokensRefreshedListener ([&] (const TokenSet&) { ++told; });
    const std::vector<std::pair<const char*, std::function<TokenSet()>>> endings {
        { "logged out", [&] { client->clearTokens(); return TokenSet{}; } },
        { "signed in again", [&] { return signIn (farFuture()); } },
    };

    for (const auto& [name, end] : endings)
    {
        SCOPED_TRACE (name);
        signIn (farFuture());
        // The gate holds the refresh answer until the session has ended, and waitForRequests makes
        // sure the refresh is already in flight before end() runs.
        const auto gate = std::make_shared<FakeGate>();
        auto late = FakeAnswer::json (200, R"({"access_token":"late","refresh_token":"late-refresh","expires_in":900})");
        late.gate = gate;
        server.queue ("/auth/refresh", late);

        bool refreshed = true;
        const auto sent = server.requestCount();
        std::thread worker ([&] { refreshed = client->refreshTokens(); });
        ASSERT_TRUE (server.waitForRequests (sent + 1, 15000));
        const auto next = end();
        gate->open();
        worker.join();

        // The late answer is dropped. The client keeps whatever end() left (nothing after a
        // logout, the new pair after a sign-in), and the listener is never called.
        EXPECT_FALSE (refreshed);
        EXPECT_EQ (client->tokens().accessToken, next.accessToken);
        EXPECT_EQ (client->tokens().refreshToken, next.refreshToken);
        EXPECT_EQ (told, 0);
    }
    client->setTokensRefreshedListener (nullptr);
}

// The time-out bounds the whole exchange: an answer dripped fast enough to never look stalled
// is still no answer once the time-out has passed.
TEST_F (ApiClientTest, TimeOutBoundsTheWholeExchange)
{
    // About 1010 bytes in 20-byte chunks every 100 ms take roughly 5 s, well past the 1000 ms
    // time-out, even though no single gap is long.
    auto slow = FakeAnswer::json (200, "{\"pad\":\"" + std::string (1000, 'x') + "\"}");
    slow.chunkBytes = 20;
    slow.chunkDelayMs = 100;
    server.queue ("/auth/me", slow);

    const auto answer = client->send ("GET", "/auth/me", {}, false, 1000);
    EXPECT_TRUE (answer.networkError);
    EXPECT_EQ (answer.status, 0);
    // The status line arrived, yet the answer counts as no response: status 0, empty body, and
    // "200 cut short" in the log.
    EXPECT_EQ (answer.body, "");
    EXPECT_TRUE (logText().contains ("WARN  [api] GET /auth/me -> 200 cut short (timed out)\n"));
}

// Only a whole answer within the size limit counts; beyond the limit nothing more is read.
TEST_F (ApiClientTest, OnlyWholeAnswersWithinTheLimitCount)
{
    // Builds a valid JSON object of exactly size bytes: "{}" followed by spaces.
    const auto padded = [] (size_t size) { return "{}" + std::string (size - 2, ' '); };
    auto cut = FakeAnswer::json (200, R"({"products":[]})");
    cut.truncateAfter = 5;
    // Sends no Content-Length and closes the connection, so the size is known only by reading; the
    // client stops once it passes the limit.
    const qlm::testing::OneReplyServer unannounced ("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                                                    padded (ApiClient::maxAnswerBytes + 1));

    const struct
    {
        const char* name;
        juce::String path;
        std::vector<FakeAnswer> answers;
        int status;
        juce::String logLine;
    } cases[] = {
        {"at the limit", "/auth/me", {FakeAnswer::json (200, padded (ApiClient::maxAnswerBytes))}, 200,
         "INFO  [api] GET /auth/me -> 200 req "},
        {"over the limit, announced", "/auth/me", {FakeAnswer::json (200, padded (ApiClient::maxAnswerBytes + 1))}, 0,
         "WARN  [api] GET /auth/me -> answer too large (16777217 bytes)"},
        {"over the limit, not announced", unannounced.url ("/big"), {}, 0,
         "WARN  [api] GET " + unannounced.url ("/big") + " -> answer too large (over 16777216 bytes)"},
        // Seen as a failed connection or as a cut body, as the drop falls.
        {"cut short", "/auth/me", {cut}, 0, "WARN  [api] GET /auth/me -> "},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        server.clearQueues();
        if (!c.answers.empty())
            server.queue ("/auth/me", c.answers);

        // The unannounced case passes a full address, and the log line shows the client used it as
        // given.
        const auto answer = client->send ("GET", c.path, {}, false, 20000);
        EXPECT_EQ (answer.status, c.status);
        EXPECT_EQ (answer.networkError, c.status == 0);
        EXPECT_EQ (answer.json.isObject(), c.status == 200);
        EXPECT_TRUE (logText().contains (c.logLine)) << logText();
    }
}

// A worker whose owner goes stops at once: in its exchange, in the retry waits and while it
// waits for another worker's token refresh.
TEST_F (ApiClientTest, CancelledWorkerStopsWhereverItWaits)
{
    // An expiry in the past makes the first call refresh; the queued refresh answer is held up
    // while that thread holds the refresh lock.
    signIn (juce::Time::currentTimeMillis() - 1000);
    server.queue ("/auth/refresh", FakeAnswer::real (60000));

    std::atomic<bool> stopRefreshing{false}, stopWaiting{false};
    ApiResponse refreshing, waiting;
    std::thread first (
        [&]
        {
            const CancelScope scope (stopRefreshing);
            refreshing = client->accountProducts();
        });
    ASSERT_TRUE (server.waitForRequests (1, 5000)); // the refresh holds its lock

    std::thread second (
        [&]
        {
            const CancelScope scope (stopWaiting);
            waiting = client->me();
        });
    // Gives the second thread time to reach its wait for the refresh lock before it is cancelled.
    juce::Thread::sleep (100);
    stopWaiting = true;
    second.join();
    EXPECT_TRUE (waiting.networkError);
    // Cancelling the waiter ends its call with a network error and one "cancelled" line, while the
    // first thread is still refreshing.
    EXPECT_EQ (countOccurrences (logText(), "WARN  [api] GET /auth/me -> cancelled\n"), 1);

    stopRefreshing = true;
    first.join();
    EXPECT_TRUE (refreshing.networkError);
    EXPECT_TRUE (logText().contains ("WARN  [api] POST /auth/refresh -> cancelled\n"));
    // Cancelling the refresh ends it, and the GET that would follow logs "cancelled" once without
    // connecting, so the fake saw only the refresh.
    EXPECT_EQ (countOccurrences (logText(), "WARN  [api] GET /account/products -> cancelled\n"), 1);

    // Nothing went out after the refresh: a cancelled exchange does not connect.
    EXPECT_EQ (server.requestCount(), 1u);
}
