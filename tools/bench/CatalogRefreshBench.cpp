/*
 * Times a catalog refresh against the fake account API, seeded with a chosen number of products,
 * each with a manifest and a generated picture, all owned by one user. HOME and QELO_API_BASE are
 * pointed at a scratch folder and the fake server before Settings, Log and ApiClient are created.
 * Each refresh starts from an empty picture cache and is driven by running the message loop until
 * its callback fires and its pictures are done. Its time per request is then compared with two
 * peers fetching every manifest from the same server with the same headers, the framework's URL
 * stream and a single curl process, all as medians over the runs.
 */
#include "tools/bench/CatalogRefreshBench.h"

#include "core/ApiClient.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "services/Catalog.h"
#include "tools/fakeapi/FakeApiServer.h"
#include "tools/fakeapi/FakePng.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qlm
{
namespace
{
constexpr const char* benchUser = "bench@example.com";

double secondsSince (juce::int64 startTicks)
{
    return juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - startTicks);
}

// One catalog refresh from scratch (empty picture cache); the time and the requests it made.
bool timeOneRefresh (FakeApiServer& server, ApiClient& api, Log& log, const juce::File& cache, double& listSeconds,
                     double& seconds, size_t& requests)
{
    // Deleting the cache makes every picture be fetched again, so each run does the same work.
    cache.deleteRecursively();
    Catalog catalog (api, log, cache);

    bool done = false, ok = false;
    // Requests are counted as a difference, so earlier runs and the setup are left out.
    const auto before = server.requestCount();
    const auto start = juce::Time::getHighResolutionTicks();

    catalog.refresh (
        [&] (bool success, const juce::String&)
        {
            ok = success;
            done = true;
        });

    // The refresh reports through its callback, which this loop waits for by running the message
    // loop in 1 ms slices.
    while (!done)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

    // The list is shown by now; the pictures follow, and count with it here.
    listSeconds = secondsSince (start);
    while (catalog.picturesPending())
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

    seconds = secondsSince (start);
    requests = server.requestCount() - before;
    // A refresh that succeeds with no entries counts as failed.
    return ok && catalog.entries().size() > 0;
}

// The framework's own URL stream asking the same server for every manifest, one after another.
bool timeFrameworkStream (FakeApiServer& server, const juce::String& headers, int products, double& secondsPerRequest)
{
    const auto start = juce::Time::getHighResolutionTicks();

    for (int i = 0; i < products; ++i)
    {
        int status = 0;
        // Redirects are not followed, and every reply must be a non-empty body with status 200,
        // else the run fails.
        auto stream = juce::URL (juce::String (server.baseUrl()) + "/products/product-" + juce::String (i))
                          .createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                                  .withExtraHeaders (headers)
                                                  .withConnectionTimeoutMs (20000)
                                                  .withStatusCode (&status)
                                                  .withNumRedirectsToFollow (0));
        if (stream == nullptr || stream->readEntireStreamAsString().isEmpty() || status != 200)
            return false;
    }

    // The average over all manifests, e.g. 200 manifests in 1 s give 5 ms each.
    secondsPerRequest = secondsSince (start) / products;
    return true;
}

// The same server asked by curl, one process fetching every manifest one after another.
bool timeCurl (FakeApiServer& server, const juce::StringArray& headers, int products, const juce::File& work,
               double& secondsPerRequest)
{
    const auto config = work.getChildFile ("curl.config");
    juce::String text;
    // silent and show-error keep the output quiet but still report errors, fail turns HTTP errors
    // into a failed exit, and each url below is paired with output /dev/null.
    text << "silent\nshow-error\nfail\n";

    for (const auto& header : headers)
        text << "header = \"" << header << "\"\n";

    for (int i = 0; i < products; ++i)
        text << "url = \"" << server.baseUrl() << "/products/product-" << i << "\"\noutput = \"/dev/null\"\n";

    if (!config.replaceWithText (text))
        return false;

    juce::ChildProcess curl;
    const auto start = juce::Time::getHighResolutionTicks();

    if (!curl.start (juce::StringArray{"curl", "--config", config.getFullPathName()}))
        return false;

    // Reading all output waits for curl to end, so the time covers every transfer and the exit
    // code is final.
    curl.readAllProcessOutput();
    const auto seconds = secondsSince (start);
    secondsPerRequest = seconds / products;
    return curl.getExitCode() == 0;
}
} // namespace

int runCatalogRefreshBench (int products, int runs)
{
    juce::ScopedJuceInitialiser_GUI juce;
    auto work = juce::File::createTempFile ("qlm-bench-catalog");
    work.createDirectory();
    ::setenv ("HOME", work.getFullPathName().toRawUTF8(), 1); // settings, log and cache stay in the scratch folder

    FakeApiServer server;
    if (!server.start())
    {
        std::fprintf (stderr, "catalog: the fake account API did not start\n");
        return 1;
    }
    ::setenv ("QELO_API_BASE", server.baseUrl().c_str(), 1);

    server.addUser (benchUser, "bench");
    for (int i = 0; i < products; ++i)
    {
        const auto id = "product-" + std::to_string (i);
        // Each product gets its own 64 by 64 PNG, and the value addPicture returns becomes the
        // manifest's image_url.
        const auto picture = server.addPicture (id + ".png", makeFakePng (64, 64, (uint8_t)i, 80, 160));
        server.addProduct (R"({"product_id":")" + id + R"(","name":"Product )" + std::to_string (i) +
                           R"(","current_version":"1.0.0","image_url":")" + picture +
                           R"(","install":{"windows":{"inno_app_id":")" + id +
                           R"("}},"versions":[{"version":"1.0.0","installers":[]}]})");
        server.ownProduct (benchUser, id);
    }

    Settings settings;
    Log log (Settings::logsDirectory(), "qlm.log");
    ApiClient api (settings, log);
    const auto tokens = server.issueTokens (benchUser);
    // The access token is set to expire an hour from now (3600 * 1000 ms).
    api.setTokens ({tokens.accessToken, tokens.refreshToken, juce::Time::currentTimeMillis() + 3600 * 1000LL});

    std::vector<double> perRequest;
    size_t requests = 0;
    double total = 0, listSeconds = 0;

    for (int run = 0; run < runs; ++run)
    {
        double seconds = 0;
        if (!timeOneRefresh (server, api, log, Settings::cacheDirectory(), listSeconds, seconds, requests))
        {
            std::fprintf (stderr, "catalog: the refresh failed\n");
            return 1;
        }
        // A refresh's time per request spreads its total over list, manifest and picture requests
        // alike.
        perRequest.push_back (seconds / (double)requests);
        // Only the last run's total and list time are kept for the summary line.
        total = seconds;
    }

    // The request headers the client sends, so both peers are served the same way.
    const juce::StringArray headers{"Accept: application/json", "X-Qelo-Client: " + api.userAgent(),
                                    "X-Qelo-Client-Id: " + settings.clientId(),
                                    "Authorization: Bearer " + juce::String (tokens.accessToken)};

    std::vector<double> frameworkPerRequest, curlPerRequest;
    for (int run = 0; run < runs; ++run)
    {
        double seconds = 0;
        // JUCE takes extra headers as one string, lines split by CRLF.
        if (!timeFrameworkStream (server, headers.joinIntoString ("\r\n"), products, seconds))
        {
            std::fprintf (stderr, "catalog: the framework stream failed\n");
            return 1;
        }
        frameworkPerRequest.push_back (seconds);

        if (!timeCurl (server, headers, products, work, seconds))
        {
            std::fprintf (stderr, "catalog: curl failed\n");
            return 1;
        }
        curlPerRequest.push_back (seconds);
    }

    // No empty check, since runs is at least 1 as main parses it.
    auto median = [] (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        return v[v.size() / 2];
    };
    const auto refreshMs = median (perRequest) * 1000.0;
    const auto frameworkMs = median (frameworkPerRequest) * 1000.0;
    const auto curlMs = median (curlPerRequest) * 1000.0;

    std::printf ("catalog refresh: %d products, %zu requests (list, manifests, pictures), last run %.0f ms, "
                 "the list shown after %.0f ms of it\n",
                 products, requests, total * 1000.0, listSeconds * 1000.0);
    std::printf ("  catalog refresh        %8.3f ms per request (median of %d runs)\n", refreshMs, runs);
    std::printf ("  framework URL stream   %8.3f ms per request (GET of each manifest)\n", frameworkMs);
    std::printf ("  curl, same server      %8.3f ms per request (GET of each manifest)\n", curlMs);
    std::printf ("  refresh / curl         %8.2fx (goal: at most 2x)\n", refreshMs / curlMs);
    std::printf ("  refresh / framework    %8.2fx\n", refreshMs / frameworkMs);

    server.stop();
    work.deleteRecursively();
    return 0;
}
} // namespace qlm
