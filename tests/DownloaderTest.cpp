/*
 * Exercises the installer downloader against a fake API server and raw socket peers. A transfer
 * should go to a temporary file beside the destination and replace the old file only once it is
 * complete and matches any expected size. The fixture starts the server, gives each test a fresh
 * temporary root with a log folder, and records every progress callback so tests can check totals,
 * fractions and chunk sizes. Failure, cancel, redirect and address cases check the result's user
 * message and detail and the log line, and confirm that the folder holds nothing but the untouched
 * old file.
 */
#include "core/Downloader.h"
#include "core/Log.h"
#include "tools/fakeapi/FakeApiServer.h"

#include "CountingPeer.h"
#include "OneReplyServer.h"
#include "RefusedPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace qlm;

namespace
{
// One progress callback as received: the fraction, the bytes received so far and the total.
struct ProgressCall
{
    double fraction;
    juce::int64 received, total;
};

// The fixed seed 7 gives the same bytes on every run, and random content exposes any byte damage
// that plain text would hide.
std::string randomBytes (size_t size)
{
    std::string s (size, '\0');
    juce::Random rng (7);
    rng.fillBitsRandomly (s.data(), s.size());
    return s;
}

juce::String contentOf (const juce::File& f)
{
    juce::MemoryBlock mb;
    f.loadFileAsData (mb);
    return juce::String::fromUTF8 ((const char*)mb.getData(), (int)mb.getSize());
}

// True only if the file can be read, has exactly as many bytes and matches them byte for byte.
bool sameBytes (const juce::File& f, const std::string& bytes)
{
    juce::MemoryBlock mb;
    return f.loadFileAsData (mb) && mb.getSize() == bytes.size() &&
           memcmp (mb.getData(), bytes.data(), bytes.size()) == 0;
}

class DownloaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root.createDirectory();
        // Stops the test at once if the fake server cannot start, since every test here talks to
        // it.
        ASSERT_TRUE (server.start());
    }
    void TearDown() override
    {
        server.stop();
        // Removing the whole temporary root keeps one test's downloads and log away from the next.
        root.deleteRecursively();
    }

    // A file served by the fake server; returns its absolute URL.
    juce::String serve (const std::string& name, const std::string& bytes)
    {
        return server.addPicture (name, bytes, "application/octet-stream");
    }
    std::string pathOf (const juce::String& url)
    {
        // Strips the server's root URL, leaving the path that requestsTo and queue take as a key.
        return url.fromFirstOccurrenceOf (server.rootUrl(), false, false).toStdString();
    }

    // Sends no extra headers and uses the fixture's destination. Each progress call is recorded in
    // calls before the optional hook runs, so a hook can raise a cancel after the first recorded
    // call.
    Downloader::Result download (const juce::String& url, juce::int64 expectedSize = 0,
                                 const std::atomic<bool>* cancel = nullptr, std::function<void()> onProgress = {})
    {
        return downloader.download (
            url, {}, destination, expectedSize,
            [this, onProgress] (double f, juce::int64 r, juce::int64 t)
            {
                calls.push_back ({f, r, t});
                if (onProgress)
                    onProgress();
            },
            cancel);
    }

    juce::String logText() const { return log.dir.getChildFile ("qlm.log").loadFileAsString(); }

    // Everything in the downloads folder: a temporary file left behind shows here.
    juce::StringArray filesInFolder() const
    {
        juce::StringArray names;
        // The listing is not recursive but includes folders, so any leftover temporary file or
        // folder makes the equality checks fail.
        for (auto& f : destination.getParentDirectory().findChildFiles (juce::File::findFilesAndDirectories, false))
            names.add (f.getFileName());
        return names;
    }

    // Keeps the log folder next to the Log so that logText can find the file the logger writes.
    struct LogHolder
    {
        juce::File dir;
        Log log;
        explicit LogHolder (const juce::File& d) : dir (d), log (d, "qlm.log") {}
    };

    FakeApiServer server;
    // Gives an unused temporary name; SetUp turns it into a folder.
    juce::File root = juce::File::createTempFile ("qlm-dl");
    // Declaration order sets the order of initialisation: root, then the log folder under it, then
    // the downloader that takes the log.
    LogHolder log{root.getChildFile ("logs")};
    Downloader downloader{log.log};
    // Its folder is not created here; tests that put an old installer in place create the folder
    // first.
    juce::File destination = root.getChildFile ("downloads").getChildFile ("setup.exe");
    std::vector<ProgressCall> calls;
};
} // namespace

TEST_F (DownloaderTest, CompleteTransferReplacesDestinationOnlyAtTheEnd)
{
    // 700 KiB plus 5 bytes, so the last chunk is short and does not line up with the read size.
    const auto body = randomBytes (700 * 1024 + 5);
    const auto url = serve ("setup.exe", body);
    destination.getParentDirectory().createDirectory();
    destination.replaceWithText ("old installer");

    bool oldSeenDuringTransfer = true;
    // Extra headers are passed as raw lines, each ending in CRLF.
    auto result = downloader.download (
        url, "X-Test: one\r\nX-Other: two\r\n", destination, 0,
        [&] (double f, juce::int64 r, juce::int64 t)
        {
            calls.push_back ({f, r, t});
            // Checked on every progress call, so one early replacement turns the flag false for
            // good.
            oldSeenDuringTransfer = oldSeenDuringTransfer && contentOf (destination) == "old installer";
        },
        nullptr);

    ASSERT_TRUE (result.ok) << result.detail;
    EXPECT_EQ (result.file, destination);
    EXPECT_EQ (result.userMessage, "");
    EXPECT_EQ (result.detail, "");
    EXPECT_TRUE (oldSeenDuringTransfer);
    EXPECT_TRUE (sameBytes (destination, body));
    EXPECT_EQ (filesInFolder(), juce::StringArray ("setup.exe"));
    EXPECT_TRUE (
        logText().contains ("INFO  [download] completed setup.exe (" + juce::String ((int)body.size()) + " bytes)\n"));

    // The total comes from Content-Length; progress rises to exactly 1.
    ASSERT_GE (calls.size(), 3u);
    // Each step adds at most 262144 bytes and the fraction is received over total. The 716805
    // bytes therefore need at least three calls, which is why the call count is asserted to be at
    // least 3.
    for (size_t i = 0; i < calls.size(); ++i)
    {
        EXPECT_EQ (calls[i].total, (juce::int64)body.size());
        EXPECT_LE (calls[i].received - (i > 0 ? calls[i - 1].received : 0), 262144);
        EXPECT_DOUBLE_EQ (calls[i].fraction, (double)calls[i].received / (double)body.size());
    }
    EXPECT_EQ (calls.back().received, (juce::int64)body.size());

    // The extra headers go out as given.
    const auto sent = server.requestsTo (pathOf (url));
    // Exactly one request reaches the path, so there is no retry and no extra request first.
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].method, "GET");
    EXPECT_EQ (sent[0].header ("X-Test"), "one");
    EXPECT_EQ (sent[0].header ("X-Other"), "two");
}

TEST_F (DownloaderTest, FailuresLeaveNothingBehind)
{
    const auto body = randomBytes (1000);
    const auto url = serve ("setup.exe", body);
    server.queue ("/files/missing.exe", FakeAnswer::error (404, "not_found", "Not found."));

    // Connections to this port are refused, so no HTTP status ever arrives and the detail reads
    // HTTP 0.
    const qlm::testing::RefusedPort nothing;
    ASSERT_TRUE (nothing.isValid());
    const juce::String unreachable = nothing.rootUrl() + "/api/v2/setup.exe";

    const struct
    {
        const char* name;
        juce::String url;
        juce::String detail;
    } cases[] = {
        {"not found", server.baseUrl() + "/files/missing.exe", "HTTP 404"},
        {"nothing answers", unreachable, "HTTP 0"},
    };
    for (const auto& c : cases)
    {
        // Each case puts the old installer back first, because a failure must leave it exactly as
        // it was.
        destination.getParentDirectory().createDirectory();
        destination.replaceWithText ("old installer");
        auto result = download (c.url);
        EXPECT_FALSE (result.ok) << c.name;
        EXPECT_EQ (result.file, juce::File()) << c.name;
        EXPECT_EQ (result.userMessage, "Unable to download installer.") << c.name;
        EXPECT_EQ (result.detail, c.detail) << c.name;
        EXPECT_EQ (contentOf (destination), "old installer") << c.name;
        EXPECT_EQ (filesInFolder(), juce::StringArray ("setup.exe")) << c.name;
        EXPECT_TRUE (logText().contains ("WARN  [download] failed: " + c.detail + "\n")) << c.name;
    }
    // No failing case delivers any body bytes, so not a single progress call is made.
    EXPECT_TRUE (calls.empty());

    // The temporary file cannot be created: its folder is a file.
    auto blocked = root.getChildFile ("blocked");
    // A plain file named blocked, so the temporary file cannot be created beneath it and the
    // detail names the setup_temp path.
    blocked.replaceWithText ("x");
    auto result = downloader.download (url, {}, blocked.getChildFile ("setup.exe"), 0, nullptr, nullptr);
    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.userMessage, "Unable to download installer.");
    EXPECT_TRUE (result.detail.startsWith ("cannot write " + blocked.getFullPathName() + "/setup_temp"))
        << result.detail;

    // The destination cannot be replaced: it is a folder with content.
    auto folder = root.getChildFile ("taken").getChildFile ("setup.exe");
    // A folder with content sits at the destination path: the transfer itself succeeds but the
    // final rename cannot replace the folder.
    folder.getChildFile ("inside").create();
    result = downloader.download (url, {}, folder, 0, nullptr, nullptr);
    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.detail, "rename failed");
    // Only the folder remains in taken, which shows that the temporary file was removed after the
    // failed rename.
    EXPECT_EQ (root.getChildFile ("taken").getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
}

TEST_F (DownloaderTest, DroppedConnectionKeepsOldDestination)
{
    // A 6 MiB body cut off at 3 MiB gives the 3145728 of 6291456 bytes that the detail quotes.
    const auto body = randomBytes (6 << 20);
    const auto url = serve ("setup.exe", body);
    server.queue (pathOf (url), FakeAnswer::realTruncated (3 << 20));
    destination.getParentDirectory().createDirectory();
    destination.replaceWithText ("old installer");

    auto result = download (url);
    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.userMessage, "Unable to download installer.");
    // Usually seen mid-stream; a drop that beats the first read shows as a failed open.
    EXPECT_TRUE (result.detail.startsWith ("incomplete transfer (3145728 of 6291456 bytes)") ||
                 result.detail == "HTTP 200")
        << result.detail;
    EXPECT_TRUE (logText().contains ("WARN  [download] failed: " + result.detail + "\n"));
    EXPECT_EQ (contentOf (destination), "old installer");
    EXPECT_EQ (filesInFolder(), juce::StringArray ("setup.exe"));
}

TEST_F (DownloaderTest, CancelBeforeFirstReadAndDuringTransfer)
{
    const auto body = randomBytes (900 * 1024);
    const auto url = serve ("setup.exe", body);

    // Raised before the call, so the downloader gives up before reading: no progress call, no
    // destination and no leftover file.
    std::atomic<bool> cancel{true};
    auto result = download (url, 0, &cancel);
    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.userMessage, "Download cancelled.");
    EXPECT_EQ (result.detail, "");
    EXPECT_TRUE (calls.empty());
    EXPECT_FALSE (destination.exists());
    EXPECT_TRUE (filesInFolder().isEmpty());

    // Raised while the data flows: the next read does not happen.
    destination.replaceWithText ("old installer");
    cancel = false;
    // The hook raises the cancel on the first progress call, so exactly one call is recorded and
    // the old installer stays.
    result = download (url, 0, &cancel, [&] { cancel = true; });
    EXPECT_EQ (result.userMessage, "Download cancelled.");
    EXPECT_EQ (calls.size(), 1u);
    EXPECT_EQ (contentOf (destination), "old installer");
    EXPECT_EQ (filesInFolder(), juce::StringArray ("setup.exe"));
    // A cancel is not logged as a failure.
    EXPECT_FALSE (logText().contains ("[download] failed"));
}

TEST_F (DownloaderTest, ExpectedSizeIsTheTotal)
{
    const auto body = randomBytes (800 * 1024);
    const auto url = serve ("setup.exe", body);

    // The expected size becomes the total in every progress call, so the last fraction is exactly
    // 1.0.
    auto result = download (url, (juce::int64)body.size());
    ASSERT_TRUE (result.ok) << result.detail;
    ASSERT_FALSE (calls.empty());
    for (auto& c : calls)
        EXPECT_EQ (c.total, (juce::int64)body.size());
    EXPECT_EQ (calls.back().fraction, 1.0);
    EXPECT_EQ (calls.back().received, (juce::int64)body.size());
}

// With the grant's size known, only exactly that many bytes in a whole answer replace the older
// file; without a Content-Length the grant's size is all that tells a cut or endless body.
TEST_F (DownloaderTest, AnswersThatAreNotTheWholeInstallerKeepTheOldFile)
{
    const auto body = randomBytes (300 * 1024);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    // The sized form announces the length in Content-Length. The unsized form leaves it out and
    // closes the connection, so the body ends where the peer stops sending.
    const auto sized = [&] (const std::string& bytes)
    { return head + "Content-Length: " + std::to_string (bytes.size()) + "\r\n\r\n" + bytes; };
    const auto unsized = [&] (const std::string& bytes) { return head + "Connection: close\r\n\r\n" + bytes; };

    // Doubling the body gives 614400 bytes and dropping 1000 gives 306200. With Content-Length,
    // the announced length is compared with 307200. Without it, the bytes are counted against
    // 307200. Statuses 204 and 206 are refused whatever they carry, even with no expected size.
    const struct
    {
        const char* name;
        std::string reply;
        juce::int64 expected;
        juce::String detail;
    } cases[] = {
        {"longer, announced", sized (body + body), 300 * 1024, "length 614400 != expected 307200"},
        {"longer, not announced", unsized (body + body), 300 * 1024, "more than the expected 307200 bytes"},
        {"shorter, announced", sized (body.substr (1000)), 300 * 1024, "length 306200 != expected 307200"},
        {"cut, not announced", unsized (body.substr (1000)), 300 * 1024, "incomplete transfer (306200 of 307200 bytes)"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 0, "HTTP 204"},
        {"a part", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-999/307200\r\nContent-Length: 1000\r\n\r\n" +
                       body.substr (0, 1000), 0, "HTTP 206"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new peer for each case serves this one raw reply.
        const qlm::testing::OneReplyServer peer (c.reply);
        destination.getParentDirectory().createDirectory();
        destination.replaceWithText ("old installer");

        const auto result = download (peer.url ("/setup.exe"), c.expected);
        EXPECT_FALSE (result.ok);
        EXPECT_EQ (result.userMessage, "Unable to download installer.");
        EXPECT_EQ (result.detail, c.detail);
        EXPECT_TRUE (logText().contains ("WARN  [download] failed: " + c.detail + "\n"));
        EXPECT_EQ (contentOf (destination), "old installer");
        EXPECT_EQ (filesInFolder(), juce::StringArray ("setup.exe"));
    }
}

// A read waits for its whole block; the cancel must not: 300 bytes a second would take minutes.
TEST_F (DownloaderTest, CancelDoesNotWaitForASlowRead)
{
    const auto body = randomBytes (3000);
    const auto url = serve ("setup.exe", body);
    server.queue (pathOf (url), FakeAnswer::realSlow (30, 100));
    destination.getParentDirectory().createDirectory();
    destination.replaceWithText ("old installer");

    std::atomic<bool> cancel{false};
    // Waits until the request has reached the server, then 300 ms more, so the cancel rises while
    // the download is inside a slow read.
    std::thread canceller (
        [&]
        {
            server.waitForRequests (1, 5000);
            juce::Thread::sleep (300);
            cancel = true;
        });
    // The call must come back soon after the cancel, even though the pending block would take far
    // longer to fill.
    const auto result = download (url, (juce::int64)body.size(), &cancel);
    canceller.join();

    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.userMessage, "Download cancelled.");
    EXPECT_EQ (contentOf (destination), "old installer");
    EXPECT_EQ (filesInFolder(), juce::StringArray ("setup.exe"));
}

// The grant's address is signed as written: a bare parameter and a literal "+" arrive as sent.
TEST_F (DownloaderTest, AddressGoesOutAsGiven)
{
    const auto body = randomBytes (2000);
    const auto url = serve ("setup.exe", body);

    // The query holds a literal plus, a percent-encoded slash, a key with no value and a
    // percent-encoded tilde. The server must receive it unchanged, neither re-encoded nor
    // normalised.
    const auto result = download (url + "?sig=a+b%2Fc&flag&x=%7E");
    ASSERT_TRUE (result.ok) << result.detail;
    const auto sent = server.requestsTo (pathOf (url));
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].query, "sig=a+b%2Fc&flag&x=%7E");
}

TEST_F (DownloaderTest, NoTotalKnownGivesFractionZero)
{
    const auto body = randomBytes (700 * 1024);
    // The body's end is the end of the connection: no Content-Length.
    const qlm::testing::OneReplyServer unsized ("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                                "Connection: close\r\n\r\n" + body);

    // With no total known, every fraction is 0.0 and every total 0, while received still rises to
    // the full size.
    auto result = download (unsized.url ("/setup.exe"));
    ASSERT_TRUE (result.ok) << result.detail;
    EXPECT_TRUE (sameBytes (destination, body));
    ASSERT_FALSE (calls.empty());
    for (auto& c : calls)
    {
        EXPECT_EQ (c.fraction, 0.0);
        EXPECT_EQ (c.total, 0);
    }
    EXPECT_EQ (calls.back().received, (juce::int64)body.size());
}

TEST_F (DownloaderTest, FollowsAtMostThreeRedirects)
{
    const auto body = randomBytes (1000);
    const auto url = serve ("setup.exe", body);
    auto hop = [&] (const std::string& from, const juce::String& to)
    {
        auto answer = FakeAnswer::statusOnly (302);
        answer.headers.push_back ({"Location", to.toStdString()});
        server.queue (from, answer);
    };
    // Three hops, r1 to r2 to r3 and on to the file, are within the limit and are followed.
    hop ("/r1", server.baseUrl() + "/r2");
    hop ("/r2", server.baseUrl() + "/r3");
    hop ("/r3", url);
    auto result = download (server.baseUrl() + "/r1");
    EXPECT_TRUE (result.ok) << result.detail;
    EXPECT_TRUE (sameBytes (destination, body));

    // Deleting the file first lets the check below show that the failed run wrote nothing.
    destination.deleteFile();
    // One hop more, four in all, goes past the limit, so the download must fail.
    hop ("/r0", server.baseUrl() + "/r1");
    hop ("/r1", server.baseUrl() + "/r2");
    hop ("/r2", server.baseUrl() + "/r3");
    hop ("/r3", url);
    result = download (server.baseUrl() + "/r0");
    EXPECT_FALSE (result.ok);
    EXPECT_FALSE (destination.exists());
}

// The account's token may follow a redirect within the API's origin but never to another host.
TEST_F (DownloaderTest, CredentialsFollowRedirectsOnlyWithinTheirOrigin)
{
    FakeApiServer cdn;
    // A second server on its own port is a different origin.
    ASSERT_TRUE (cdn.start());
    const auto body = randomBytes (5000);
    const auto elsewhere = cdn.addPicture ("setup.exe", body, "application/octet-stream");
    auto hop = [] (FakeApiServer& on, const std::string& from, const juce::String& to)
    {
        auto answer = FakeAnswer::statusOnly (302);
        answer.headers.push_back ({"Location", to.toStdString()});
        on.queue (from, answer);
    };
    // A relative Location resolves against the grant's address and stays in the same origin, so
    // Authorization goes along.
    hop (server, "/grant", "/api/v2/here");       // same origin, relative
    hop (server, "/api/v2/here", elsewhere);      // another origin (another port)

    // Authorization must be dropped at the hop to the other origin, while other headers such as
    // X-Qelo-Client still go.
    const juce::String headers = "X-Qelo-Client: test\r\nAuthorization: Bearer secret-token\r\n";
    const auto result = downloader.download (server.baseUrl() + "/grant", headers, destination, 0, {}, nullptr);
    ASSERT_TRUE (result.ok) << result.detail;
    EXPECT_TRUE (sameBytes (destination, body));

    ASSERT_EQ (server.requestsTo ("/api/v2/here").size(), 1u);
    EXPECT_EQ (server.requestsTo ("/api/v2/here")[0].header ("Authorization"), "Bearer secret-token");
    ASSERT_EQ (cdn.requests().size(), 1u);
    EXPECT_FALSE (cdn.requests()[0].hasHeader ("Authorization"));
    EXPECT_EQ (cdn.requests()[0].header ("X-Qelo-Client"), "test");
}

// A redirect followed here must stay on the web: a local file (or, on Windows, a share named
// as a file address) is never read in place of the installer.
TEST_F (DownloaderTest, RedirectWithCredentialsNeverLeadsToAFileAddress)
{
    const auto local = root.getChildFile ("local.exe");
    ASSERT_TRUE (local.replaceWithText ("a local file"));
    auto answer = FakeAnswer::statusOnly (302);
    // The Location is a file URL for a real local file, so following it would deliver readable
    // content.
    answer.headers.push_back ({"Location", juce::URL (local).toString (false).toStdString()});
    server.queue ("/grant", answer);

    const auto result =
        downloader.download (server.baseUrl() + "/grant", "Authorization: Bearer t\r\n", destination, 0, {}, nullptr);
    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.userMessage, "Unable to download installer.");
    // The redirect is not followed, so the 302 itself is reported as the failure.
    EXPECT_EQ (result.detail, "HTTP 302");
    EXPECT_FALSE (destination.exists());
}

// Whether or not a credential goes along, a redirect leads only to http or https.
TEST_F (DownloaderTest, RedirectsLeadOnlyToTheWeb)
{
    // Counts any connection at all: if a redirect to ftp, gopher or dict were followed, the count
    // would rise.
    const qlm::testing::CountingPeer other;
    for (const juce::String scheme : {"ftp", "gopher", "dict"})
    {
        // Each scheme is tried with and without a credential, because neither case may leave the
        // web.
        for (const juce::String headers : {"", "Authorization: Bearer t\r\n"})
        {
            SCOPED_TRACE ((scheme + " " + headers).toStdString());
            auto answer = FakeAnswer::statusOnly (302);
            answer.headers.push_back ({"Location", other.address (scheme, "/setup.exe").toStdString()});
            server.queue ("/grant", answer);

            const auto result = downloader.download (server.baseUrl() + "/grant", headers, destination, 0, {}, nullptr);
            EXPECT_FALSE (result.ok);
            EXPECT_EQ (result.detail, "HTTP 302");
            EXPECT_FALSE (destination.exists());
        }
    }
    EXPECT_EQ (other.connections.load(), 0);
}

TEST (DownloaderRedirects, LocationsResolveAgainstTheAddressTheyCameFrom)
{
    // Absolute locations replace the address and scheme-relative ones keep https. Root-relative
    // ones keep the scheme, host and port. A bare name replaces the last path segment and a lone
    // query keeps the path. An uppercase scheme is kept as written.
    const struct
    {
        const char *from, *location, *expected;
    } cases[] = {
        {"https://api.example.com/api/v2/d/1?t=2", "https://cdn.example.net/f.exe", "https://cdn.example.net/f.exe"},
        {"https://api.example.com/api/v2/d/1?t=2", "/files/f.exe", "https://api.example.com/files/f.exe"},
        {"https://api.example.com:8443/api/v2/d/1", "f.exe", "https://api.example.com:8443/api/v2/d/f.exe"},
        {"https://api.example.com/api/v2/d/1", "//cdn.example.net/f.exe", "https://cdn.example.net/f.exe"},
        // A scheme only counts at the start; an address inside the query stays part of a path.
        {"https://api.example.com/api/v2/d/1", "/get?next=https://cdn.example.net/f.exe",
         "https://api.example.com/get?next=https://cdn.example.net/f.exe"},
        {"https://api.example.com/api/v2/d/1", "HTTPS://cdn.example.net/f.exe", "HTTPS://cdn.example.net/f.exe"},
        // An address without a path, or with a query right after the host, still gets its "/".
        {"https://api.example.com", "f.exe", "https://api.example.com/f.exe"},
        {"https://api.example.com?t=2", "/f.exe", "https://api.example.com/f.exe"},
        {"https://api.example.com/api/v2/d/1?t=2", "?t=3", "https://api.example.com/api/v2/d/1?t=3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ (Downloader::resolveLocation (c.from, c.location), juce::String (c.expected)) << c.location;

    // Header names match without regard to case, so a lowercase authorization line still counts as
    // a credential.
    EXPECT_TRUE (Downloader::hasCredentials ("Accept: x\r\nauthorization: Bearer t\r\n"));
    // Only the Authorization line is removed; the other lines keep their order.
    EXPECT_EQ (Downloader::withoutCredentials ("X-Qelo-Client: a\r\nAuthorization: Bearer t\r\nX-B: c\r\n"),
               juce::String ("X-Qelo-Client: a\r\nX-B: c\r\n"));
}
