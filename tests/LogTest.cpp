#include "core/Log.h"
#include "core/TimeStamp.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

using qlm::Log;
using qlm::localTimeStamp;

namespace
{
class LogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Under the process's private home, so parallel test processes never share it.
        dir = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("qlm-log");
        dir.deleteRecursively();
    }
    void TearDown() override { dir.deleteRecursively(); }

    juce::File logFile() const { return dir.getChildFile ("qlm.log"); }
    juce::File generation (int n) const { return dir.getChildFile ("qlm." + juce::String (n) + ".log"); }

    juce::StringArray lines() const
    {
        juce::StringArray result;
        result.addLines (logFile().loadFileAsString());
        result.removeEmptyStrings();
        return result;
    }

    void fill (const juce::File& f, juce::int64 bytes, char c = 'x') const
    {
        f.getParentDirectory().createDirectory();
        juce::MemoryBlock block ((size_t)bytes);
        block.fillWith ((juce::uint8)c);
        ASSERT_TRUE (f.replaceWithData (block.getData(), block.getSize()));
    }

    juce::File dir;
};

std::string jwtLike (int length, int dots)
{
    std::string s = "eyJ";
    while ((int)s.size() < length - 2 * dots)
        s += 'a';
    for (int i = 0; i < dots; ++i)
        s += ".b";
    return s;
}
} // namespace

TEST (LogRedact, ScrubsSecretsAndKeepsTheRest)
{
    const auto jwt20 = jwtLike (20, 2), jwt21 = jwtLike (21, 2), oneDot = jwtLike (60, 1);

    struct Case
    {
        std::string in, out;
    };
    const Case cases[] = {
        {"login password: hunter2, then more", "login password: [redacted], then more"},
        {R"({"refresh_token":"abc.def","x":1})", R"({"refresh_token":"[redacted]","x":1})"},
        {R"({"access_token": "a1", "token_type": "Bearer"})",
         R"({"access_token": "[redacted]", "token_type": "Bearer"})"},
        {"PASSWORD=abc&user=me", "PASSWORD=[redacted]&user=me"},
        {"Secret='s3'; Serial=QA-12 Pwd=p}", "Secret='[redacted]'; Serial=[redacted] Pwd=[redacted]}"},
        {"api_key=k1 private_key=k2 x-admin-key: k3 passwd=k4",
         "api_key=[redacted] private_key=[redacted] x-admin-key: [redacted] passwd=[redacted]"},
        // No value: a key at the end, followed only by separators, or glued to a word.
        {"forgot password", "forgot password"},
        {"password := \"", "password := \""},
        {"tokens=5 token_expired passwords", "tokens=5 token_expired passwords"},
        {R"({"password":"","email":"a@b.example"})", R"({"password":"","email":"a@b.example"})"},
        // A key followed by a space takes the next word; the error code after it stays.
        {"token refresh failed: invalid_grant", "token [redacted] failed: invalid_grant"},
        // Quoted values are covered whole, whatever they hold.
        {R"({"password":"correct horse, battery; staple"})", R"({"password":"[redacted]"})"},
        {R"({"password":"a\"b c","next":1})", R"({"password":"[redacted]","next":1})"},
        {R"({"password": " leading space"})", R"({"password": "[redacted]"})"},
        {"password='it has spaces' rest", "password='[redacted]' rest"},
        // Authorisation values: the scheme word and the credentials after it.
        {"Authorization: Bearer opaque-token-1", "Authorization: [redacted]"},
        {"authorization=Basic dXNlcjpwYXNz", "authorization=[redacted]"},
        {R"({"Authorization": "Bearer opaque 2"})", R"({"Authorization": "[redacted]"})"},
        // Bearer tokens without a key.
        {"sent Bearer abc123 to the server", "sent Bearer [redacted] to the server"},
        {"header was 'bearer xyz'", "header was 'bearer [redacted]'"},
        {"dangling bearer ", "dangling bearer [redacted]"},
        {"Bearer abc\xe3\x80\x80next", "Bearer [redacted]\xe3\x80\x80next"},
        // JSON web tokens: "eyJ", at least two dots, more than 20 characters.
        {"id " + jwt21 + " end", "id [jwt-redacted] end"},
        {"id " + jwt20 + " end", "id " + jwt20 + " end"},
        {"id " + oneDot, "id " + oneDot},
        {"id " + jwt21 + "," + jwt21, "id [jwt-redacted],[jwt-redacted]"},
        {"EYJ" + jwt21.substr (3), "EYJ" + jwt21.substr (3)},
        {"id eyJ\xd0\x96\xd0\x96\xd0\x96\xd0\x96\xd0\x96\xd0\x96\xd0\x96\xd0\x96\xd0\x96\xd0\x96\xd0\x96\xd0\x96"
         "\xd0\x96\xd0\x96.b.c",
         "id [jwt-redacted]"},
        {"nothing to hide here", "nothing to hide here"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.in);
        EXPECT_EQ (Log::redact (juce::String::fromUTF8 (c.in.c_str())).toStdString(), c.out);
    }
}

// Shapes the three passes leave readable; what they hide stays hidden, and no value range
// reaches over a later key or "Bearer" nor past a closing quote.
TEST (LogRedact, FurtherShapesAreHiddenToo)
{
    struct Case
    {
        std::string in, out;
    };
    const Case cases[] = {
        // Blanks of any kind and length between a key or "Bearer" and its value.
        {"password\thunter2 rest", "password\t[redacted] rest"},
        {"pwd\xc2\xa0hunter2", "pwd\xc2\xa0[redacted]"},
        {"sent Bearer\tabc123 on", "sent Bearer\t[redacted] on"},
        {"sent Bearer   abc123 on", "sent Bearer [redacted] on"},
        // A password holding blanks, up to the end of its field.
        {"login password: correct horse battery staple", "login password: [redacted]"},
        {"password=correct horse; user=ann", "password=[redacted]; user=ann"},
        // JSON held in a JSON string: escaped quotes around key and value.
        {R"({"body":"{\"password\":\"hunter2 x\",\"user\":\"ann\"}"})",
         R"({"body":"{\"password\":\"[redacted]\",\"user\":\"ann\"}"})"},
        // The value on the line after the separator, whatever ends the line.
        {"password:\nhunter2", "password:\n[redacted]"},
        {"password =\r\n  hunter2", "password =[redacted]\n  [redacted]"},
        {"secret:\xe2\x80\xa8 s3cr3t", "secret:[redacted] [redacted]"},
        // A later key keeps its own value range.
        {"authorization=basic password: hunter2", "authorization=[redacted] password: [redacted]"},
        {"password='abc token=' s3cr3t", "password='[redacted] token=' [redacted]"},
        // The quote that closes a key opens no value; text after a closing quote stays.
        {R"(the "user_password" field is required, "x")", R"(the "user_password" [redacted] is required, "x")"},
        {R"(password = "two words" kept)", R"(password = "[redacted]" kept)"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.in);
        EXPECT_EQ (Log::redact (juce::String::fromUTF8 (c.in.c_str())).toStdString(), c.out);
    }
}

TEST_F (LogTest, LinesHaveTimeLevelCategoryAndOneLineMessage)
{
    const char* umlauts = "Gr\xc3\xbc\xc3\x9f"
                          "e";
    {
        Log log (dir, "qlm.log");
        log.write (Log::Warning, "api", "first\r\nsecond\nthird\rjoined password=pw");
        log.write (Log::Debug, "app", juce::String::fromUTF8 (umlauts));
        // Line and paragraph separators end a line for some viewers, so they fold like LF.
        log.write (Log::Info, "app",
                   juce::String ("a") + juce::juce_wchar (0x2028) + "b" + juce::juce_wchar (0x2029) + "c" +
                       juce::juce_wchar (0x85) + "d");
    }

    auto all = lines();
    ASSERT_EQ (all.size(), 5);
    EXPECT_TRUE (all[3].endsWith ("INFO  [app] a | b | c | d")) << all[3];
    EXPECT_TRUE (all[0].endsWith ("INFO  [log] QELO License Manager 1.0.8 started (" +
                                  juce::SystemStats::getOperatingSystemName() + ")"));
    EXPECT_TRUE (all[4].endsWith ("INFO  [log] log closed"));

    const std::regex line (R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}([+-]\d\d:\d\d|Z) WARN  \[api\] )"
                           R"(first \| second \| thirdjoined password=\[redacted\])");
    EXPECT_TRUE (std::regex_match (all[1].toStdString(), line)) << all[1];
    EXPECT_TRUE (all[2].endsWith ("DEBUG [app] " + juce::String::fromUTF8 (umlauts)));

    juce::MemoryBlock bytes;
    ASSERT_TRUE (logFile().loadFileAsData (bytes));
    const auto raw = std::string (static_cast<const char*> (bytes.getData()), bytes.getSize());
    EXPECT_EQ (raw.find ('\r'), std::string::npos);
    EXPECT_NE (raw.rfind (std::string (umlauts) + "\n"), std::string::npos);
    EXPECT_NE (raw.substr (0, 3), "\xef\xbb\xbf");
}

// Text from a server is cut to a few hundred characters, marked, and scrubbed first (a flood only
// as far as its head): a token across the cut is hidden as a whole. No message of a line is
// longer than the cap either.
TEST_F (LogTest, ServerTextIsCutAndLongMessagesAreCapped)
{
    EXPECT_EQ (Log::fromServer ("invalid_credentials"), "invalid_credentials");
    const auto exact = juce::String::repeatedString ("x", Log::maxServerChars);
    EXPECT_EQ (Log::fromServer (exact), exact);
    EXPECT_EQ (Log::fromServer (exact + "yz"), exact + "... [2 characters cut]");

    const juce::String jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlLXZhbHVl";
    const auto straddling = Log::fromServer (juce::String::repeatedString ("a ", 120) + jwt + " tail");
    EXPECT_FALSE (straddling.contains ("eyJ")) << straddling;
    EXPECT_TRUE (straddling.contains ("[jwt-redacted]"));

    // A flood is scrubbed only as far as its head: the same line, counted in full.
    const auto flood = Log::fromServer (juce::String::repeatedString ("a ", 120) + jwt +
                                        juce::String::repeatedString (" tail", 200000));
    EXPECT_EQ (flood, juce::String::repeatedString ("a ", 120) + "[jwt-redacted] t... [" +
                          juce::String (240 + 14 + 1000000 - Log::maxServerChars) + " characters cut]");

    {
        Log log (dir, "qlm.log");
        log.write (Log::Info, "app", juce::String::repeatedString ("m", 100000));
    }
    const auto all = lines();
    ASSERT_EQ (all.size(), 3);
    EXPECT_TRUE (all[1].endsWith (juce::String::repeatedString ("m", 10) + "... [" +
                                  juce::String (100000 - Log::maxMessageChars) + " characters cut]"))
        << all[1].getLastCharacters (80);
    EXPECT_LT (all[1].length(), Log::maxMessageChars + 100);
}

TEST (LogLevel, NamesAreFiveCharacters)
{
    EXPECT_EQ (Log::levelName (Log::Debug), "DEBUG");
    EXPECT_EQ (Log::levelName (Log::Info), "INFO ");
    EXPECT_EQ (Log::levelName (Log::Warning), "WARN ");
    EXPECT_EQ (Log::levelName (Log::Error), "ERROR");
    EXPECT_EQ (Log::levelName (static_cast<Log::Level> (9)), "ERROR");
}

TEST_F (LogTest, RotatesOnceTheFileReachesTwoMebibytes)
{
    const juce::int64 limit = 2 * 1024 * 1024;
    fill (logFile(), limit - 1);

    Log log (dir, "qlm.log");
    EXPECT_FALSE (generation (1).exists());
    const auto grown = logFile().getSize();
    EXPECT_GT (grown, limit); // the line after the test may pass the limit

    log.write (Log::Info, "app", "rotated");
    EXPECT_EQ (generation (1).getSize(), grown);
    EXPECT_FALSE (generation (2).exists());
    auto current = lines();
    ASSERT_EQ (current.size(), 1);
    EXPECT_TRUE (current[0].endsWith ("[app] rotated"));
}

TEST_F (LogTest, RotationShiftsTwoGenerations)
{
    const juce::int64 limit = 2 * 1024 * 1024;
    fill (logFile(), limit, 'c');
    fill (generation (1), 10, '1');
    fill (generation (2), 10, '2');

    Log log (dir, "qlm.log");

    EXPECT_EQ (generation (2).loadFileAsString(), juce::String::repeatedString ("1", 10));
    EXPECT_EQ (generation (1).getSize(), limit);
    auto current = lines();
    ASSERT_EQ (current.size(), 1);
    EXPECT_TRUE (current[0].contains ("[log] QELO License Manager"));

    // Without older generations only generation 1 appears.
    generation (1).deleteFile();
    generation (2).deleteFile();
    fill (logFile(), limit, 'd');
    log.write (Log::Info, "app", "after");
    EXPECT_EQ (generation (1).getSize(), limit);
    EXPECT_FALSE (generation (2).exists());
    ASSERT_EQ (lines().size(), 1);
    EXPECT_TRUE (lines()[0].endsWith ("[app] after"));
}

TEST_F (LogTest, ExportWritesAZipOfTheLogFilesByBareName)
{
    Log log (dir, "qlm.log");
    fill (generation (1), 100, 'g');
    fill (dir.getChildFile ("notes.txt"), 5);
    fill (dir.getChildFile ("sub").getChildFile ("deep.log"), 5);
    // Names a Windows unpacker reads as a path, and a link to a file elsewhere, stay out.
    fill (dir.getChildFile ("..\\..\\evil.log"), 5);
    fill (dir.getChildFile ("C:evil.log"), 5);
    const auto outside = dir.getSiblingFile ("outside.txt");
    fill (outside, 5);
    ASSERT_TRUE (outside.createSymbolicLink (dir.getChildFile ("linked.log"), true));

    auto target = dir.getSiblingFile (dir.getFileName() + "-support.ZIP");
    fill (target, 50000, 'j'); // an older file of that name is replaced
    juce::String error = "untouched";
    ASSERT_TRUE (log.exportSupportLog (target, error));
    EXPECT_EQ (error, "untouched");

    juce::ZipFile zip (target);
    juce::StringArray names;
    for (int i = 0; i < zip.getNumEntries(); ++i)
        names.add (zip.getEntry (i)->filename);
    names.sort (false);
    EXPECT_EQ (names.joinIntoString (","), "qlm.1.log,qlm.log");

    std::unique_ptr<juce::InputStream> entry (zip.createStreamForEntry (zip.getIndexOfFileName ("qlm.log")));
    ASSERT_NE (entry, nullptr);
    EXPECT_EQ (entry->readEntireStreamAsString(), logFile().loadFileAsString());
    target.deleteFile();
    outside.deleteFile();
}

TEST_F (LogTest, ExportToAFolderCopiesTheLogFiles)
{
    Log log (dir, "qlm.log");
    fill (generation (2), 10, '2');

    auto target = dir.getSiblingFile (dir.getFileName() + "-support");
    fill (target.getChildFile ("qlm.log"), 10, 'o');
    juce::String error;
    ASSERT_TRUE (log.exportSupportLog (target, error));
    EXPECT_EQ (target.getChildFile ("qlm.log").loadFileAsString(), logFile().loadFileAsString());
    EXPECT_EQ (target.getChildFile ("qlm.2.log").loadFileAsString(), generation (2).loadFileAsString());
    EXPECT_FALSE (target.getChildFile ("qlm.1.log").exists());
    target.deleteRecursively();
}

TEST_F (LogTest, ExportFailuresGiveTheUserATextAndLeaveNoArchive)
{
    Log log (dir, "qlm.log");
    const auto blocker = dir.getSiblingFile (dir.getFileName() + "-blocker");
    fill (blocker, 1);

    // The log keeps each failure with the system's reason.
    struct Case
    {
        juce::File target;
        juce::String error;
        juce::String logged;
    };
    const Case cases[] = {
        {blocker.getChildFile ("out.zip"), "Could not write " + blocker.getChildFile ("out.zip").getFullPathName(),
         "Could not write " + blocker.getChildFile ("out.zip").getFullPathName() + " (Not a directory)"},
        {blocker, "Could not copy qlm.log", "Could not copy qlm.log (File exists)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.target.getFullPathName());
        juce::String error;
        EXPECT_FALSE (log.exportSupportLog (c.target, error));
        EXPECT_EQ (error, c.error);
        EXPECT_TRUE (logFile().loadFileAsString().contains ("[log] support log export failed: " + c.logged + "\n"))
            << logFile().loadFileAsString();
    }

    logFile().deleteFile();
    juce::String error;
    EXPECT_FALSE (log.exportSupportLog (dir.getSiblingFile ("unused.zip"), error));
    EXPECT_EQ (error, "There is no log to export yet.");
    EXPECT_FALSE (dir.getSiblingFile ("unused.zip").exists());
    blocker.deleteFile();
}

TEST_F (LogTest, LinesFromManyThreadsStayWhole)
{
    const int threads = 8, perThread = 200;
    {
        Log log (dir, "qlm.log");
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back (
                [&log, t]
                {
                    for (int i = 0; i < perThread; ++i)
                        log.write (Log::Info, "worker", "thread " + juce::String (t) + " line " + juce::String (i));
                });
        for (auto& w : workers)
            w.join();
    }

    auto all = lines();
    ASSERT_EQ (all.size(), threads * perThread + 2);
    const std::regex line (R"(\S+ INFO  \[(worker|log)\] (thread \d+ line \d+|QELO .*|log closed))");
    for (auto& l : all)
        EXPECT_TRUE (std::regex_match (l.toStdString(), line)) << l;
}

// The log's time stamps and the other time stamps of the program (the catalogue cache's) are
// made on several threads at once. Under ThreadSanitizer two local-time conversions at once are
// reported, as the C library's own lock is hidden from it; here the stamps keep the framework's
// form all the same.
TEST_F (LogTest, TimeStampsFromSeveralThreadsAtOnce)
{
    const juce::Time fixed (2024, 2, 5, 10, 30, 15, 250, false);
    const auto expected = fixed.toISO8601 (true);

    {
        Log log (dir, "qlm.log");
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t)
            workers.emplace_back (
                [&log, t, fixed, &expected]
                {
                    for (int i = 0; i < 100; ++i)
                    {
                        if (t % 2 == 0)
                            log.write (Log::Info, "worker", "line");
                        else
                            EXPECT_EQ (localTimeStamp (fixed), expected);
                    }
                });
        for (auto& w : workers)
            w.join();
    }
    EXPECT_EQ (lines().size(), 2 * 100 + 2);
}
