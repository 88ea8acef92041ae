/*
 * Tests the in-process fake account API by writing raw HTTP/1.1 to a loopback socket, so requests
 * reach the server byte for byte as written, chunked bodies and duplicate headers included.
 * exchange sends one request, reads until the server closes, then splits the answer into status,
 * head and body. get and post wrap exchange with the client headers the API requires. The fixture
 * starts a server where one user owns one product, and each test then drives one feature: request
 * recording, scripted answers, token rotation, validation, download grants, stopping mid-download,
 * the manager's own release, and the control endpoint.
 */
#include "tools/fakeapi/FakeApiServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

using namespace qlm;

namespace
{
// answered stays false when the connection fails or when the bytes read do not start with a status
// line and end a head; status, head and body are then left empty.
struct RawAnswer
{
    bool answered = false; // a status line came back
    int status = 0;
    std::string head;
    std::string body;

    // Finds the first header with that name, in any case, by matching after a CRLF; head keeps the
    // CRLF after the last header line so that line is found too. Returns empty when the header is
    // absent.
    std::string header (const std::string& name) const
    {
        std::smatch m;
        std::regex re ("\r\n" + name + ": ([^\r]*)", std::regex::icase);
        return std::regex_search (head, m, re) ? m[1].str() : std::string();
    }
};

// Sends bytes exactly as given and reads the answer until the server closes.
RawAnswer exchange (int port, const std::string& request)
{
    RawAnswer a;
    int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons ((uint16_t)port);
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (::connect (fd, (sockaddr*)&addr, sizeof (addr)) != 0)
    {
        ::close (fd);
        return a;
    }
    ::send (fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string all;
    char buf[65536];
    // Reading stops only when recv returns zero or an error, so an answer is complete only once
    // the server closes the connection.
    for (ssize_t n; (n = ::recv (fd, buf, sizeof (buf), 0)) > 0;)
        all.append (buf, (size_t)n);
    ::close (fd);
    // For "HTTP/1.1 503 ...", the three characters after the 9-character prefix give 503. head
    // runs through the CRLF ending the last header, and body starts after the blank line.
    auto end = all.find ("\r\n\r\n");
    if (all.rfind ("HTTP/1.1 ", 0) != 0 || end == std::string::npos)
        return a;
    a.answered = true;
    a.status = std::stoi (all.substr (9, 3));
    a.head = all.substr (0, end + 2);
    a.body = all.substr (end + 4);
    return a;
}

// The client identification headers each API call carries; without them the server answers 400
// client_required. The Authorization line is added only when a token is given.
std::string clientHeaders (const std::string& bearer = {})
{
    std::string h = "Accept: application/json\r\nX-Qelo-Client: QeloLicenseManager/1.0.8 (windows; x64)\r\n"
                    "X-Qelo-Client-Id: client-1\r\n";
    if (!bearer.empty())
        h += "Authorization: Bearer " + bearer + "\r\n";
    return h;
}

// Paths are relative to /api/v2, so get (server, "/auth/me") sends GET /api/v2/auth/me.
RawAnswer get (FakeApiServer& s, const std::string& path, const std::string& bearer = {})
{
    return exchange (s.port(),
                     "GET /api/v2" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + clientHeaders (bearer) + "\r\n");
}

// Content-Length is taken from the JSON string, so the server reads exactly the body given.
RawAnswer post (FakeApiServer& s, const std::string& path, const std::string& json, const std::string& bearer = {})
{
    return exchange (s.port(), "POST /api/v2" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + clientHeaders (bearer) +
                                   "Content-Type: application/json\r\nContent-Length: " + std::to_string (json.size()) +
                                   "\r\n\r\n" + json);
}

// Pulls the first string value for key out of JSON text with a regex. It cannot see values holding
// an escaped quote, and it returns empty for a missing key or a non-string value, which is why
// numbers such as size are checked with find.
std::string field (const std::string& json, const std::string& key)
{
    std::smatch m;
    std::regex re ("\"" + key + "\":\"([^\"]*)\"");
    return std::regex_search (json, m, re) ? m[1].str() : std::string();
}

// A login body with every field the server validates; leaving out remember_me gets 422.
std::string loginBody (const std::string& email, const std::string& password)
{
    return R"({"email":")" + email + R"(","password":")" + password +
           R"(","remember_me":true,"client":{"id":"client-1","app":"QeloLicenseManager","version":"1.0.8","platform":"windows","arch":"x64"}})";
}

class FakeApiServerTest : public ::testing::Test
{
protected:
    // Ann owns synth under licence lic-synth in every test; a fatal failure here skips the test
    // body.
    void SetUp() override
    {
        ASSERT_TRUE (server.start());
        server.addUser ("ann@example.com", "secret", "Ann");
        ASSERT_TRUE (server.addProduct (R"({"product_id":"synth","name":"Synth","versions":[]})"));
        server.ownProduct ("ann@example.com", "synth", "lic-synth");
    }

    FakeApiServer server;
};
} // namespace

TEST_F (FakeApiServerTest, RecordsRequestsAsSentOnTheWire)
{
    auto body = std::string (R"({"z":1,"a":2})");
    // The chunked body is 5 bytes, {"z":, then 8 bytes, 1,"a":2}, then the zero-length end chunk.
    // Recorded as one piece, they equal body.
    auto answer = exchange (server.port(), "POST /api/v2/auth/password-reset?b=2&a=%20x HTTP/1.1\r\n"
                                           "Host: 127.0.0.1\r\nX-Zeta: last-letter\r\nAccept: application/json\r\n"
                                           "X-Qelo-Client: c\r\nX-Qelo-Client-Id: id\r\nX-Qelo-Client: again\r\n"
                                           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                                           "5\r\n{\"z\":\r\n8\r\n1,\"a\":2}\r\n0\r\n\r\n");
    ASSERT_TRUE (answer.answered);
    EXPECT_FALSE (answer.header ("X-Request-Id").empty());

    auto r = server.lastRequest();
    EXPECT_EQ (r.method, "POST");
    EXPECT_EQ (r.target, "/api/v2/auth/password-reset?b=2&a=%20x");
    EXPECT_EQ (r.path, "/api/v2/auth/password-reset");
    EXPECT_EQ (r.query, "b=2&a=%20x");
    // Header lines are kept in arrival order with duplicates, and header() returns the first
    // X-Qelo-Client value whatever case the name is asked in.
    EXPECT_EQ (r.headerLines(),
               (std::vector<std::string>{"Host: 127.0.0.1", "X-Zeta: last-letter", "Accept: application/json",
                                         "X-Qelo-Client: c", "X-Qelo-Client-Id: id", "X-Qelo-Client: again",
                                         "Content-Type: application/json", "Transfer-Encoding: chunked"}));
    EXPECT_EQ (r.header ("x-qelo-client"), "c");
    EXPECT_EQ (r.body, body);
    // The X-Request-Id sent back matches the recorded request, so one id links what the client saw
    // to what the server logged.
    EXPECT_EQ (r.requestId, answer.header ("X-Request-Id"));
    EXPECT_EQ (server.requestsTo ("/auth/password-reset").size(), 1u);
}

// Queued answers for a path are used one per request in order, and the second queue call appends
// after the first four. Once the queue is empty the real handler answers, so six requests are
// recorded, the dropped one included.
TEST_F (FakeApiServerTest, QueuedAnswersComeFirstThenTheRealHandler)
{
    auto tokens = server.issueTokens ("ann@example.com");
    // 100 bytes sent 10 at a time with a 1 ms pause; the client still receives all of them.
    FakeAnswer slow = FakeAnswer::json (200, std::string (100, 'x'));
    slow.chunkBytes = 10;
    slow.chunkDelayMs = 1;
    server.queue ("/account/products", {FakeAnswer::error (503, "busy", "Try later."), FakeAnswer::dropped(),
                                        FakeAnswer::json (200, "0123456789"), slow});
    server.queue ("/account/products",
                  []
                  {
                      // Content-Length stays 10, but only the first 4 bytes, "0123", are sent
                      // before the connection closes.
                      auto cut = FakeAnswer::json (200, "0123456789");
                      cut.truncateAfter = 4;
                      return cut;
                  }());

    auto first = get (server, "/account/products", tokens.accessToken);
    EXPECT_EQ (first.status, 503);
    EXPECT_EQ (field (first.body, "code"), "busy");
    EXPECT_FALSE (first.header ("X-Request-Id").empty());

    // A dropped answer closes the connection without a status line, so answered is false.
    EXPECT_FALSE (get (server, "/account/products", tokens.accessToken).answered);
    EXPECT_EQ (get (server, "/account/products", tokens.accessToken).body, "0123456789");
    EXPECT_EQ (get (server, "/account/products", tokens.accessToken).body, std::string (100, 'x'));

    auto truncated = get (server, "/account/products", tokens.accessToken);
    EXPECT_EQ (truncated.header ("Content-Length"), "10");
    EXPECT_EQ (truncated.body, "0123");

    auto real = get (server, "/account/products", tokens.accessToken);
    EXPECT_EQ (real.status, 200);
    EXPECT_EQ (field (real.body, "license_id"), "lic-synth");
    EXPECT_EQ (server.requestsTo ("/account/products").size(), 6u);
}

TEST_F (FakeApiServerTest, RefreshTokensRotateAndAReusedOneEndsTheSession)
{
    auto login = post (server, "/auth/login", loginBody ("ann@example.com", "secret"));
    ASSERT_EQ (login.status, 200);
    auto first = field (login.body, "refresh_token");

    // Each refresh returns a new refresh token; the old one is then spent.
    auto refreshed = post (server, "/auth/refresh", R"({"refresh_token":")" + first + "\"}");
    ASSERT_EQ (refreshed.status, 200);
    auto second = field (refreshed.body, "refresh_token");
    auto access = field (refreshed.body, "access_token");
    EXPECT_NE (second, first);
    EXPECT_EQ (get (server, "/auth/me", access).status, 200);

    // Presenting the spent first token gets 401 refresh_reused.
    auto reused = post (server, "/auth/refresh", R"({"refresh_token":")" + first + "\"}");
    EXPECT_EQ (reused.status, 401);
    EXPECT_EQ (field (reused.body, "code"), "refresh_reused");
    // The whole chain is revoked, the newest tokens included.
    EXPECT_EQ (post (server, "/auth/refresh", R"({"refresh_token":")" + second + "\"}").status, 401);
    EXPECT_EQ (get (server, "/auth/me", access).status, 401);
}

TEST_F (FakeApiServerTest, ChecksCredentialsHeadersTokensAndBodies)
{
    // The password check is case-sensitive: "Secret" does not match "secret".
    auto wrong = post (server, "/auth/login", loginBody ("ann@example.com", "Secret"));
    EXPECT_EQ (wrong.status, 401);
    EXPECT_EQ (field (wrong.body, "code"), "invalid_credentials");

    // The 422 body names the missing field by its location, body then remember_me.
    auto invalid = post (server, "/auth/login", R"({"email":"ann@example.com","password":"secret"})");
    EXPECT_EQ (invalid.status, 422);
    EXPECT_NE (invalid.body.find (R"("loc":["body","remember_me"])"), std::string::npos);

    auto noClient = exchange (server.port(), "GET /api/v2/auth/me HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ (noClient.status, 400);
    EXPECT_EQ (field (noClient.body, "code"), "client_required");

    // With a lifetime of 0, a token is already expired when issued, so the server answers
    // token_expired rather than treating it as unknown. A request with no bearer at all is also
    // refused with 401.
    server.setTokenLifetime (0);
    auto expired = get (server, "/auth/me", server.issueTokens ("ann@example.com").accessToken);
    EXPECT_EQ (expired.status, 401);
    EXPECT_EQ (field (expired.body, "code"), "token_expired");
    EXPECT_EQ (get (server, "/auth/me").status, 401);
}

// The slash and space reach the server percent-encoded and are decoded before the product lookup,
// so "a%2Fb%20c" finds "a/b c".
TEST_F (FakeApiServerTest, ProductIdsAreReadFromTheEscapedPath)
{
    ASSERT_TRUE (server.addProduct (R"({"product_id":"a/b c","name":"Odd"})"));
    server.ownProduct ("ann@example.com", "a/b c");
    auto token = server.issueTokens ("ann@example.com").accessToken;
    auto answer = get (server, "/products/a%2Fb%20c", token);
    EXPECT_EQ (answer.status, 200);
    EXPECT_EQ (field (answer.body, "name"), "Odd");
    EXPECT_EQ (get (server, "/products/nothing", token).status, 404);
}

TEST_F (FakeApiServerTest, GrantsServeTheFileTheyDescribe)
{
    // 3 MiB plus 17 bytes, each set to i * 7 truncated to a char, so the size does not end on a 1
    // KiB boundary and a misplaced byte changes the content.
    std::string path = ::testing::TempDir() + "fakeapi-installer.bin";
    std::string content (3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = (char)(i * 7);
    std::ofstream (path, std::ios::binary) << content;

    struct Case
    {
        FakeFile::UrlStyle style;
        std::string prefix;
    };
    // The three URL styles: absolute includes the server's base URL, host-relative starts at
    // /api/v2, and base-relative starts at /downloads/files/. In every style the filename's space
    // is sent as %20.
    for (auto c : {Case{FakeFile::UrlStyle::Absolute, server.baseUrl() + "/downloads/files/"},
                   Case{FakeFile::UrlStyle::HostRelative, "/api/v2/downloads/files/"},
                   Case{FakeFile::UrlStyle::BaseRelative, "/downloads/files/"}})
    {
        FakeInstaller inst;
        inst.productId = "synth";
        inst.version = "1.0";
        inst.path = path;
        inst.filename = "Synth Setup.exe";
        inst.signatureJson = R"({"type":"authenticode","thumbprint":"AB CD"})";
        inst.urlStyle = c.style;
        ASSERT_TRUE (server.addInstaller (inst));

        auto token = server.issueTokens ("ann@example.com").accessToken;
        auto grant =
            post (server, "/downloads/request",
                  R"({"product_id":"synth","license_id":"lic-synth","platform":"windows","arch":"x64"})", token);
        ASSERT_EQ (grant.status, 200) << grant.body;
        EXPECT_EQ (field (grant.body, "sha256"), FakeApiServer::sha256Hex (content));
        EXPECT_NE (grant.body.find ("\"size\":" + std::to_string (content.size())), std::string::npos);
        EXPECT_NE (grant.body.find (R"("signature_info":{"type":"authenticode")"), std::string::npos);
        auto url = field (grant.body, "url");
        ASSERT_EQ (url.rfind (c.prefix, 0), 0u) << url;
        EXPECT_NE (url.find ("/Synth%20Setup.exe"), std::string::npos);

        // Cutting each URL from /downloads/files/ lets the same get helper, which adds /api/v2,
        // fetch the file whatever the style.
        auto fromRoot = url.substr (url.find ("/downloads/files/"));
        auto file = get (server, fromRoot);
        EXPECT_EQ (file.header ("Content-Length"), std::to_string (content.size()));
        EXPECT_TRUE (file.body == content);
    }
    EXPECT_NE (server.manifest ("synth").find (FakeApiServer::sha256Hex (content)), std::string::npos);

    // The real file is served with its full Content-Length, but only its first 1000 bytes are
    // sent.
    server.queue ("/downloads/files/*", FakeAnswer::realTruncated (1000));
    auto token = server.issueTokens ("ann@example.com").accessToken;
    auto grant = post (server, "/downloads/request",
                       R"({"product_id":"synth","license_id":"lic-synth","platform":"windows","arch":"x64"})", token);
    auto url = field (grant.body, "url");
    auto cut = get (server, url.substr (url.find ("/downloads/files/")));
    EXPECT_EQ (cut.header ("Content-Length"), std::to_string (content.size()));
    EXPECT_EQ (cut.body.size(), 1000u);
    std::remove (path.c_str());
}

TEST_F (FakeApiServerTest, StopsWhileADownloadIsInFlight)
{
    FakeInstaller inst;
    inst.productId = "synth";
    inst.version = "1.0";
    inst.bytes = std::string (1 << 20, 'q');
    ASSERT_TRUE (server.addInstaller (inst));
    // The slow answer keeps the download running; waitForRequests makes sure it has reached the
    // server before stop is called.
    server.queue ("/downloads/files/*", FakeAnswer::realSlow (1024, 50));
    auto url = field (server.grant ("synth"), "url");
    std::thread client ([&] { get (server, url.substr (url.find ("/downloads/files/"))); });
    EXPECT_TRUE (server.waitForRequests (1, 5000));
    // stop has to end the transfer in flight; join returns once the client's read sees the
    // connection close, and afterwards nothing answers.
    server.stop();
    client.join();
    EXPECT_FALSE (get (server, "/auth/me").answered);
}

TEST_F (FakeApiServerTest, ServesTheManagersOwnRelease)
{
    // Until setRelease is called there is no release, so the answer is 404; a query without arch
    // gets 422.
    EXPECT_EQ (get (server, "/license-manager/latest?platform=windows&arch=x64").status, 404);
    FakeRelease release;
    release.version = "1.0.9";
    release.bytes = "MZ update";
    release.urlStyle = FakeFile::UrlStyle::HostRelative;
    ASSERT_TRUE (server.setRelease (release));

    auto latest = get (server, "/license-manager/latest?platform=windows&arch=x64");
    EXPECT_EQ (latest.status, 200);
    EXPECT_EQ (field (latest.body, "version"), "1.0.9");
    EXPECT_EQ (field (latest.body, "sha256"), FakeApiServer::sha256Hex ("MZ update"));
    EXPECT_EQ (get (server, "/license-manager/latest?platform=windows").status, 422);

    auto grant = post (server, "/license-manager/download", R"({"platform":"windows","arch":"x64"})");
    EXPECT_EQ (grant.status, 200);
    // Both URLs are host-relative; substr (7) drops "/api/v2", which get then adds back. The
    // download grant is requested without a token.
    for (auto& url : {field (latest.body, "url"), field (grant.body, "url")})
    {
        ASSERT_EQ (url.rfind ("/api/v2/", 0), 0u) << url;
        EXPECT_EQ (get (server, url.substr (7)).body, "MZ update") << url;
    }
}

// Another process (the Windows build under Wine) publishes a held-back version through the
// control endpoint; it answers only when turned on, and only about versions that exist.
TEST_F (FakeApiServerTest, ControlEndpointPublishesAHeldBackVersion)
{
    // Declares synth again with 1.0 published and 1.1 held back, so the product list and the grant
    // report 1.0 until 1.1 is published.
    ASSERT_TRUE (server.addProduct (R"({"product_id":"synth","name":"Synth","versions":[
        {"version":"1.0","published":true},{"version":"1.1","published":false}]})"));
    for (auto* v : {"1.0", "1.1"})
    {
        FakeInstaller inst;
        inst.productId = "synth";
        inst.version = v;
        inst.bytes = std::string ("MZ synth ") + v;
        ASSERT_TRUE (server.addInstaller (inst));
    }
    auto token = server.issueTokens ("ann@example.com").accessToken;
    auto latest = [&] { return field (get (server, "/account/products", token).body, "current_version"); };
    auto control = [&] (const std::string& body)
    {
        return exchange (server.port(), "POST /__control/publish HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        "Content-Type: application/json\r\nContent-Length: " +
                                            std::to_string (body.size()) + "\r\n\r\n" + body);
    };
    const std::string publish11 = R"({"product_id":"synth","version":"1.1"})";

    EXPECT_EQ (latest(), "1.0");
    EXPECT_EQ (field (server.grant ("synth"), "version"), "1.0");
    // Until enableControl is called, the control path answers 404 and publishes nothing.
    EXPECT_EQ (control (publish11).status, 404); // off by default
    EXPECT_EQ (latest(), "1.0");

    server.enableControl();
    // The listener hears of what was published, and only that (the demo keeps it across runs).
    std::vector<std::string> heard;
    server.onControlPublish ([&] (const std::string& id, const std::string& version) { heard.push_back (id + " " + version); });
    // An unknown version gets 404 and a missing version gets 422; neither reaches the listener, so
    // heard ends up with only the one successful publish.
    EXPECT_EQ (control (R"({"product_id":"synth","version":"2.0"})").status, 404);
    EXPECT_EQ (control (R"({"product_id":"synth"})").status, 422);
    auto published = control (publish11);
    EXPECT_EQ (published.status, 200) << published.body;
    EXPECT_EQ (latest(), "1.1");
    EXPECT_EQ (field (server.grant ("synth"), "version"), "1.1");
    EXPECT_EQ (heard, std::vector<std::string> {"synth 1.1"});
}

// A test in another process asks the control endpoint what the program asked of the server:
// each request's method and target in order, never a body (a sign-in's holds the password).
TEST_F (FakeApiServerTest, ControlEndpointListsTheRequestsReceived)
{
    // The list is read through exchange without client headers, as a separate process would read
    // it.
    auto requests = [&] { return exchange (server.port(), "GET /__control/requests HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); };
    EXPECT_EQ (requests().status, 404); // off by default

    server.enableControl();
    // Clearing drops the requests made before this point, so the list holds only what follows,
    // ending with the list request itself.
    server.clearRequests();
    post (server, "/auth/login", R"({"email":"ann@example.com","password":"secret pw"})");
    get (server, "/license-manager/latest?platform=windows&arch=x64");
    const auto listed = requests();
    EXPECT_EQ (listed.status, 200);
    EXPECT_EQ (listed.body, R"({"requests":["POST /api/v2/auth/login",)"
                            R"("GET /api/v2/license-manager/latest?platform=windows&arch=x64","GET /__control/requests"]})");
    EXPECT_EQ (listed.body.find ("secret pw"), std::string::npos);
}
