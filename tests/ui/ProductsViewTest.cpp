#include "ui/ProductsView.h"

#include "UiTestSupport.h"
#include "platform/IPlatform.h"
#include "platform/ScopedPlatformOverride.h"
#include "tests/InstalledByIdPlatform.h"
#include "tools/fakeapi/FakePng.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

using namespace qlm;
using namespace qlm::testing;

namespace
{
struct ProductsViewTest : ::testing::Test
{
    ProductsViewTest()
    {
        const auto t = app.server.issueTokens (AppHarness::email);
        app.ctx->apiClient.setTokens ({ t.accessToken, t.refreshToken, juce::Time::currentTimeMillis() + 3600 * 1000LL });
    }

    ~ProductsViewTest() override
    {
        view.reset();
        root.reset();
    }

    // Products are owned as "L-" + their id; the summary carries the name, the manifest the version.
    void own (const std::string& id, const std::string& latest = "1.0")
    {
        app.server.addProduct (R"({"product_id":")" + id + R"(","name":"Product )" + id + R"(","current_version":")"
                               + latest + R"(","install":{"windows":{"inno_app_id":")" + id + R"("}},"versions":[]})");
        app.server.ownProduct (AppHarness::email, id, "L-" + id);
    }

    // The next product list answer holds exactly these owned products, in this order.
    void nextListIs (std::initializer_list<std::string> ids, int delayMs = 0)
    {
        std::string items;
        for (const auto& id : ids)
            items += std::string (items.empty() ? "" : ",") + R"({"license_id":"L-)" + id + R"(","product_id":")" + id
                     + R"(","product":{"name":"Product )" + id + R"("}})";
        auto answer = FakeAnswer::json (200, R"({"products":[)" + items + "]}");
        answer.delayMs = delayMs;
        app.server.queue ("/account/products", answer);
    }

    ProductsView& makeView (int w = 600, int h = 400)
    {
        root = std::make_unique<MainComponent> (*app.ctx);
        view = std::make_unique<ProductsView> (*app.ctx, *root);
        view->setLookAndFeel (&lookAndFeel);
        view->setSize (w, h);
        return *view;
    }

    // A refresh, and the page's rebuild on its change message.
    void refresh()
    {
        bool done = false, ok = false;
        app.ctx->catalog.refresh ([&] (bool success, const juce::String&) { ok = success; done = true; });
        ASSERT_TRUE (runUntil ([&] { return done; }));
        ASSERT_TRUE (ok);
        app.ctx->catalog.dispatchPendingMessages();
    }

    juce::Viewport& viewport() { return *findChild<juce::Viewport> (*view); }

    // The rows a user sees, top to bottom: shown and within the list's visible area.
    juce::Array<ProductRow*> rows()
    {
        juce::Array<ProductRow*> result;
        const auto seen = viewport().getViewArea();
        for (auto* c : viewport().getViewedComponent()->getChildren())
            if (auto* row = dynamic_cast<ProductRow*> (c); row != nullptr && row->isVisible() && row->getBounds().intersects (seen))
                result.add (row);
        std::sort (result.begin(), result.end(), [] (auto* a, auto* b) { return a->getY() < b->getY(); });
        return result;
    }

    ProductRow* row (const juce::String& id)
    {
        for (auto* r : rows())
            if (r->entryId() == id)
                return r;
        return nullptr;
    }

    juce::String ids()
    {
        juce::StringArray result;
        for (auto* r : rows())
            result.add (r->entryId());
        return result.joinIntoString (",");
    }

    static juce::ToggleButton& tickBox (ProductRow* r) { return *dynamic_cast<juce::ToggleButton*> (r->getChildComponent (0)); }

    juce::String ticks()
    {
        juce::StringArray result;
        for (auto* r : rows())
            if (tickBox (r).getToggleState())
                result.add (r->entryId());
        return result.joinIntoString (",");
    }

    juce::String tickedEntries()
    {
        juce::StringArray result;
        for (const auto& e : view->getTickedEntries())
            result.add (e.item.license_id);
        return result.joinIntoString (",");
    }

    SelectionBar& bar() { return *findChild<SelectionBar> (*view); }
    juce::String counter() { return dynamic_cast<juce::Label*> (bar().getChildComponent (1))->getText(); }
    juce::Button& selectAllToggle() { return *dynamic_cast<juce::Button*> (bar().getChildComponent (0)); }
    juce::Label* emptyText() { return findLabel (*view, "No products yet."); }

    InstalledByIdPlatform platform;
    ScopedPlatformOverride override { platform };
    Theme::LookAndFeel lookAndFeel;
    AppHarness app;
    std::unique_ptr<MainComponent> root;
    std::unique_ptr<ProductsView> view;
};
} // namespace

TEST_F (ProductsViewTest, ARefreshThatKeepsTheIdsKeepsEveryRowAndTheScrollPlace)
{
    for (auto id : { "a", "b", "c", "d", "e", "f" })
        own (id);
    makeView (600, 500);
    refresh();

    // Six rows overflow the 428 pixels of the list: the first four are in view.
    ASSERT_EQ (ids(), "L-a,L-b,L-c,L-d");
    EXPECT_EQ (boundsOf (findLabel (*view, "Purchased Products")), "0 0 600 28");
    EXPECT_EQ (boundsOf (&bar()), "0 28 600 44");
    EXPECT_EQ (boundsOf (&viewport()), "0 72 600 428");
    EXPECT_FALSE (viewport().isHorizontalScrollBarShown());

    // Six rows overflow the list area: the rows fill the width the scroll bar leaves.
    const auto width = viewport().getMaximumVisibleWidth();
    EXPECT_EQ (width, 600 - viewport().getScrollBarThickness());
    EXPECT_EQ (viewport().getViewedComponent()->getHeight(), 6 * 118);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (boundsOf (rows()[i]), juce::Rectangle<int> (0, 118 * i, width, 118).toString());

    saveArtifact (render (*view), "products-page");

    viewport().setViewPosition (0, 200);
    EXPECT_EQ (ids(), "L-b,L-c,L-d,L-e,L-f");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (boundsOf (rows()[i]), juce::Rectangle<int> (0, 118 * (i + 1), width, 118).toString());
    const auto before = rows();

    platform.setInstalled ("b", "1.0");
    refresh();
    EXPECT_EQ (rows(), before);
    EXPECT_EQ (viewport().getViewPositionY(), 200);
    EXPECT_EQ (row ("L-b")->getEntry().detection.installed, true);
    EXPECT_NE (findLabel (*row ("L-b"), "Installed"), nullptr);

    // Order changes, ids leave, one comes: a staying row keeps its card, the new one gets another.
    own ("g");
    nextListIs ({ "e", "a", "g" });
    refresh();
    EXPECT_EQ (ids(), "L-e,L-a,L-g");
    EXPECT_EQ (row ("L-e"), before[3]);
    EXPECT_EQ (row ("L-a")->getEntry().item.license_id, "L-a");
    EXPECT_NE (row ("L-g"), row ("L-e"));
    EXPECT_EQ (boundsOf (row ("L-g")), juce::Rectangle<int> (0, 2 * 118, 600, 118).toString()); // no scroll bar now
}

TEST_F (ProductsViewTest, ALongListHasCardsOnlyWhereItIsSeenEachShowingItsOwnEntry)
{
    constexpr int count = 60;
    for (int i = 0; i < count; ++i)
        own ("p" + std::to_string (i));
    makeView (600, 500);
    refresh();

    auto cards = [&]
    {
        int n = 0;
        for (auto* c : viewport().getViewedComponent()->getChildren())
            n += dynamic_cast<ProductRow*> (c) != nullptr ? 1 : 0;
        return n;
    };
    // Every card in view shows the entry of its place, its name and its tick.
    auto checkSeen = [&] (const juce::String& expectedTicks)
    {
        const auto seen = rows();
        ASSERT_GE (seen.size(), 4);
        juce::StringArray wantTicks;
        for (auto* r : seen)
        {
            const auto index = r->getY() / 118;
            const auto id = "L-p" + juce::String (index);
            EXPECT_EQ (r->entryId(), id);
            EXPECT_EQ (dynamic_cast<juce::Label*> (r->getChildComponent (1))->getText(), "Product p" + juce::String (index));
            if (expectedTicks == "all" || juce::StringArray::fromTokens (expectedTicks, ",", "").contains (id))
                wantTicks.add (id);
        }
        EXPECT_EQ (ticks(), wantTicks.joinIntoString (","));
    };

    EXPECT_EQ (viewport().getViewedComponent()->getHeight(), count * 118);
    EXPECT_EQ (ids(), "L-p0,L-p1,L-p2,L-p3");
    click (&tickBox (row ("L-p2")));
    EXPECT_EQ (counter(), "1 of 60 selected");

    // Down the whole list a wheel notch at a time: the cards are reused, never more than a
    // screen and a few around it.
    const auto bottom = count * 118 - viewport().getViewHeight();
    int most = 0;
    for (int y = 0; y <= bottom; y += 100)
    {
        viewport().setViewPosition (0, y);
        checkSeen ("L-p2");
        most = juce::jmax (most, cards());
    }
    EXPECT_LE (most, 4 + 1 + 2 * 2);

    // Select all reaches the cards out of view as they come into it; a tick made there
    // is there when the user scrolls back.
    view->selectAll (true);
    EXPECT_EQ (counter(), "60 of 60 selected");
    viewport().setViewPosition (0, bottom);
    checkSeen ("all");
    view->selectAll (false);
    click (&tickBox (row ("L-p58")));
    viewport().setViewPosition (0, 0);
    checkSeen ("");
    viewport().setViewPosition (0, bottom);
    checkSeen ("L-p58");
    EXPECT_EQ (tickedEntries(), "L-p58");
}

TEST_F (ProductsViewTest, TicksSurviveRebuildsAndOnlySelectAllClearsThem)
{
    for (auto id : { "a", "b", "c" })
        own (id);
    makeView (600, 700); // every row in view
    refresh();
    EXPECT_EQ (counter(), "Select all");

    click (&tickBox (row ("L-a")));
    click (&tickBox (row ("L-b")));
    EXPECT_EQ (counter(), "2 of 3 selected");
    EXPECT_EQ (tickedEntries(), "L-a,L-b");

    // a leaves the catalogue: it counts nowhere, but its tick is kept ...
    nextListIs ({ "b", "c" });
    refresh();
    EXPECT_EQ (counter(), "1 of 2 selected");
    EXPECT_EQ (tickedEntries(), "L-b");

    // ... so its new row starts ticked when it comes back; a new id starts unticked.
    own ("d");
    nextListIs ({ "a", "b", "c", "d" });
    refresh();
    EXPECT_EQ (ticks(), "L-a,L-b");
    EXPECT_EQ (counter(), "2 of 4 selected");

    // A ticked entry whose manifest cannot be read is shown unticked and left out.
    app.server.queue ("/products/b", FakeAnswer::error (404, "not_found", "No such product"));
    nextListIs ({ "a", "b", "c", "d" });
    refresh();
    EXPECT_EQ (ticks(), "L-a");
    EXPECT_FALSE (tickBox (row ("L-b")).isEnabled());
    EXPECT_EQ (tickedEntries(), "L-a");
    EXPECT_EQ (counter(), "1 of 3 selected");

    // Select none empties the set: b, readable again, is no longer ticked.
    const auto before = rows();
    click (&selectAllToggle()); // on: every selectable entry
    EXPECT_EQ (ticks(), "L-a,L-c,L-d");
    EXPECT_EQ (counter(), "3 of 3 selected");
    click (&selectAllToggle()); // off
    EXPECT_EQ (ticks(), "");
    EXPECT_EQ (counter(), "Select all");
    EXPECT_EQ (rows(), before);

    nextListIs ({ "a", "b", "c", "d" });
    refresh();
    EXPECT_EQ (ticks(), "");
    EXPECT_EQ (tickedEntries(), "");
}

TEST_F (ProductsViewTest, SelectAllTicksOnlyTheSelectableEntries)
{
    for (auto id : { "a", "b", "c", "d", "e" })
        own (id);
    app.server.queue ("/products/b", FakeAnswer::error (404, "not_found", "No such product"));
    app.server.queue ("/products/d", FakeAnswer::error (403, "forbidden", "Not yours"));
    makeView (600, 700); // every row in view
    refresh();
    ASSERT_EQ (rows().size(), 5);
    EXPECT_EQ (counter(), "Select all");

    view->selectAll (true);
    EXPECT_EQ (counter(), "3 of 3 selected");
    EXPECT_TRUE (selectAllToggle().getToggleState());
    EXPECT_EQ (ticks(), "L-a,L-c,L-e");
    EXPECT_EQ (tickedEntries(), "L-a,L-c,L-e");
}

TEST_F (ProductsViewTest, TheEmptyTextShowsOnlyWhenNoRefreshRuns)
{
    makeView();
    ASSERT_NE (emptyText(), nullptr);
    EXPECT_TRUE (emptyText()->isVisible());
    EXPECT_EQ (boundsOf (emptyText()), boundsOf (&viewport()));
    EXPECT_EQ (emptyText()->getJustificationType(), juce::Justification::centred);

    // A change message while a refresh runs: still nothing to show, and not "No products yet."
    nextListIs ({}, 1000);
    bool done = false;
    app.ctx->catalog.refresh ([&] (bool, const juce::String&) { done = true; });
    app.ctx->catalog.sendChangeMessage();
    app.ctx->catalog.dispatchPendingMessages();
    ASSERT_TRUE (app.ctx->catalog.isRefreshing());
    EXPECT_FALSE (emptyText()->isVisible());

    ASSERT_TRUE (runUntil ([&] { return done; }));
    app.ctx->catalog.dispatchPendingMessages();
    EXPECT_TRUE (emptyText()->isVisible());

    own ("a");
    refresh();
    EXPECT_EQ (ids(), "L-a");
    EXPECT_FALSE (emptyText()->isVisible());
}

TEST (ProductsViewPlan, InstallAllInstallsUpdatesOrNamesEachTickedProduct)
{
    auto entry = [] (const char* id, bool installed, const char* detected, const char* latest)
    {
        Catalog::Entry e;
        e.item.license_id = id;
        e.manifest.valid = true;
        e.manifest.name = juce::String ("Product ") + id;
        e.manifest.current_version = latest;
        e.detection.installed = installed;
        e.detection.version = detected;
        return e;
    };

    const juce::Array<Catalog::Entry> ticked { entry ("a", false, "", "1.0"),      entry ("b", true, "1.0", "1.1"),
                                               entry ("c", true, "1.1", "1.1"),    entry ("d", true, "unknown", "2.0"),
                                               entry ("e", false, "", ""),         entry ("f", true, "", "2.0"),
                                               entry ("g", true, "2.0.0", "1.9") };
    const auto plan = ProductsView::planInstallAll (ticked);

    juce::StringArray items;
    for (const auto& item : plan.items)
        items.add (item.entry.item.license_id + (item.operation == InstallManager::Operation::Install ? " install"
                                                 : item.operation == InstallManager::Operation::Update ? " update"
                                                                                                       : " other"));
    EXPECT_EQ (items, juce::StringArray ({ "a install", "b update", "e install" }));
    EXPECT_EQ (plan.upToDate, juce::StringArray ({ "Product c", "Product d", "Product f", "Product g" }));

    const auto none = ProductsView::planInstallAll ({});
    EXPECT_TRUE (none.items.isEmpty());
    EXPECT_TRUE (none.upToDate.isEmpty());
}

TEST_F (ProductsViewTest, RowButtonsAndInstallAllReachTheRootComponent)
{
    own ("a");
    own ("b", "1.1");
    own ("c", "1.0");
    platform.setInstalled ("b", "1.0");
    platform.setInstalled ("c", "1.0");
    makeView();
    refresh();

    // A row's Uninstall goes to the single operation, which asks first.
    click (findButton (*row ("L-c"), "Uninstall"));
    ASSERT_TRUE (waitForAlert());
    EXPECT_EQ (currentAlert()->getName(), "Uninstall Product c?");
    ASSERT_TRUE (pressAlertButton ("Cancel"));

    // Only an up-to-date product ticked: its name reaches the batch, and no item.
    click (&tickBox (row ("L-c")));
    click (findButton (bar(), "Install All"));
    ASSERT_TRUE (waitForAlert());
    EXPECT_EQ (currentAlert()->getName(), "Nothing to install");
    EXPECT_EQ (alertMessage (*currentAlert()), "Product c is already installed and up to date.");
    ASSERT_TRUE (pressAlertButton ("OK"));

    // With a product to install (it has no installer here, so it fails) the summary names both.
    click (&tickBox (row ("L-a")));
    click (findButton (bar(), "Install All"));
    ASSERT_TRUE (waitForAlert());
    EXPECT_EQ (currentAlert()->getName(), "Install All");
    EXPECT_TRUE (alertMessage (*currentAlert())
                     .startsWith ("Product c was already installed and up to date.\n\nCould not install:\n- Product a - "))
        << alertMessage (*currentAlert());
    ASSERT_TRUE (pressAlertButton ("OK"));
}

// The cards come with the list, before any picture; each card shows its picture as it arrives,
// while the next one is still held by its host.
TEST_F (ProductsViewTest, EachCardShowsItsPictureAsItArrives)
{
    const auto png = makeFakePng (8, 6, 200, 10, 10);
    std::map<std::string, std::shared_ptr<FakeGate>> gates;
    for (const std::string id : { "a", "b" })
    {
        const auto url = app.server.addPicture (id + ".png", png);
        app.server.addProduct (R"({"product_id":")" + id + R"(","name":"Product )" + id + R"(","image_url":")" + url
                               + R"(","install":{"windows":{"inno_app_id":")" + id + R"("}},"versions":[]})");
        app.server.ownProduct (AppHarness::email, id, "L-" + id);
        gates[id] = std::make_shared<FakeGate>();
        app.server.queue ("/api/v2/media/" + id + ".png", FakeAnswer::realOnceOpen (gates[id]));
    }

    makeView();
    refresh();
    ASSERT_EQ (ids(), "L-a,L-b");
    EXPECT_FALSE (row ("L-a")->hasPicture());
    EXPECT_FALSE (row ("L-b")->hasPicture());

    gates["a"]->open();
    ASSERT_TRUE (runUntil ([this] { return row ("L-a")->hasPicture(); }));
    EXPECT_FALSE (row ("L-b")->hasPicture());

    gates["b"]->open();
    ASSERT_TRUE (runUntil ([this] { return row ("L-b")->hasPicture(); }));
}
