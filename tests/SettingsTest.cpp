/*
 * Exercises the settings store: making the data folder and a client id on first start, keeping or
 * moving aside an existing file, reading a file that is replaced during the read, saving only on
 * save, converting value types, and choosing and validating the API base from the environment, the
 * file and the default. Every test starts and ends with the data folder deleted and the
 * environment variable unset, so each Settings is built against known disk state. Helpers read and
 * write settings.json directly, so tests can compare what the object reports with what is on disk.
 */
#include "core/Settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

using qlm::Settings;

namespace
{
// Every test starts without a data folder and without QELO_API_BASE, also when the
// tests of a file run in one process.
class SettingsTest : public ::testing::Test
{
protected:
    void SetUp() override { clean(); }
    void TearDown() override { clean(); }

    // Runs before and after each test, so a file left by one test cannot change the next, even
    // when the tests run in one process.
    static void clean()
    {
        Settings::appDataDirectory().deleteRecursively();
        unsetenv ("QELO_API_BASE");
    }

    static juce::File settingsFile() { return Settings::appDataDirectory().getChildFile ("settings.json"); }

    // The folder is created first because clean has deleted it.
    static void writeSettings (const juce::String& text)
    {
        Settings::appDataDirectory().createDirectory();
        // An ASSERT inside this void helper ends only the helper, and the calling test goes on.
        ASSERT_TRUE (settingsFile().replaceWithText (text, false, false, nullptr));
    }

    static juce::var fileContent() { return juce::JSON::parse (settingsFile().loadFileAsString()); }

    // A generated id is 32 lowercase hex characters.
    static bool isClientId (const juce::String& id)
    {
        return id.length() == 32 && id.containsOnly ("0123456789abcdef");
    }
};
} // namespace

TEST_F (SettingsTest, FirstStartCreatesTheFolderAndAFileHoldingOnlyAClientId)
{
    // Building the object alone creates the folder and the file.
    Settings settings;

    ASSERT_TRUE (Settings::appDataDirectory().isDirectory());
    EXPECT_TRUE (Settings::appDataDirectory().getFullPathName().endsWith ("Qelo Audio/License Manager"));

    const auto content = fileContent();
    auto* object = content.getDynamicObject();
    ASSERT_NE (object, nullptr);
    // Exactly one member, the client id, and nothing else.
    ASSERT_EQ (object->getProperties().size(), 1);
    EXPECT_TRUE (isClientId (object->getProperty ("client_id").toString()));
    EXPECT_EQ (settings.clientId(), object->getProperty ("client_id").toString());

    // Multi-line, CR LF line ends, no byte-order mark.
    juce::MemoryBlock bytes;
    ASSERT_TRUE (settingsFile().loadFileAsData (bytes));
    auto raw = bytes.toString();
    EXPECT_FALSE (raw.startsWith ("\xef\xbb\xbf"));
    EXPECT_TRUE (raw.contains ("\r\n"));
    // After every CR LF pair is removed, no lone CR or LF is left, so every line ends with the
    // pair.
    EXPECT_EQ (raw.replace ("\r\n", "").indexOfAnyOf ("\r\n"), -1);

    // The folder operations compute paths only.
    EXPECT_FALSE (Settings::cacheDirectory().exists());
    EXPECT_FALSE (Settings::logsDirectory().exists());
    EXPECT_FALSE (Settings::downloadsDirectory().exists());
    EXPECT_EQ (Settings::logsDirectory(), Settings::appDataDirectory().getChildFile ("logs"));
    EXPECT_EQ (Settings::cacheDirectory(), Settings::appDataDirectory().getChildFile ("cache"));
    EXPECT_EQ (Settings::downloadsDirectory(), Settings::appDataDirectory().getChildFile ("downloads"));
}

TEST_F (SettingsTest, AnExistingClientIdIsKeptAndTheFileIsNotRewritten)
{
    {
        Settings first;
        // The second object reads the id the first one wrote instead of generating a new one.
        Settings second;
        EXPECT_EQ (first.clientId(), second.clientId());
    }

    // The id is not hex, and there is an unknown member. Both are kept as they are.
    const juce::String handWritten = R"({"client_id":"not-hex-but-mine","extra":[1,2]})";
    writeSettings (handWritten);
    Settings settings;
    EXPECT_EQ (settings.clientId(), "not-hex-but-mine");
    // Byte-for-byte the same text, so the file was not rewritten.
    EXPECT_EQ (settingsFile().loadFileAsString(), handWritten);
}

TEST_F (SettingsTest, AFileThatIsNoObjectIsMovedAsideAndReplaced)
{
    // Nesting far past any real file is refused before the parser, whose recursion it would overflow.
    const juce::StringArray badFiles{
        "[1, 2, 3]", "this is not json",    "42",
        "\"text\"",  "{\"unterminated\": ", "{\"a\":" + juce::String::repeatedString ("[", 60000)};
    for (const auto& bad : badFiles)
    {
        // Only the first 40 characters are traced, since the last case holds 60000 brackets.
        SCOPED_TRACE (bad.substring (0, 40).toStdString());
        clean();
        writeSettings (bad);

        Settings settings;

        const auto content = fileContent();
        auto* object = content.getDynamicObject();
        ASSERT_NE (object, nullptr);
        EXPECT_EQ (object->getProperties().size(), 1);
        EXPECT_TRUE (isClientId (settings.clientId()));
        EXPECT_EQ (settings.clientId(), object->getProperty ("client_id").toString());
        // The broken text is kept as it was in settings.json.bad, and a new file with a fresh id
        // takes its place.
        EXPECT_EQ (Settings::appDataDirectory().getChildFile ("settings.json.bad").loadFileAsString(), bad);
    }

    // A newer broken file replaces an older copy.
    writeSettings ("second broken");
    Settings settings;
    EXPECT_EQ (Settings::appDataDirectory().getChildFile ("settings.json.bad").loadFileAsString(), "second broken");
}

TEST_F (SettingsTest, AFileReplacedWhileItIsReadIsReadWhole)
{
    // Another copy of the program writes the file (a new file moved over it) again and again
    // while this one reads it: every read sees one whole file, never a valid one cut short.
    const juce::String longer =
        R"({"client_id": "kept-id", "pad": ")" + juce::String::repeatedString ("x", 20000) + "\"}";
    const juce::String shorter = R"({"client_id": "kept-id"})";
    writeSettings (longer);
    Settings settings;

    std::atomic<bool> done{false};
    std::thread writer (
        [&]
        {
            for (int i = 0; !done; ++i)
            {
                // Each write goes to a temporary file next to the target, then replaces the target
                // whole.
                juce::TemporaryFile temp (settingsFile());
                temp.getFile().replaceWithText (i % 2 == 0 ? shorter : longer);
                temp.overwriteTargetFileWithTemporary();
            }
        });

    // The window between opening and reading is short: many reads are needed to hit it.
    const auto bad = Settings::appDataDirectory().getChildFile ("settings.json.bad");
    const auto until = juce::Time::getMillisecondCounter() + 5000;
    // Up to 200000 reloads or five seconds, stopping early if a .bad copy appears, which would
    // mean a read saw a cut-short file.
    for (int i = 0; i < 200000 && juce::Time::getMillisecondCounter() < until && !bad.exists(); ++i)
        settings.reload();
    done = true;
    writer.join();

    EXPECT_FALSE (bad.exists());
    EXPECT_EQ (settings.clientId(), "kept-id");
}

TEST_F (SettingsTest, AnEmptyClientIdIsRegeneratedAndOtherKeysSurvive)
{
    // An empty id counts as missing. The other keys, including a nested object, must come through
    // unchanged.
    writeSettings (R"({"client_id": "", "last_email": "a@b.example", "window": {"w": 800, "ratio": 0.125}})");

    Settings settings;

    EXPECT_TRUE (isClientId (settings.clientId()));
    auto content = fileContent();
    EXPECT_EQ (content["client_id"].toString(), settings.clientId());
    EXPECT_EQ (content["last_email"].toString(), "a@b.example");
    EXPECT_EQ (static_cast<int> (content["window"]["w"]), 800);
    // 0.125 is exact in binary, so it survives the write and the re-read without rounding.
    EXPECT_DOUBLE_EQ (static_cast<double> (content["window"]["ratio"]), 0.125);
    // An empty id makes the file neither broken nor moved aside.
    EXPECT_FALSE (Settings::appDataDirectory().getChildFile ("settings.json.bad").exists());
}

TEST_F (SettingsTest, SettersReachTheDiskOnlyAtSave)
{
    Settings settings;
    const auto id = settings.clientId();
    EXPECT_EQ (settings.lastEmail(), "");
    EXPECT_FALSE (settings.rememberMe());

    settings.setRememberMe (true);
    settings.setLastEmail ("user@example.com");
    settings.set ("custom", "kept");
    EXPECT_TRUE (settings.rememberMe());
    // The setters change only memory, so the file still lacks last_email until save.
    EXPECT_FALSE (fileContent().hasProperty ("last_email"));

    settings.save();
    auto content = fileContent();
    // Saved as a JSON boolean, not as a number.
    EXPECT_TRUE (content["remember_me"].isBool());
    EXPECT_TRUE (static_cast<bool> (content["remember_me"]));
    EXPECT_TRUE (content["last_email"].isString());
    EXPECT_EQ (content["last_email"].toString(), "user@example.com");

    Settings again;
    EXPECT_EQ (again.clientId(), id);
    EXPECT_EQ (again.lastEmail(), "user@example.com");
    EXPECT_TRUE (again.rememberMe());
    EXPECT_EQ (again.get ("custom", "missing").toString(), "kept");
    // The second argument of get is returned for a key that is absent.
    EXPECT_EQ (again.get ("absent", "fallback").toString(), "fallback");

    settings.setLastEmail ("changed@example.com");
    // reload reads the file again, discarding the unsaved change made just above.
    settings.reload();
    EXPECT_EQ (settings.lastEmail(), "user@example.com");
}

TEST_F (SettingsTest, ValuesOfAnotherJsonTypeAreConverted)
{
    // A number id becomes the string "12345", and 1 becomes true for remember_me.
    writeSettings (R"({"client_id": 12345, "last_email": 7, "remember_me": 1})");
    Settings settings;
    EXPECT_EQ (settings.clientId(), "12345");
    EXPECT_EQ (settings.lastEmail(), "7");
    EXPECT_TRUE (settings.rememberMe());
}

TEST_F (SettingsTest, ApiBaseComesFromTheEnvironmentThenTheFileThenTheDefault)
{
    // The default is both the fallback and the test for an override: a result equal to it counts
    // as not overridden.
    const auto fallback = Settings::defaultApiBase();

    struct Case
    {
        // A null pointer means the variable is left unset, and a void file value means the key is
        // not set at all.
        const char* env; // nullptr: not set
        juce::var file;  // void: no "api_base" key
        juce::String expected;
    };
    const Case cases[] = {
        {"  https://api.example.com/api/v2//  ", "https://file.example/api", "https://api.example.com/api/v2"},
        {"http://evil.example/api", " https://file.example/api/ ", "https://file.example/api"},
        {nullptr, "https://file.example/api///", "https://file.example/api"},
        {"HTTP://LocalHost:8080/api/v2/", {}, "HTTP://LocalHost:8080/api/v2"},
        {"http://127.0.0.1:9000/x?y=1", {}, "http://127.0.0.1:9000/x?y=1"},
        {"http://[::1]:8080/api", {}, "http://[::1]:8080/api"},
        {"hTtPs://Mixed.Example/API", {}, "hTtPs://Mixed.Example/API"},
        // The host a connection would go to is evil.example, whatever comes before "@".
        {"http://localhost:80@evil.example/api", {}, fallback},
        // User information is refused wherever it comes from; an "@" after the host is no such thing.
        {"https://ann:pw@api.example.com/api/v2", " https://file.example/api ", "https://file.example/api"},
        {nullptr, "https://ann@file.example/api", fallback},
        {"https://api.example.com/api/v2?by=a@b", {}, "https://api.example.com/api/v2?by=a@b"},
        {"ftp://files.example/api", "not a url", fallback},
        {"https://", {}, fallback},
        {"   ", 42, fallback},
        {nullptr, true, fallback},
        {"", {}, fallback},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.env == nullptr ? "(unset)" : c.env) + " / " + c.file.toString());
        // Clean for each case, so an environment value from the last case does not carry over.
        clean();
        if (c.env != nullptr)
            setenv ("QELO_API_BASE", c.env, 1);

        Settings settings;
        // Set in memory only; apiBase reads it without a save.
        if (!c.file.isVoid())
            settings.set ("api_base", c.file);

        EXPECT_EQ (settings.apiBase(), c.expected);
        // A result differing from the default is reported as an override, and a result equal to it
        // is not.
        EXPECT_EQ (settings.isApiBaseOverridden(), c.expected != fallback);
    }
}

TEST_F (SettingsTest, TheDefaultWrittenOutIsNotAnOverride)
{
    // After trimming and removing the slash, the environment value equals the default, so it is
    // reported as no override.
    setenv ("QELO_API_BASE", (" " + Settings::defaultApiBase() + "/ ").toRawUTF8(), 1);
    Settings settings;
    EXPECT_EQ (settings.apiBase(), Settings::defaultApiBase());
    EXPECT_FALSE (settings.isApiBaseOverridden());
}

TEST_F (SettingsTest, ValidationGivesTheReasonOfARefusal)
{
    struct Case
    {
        juce::String candidate;
        bool accepted;
        juce::String reason;
    };
    const Case cases[] = {
        {"https://api.example.com/api/v2", true, "untouched"},
        {"http://localhost/anything", true, "untouched"},
        {"ftp://files.example", false, "scheme must be https"},
        {"file:///etc/passwd", false, "not a well-formed URL"},
        {"http://example.com/api", false, "plain http is only accepted for 127.0.0.1 / localhost (development)"},
        {"http://127.0.0.1.example.com/", false, "plain http is only accepted for 127.0.0.1 / localhost (development)"},
        {"", false, "not a well-formed URL"},
        {"api.example.com/api", false, "not a well-formed URL"},
        {"https://ann:pw@api.example.com/api", false,
         "user information (name or password) before the host is not accepted"},
        {"http://ann@127.0.0.1:8765/api", false, "user information (name or password) before the host is not accepted"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.candidate.toStdString());
        // Preset, so a case that expects "untouched" shows that acceptance leaves the reason as it
        // was.
        juce::String reason = "untouched";
        EXPECT_EQ (Settings::validateApiBase (c.candidate, reason), c.accepted);
        EXPECT_EQ (reason, c.reason);
    }
}

TEST_F (SettingsTest, OnlyARefusalForUserInformationIsTold)
{
    // An ftp value is refused, but its reason is not kept for apiBaseRefusal.
    setenv ("QELO_API_BASE", "ftp://files.example/api", 1);
    Settings settings;
    EXPECT_EQ (settings.apiBaseRefusal(), "");

    // User information in the file value is refused, falling back to the default, and this refusal
    // is the one given as a reason.
    settings.set ("api_base", "https://ann:pw@file.example/api");
    EXPECT_EQ (settings.apiBase(), Settings::defaultApiBase());
    EXPECT_EQ (settings.apiBaseRefusal(),
               "api_base refused: user information (name or password) before the host is not accepted");
}

TEST_F (SettingsTest, WorkersReadWhileTheMessageThreadWrites)
{
    Settings settings;
    const auto id = settings.clientId();
    std::atomic<bool> done{false};

    // Reads the id and the API base on another thread while the loop below writes and saves.
    std::thread reader (
        [&]
        {
            while (!done)
            {
                EXPECT_EQ (settings.clientId(), id);
                EXPECT_FALSE (settings.apiBase().isEmpty());
            }
        });

    // Growing the object moves its storage; readers must never see it half-moved.
    for (int i = 0; i < 2000; ++i)
    {
        settings.set ("key" + juce::String (i), i);
        settings.setLastEmail ("user" + juce::String (i) + "@example.com");
        // Saves every 200 steps. The last save is at i = 1800, after key1800 was set in the same
        // step, so a fresh object finds "1800".
        if (i % 200 == 0)
            settings.save();
    }
    done = true;
    reader.join();

    Settings again;
    EXPECT_EQ (again.get ("key1800", -1).toString(), "1800");
}
