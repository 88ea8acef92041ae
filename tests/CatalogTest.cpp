#include "services/Catalog.h"

#include "CountingPeer.h"
#include "RefusedPort.h"
#include "ServiceTestSupport.h"
#include "platform/IPlatform.h"
#include "platform/ScopedPlatformOverride.h"
#include "tests/InstalledByIdPlatform.h"
#include "tools/fakeapi/FakePng.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

using namespace qlm;
using namespace qlm::testing;

namespace
{
std::string manifestJson (const std::string& id, const std::string& name, const std::string& imageUrl)
{
    return R"({"product_id":")" + id + R"(","name":")" + name + R"(","current_version":"2.0","image_url":")" +
           imageUrl + R"(","install":{"windows":{"inno_app_id":")" + id + R"("}},"versions":[]})";
}

struct CatalogTest : ::testing::Test
{
    static constexpr const char* user = "ann@example.com";
    static constexpr const char* account = "id:ann";

    CatalogTest() : override (fakePlatform)
    {
        cacheDir.deleteRecursively();
        harness.server.addUser (user, "pw");
        harness.signIn (user);
    }

    // Adds a product with a picture and gives the user an owned item of it.
    std::string own (const std::string& productId, const std::string& licenseId, const std::string& pictureBytes)
    {
        const auto url = harness.server.addPicture (productId + ".png", pictureBytes);
        harness.server.addProduct (manifestJson (productId, "Product " + productId, url));
        return harness.server.ownProduct (user, productId, licenseId);
    }

    // A catalogue signed in as the user, its sign-in's change message delivered.
    std::unique_ptr<Catalog> makeCatalog()
    {
        auto catalog = std::make_unique<Catalog> (*harness.api, *harness.log, cacheDir);
        catalog->open (account);
        catalog->dispatchPendingMessages();
        return catalog;
    }

    // Refreshes and waits for the callback, and then for the pictures; events gets "callback"
    // and "change" in order.
    std::pair<bool, juce::String> refreshAndWait (Catalog& catalog, juce::StringArray* events = nullptr)
    {
        bool done = false, ok = false;
        juce::String message;
        catalog.refresh (
            [&] (bool success, const juce::String& text)
            {
                done = true;
                ok = success;
                message = text;
                if (events != nullptr)
                    events->add ("callback");
            });
        EXPECT_TRUE (runUntil ([&] { return done; }));
        EXPECT_TRUE (runUntil ([&] { return !catalog.picturesPending(); }));
        return {ok, message};
    }

    juce::File cacheFile() const { return cacheDir.getChildFile ("catalog.json"); }
    juce::File images() const { return cacheDir.getChildFile ("images"); }

    ApiHarness harness;
    InstalledByIdPlatform fakePlatform;
    ScopedPlatformOverride override;
    juce::File cacheDir = Settings::cacheDirectory();
    std::string png = makeFakePng (4, 3, 200, 10, 10);
};
} // namespace

TEST_F (CatalogTest, RefreshBuildsEntriesInListOrderAndWritesTheCacheFile)
{
    own ("synth", "L1", png);
    own ("verb", "L2", png);
    own ("drums", "L3", png);
    fakePlatform.setInstalled ("synth", "1.0");
    harness.server.queue ("/products/verb", FakeAnswer::error (404, "product_not_found", "gone"));

    auto catalog = makeCatalog();
    juce::StringArray events;
    ChangeCounter changes (&events);
    catalog->addChangeListener (&changes);

    const auto [ok, message] = refreshAndWait (*catalog, &events);
    ASSERT_TRUE (ok);
    EXPECT_EQ (message, "");
    ASSERT_TRUE (runUntil ([&] { return changes.count >= 1; }));
    EXPECT_TRUE (events.joinIntoString (",").startsWith ("callback,change")) << events.joinIntoString (",");

    const auto list = catalog->entries();
    ASSERT_EQ (list.size(), 3);
    EXPECT_EQ (list[0].item.license_id, "L1");
    EXPECT_EQ (list[1].item.license_id, "L2");
    EXPECT_EQ (list[2].item.license_id, "L3");

    EXPECT_TRUE (list[0].manifest.valid);
    EXPECT_EQ (list[0].displayName(), "Product synth");
    EXPECT_TRUE (list[0].detection.installed);
    EXPECT_TRUE (list[0].hasUpdate());
    EXPECT_EQ (list[0].image, images().getChildFile ("synth.png"));

    // The failed manifest: kept as an invalid entry, not detected, picture from the summary.
    EXPECT_FALSE (list[1].manifest.valid);
    EXPECT_FALSE (list[1].detection.installed);
    EXPECT_EQ (fakePlatform.detections ("verb"), 0);
    EXPECT_EQ (list[1].image, images().getChildFile ("verb.png"));

    for (const auto& e : list)
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (e.image.loadFileAsData (bytes)) << e.image.getFullPathName();
        EXPECT_EQ (std::string (static_cast<const char*> (bytes.getData()), bytes.getSize()), png);
    }

    const auto log = harness.logText();
    EXPECT_TRUE (log.contains ("[catalog] manifest fetch failed for verb: product_not_found"));
    EXPECT_TRUE (log.contains ("[catalog] synchronised 3 product(s)"));

    // The cache file: records in list order, the failed manifest as null, CR LF line ends.
    const auto text = cacheFile().loadFileAsString();
    EXPECT_TRUE (text.contains ("\r\n"));
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n'));
    const auto json = juce::JSON::parse (text);
    const auto* records = json["entries"].getArray();
    ASSERT_NE (records, nullptr);
    ASSERT_EQ (records->size(), 3);
    EXPECT_EQ ((*records)[0]["license"]["license_id"].toString(), "L1");
    EXPECT_EQ ((*records)[0]["manifest"]["product_id"].toString(), "synth");
    EXPECT_TRUE ((*records)[1]["license"].isObject());
    EXPECT_TRUE ((*records)[1].getDynamicObject()->hasProperty ("manifest"));
    EXPECT_TRUE ((*records)[1]["manifest"].isVoid());
    EXPECT_TRUE (json["saved_at"].toString().isNotEmpty());
    EXPECT_EQ (json["account"].toString(), account);
    EXPECT_TRUE (text.indexOf ("\"entries\"") < text.indexOf ("\"saved_at\""));

    catalog->removeChangeListener (&changes);
}

TEST_F (CatalogTest, CacheRecordsKeepTheListElementsWhole)
{
    struct Case
    {
        const char* what;
        std::string body;
        int count;
    };

    const Case cases[] = {
        {"keys the records do not read",
         R"({"products":[{"license_id":"L1","product_id":"synth","seats":3,"product":{"name":"S","extra":[1,2.5]}}]})",
         1},
        {"no products array", R"({"items":[]})", 0},
    };

    harness.server.addProduct (manifestJson ("synth", "Synth", ""));
    auto catalog = makeCatalog();

    for (const auto& c : cases)
    {
        harness.server.queue ("/account/products", FakeAnswer::json (200, c.body));
        ASSERT_TRUE (refreshAndWait (*catalog).first) << c.what;
        EXPECT_EQ (catalog->entries().size(), c.count) << c.what;
        EXPECT_TRUE (harness.logText().contains ("[catalog] synchronised " + juce::String (c.count) + " product(s)"))
            << c.what;

        const auto written = juce::JSON::parse (cacheFile().loadFileAsString())["entries"];
        ASSERT_TRUE (written.isArray()) << c.what;
        ASSERT_EQ (written.size(), c.count) << c.what;

        if (c.count > 0)
        {
            EXPECT_EQ (juce::JSON::toString (written[0]["license"], true),
                       juce::JSON::toString (juce::JSON::parse (c.body)["products"][0], true));
        }
    }
}

TEST_F (CatalogTest, LoadCacheReadsBackAWrittenFile)
{
    own ("synth", "L1", png);
    own ("verb", "L2", png);
    fakePlatform.setInstalled ("synth", "1.5");
    harness.server.queue ("/products/verb", FakeAnswer::error (404, "product_not_found", "gone"));
    ASSERT_TRUE (refreshAndWait (*makeCatalog()).first);

    auto catalog = makeCatalog();
    ChangeCounter changes;
    catalog->addChangeListener (&changes);
    catalog->loadCache();

    const auto list = catalog->entries();
    ASSERT_EQ (list.size(), 2);
    EXPECT_EQ (list[0].item.license_id, "L1");
    EXPECT_TRUE (list[0].manifest.valid);
    EXPECT_EQ (list[0].detection.version, "1.5");
    EXPECT_EQ (list[0].image, images().getChildFile ("synth.png"));
    EXPECT_EQ (list[1].item.license_id, "L2");
    EXPECT_FALSE (list[1].manifest.valid);
    EXPECT_FALSE (list[1].detection.installed);
    EXPECT_EQ (list[1].displayName(), "Product verb");
    EXPECT_NE (catalog->find ("L2"), nullptr);
    EXPECT_EQ (catalog->find ("L9"), nullptr);
    EXPECT_TRUE (runUntil ([&] { return changes.count == 1; }));

    // A file nested past any real cache is not parsed at all: it counts as a file that does not parse.
    cacheFile().replaceWithText ("{\"entries\":" + juce::String::repeatedString ("[", 60000));
    catalog->loadCache();
    EXPECT_EQ (catalog->entries().size(), 0);
    EXPECT_TRUE (runUntil ([&] { return changes.count == 2; }));
    EXPECT_TRUE (harness.logText().contains ("WARN  [catalog] catalog.json damaged (it nests too deeply)"));

    // A file that does not parse empties the list and goes; a missing file changes nothing.
    ASSERT_TRUE (refreshAndWait (*catalog).first);
    catalog->dispatchPendingMessages();
    const auto before = changes.count;
    cacheFile().replaceWithText ("not json");
    catalog->loadCache();
    EXPECT_EQ (catalog->entries().size(), 0);
    EXPECT_FALSE (cacheFile().exists());
    EXPECT_TRUE (runUntil ([&] { return changes.count == before + 1; }));

    catalog->loadCache();
    runFor (50);
    EXPECT_EQ (changes.count, before + 1);
    catalog->removeChangeListener (&changes);
}

TEST_F (CatalogTest, LoadCacheSetsPicturePathsWithoutFetching)
{
    // A valid manifest's empty picture address wins over the summary's; an invalid one does not.
    auto catalog = makeCatalog();
    cacheFile().replaceWithText (R"({"account":"id:ann","entries":[
        {"license":{"license_id":"L1","product_id":"synth","product":{"image_url":"https://cdn.example/s.png"}},
         "manifest":{"product_id":"synth","name":"Synth","image_url":""}},
        {"license":{"license_id":"L2","product_id":"verb","product":{"image_url":"https://cdn.example/v.jpg"}},
         "manifest":null},
        {"license":"not an object","manifest":[1]}]})");

    // A cached picture is found by the format it was stored as, whatever the address says.
    images().getChildFile ("verb.gif").create();

    catalog->loadCache();

    const auto list = catalog->entries();
    ASSERT_EQ (list.size(), 3);
    EXPECT_TRUE (list[0].manifest.valid);
    EXPECT_EQ (list[0].image, juce::File());
    EXPECT_EQ (fakePlatform.detections ("synth"), 1);
    EXPECT_FALSE (list[1].manifest.valid);
    EXPECT_EQ (list[1].image, images().getChildFile ("verb.gif"));
    EXPECT_EQ (fakePlatform.detections ("verb"), 0);
    EXPECT_EQ (list[2].item.license_id, "");
    EXPECT_FALSE (list[2].manifest.valid);
    EXPECT_EQ (harness.server.requestCount(), 0u);
}

TEST_F (CatalogTest, FailedProductListKeepsListAndFile)
{
    struct Case
    {
        const char* what;
        std::vector<FakeAnswer> answers;
        const char* message;
    };

    // A 401 is answered twice: the client refreshes its tokens and asks again.
    const Case cases[] = {
        {"session expired",
         {FakeAnswer::error (401, "token_expired", "x"), FakeAnswer::error (401, "unauthenticated", "x")},
         "Your session has expired. Please log in again."},
        {"forbidden", {FakeAnswer::error (403, "forbidden", "x")}, "You are not allowed to perform this action."},
        {"no connection",
         {FakeAnswer::dropped(), FakeAnswer::dropped(), FakeAnswer::dropped()},
         "Unable to contact the QELO licensing server."},
    };

    own ("synth", "L1", png);
    auto catalog = makeCatalog();
    ASSERT_TRUE (refreshAndWait (*catalog).first);
    const auto fileBefore = cacheFile().loadFileAsString();
    const auto logBefore = harness.logText();

    for (const auto& c : cases)
    {
        harness.server.queue ("/account/products", c.answers);
        const auto [ok, message] = refreshAndWait (*catalog);
        EXPECT_FALSE (ok) << c.what;
        EXPECT_EQ (message, c.message) << c.what;
        EXPECT_EQ (catalog->lastError(), c.message) << c.what;
        EXPECT_EQ (catalog->entries().size(), 1) << c.what;
        EXPECT_EQ (cacheFile().loadFileAsString(), fileBefore) << c.what;
        harness.server.clearQueues();
    }

    EXPECT_FALSE (harness.logText().fromFirstOccurrenceOf (logBefore, false, false).contains ("[catalog]"));

    // A later success clears the last error.
    ASSERT_TRUE (refreshAndWait (*catalog).first);
    EXPECT_EQ (catalog->lastError(), "");
}

TEST_F (CatalogTest, SecondRefreshIsRefusedBeforeRefreshReturns)
{
    own ("synth", "L1", png);
    harness.server.queue ("/account/products", FakeAnswer::real (300));
    auto catalog = makeCatalog();

    bool firstDone = false, firstOk = false;
    catalog->refresh (
        [&] (bool ok, const juce::String&)
        {
            firstDone = true;
            firstOk = ok;
        });

    bool secondCalled = false;
    juce::String secondMessage;
    catalog->refresh (
        [&] (bool ok, const juce::String& message)
        {
            secondCalled = true;
            EXPECT_FALSE (ok);
            secondMessage = message;
        });
    EXPECT_TRUE (secondCalled);
    EXPECT_EQ (secondMessage, "A refresh is already running.");
    EXPECT_EQ (catalog->lastError(), "");

    ASSERT_TRUE (runUntil ([&] { return firstDone; }));
    EXPECT_TRUE (firstOk);
    EXPECT_EQ (catalog->entries().size(), 1);

    // An empty callback is allowed, and the flag is free again.
    ASSERT_TRUE (runUntil ([&] { return !catalog->picturesPending(); }));
    catalog->dispatchPendingMessages();
    ChangeCounter changes;
    catalog->addChangeListener (&changes);
    catalog->refresh ({});
    EXPECT_TRUE (runUntil ([&] { return changes.count == 1; }));
    catalog->removeChangeListener (&changes);
}

TEST_F (CatalogTest, RedetectMergesDetectionsById)
{
    own ("synth", "L1", png);
    own ("verb", "L2", png);
    auto catalog = makeCatalog();
    ASSERT_TRUE (refreshAndWait (*catalog).first);
    EXPECT_EQ (fakePlatform.detections ("synth"), 1);

    ChangeCounter changes;
    catalog->addChangeListener (&changes);

    fakePlatform.setInstalled ("synth", "1.0");
    fakePlatform.setInstalled ("verb", "1.0");
    catalog->redetect ("L2");
    ASSERT_TRUE (runUntil ([&] { return changes.count == 1; }));
    auto list = catalog->entries();
    EXPECT_FALSE (list[0].detection.installed);
    EXPECT_EQ (list[1].detection.version, "1.0");
    EXPECT_EQ (fakePlatform.detections ("synth"), 1);

    // An id nobody has detects nothing and still announces a change.
    catalog->redetect ("nobody");
    ASSERT_TRUE (runUntil ([&] { return changes.count == 2; }));
    EXPECT_EQ (fakePlatform.detections ("synth") + fakePlatform.detections ("verb"), 3);

    // An empty id detects every entry with a valid manifest.
    catalog->redetect ({});
    ASSERT_TRUE (runUntil ([&] { return changes.count == 3; }));
    EXPECT_TRUE (catalog->entries()[0].detection.installed);

    // A re-detection queued behind a refresh lands on the refreshed list by id.
    fakePlatform.setInstalled ("verb", "*");
    catalog->refresh ({});
    catalog->redetect ("L2");
    ASSERT_TRUE (runUntil ([&] { return catalog->entries()[1].detection.version == "5"; }));
    EXPECT_EQ (fakePlatform.detections ("verb"), 5);
    catalog->removeChangeListener (&changes);
}

TEST_F (CatalogTest, ARedetectionQueuedBehindARefreshLeavesTheOtherProductsAsTheRefreshFoundThem)
{
    own ("synth", "L1", png);
    own ("verb", "L2", png);
    auto catalog = makeCatalog();
    ASSERT_TRUE (refreshAndWait (*catalog).first);

    fakePlatform.setInstalled ("synth", "1.0");
    fakePlatform.setInstalled ("verb", "*");
    catalog->refresh ({});
    catalog->redetect ("L2");
    // The message thread is held until the re-detection has run, so it looks at the list before
    // the refresh's result is applied, as when an install ends during a long refresh.
    ASSERT_TRUE (fakePlatform.waitForDetections ("verb", 3, 15000));

    ASSERT_TRUE (runUntil ([&] { return catalog->entries()[1].detection.version == "3"; }));
    EXPECT_TRUE (catalog->entries()[0].detection.installed);
    EXPECT_EQ (catalog->entries()[0].detection.version, "1.0");
    EXPECT_FALSE (catalog->isRefreshing());
}

TEST_F (CatalogTest, ClearEmptiesTheListAndDeletesTheFile)
{
    own ("synth", "L1", png);
    auto catalog = makeCatalog();
    ASSERT_TRUE (refreshAndWait (*catalog).first);
    ASSERT_TRUE (cacheFile().existsAsFile());

    ChangeCounter changes;
    catalog->addChangeListener (&changes);
    catalog->clear();

    EXPECT_EQ (catalog->entries().size(), 0);
    EXPECT_FALSE (cacheFile().exists());
    EXPECT_FALSE (images().getChildFile ("synth.png").exists());
    EXPECT_TRUE (runUntil ([&] { return changes.count == 1; }));
    catalog->removeChangeListener (&changes);
}

TEST_F (CatalogTest, ARefreshOfAnEndedSessionIsDroppedWhole)
{
    own ("synth", "L1", png);
    own ("verb", "L2", png);
    auto catalog = makeCatalog();
    ChangeCounter changes;
    catalog->addChangeListener (&changes);
    const auto dropped = [this] (int times)
    {
        return runUntil ([this, times]
                         { return countOccurrences (harness.logText(), "refresh of an ended session dropped") == times; });
    };

    int times = 0;
    for (const auto& [name, script] : lateRefreshAnswers (harness.server, 800))
    {
        SCOPED_TRACE (name);
        script();
        bool called = false;
        catalog->refresh ([&] (bool, const juce::String&) { called = true; });
        ASSERT_TRUE (harness.server.waitForRequests (harness.server.requestCount() + 1, 5000));

        catalog->clear();
        EXPECT_FALSE (catalog->isRefreshing()) << "the next session's refresh would be refused";
        ASSERT_TRUE (dropped (++times));
        runFor (100);

        EXPECT_FALSE (called);
        EXPECT_FALSE (cacheFile().exists());
        EXPECT_EQ (catalog->entries().size(), 0);
        EXPECT_EQ (catalog->lastError(), "");
        EXPECT_EQ (changes.count, times) << "only the clear's own change message";
    }

    // The next session refreshes as usual.
    ASSERT_TRUE (refreshAndWait (*catalog).first);
    EXPECT_EQ (catalog->entries().size(), 2);
    EXPECT_TRUE (cacheFile().existsAsFile());
    catalog->removeChangeListener (&changes);
}

// A cache is shown only to the account it names: the same account again after an expiry, never
// another, and a file naming none (an earlier version's) is nobody's. What is not shown goes,
// pictures included.
TEST_F (CatalogTest, ACacheIsShownOnlyToTheAccountItNames)
{
    own ("synth", "L1", png);
    auto catalog = makeCatalog();
    ASSERT_TRUE (refreshAndWait (*catalog).first);

    catalog->close();
    EXPECT_TRUE (catalog->entries().isEmpty());
    catalog->open (account);
    EXPECT_EQ (catalog->entries().size(), 1);
    EXPECT_TRUE (images().getChildFile ("synth.png").existsAsFile());

    catalog->close();
    catalog->open ("id:bob");
    EXPECT_TRUE (catalog->entries().isEmpty());
    EXPECT_FALSE (cacheFile().exists());
    EXPECT_FALSE (images().getChildFile ("synth.png").exists());
    catalog.reset();

    // Left by an earlier run, then Ann signs in. Only a file that is hers by its first line
    // keeps the pictures; the log says what the file was.
    struct Case
    {
        const char* text;
        const char* logged;
        bool picturesKept;
    };
    const juce::String record = R"([{"license":{"license_id":"L1","product_id":"synth"},"manifest":null}])";
    const Case cases[] = {
        {R"({"entries":)", "INFO  [catalog] catalog.json names no account (an earlier version's): deleted with the pictures", false},
        {R"({"account":"",  "entries":)", "INFO  [catalog] catalog.json names no account", false},
        {R"({"account":7, "entries":)", "INFO  [catalog] catalog.json names no account", false},
        {R"({"account":"id:bob", "entries":)", "INFO  [catalog] catalog.json of another account: deleted with the pictures", false},
        {"not json", "WARN  [catalog] catalog.json damaged (not a JSON object): deleted with the pictures", false},
        // Hers, cut short by a full disk or garbled further on.
        {R"({"account": "id:ann", "entries": [{"lic)",
         "WARN  [catalog] catalog.json damaged (not a JSON object): deleted, the next refresh writes it anew", true},
        {R"({"account": "id:ann", "entries": 3})",
         "WARN  [catalog] catalog.json damaged (no list of entries): deleted, the next refresh writes it anew", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        const juce::String text (c.text);
        cacheFile().replaceWithText (text.endsWith (":") ? text + record + "}" : text);
        images().getChildFile ("synth.png").replaceWithData (png.data(), png.size());
        const auto logBefore = harness.logText().length();

        const auto next = makeCatalog();
        EXPECT_TRUE (next->entries().isEmpty());
        EXPECT_FALSE (cacheFile().exists());
        EXPECT_EQ (images().getChildFile ("synth.png").exists(), c.picturesKept);
        const auto logged = harness.logText().substring (logBefore);
        EXPECT_TRUE (logged.contains (c.logged)) << logged;
        EXPECT_EQ (countOccurrences (logged, "[catalog] catalog.json"), 1) << logged;
    }
}

// The work of an ended session stops with it and leaves nothing: a refresh held on a manifest
// holds up no refresh of the next account, and a picture held until after the next sign-in is
// neither written nor shown.
TEST_F (CatalogTest, TheWorkOfAnEndedSessionStopsAndLeavesNothing)
{
    own ("synth", "L1", png);
    harness.server.addUser ("bob@example.com", "pw");
    harness.server.addProduct (manifestJson ("drums", "Drums", harness.server.addPicture ("drums.png", png)));
    harness.server.ownProduct ("bob@example.com", "drums", "B1");
    auto catalog = makeCatalog();

    auto manifestGate = std::make_shared<FakeGate>();
    auto pictureGate = std::make_shared<FakeGate>();
    const auto holdManifest = [&] { harness.server.queue ("/products/synth", FakeAnswer::realOnceOpen (manifestGate)); };
    const auto holdPicture = [&] { harness.server.queue ("/api/v2/media/synth.png", FakeAnswer::realOnceOpen (pictureGate)); };
    const auto bobSignsIn = [&] (bool expired)
    {
        if (expired)
            catalog->close();
        else
            catalog->clear();
        harness.signIn ("bob@example.com");
        catalog->open ("id:bob");
        ASSERT_TRUE (refreshAndWait (*catalog).first);
        ASSERT_EQ (catalog->entries().size(), 1);
        EXPECT_EQ (catalog->entries()[0].item.license_id, "B1");
        EXPECT_TRUE (images().getChildFile ("drums.png").existsAsFile());
    };

    for (const bool expired : {true, false})
    {
        SCOPED_TRACE (expired ? "expired" : "logged out");
        bool called = false;

        // Ann's refresh waits on a manifest when her session ends.
        harness.signIn (user);
        catalog->open (account);
        holdManifest();
        const auto manifestsAsked = harness.server.requestsTo ("/api/v2/products/synth").size();
        catalog->refresh ([&] (bool, const juce::String&) { called = true; });
        ASSERT_TRUE (runUntil ([&] { return harness.server.requestsTo ("/api/v2/products/synth").size() > manifestsAsked; }));
        bobSignsIn (expired);
        EXPECT_FALSE (manifestGate->isOpen());
        EXPECT_FALSE (called);

        // Ann's list is in, her picture held when her session ends; it comes in after Bob's.
        harness.signIn (user);
        catalog->open (account);
        holdPicture();
        const auto asked = harness.server.requestsTo ("/api/v2/media/synth.png").size();
        bool listIn = false;
        catalog->refresh ([&] (bool ok, const juce::String&) { listIn = ok; });
        ASSERT_TRUE (runUntil ([&] { return listIn && harness.server.requestsTo ("/api/v2/media/synth.png").size() > asked; }));
        // Bob's pictures came on the worker Ann's held one ran on: hers had ended by then.
        bobSignsIn (expired);
        EXPECT_FALSE (images().getChildFile ("synth.png").exists());
        EXPECT_EQ (catalog->entries().size(), 1);
        EXPECT_TRUE (juce::JSON::parse (cacheFile())["account"] == juce::var ("id:bob"));

        // Frees the server's threads still holding Ann's requests.
        manifestGate->open();
        pictureGate->open();
        manifestGate = std::make_shared<FakeGate>();
        pictureGate = std::make_shared<FakeGate>();
    }
}

TEST_F (CatalogTest, DestroyedWhileAResultIsOnItsWayCallsNothing)
{
    own ("synth", "L1", png);
    harness.server.queue ("/account/products", FakeAnswer::real (200));

    bool called = false;
    ChangeCounter changes;
    {
        auto catalog = makeCatalog();
        catalog->addChangeListener (&changes);
        catalog->refresh ([&] (bool, const juce::String&) { called = true; });
        catalog->redetect ({});
        ASSERT_TRUE (harness.server.waitForRequests (1, 5000));
    } // waits for the running job, whose result is then dropped

    runFor (300);
    EXPECT_FALSE (called);
    EXPECT_EQ (changes.count, 0);
}

TEST (CatalogPictureNames, IdsThatWouldLeaveTheImagesFolderGiveNoFile)
{
    const char* unsafe[] = {"../evil", "a/b", "a\\b", "..", ".", "", "C:evil", "CON", "nul", "com1", "LPT9 "};
    const char* plain[] = {"synth-2", "Synth_V2", "a.b", "CONSOLE", "com10"};

    ApiHarness harness;
    Catalog catalog (*harness.api, *harness.log, Settings::cacheDirectory());
    const auto images = Settings::cacheDirectory().getChildFile ("images");

    for (auto id : unsafe)
        EXPECT_EQ (catalog.imageFileFor (id), juce::File()) << id;

    for (auto id : plain)
        EXPECT_EQ (catalog.imageFileFor (id), images.getChildFile (juce::String (id) + ".png")) << id;

    EXPECT_TRUE (harness.logText().contains ("WARN  [catalog] picture skipped"));
}

TEST (CatalogPictureNames, TheWarningSaysWhatIsWrong)
{
    // The picture's name comes from the product id and the format of its bytes, never the address.
    struct Case
    {
        const char* id;
        const char* warning;
    };
    const Case cases[] = {
        {"", "picture skipped: the product has no id"},
        {"a/b", "picture skipped: product id gives no plain file name"},
        {"a:b", "picture skipped: product id gives no plain file name"},
    };

    ApiHarness harness;
    Catalog catalog (*harness.api, *harness.log, Settings::cacheDirectory());

    for (const auto& c : cases)
    {
        EXPECT_EQ (catalog.imageFileFor (c.id), juce::File()) << c.id;
        const auto lines = juce::StringArray::fromLines (harness.logText().trimEnd());
        EXPECT_TRUE (lines.strings.getLast().endsWith (juce::String ("WARN  [catalog] ") + c.warning))
            << lines.strings.getLast();
    }
}

TEST_F (CatalogTest, PicturesAreFetchedOnceAndWrittenOnlyWhenTheyLookLikeImages)
{
    std::string big = png;
    big.resize (4 * 1024 * 1024 + 1, 'x'); // a valid start, one byte over the limit

    own ("ok", "L1", png);
    own ("text", "L2", "<html>not found</html>");
    own ("big", "L3", big);
    own ("zero", "L4", png);
    own ("kept", "L5", png);
    own ("junk", "L9", png);
    own ("gif", "L6", std::string ("GIF89a\x00\x00\x01\x00", 10) + "rest");
    own ("../escape", "L7", png);

    // A picture address that is a local file is never read.
    const auto localPicture = cacheDir.getSiblingFile ("local.png");
    localPicture.replaceWithData (png.data(), png.size());
    harness.server.addProduct (
        manifestJson ("local", "Local", juce::URL (localPicture).toString (false).toStdString()));
    harness.server.ownProduct (user, "local", "L8");

    auto catalog = makeCatalog();
    images().createDirectory();
    images().getChildFile ("zero.png").create();
    const auto older = makeFakePng (2, 2, 1, 2, 3);
    images().getChildFile ("kept.png").replaceWithData (older.data(), older.size());
    // Kept by an earlier version: no card could show it, so it makes way.
    images().getChildFile ("junk.png").replaceWithText ("older text");

    ASSERT_TRUE (refreshAndWait (*catalog).first);

    EXPECT_EQ (images().getChildFile ("ok.png").getSize(), (juce::int64)png.size());
    EXPECT_FALSE (images().getChildFile ("text.png").exists());
    EXPECT_FALSE (images().getChildFile ("big.png").exists()); // never kept cut at the limit
    EXPECT_EQ (images().getChildFile ("zero.png").getSize(), (juce::int64)png.size());
    EXPECT_EQ (images().getChildFile ("kept.png").getSize(), (juce::int64)older.size());
    EXPECT_TRUE (harness.server.requestsTo ("/api/v2/media/kept.png").empty());
    EXPECT_EQ (images().getChildFile ("junk.png").getSize(), (juce::int64)png.size());
    EXPECT_TRUE (harness.logText().contains ("picture of junk in the cache refused (not a picture): fetched again"));
    EXPECT_FALSE (images().getChildFile ("gif.png").exists()); // zero width
    EXPECT_FALSE (cacheDir.getChildFile ("escape.png").exists());
    EXPECT_FALSE (images().getChildFile ("local.png").exists());
    EXPECT_TRUE (harness.logText().contains ("picture skipped: not an http(s) address"));

    const auto list = catalog->entries();
    ASSERT_EQ (list.size(), 9);
    EXPECT_EQ (list[1].image, images().getChildFile ("text.png")); // names the file even so
    EXPECT_EQ (list[7].image, juce::File());

    // Only the images written: nothing else appeared in the folder (no temporary files left).
    const auto files = images().findChildFiles (juce::File::findFiles, false);
    juce::StringArray names;
    for (const auto& f : files)
        names.add (f.getFileName());
    EXPECT_EQ (files.size(), 4) << names.joinIntoString (" ");
}

// A picture's file is named by the format its bytes showed, never by its address, and only a
// whole picture fetched over http or https is written.
TEST_F (CatalogTest, PicturesAreNamedByTheirFormatAndKeptOnlyWhole)
{
    const std::string jpeg =
        std::string ("\xff\xd8\xff\xc0\x00\x11\x08\x00\x01\x00\x02\x03", 12) + std::string (200, 'j') + "\xff\xd9";
    const std::string gif = std::string ("GIF89a\x02\x00\x01\x00", 10) + "rest;";
    const CountingPeer elsewhere;

    auto ownPicture = [&] (const std::string& id, const std::string& address)
    {
        harness.server.addProduct (manifestJson (id, "Product " + id, address));
        harness.server.ownProduct (user, id, "L-" + id);
    };
    ownPicture ("shortcut", harness.server.addPicture ("shortcut.scf", png));
    ownPicture ("photo", harness.server.addPicture ("photo.png", jpeg));
    ownPicture ("anim", harness.server.addPicture ("anim.url", gif));
    // Dropped after its first pieces were read.
    ownPicture ("cut", harness.server.addPicture ("cut.png", png + std::string (300 * 1024, 'p')));
    auto dropped = FakeAnswer::realTruncated (100 * 1024);
    dropped.chunkBytes = 16 * 1024;
    dropped.chunkDelayMs = 5;
    harness.server.queue ("/api/v2/media/cut.png", dropped);
    auto away = FakeAnswer::statusOnly (302);
    away.headers.push_back ({"Location", elsewhere.address ("ftp", "/far.png").toStdString()});
    harness.server.queue ("/api/v2/media/far.png", away);
    ownPicture ("far", harness.server.rootUrl() + "/api/v2/media/far.png");

    auto catalog = makeCatalog();
    ASSERT_TRUE (refreshAndWait (*catalog).first);

    juce::StringArray names;
    for (const auto& f : images().findChildFiles (juce::File::findFiles, false))
        names.add (f.getFileName());
    names.sort (false);
    EXPECT_EQ (names.joinIntoString (" "), "anim.gif photo.jpg shortcut.png");
    EXPECT_EQ (elsewhere.connections.load(), 0);

    const auto list = catalog->entries();
    ASSERT_EQ (list.size(), 5);
    EXPECT_EQ (list[0].image, images().getChildFile ("shortcut.png"));
    EXPECT_EQ (list[1].image, images().getChildFile ("photo.jpg"));
    EXPECT_EQ (list[2].image, images().getChildFile ("anim.gif"));
    EXPECT_TRUE (harness.logText().contains ("picture of cut not stored: incomplete"));
}

// The list is shown as soon as it and the manifests are in: pictures held by their host delay
// nothing but themselves, and each one is announced as it arrives. Closing while one is held
// ends at once and leaves no picture.
TEST_F (CatalogTest, TheListIsShownWhileItsPicturesAreHeldAndEachFollowsOnItsOwn)
{
    own ("synth", "L1", png);
    own ("verb", "L2", png);
    own ("drums", "L3", png);
    auto gate = std::make_shared<FakeGate>();
    harness.server.queue ("/api/v2/media/*", {FakeAnswer::realOnceOpen (gate), FakeAnswer::realOnceOpen (gate),
                                              FakeAnswer::realOnceOpen (gate)});

    auto catalog = makeCatalog();
    ChangeCounter changes;
    catalog->addChangeListener (&changes);
    bool done = false;
    catalog->refresh ([&] (bool ok, const juce::String&) { done = ok; });
    ASSERT_TRUE (runUntil ([&] { return done; }));

    ASSERT_FALSE (gate->isOpen());
    EXPECT_EQ (catalog->entries().size(), 3);
    EXPECT_TRUE (cacheFile().existsAsFile());
    EXPECT_TRUE (catalog->picturesPending());
    EXPECT_FALSE (images().getChildFile ("synth.png").exists());
    catalog->dispatchPendingMessages();
    const auto listShown = changes.count;

    gate->open();
    ASSERT_TRUE (runUntil ([&] { return !catalog->picturesPending(); }));
    catalog->dispatchPendingMessages();
    EXPECT_GT (changes.count, listShown);
    for (const auto& entry : catalog->entries())
        EXPECT_EQ (entry.image.getSize(), (juce::int64)png.size()) << entry.image.getFullPathName();
    catalog->removeChangeListener (&changes);

    // Closed while a picture is held: the worker ends without it.
    images().getChildFile ("synth.png").deleteFile();
    harness.server.queue ("/api/v2/media/synth.png", FakeAnswer::realOnceOpen (std::make_shared<FakeGate>()));
    catalog->refresh ({});
    ASSERT_TRUE (runUntil ([&] { return harness.server.requestsTo ("/api/v2/media/synth.png").size() == 2; }));
    catalog.reset();
    EXPECT_FALSE (images().getChildFile ("synth.png").exists());
}

// Only a host that cannot be reached is passed over for the round: one that takes the
// connection and closes it costs each picture only itself, and the log tells the two apart.
TEST_F (CatalogTest, OnlyAHostWithoutConnectionIsPassedOverForTheRound)
{
    const RefusedPort refused;
    const CountingPeer closing;
    ASSERT_TRUE (refused.isValid());
    auto ownAt = [&] (const juce::String& id, const juce::String& address)
    {
        harness.server.addProduct (manifestJson (id.toStdString(), id.toStdString(), address.toStdString()));
        harness.server.ownProduct (user, id.toStdString(), "L-" + id.toStdString());
    };
    for (const auto* id : {"r1", "r2", "r3"})
        ownAt (id, refused.rootUrl() + "/" + id + ".png");
    for (const auto* id : {"c1", "c2", "c3"})
        ownAt (id, closing.address ("http", juce::String ("/") + id + ".png"));
    own ("elsewhere", "L4", png);

    auto catalog = makeCatalog();
    ASSERT_TRUE (refreshAndWait (*catalog).first);
    EXPECT_TRUE (images().getChildFile ("elsewhere.png").existsAsFile());

    const auto log = harness.logText();
    EXPECT_EQ (countOccurrences (log, "picture host " + refused.rootUrl() + ": no connection: its pictures wait for the next refresh"), 1)
        << log;
    EXPECT_EQ (countOccurrences (log, "picture of r"), 0);
    for (const auto* id : {"c1", "c2", "c3"})
        EXPECT_TRUE (log.contains (juce::String ("picture of ") + id + " not stored: no answer (the connection was closed)"));
    // Each picture's download, and the look whether the host takes connections at all.
    EXPECT_EQ (closing.connections.load(), 6);
}

// One picture's trouble costs that picture only: an address that never answers and a large
// picture on a slow line (40 KB/s) each time out, and the other pictures of the same host are
// stored in the same round. Both are tried again at the next refresh.
TEST_F (CatalogTest, AHangingOrSlowPictureCostsOnlyItself)
{
    const auto large = makeFakePng (400, 400, 1, 2, 3); // stored uncompressed: 470 KiB
    own ("hanging", "L1", png);
    own ("slow", "L2", large);
    for (const auto* id : {"a", "b", "c"})
        own (id, std::string ("L-") + id, png);
    const auto never = std::make_shared<FakeGate>();
    harness.server.queue ("/api/v2/media/hanging.png", FakeAnswer::realOnceOpen (never));
    harness.server.queue ("/api/v2/media/slow.png", FakeAnswer::realSlow (4096, 100));

    auto catalog = makeCatalog();
    const auto logBefore = harness.logText().length();
    bool listIn = false;
    catalog->refresh ([&] (bool ok, const juce::String&) { listIn = ok; });
    const auto limit = Catalog::pictureTimeoutMs;
    ASSERT_TRUE (runUntil ([&] { return listIn && !catalog->picturesPending(); }, 3 * limit));
    never->open();

    for (const auto* id : {"a", "b", "c"})
        EXPECT_TRUE (images().getChildFile (juce::String (id) + ".png").existsAsFile()) << id;
    EXPECT_FALSE (images().getChildFile ("hanging.png").exists());
    EXPECT_FALSE (images().getChildFile ("slow.png").exists());

    const auto log = harness.logText().substring (logBefore);
    EXPECT_TRUE (log.contains ("WARN  [catalog] picture of hanging not stored: timed out after 10 s")) << log;
    EXPECT_TRUE (log.contains ("WARN  [catalog] picture of slow not stored: timed out after 10 s")) << log;
    EXPECT_FALSE (log.contains ("no connection"));

    ASSERT_TRUE (refreshAndWait (*catalog).first);
    EXPECT_TRUE (images().getChildFile ("hanging.png").existsAsFile());
    EXPECT_EQ (images().getChildFile ("slow.png").getSize(), (juce::int64)large.size());
}

// A round is bounded: no download is begun after its time, and what was not begun waits for the
// next refresh, where it comes before the pictures that failed.
TEST_F (CatalogTest, ARoundBeginsNoDownloadAfterItsTimeAndFailedPicturesComeLastNextTime)
{
    const juce::StringArray hanging {"h1", "h2", "h3", "h4", "h5", "h6"};
    const auto gate = std::make_shared<FakeGate>();
    for (const auto& id : hanging)
    {
        own (id.toStdString(), "L-" + id.toStdString(), png);
        harness.server.queue ("/api/v2/media/" + id.toStdString() + ".png", FakeAnswer::realOnceOpen (gate));
    }
    own ("late", "L7", png);

    auto catalog = makeCatalog();
    catalog->setPictureLimits ({300, 1000});
    ASSERT_TRUE (refreshAndWait (*catalog).first);
    gate->open();

    auto mediaAsked = [&]
    {
        juce::StringArray names;
        for (const auto& request : harness.server.requests())
            if (juce::String (request.path).startsWith ("/api/v2/media/"))
                names.add (juce::String (request.path).fromLastOccurrenceOf ("/", false, false).upToFirstOccurrenceOf (".", false, false));
        return names;
    };
    const auto firstRound = mediaAsked();
    EXPECT_LT (firstRound.size(), hanging.size()) << firstRound.joinIntoString (" ");
    EXPECT_FALSE (images().getChildFile ("late.png").exists());
    EXPECT_TRUE (harness.logText().contains ("not begun within 1 s: they wait for the next refresh"));
    EXPECT_TRUE (harness.logText().contains ("picture of h1 not stored: timed out after 0.3 s"));

    catalog->setPictureLimits ({});
    harness.server.clearRequests();
    ASSERT_TRUE (refreshAndWait (*catalog).first);

    // Those not begun first, in the list's order; then those that failed, in theirs.
    juce::StringArray expected;
    for (const auto& id : hanging)
        if (!firstRound.contains (id))
            expected.add (id);
    expected.add ("late");
    expected.addArray (firstRound);
    EXPECT_EQ (mediaAsked().joinIntoString (" "), expected.joinIntoString (" "));
    for (const auto& entry : catalog->entries())
        EXPECT_TRUE (entry.image.existsAsFile()) << entry.item.product_id;
}

// A new list landing while the round before stores its last picture (within milliseconds, in
// either order): once the rounds have ended, the card looks at the picture on disk.
TEST_F (CatalogTest, EveryPictureOnDiskReachesItsCardWhateverOrderRoundsAndListsLandIn)
{
    own ("synth", "L1", png);
    auto catalog = makeCatalog();
    ASSERT_TRUE (refreshAndWait (*catalog).first);
    const auto picture = images().getChildFile ("synth.png");
    const std::string media = "/api/v2/media/synth.png", manifest = "/api/v2/products/synth";

    // What the products page does on a change message: every card looks at its file.
    struct Cards : juce::ChangeListener
    {
        void changeListenerCallback (juce::ChangeBroadcaster* source) override
        {
            allShown = true;
            for (const auto& entry : static_cast<Catalog*> (source)->entries())
                allShown = allShown && entry.image.existsAsFile();
        }
        bool allShown = false;
    } cards;
    catalog->addChangeListener (&cards);

    constexpr int runs = 300;
    int missed = 0;
    for (int run = 0; run < runs; ++run)
    {
        picture.deleteFile(); // no round runs now
        auto pictureGate = std::make_shared<FakeGate>(), manifestGate = std::make_shared<FakeGate>();
        harness.server.queue (media, FakeAnswer::realOnceOpen (pictureGate));

        bool first = false, second = false;
        const auto pictures = harness.server.requestsTo (media).size();
        catalog->refresh ([&] (bool ok, const juce::String&) { first = ok; });
        // Its manifest comes at once; the next refresh's waits.
        ASSERT_TRUE (runUntil ([&] { return first && harness.server.requestsTo (media).size() > pictures; }));
        harness.server.queue (manifest, FakeAnswer::realOnceOpen (manifestGate));
        const auto manifests = harness.server.requestsTo (manifest).size();
        catalog->refresh ([&] (bool ok, const juce::String&) { second = ok; });
        ASSERT_TRUE (runUntil ([&] { return harness.server.requestsTo (manifest).size() > manifests; }));

        // Let go from another thread while the message loop runs: the picture from 8 ms before
        // the next list's manifest to 8 ms after it.
        const auto offset = std::chrono::microseconds ((run % 17 - 8) * 1000);
        std::thread opener (
            [&]
            {
                (offset.count() < 0 ? manifestGate : pictureGate)->open();
                std::this_thread::sleep_for (offset.count() < 0 ? -offset : offset);
                pictureGate->open();
                manifestGate->open();
            });
        const bool settled = runUntil ([&] { return second && !catalog->picturesPending(); });
        opener.join();
        ASSERT_TRUE (settled);
        catalog->dispatchPendingMessages();

        ASSERT_TRUE (picture.existsAsFile()) << "run " << run << ":\n" << harness.logText().getLastCharacters (1500);
        missed += cards.allShown ? 0 : 1;
    }
    catalog->removeChangeListener (&cards);
    EXPECT_EQ (missed, 0) << "of " << runs;
}

// The cache folder cannot be written: the list shows all the same, nothing is downloaded that
// could not be kept, and each refresh says why once.
TEST_F (CatalogTest, AnUnwritableCacheFolderIsSaidOncePerRefresh)
{
    own ("synth", "L1", png);
    own ("verb", "L2", png);
    const auto blocker = cacheDir.getSiblingFile ("not-a-folder");
    blocker.replaceWithText ("a file where the cache folder's parent should be");
    cacheDir = blocker.getChildFile ("cache");

    auto catalog = makeCatalog();
    for (int refresh = 1; refresh <= 2; ++refresh)
    {
        ASSERT_TRUE (refreshAndWait (*catalog).first);
        EXPECT_EQ (catalog->entries().size(), 2);
        const auto log = harness.logText();
        EXPECT_EQ (countOccurrences (log, "WARN  [catalog] catalog.json not written: "), refresh) << log;
        EXPECT_EQ (countOccurrences (log, "WARN  [catalog] pictures not stored: the images folder cannot be written ("), refresh)
            << log;
    }
    EXPECT_TRUE (harness.server.requestsTo ("/api/v2/media/synth.png").empty());
}

// A small file can declare a picture of gigabytes: judged by its header, it is not stored,
// and one warning names the product and the size it declares.
TEST_F (CatalogTest, PicturesDeclaringSizesBeyondTheLimitAreNotStored)
{
    auto declaring = [] (std::uint32_t width, std::uint32_t height)
    {
        std::string out ("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
        for (auto v : { width, height })
            for (int shift = 24; shift >= 0; shift -= 8)
                out += (char)((v >> shift) & 0xff);
        return out + std::string ("\x08\x02\x00\x00\x00", 5) + std::string (600, '\0');
    };
    own ("huge", "L1", declaring (30000, 30000));
    own ("wide", "L2", declaring (PictureFile::maxSide + 1, 1));
    own ("edge", "L3", makeFakePng (PictureFile::maxSide, 2, 9, 9, 9));

    auto catalog = makeCatalog();
    ASSERT_TRUE (refreshAndWait (*catalog).first);

    EXPECT_FALSE (images().getChildFile ("huge.png").exists());
    EXPECT_FALSE (images().getChildFile ("wide.png").exists());
    EXPECT_TRUE (images().getChildFile ("edge.png").exists());

    const auto log = harness.logText();
    EXPECT_TRUE (log.contains ("WARN  [catalog] picture of huge not stored: it declares 30000 x 30000 pixels")) << log;
    int linesNamingIt = 0;
    for (const auto& line : juce::StringArray::fromLines (log))
        linesNamingIt += line.contains ("picture of huge") ? 1 : 0;
    EXPECT_EQ (linesNamingIt, 1);
    EXPECT_TRUE (log.contains ("picture of wide not stored: it declares 4097 x 1 pixels"));
}

// A picture cut short is never stored, whatever length the server announced with it; one in the
// cache from before (cut, or declaring too much) is fetched again.
TEST_F (CatalogTest, PicturesCutShortAreNotStoredAndCachedOnesAreFetchedAgain)
{
    const auto idat = png.find ("IDAT");
    own ("cut", "L1", png.substr (0, idat + 20)); // served whole, its length matching
    own ("bad-checksum", "L2", png.substr (0, png.size() - 1) + "\x01");
    own ("cached-cut", "L3", png);

    auto catalog = makeCatalog();
    images().createDirectory();
    const auto cut = png.substr (0, png.size() - 12);
    images().getChildFile ("cached-cut.png").replaceWithData (cut.data(), cut.size());

    ASSERT_TRUE (refreshAndWait (*catalog).first);

    EXPECT_FALSE (images().getChildFile ("cut.png").exists());
    EXPECT_FALSE (images().getChildFile ("bad-checksum.png").exists());
    EXPECT_EQ (images().getChildFile ("cached-cut.png").getSize(), (juce::int64)png.size());

    const auto log = harness.logText();
    EXPECT_TRUE (log.contains ("picture of cut not stored: incomplete"));
    EXPECT_TRUE (log.contains ("picture of bad-checksum not stored: incomplete"));
    EXPECT_TRUE (log.contains ("picture of cached-cut in the cache refused (incomplete): fetched again"));
}
