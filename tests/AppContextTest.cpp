/*
 * Runs whole AppContext objects with the platform layer replaced by a ScriptedPlatform and, in two
 * tests, the API pointed at a FakeApiServer through QELO_API_BASE. One test checks which API base
 * the context logs right after the log's start line. The other two destroy the context while work
 * is still running. They check that no callback, progress report or platform run follows and that
 * the log ends with its closing line.
 */
#include "services/AppContext.h"

#include "ScriptedPlatform.h"
#include "ServiceTestSupport.h"
#include "platform/ScopedPlatformOverride.h"

#include <gtest/gtest.h>

using namespace qlm;
using namespace qlm::testing;

namespace
{
// Reads the log file shared by every context, with the trailing newline trimmed so the last
// element is the last real line.
juce::StringArray logLines()
{
    return juce::StringArray::fromLines (ApiHarness::logFile().loadFileAsString().trimEnd());
}

// The line after the log's last start line.
juce::String lineAfterStart()
{
    const auto lines = logLines();
    // Scans from the end so the newest context's start line is used. StringArray indexing past the
    // end yields an empty string.
    for (int i = lines.size() - 1; i >= 0; --i)
        if (lines[i].contains ("[log] QELO License Manager ") && lines[i].contains (" started ("))
            return lines[i + 1];
    return {};
}
} // namespace

TEST (AppContext, WritesTheApiBaseInUseAfterTheLogStartLine)
{
    ScriptedPlatform fake;
    ScopedPlatformOverride override (fake);

    {
        AppContext context;
        // With no override the default base is logged bare, and the install worker runs on a
        // thread named QlmInstall.
        EXPECT_TRUE (lineAfterStart().endsWith ("[app] API base " + Settings::defaultApiBase()));
        EXPECT_EQ (context.installManager.getThreadName(), "QlmInstall");
    }
    // Destroying the context closes the log, which writes this final line.
    EXPECT_TRUE (logLines().strings.getLast().endsWith ("[log] log closed"));

    {
        Settings settings;
        // A saved api_base with a trailing slash is logged with the slash removed and marked
        // overridden.
        settings.set ("api_base", "https://accounts.example.org/api/v2/");
        settings.save();
    }
    {
        AppContext context;
        EXPECT_TRUE (lineAfterStart().endsWith ("[app] API base https://accounts.example.org/api/v2 (overridden)"))
            << lineAfterStart();
    }

    ::setenv ("QELO_API_BASE", "http://127.0.0.1:9/api/v2", 1);
    {
        // The environment variable takes precedence over the setting saved earlier, so its base is
        // the one logged.
        AppContext context;
        EXPECT_TRUE (lineAfterStart().endsWith ("[app] API base http://127.0.0.1:9/api/v2 (overridden)"))
            << lineAfterStart();
    }
    ::unsetenv ("QELO_API_BASE");
}

TEST (AppContext, TornDownWhileAnInstallAndAnUpdateDownloadRun)
{
    FakeApiServer server;
    ASSERT_TRUE (server.start());
    ::setenv ("QELO_API_BASE", server.baseUrl().c_str(), 1);
    ScriptedPlatform fake;
    ScopedPlatformOverride override (fake);

    server.addUser ("ann@example.com", "pw");
    server.addProduct (R"({"product_id":"synth","name":"Qelo Synth","install":{"windows":{"inno_app_id":"S"}}})");
    server.ownProduct ("ann@example.com", "synth", "L1");
    FakeInstaller installer;
    installer.productId = "synth";
    installer.version = "1.0.0";
    installer.bytes = std::string (2 << 20, 'i');
    ASSERT_TRUE (server.addInstaller (installer));
    FakeRelease release;
    release.version = "1.1.0";
    release.bytes = std::string (2 << 20, 'r');
    ASSERT_TRUE (server.setRelease (release));
    // Both downloads under /downloads/files/ get slow answers and each body is 2 MiB. This keeps
    // the install and the self-update download running when the context is destroyed.
    server.queue ("/downloads/files/*", {FakeAnswer::realSlow (16 * 1024, 20), FakeAnswer::realSlow (16 * 1024, 20)});

    auto context = std::make_unique<AppContext>();
    const auto tokens = server.issueTokens ("ann@example.com");
    context->apiClient.setTokens ({tokens.accessToken, tokens.refreshToken, 0});

    Catalog::Entry entry;
    entry.item.license_id = "L1";
    entry.item.product_id = "synth";
    entry.manifest = parseManifest (juce::JSON::parse (juce::String (server.manifest ("synth"))));

    bool installDone = false, updateDone = false, quit = false;
    juce::StringArray installProgress, updateProgress;
    context->selfUpdate.quitRequest = [&] { quit = true; };
    context->installManager.start (
        InstallManager::Operation::Install, entry, [&] (InstallManager::Progress p) { installProgress.add (p.text); },
        [&] (InstallManager::Outcome) { installDone = true; });
    context->selfUpdate.downloadAndInstall ([&] (const juce::String& t, double) { updateProgress.add (t); },
                                            [&] (bool, const juce::String&) { updateDone = true; });
    // Waits until the install has requested its download grant and reported 0%, then lets both
    // downloads run briefly.
    ASSERT_TRUE (runUntil ([&] { return server.requestsTo ("/api/v2/license-manager/download").size() == 1
                                        && installProgress.contains ("Downloading 0%"); }));
    runFor (100);

    context.reset();
    // Counts are taken right after teardown. Nothing may be added to them during the further
    // runFor wait.
    const auto installReports = installProgress.size();
    const auto updateReports = updateProgress.size();
    runFor (300);

    EXPECT_FALSE (installDone);
    EXPECT_FALSE (updateDone);
    EXPECT_FALSE (quit);
    EXPECT_EQ (installProgress.size(), installReports);
    EXPECT_EQ (updateProgress.size(), updateReports);
    // No installer was launched through the platform, and the downloads directory holds no
    // leftover file.
    EXPECT_TRUE (fake.recordedRuns().empty());
    EXPECT_TRUE (Settings::downloadsDirectory().findChildFiles (juce::File::findFiles, false).isEmpty());

    const auto lines = logLines();
    EXPECT_TRUE (lines.strings.getLast().endsWith ("[log] log closed"));
    EXPECT_TRUE (ApiHarness::logFile().loadFileAsString().contains ("[install] install Qelo Synth"));
    ::unsetenv ("QELO_API_BASE");
    server.stop();
}

// Closing while every service waits on a server that does not answer: each worker ends well
// within its wait, so none is killed (which aborts the process), the one that waits for the
// other's token refresh included.
TEST (AppContext, TornDownWhileEveryServiceWaitsOnAServerThatDoesNotAnswer)
{
    FakeApiServer server;
    ASSERT_TRUE (server.start());
    ::setenv ("QELO_API_BASE", server.baseUrl().c_str(), 1);
    ScriptedPlatform fake;
    ScopedPlatformOverride override (fake);

    server.addUser ("ann@example.com", "pw");
    server.addProduct (R"({"product_id":"synth","name":"Qelo Synth","install":{"windows":{"inno_app_id":"S"}}})");
    server.ownProduct ("ann@example.com", "synth", "L1");
    // These three endpoints get queued answers that keep their requests waiting, so the token
    // refresh, the self-update check and the password reset all hang.
    for (const auto* path : {"/auth/refresh", "/license-manager/latest", "/auth/password-reset"})
        server.queue (path, FakeAnswer::real (60000));

    auto context = std::make_unique<AppContext>();
    const auto tokens = server.issueTokens ("ann@example.com");
    // Expired: the catalog's and the install's requests both refresh first, one after the other.
    context->apiClient.setTokens (
        {tokens.accessToken, tokens.refreshToken, juce::Time::currentTimeMillis() - 1000});

    Catalog::Entry entry;
    entry.item.license_id = "L1";
    entry.item.product_id = "synth";
    entry.manifest = parseManifest (juce::JSON::parse (juce::String (server.manifest ("synth"))));

    int callbacks = 0;
    juce::StringArray installProgress;
    context->catalog.refresh ([&] (bool, const juce::String&) { ++callbacks; });
    context->installManager.start (
        InstallManager::Operation::Install, entry, [&] (InstallManager::Progress p) { installProgress.add (p.text); },
        [&] (InstallManager::Outcome) { ++callbacks; });
    context->selfUpdate.check ([&] (SelfUpdate::State) { ++callbacks; });
    context->authManager.requestPasswordReset ("ann@example.com", [&] (const AuthManager::Result&) { ++callbacks; });
    // Only three requests reach the server, because the install's request waits behind the
    // catalog's token refresh.
    ASSERT_TRUE (runUntil ([&] { return server.requestCount() == 3 && installProgress.contains ("Requesting download..."); }));

    context.reset();
    runFor (200);

    // No service calls back once the context is gone, not even to report cancellation. Each
    // pending request shows up in the log as cancelled instead.
    EXPECT_EQ (callbacks, 0);
    const auto log = ApiHarness::logFile().loadFileAsString();
    for (const auto* line : {"[api] POST /auth/refresh -> cancelled", "[api] GET /license-manager/latest?platform=windows&arch=x64 -> cancelled",
                             "[api] POST /auth/password-reset -> cancelled", "[api] POST /downloads/request -> cancelled"})
        EXPECT_TRUE (log.contains (line)) << line;
    EXPECT_TRUE (logLines().strings.getLast().endsWith ("[log] log closed"));
    ::unsetenv ("QELO_API_BASE");
    server.stop();
}
