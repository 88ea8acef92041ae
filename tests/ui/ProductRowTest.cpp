/*
 * Tests for ProductRow, the card that shows one catalogue entry. The fixture stacks each new row
 * 118 pixels below the last inside a 900-wide host and finds the row's pieces by child index: tick
 * box, name, version line, status, main button and update button. Each test builds entries with
 * makeEntry, pushes them through the constructor or update(), and checks the texts, colours,
 * enabled and visible states, callbacks, initials, picture loading, layout rectangles or rendered
 * pixels. The destructor detaches and deletes the rows, clears the host's look-and-feel and
 * removes the temporary folder.
 */
#include "ui/ProductRow.h"

#include "UiTestSupport.h"
#include "ui/Theme.h"

#include <gtest/gtest.h>

using namespace qlm;
using namespace qlm::testing;

namespace
{
using Op = InstallManager::Operation;

// An entry as the catalogue builds it: with a valid manifest the name and latest version come
// from it, without one from the account's product summary.
Catalog::Entry makeEntry (const juce::String& id, const juce::String& name, const juce::String& latest, bool valid = true,
                          bool installed = false, const juce::String& detected = {})
{
    Catalog::Entry e;
    e.item.license_id = id;
    e.item.product_id = "p-" + id;
    if (valid)
    {
        e.manifest.valid = true;
        e.manifest.product_id = e.item.product_id;
        e.manifest.name = name;
        e.manifest.current_version = latest;
        // A valid entry also gets a different summary name, so a row showing "Synth" proves the
        // name came from the manifest and not from the summary.
        e.item.product.name = "summary name";
    }
    else
    {
        e.item.product.name = name;
        e.item.product.current_version = latest;
    }
    e.detection.installed = installed;
    e.detection.version = detected;
    return e;
}

// Writes a w x h PNG filled with one colour and returns the same file, so a test can set it as an
// entry's image in one expression.
juce::File writePicture (const juce::File& file, int w, int h, juce::Colour colour)
{
    juce::Image image (juce::Image::ARGB, w, h, true);
    image.clear (image.getBounds(), colour);
    // JUCE's FileOutputStream appends to an existing file, so the old file is deleted first or the
    // PNG would land after stale bytes.
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat().writeImageToStream (image, out);
    return file;
}

struct ProductRowTest : ::testing::Test
{
    // The lookAndFeel member is declared before host, so it is built before the constructor body
    // hands its address to the host.
    ProductRowTest() { host.setLookAndFeel (&lookAndFeel); }

    ~ProductRowTest() override
    {
        // Children are detached from the host before the OwnedArray deletes the rows, and the
        // look-and-feel pointer is cleared before its object goes.
        host.removeAllChildren();
        rows.clear();
        host.setLookAndFeel (nullptr);
        folder.deleteRecursively();
    }

    ProductRow& makeRow (const Catalog::Entry& entry, bool busy = false, ProductRow::ActionCallback action = {})
    {
        // The OwnedArray owns each row and the host only displays it; row n sits at y = 118 * (n -
        // 1), so a second row lands at y 118 and the host grows to 236 high.
        auto* row = rows.add (new ProductRow (entry, std::move (action), busy));
        host.addAndMakeVisible (row);
        row->setBounds (0, 118 * (rows.size() - 1), 900, 118);
        host.setSize (900, 118 * rows.size());
        return *row;
    }

    template <typename T>
    static T& child (ProductRow& row, int index)
    {
        // Children are looked up by position, so these helpers depend on the order in which
        // ProductRow adds them; a failed cast is reported with its index.
        auto* c = dynamic_cast<T*> (row.getChildComponent (index));
        EXPECT_NE (c, nullptr) << "child " << index;
        return *c;
    }

    static juce::ToggleButton& tickBox (ProductRow& r) { return child<juce::ToggleButton> (r, 0); }
    static juce::Label& name (ProductRow& r) { return child<juce::Label> (r, 1); }
    static juce::Label& versionLine (ProductRow& r) { return child<juce::Label> (r, 2); }
    static juce::Label& status (ProductRow& r) { return child<juce::Label> (r, 3); }
    static juce::TextButton& mainButton (ProductRow& r) { return child<juce::TextButton> (r, 4); }
    static juce::TextButton& updateButton (ProductRow& r) { return child<juce::TextButton> (r, 5); }

    Theme::LookAndFeel lookAndFeel;
    juce::Component host;
    juce::OwnedArray<ProductRow> rows;
    // createTempFile only picks a path; tests that write pictures call createDirectory themselves.
    juce::File folder = juce::File::createTempFile ("qlm-rows");
};
} // namespace

TEST_F (ProductRowTest, UpdateShowsVersionsStatusAndButtonsForEachState)
{
    // The colour the main button must carry whenever the entry is installed and the button reads
    // Uninstall.
    const juce::Colour uninstallRed (0xff7a2a24);
    const juce::String unavailable = "Product information unavailable - click Refresh";

    // mainEnabled covers both the main button and the tick box, which the checks below expect to
    // be enabled or disabled together.
    struct Case
    {
        const char* what;
        Catalog::Entry entry;
        bool busy;
        const char* versions;
        bool installed;
        bool mainEnabled;
        juce::String mainTooltip;
        bool updateVisible;
    };
    // One row is fed every case in turn, so nothing of an earlier state may linger.
    const Case cases[] = {
        { "installed with an update", makeEntry ("a", "Synth", "1.1.0", true, true, "1.0.0"), false,
          "Installed version: 1.0.0     Latest version: 1.1.0", true, true, "Remove the plug-in files", true },
        { "not installed, latest known", makeEntry ("a", "Synth", "2.0"), false, "Not installed     Latest version: 2.0",
          false, true, "", false },
        { "installed, version not recorded", makeEntry ("a", "Synth", "2.0", true, true, ""), false,
          "Installed version: unknown     Latest version: 2.0", true, true, "Remove the plug-in files", false },
        { "not installed, no latest version", makeEntry ("a", "Synth", ""), false, "Not installed", false, true, "",
          false },
        { "manifest not valid", makeEntry ("a", "Synth", "3.0", false), false, "Not installed     Latest version: 3.0",
          false, false, unavailable, false },
        { "installed, up to date", makeEntry ("a", "Synth", "1.1.0", true, true, "1.1.0"), false,
          "Installed version: 1.1.0     Latest version: 1.1.0", true, true, "Remove the plug-in files", false },
        { "busy with an update", makeEntry ("a", "Synth", "1.1.0", true, true, "1.0.0"), true,
          "Installed version: 1.0.0     Latest version: 1.1.0", true, false, "Remove the plug-in files", true },
    };

    // The row starts from an entry with no latest version; every case then reaches it through
    // update() only.
    auto& row = makeRow (makeEntry ("a", "Synth", ""));
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The third argument is the tick state; false here keeps the tick box out of the checks.
        row.update (c.entry, c.busy, false);

        EXPECT_EQ (name (row).getText(), "Synth");
        EXPECT_EQ (versionLine (row).getText(), c.versions);
        EXPECT_EQ (status (row).getText(), c.installed ? "Installed" : "Not installed");
        EXPECT_EQ (status (row).findColour (juce::Label::textColourId), c.installed ? Theme::green : Theme::grey);
        EXPECT_EQ (mainButton (row).getButtonText(), c.installed ? "Uninstall" : "Install");
        EXPECT_EQ (mainButton (row).findColour (juce::TextButton::buttonColourId),
                   c.installed ? uninstallRed : Theme::primary);
        EXPECT_EQ (mainButton (row).isEnabled(), c.mainEnabled);
        EXPECT_EQ (mainButton (row).getTooltip(), c.mainTooltip);
        EXPECT_EQ (tickBox (row).isEnabled(), c.mainEnabled);
        EXPECT_EQ (updateButton (row).isVisible(), c.updateVisible);
        // The update button's enabled state follows busy even while it is hidden, as in the
        // not-installed cases.
        EXPECT_EQ (updateButton (row).isEnabled(), !c.busy); // hidden or not
        EXPECT_EQ (row.getEntry().detection.installed, c.installed);
    }
}

TEST_F (ProductRowTest, ClicksHandBackTheOperationWithTheLatestCopyAndUpdateNeverTicksAloud)
{
    juce::StringArray actions, ticks;
    auto& row = makeRow (makeEntry ("lic-1", "Synth", "1.1.0", true, true, "1.0.0"), false,
                         [&] (Op op, const Catalog::Entry& e)
                         { actions.add (juce::String ((int)op) + " " + e.item.license_id + " " + e.detection.version); });
    row.onTickChanged = [&] (const juce::String& id, bool on) { ticks.add (id + (on ? " on" : " off")); };

    EXPECT_FALSE (tickBox (row).getToggleState()); // a new row starts unticked
    // Ticking through update() must not call onTickChanged; runFor gives any queued notification
    // time to arrive, so an empty list shows that none was sent.
    row.update (row.getEntry(), false, true);
    runFor (20);
    EXPECT_TRUE (tickBox (row).getToggleState());
    EXPECT_TRUE (ticks.isEmpty());

    click (&tickBox (row));
    click (&tickBox (row));
    EXPECT_EQ (ticks, juce::StringArray ({ "lic-1 off", "lic-1 on" }));

    click (&mainButton (row));
    click (&updateButton (row));
    row.update (makeEntry ("lic-1", "Synth", "1.1.0"), false, false); // uninstalled meanwhile
    click (&mainButton (row));
    // The clicks map as follows: Uninstall on the installed row gives 2, Update gives 1, and
    // Install after the row was updated to a not-installed entry gives 0. Each callback receives
    // the row's current entry, so the last one carries the empty detected version.
    EXPECT_EQ (actions, juce::StringArray ({ "2 lic-1 1.0.0", "1 lic-1 1.0.0", "0 lic-1 " }));

    // Without callbacks the clicks do nothing but flip the tick box.
    auto& silent = makeRow (makeEntry ("lic-2", "Echo", "1.0"));
    // This row has neither an action callback nor an onTickChanged handler; the clicks must still
    // only toggle the tick box.
    click (&tickBox (silent));
    click (&mainButton (silent));
    EXPECT_TRUE (tickBox (silent).getToggleState());
}

TEST_F (ProductRowTest, InitialsTakeTheFirstLetterOfUpToThreeWords)
{
    // Words split on runs of spaces and each first letter is upper-cased, as "space   echo" gives
    // "SE". At most three words count, as "a b c d e" gives "ABC", and blank input gives "".
    const std::pair<const char*, const char*> cases[] = {
        { "QELO Demo Synth Pro", "QDS" }, { "space   echo", "SE" }, { "  lone  ", "L" }, { "", "" },
        { "   ", "" },                    { "a b c d e", "ABC" },
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ (ProductRow::initialsOf (juce::CharPointer_UTF8 (input)), juce::String (juce::CharPointer_UTF8 (expected)))
            << input;
}

TEST_F (ProductRowTest, ServerTextsOfAnyLengthShowAsOneBoundedLine)
{
    // A name of 100,000 characters broken over many lines, and a version of 50,000.
    const auto name = juce::String::repeatedString ("Huge Name\n", 10000);
    const auto version = juce::String::repeatedString ("9", 50000);
    auto& row = makeRow (makeEntry ("lic-1", name, version));
    row.setBounds (0, 0, 900, 118);

    const auto ellipsis = (juce::juce_wchar)0x2026;
    for (auto* label : { &ProductRowTest::name (row), &versionLine (row) })
    {
        const auto shown = label->getText();
        // The shown text is capped at 1001 characters, newlines are gone and it ends with the
        // ellipsis character U+2026.
        EXPECT_LE (shown.length(), 1001);
        EXPECT_FALSE (shown.containsAnyOf ("\r\n"));
        EXPECT_EQ (shown.getLastCharacter(), ellipsis);
    }
    EXPECT_TRUE (ProductRowTest::name (row).getText().startsWith ("Huge Name Huge Name "));
    EXPECT_TRUE (versionLine (row).getText().startsWith ("Not installed     Latest version: 999"));
    // Only spaces split, so "Huge Name\nHuge Name\n..." yields the words "Huge", "Name\nHuge",
    // "Name\nHuge", and the initials are H, N, N.
    EXPECT_EQ (ProductRow::initialsOf (name), "HNN"); // split at spaces only
    saveArtifact (render (row), "product-row-huge-texts");
}

TEST_F (ProductRowTest, PictureOnlyFromAFileThatDecodes)
{
    folder.createDirectory();
    const auto good = writePicture (folder.getChildFile ("good.png"), 8, 8, juce::Colours::red);
    const auto junk = folder.getChildFile ("junk.png");
    junk.replaceWithText ("not a picture");

    // The cases are a decodable PNG, a text file named .png, a file that does not exist, a
    // directory, and a default-constructed File.
    const std::pair<juce::File, bool> cases[] = {
        { good, true }, { junk, false }, { folder.getChildFile ("missing.png"), false }, { folder, false }, { {}, false },
    };

    auto& row = makeRow (makeEntry ("a", "Synth", ""));
    for (const auto& [file, expected] : cases)
    {
        auto entry = makeEntry ("a", "Synth", "");
        entry.image = file;
        row.update (entry, false, false);
        // Decoding may finish later, so the check waits until the state leaves decoding before
        // reading hasPicture().
        runUntil ([&] { return row.pictureState() != PictureCache::State::decoding; });
        EXPECT_EQ (row.hasPicture(), expected) << file.getFullPathName();
    }
}

TEST_F (ProductRowTest, LayoutFollowsTheColumnsAndClipsOnNarrowRows)
{
    struct Case
    {
        int w;
        const char *tick, *main, *update, *name, *versions, *status;
    };
    // At 800 the middle column spans 150 to 642 and the 130-wide buttons start 16 further at 658,
    // leaving 12 on the right. The status line is right-aligned in the middle column, at 642 - 130
    // = 512.
    const Case cases[] = {
        { 800, "15 47 24 24", "658 12 130 34", "658 54 130 30", "150 12 492 24", "150 36 492 20", "512 76 130 20" },
        // A narrow middle column: the status never starts less than 200 from its left edge.
        { 500, "15 47 24 24", "358 12 130 34", "358 54 130 30", "150 12 192 24", "150 36 192 20", "342 76 0 20" },
        // Hardly wider than the tick column: the picture column takes the rest, every other piece is empty.
        { 100, "15 47 24 24", "88 12 0 34", "88 54 0 30", "88 12 0 24", "88 36 0 20", "88 76 0 20" },
    };

    // The entry is installed with an update pending, so the update button is visible and its
    // bounds are meaningful.
    auto& row = makeRow (makeEntry ("a", "Synth", "1.1.0", true, true, "1.0.0"));
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.w);
        // setSize triggers the row's resized(), so the bounds are read straight after it.
        row.setSize (c.w, 118);
        EXPECT_EQ (tickBox (row).getBounds().toString(), c.tick);
        EXPECT_EQ (mainButton (row).getBounds().toString(), c.main);
        EXPECT_EQ (updateButton (row).getBounds().toString(), c.update);
        EXPECT_EQ (name (row).getBounds().toString(), c.name);
        EXPECT_EQ (versionLine (row).getBounds().toString(), c.versions);
        EXPECT_EQ (status (row).getBounds().toString(), c.status);
    }
}

TEST_F (ProductRowTest, PaintsTheCardWithThePictureScaledToFitOrTheInitials)
{
    folder.createDirectory();
    const juce::Colour pictureColour (0xff3366cc);
    auto withPicture = makeEntry ("a", "QELO Demo Synth", "1.1.0", true, true, "1.0.0");
    withPicture.image = writePicture (folder.getChildFile ("wide.png"), 40, 20, pictureColour);
    auto& first = makeRow (withPicture);
    makeRow (makeEntry ("b", "Space Echo Tape Deluxe", "2.0"));
    // The picture loads asynchronously, so rendering waits until the first row has it.
    ASSERT_TRUE (runUntil ([&] { return first.hasPicture(); }));

    const auto image = render (host);
    saveArtifact (image, "product-rows");

    // A tolerance of 2 per channel absorbs small colour differences from rendering.
    auto near = [] (juce::Colour a, juce::Colour b)
    {
        return std::abs (a.getRed() - b.getRed()) <= 2 && std::abs (a.getGreen() - b.getGreen()) <= 2
               && std::abs (a.getBlue() - b.getBlue()) <= 2;
    };
    auto count = [&] (juce::Rectangle<int> area, juce::Colour colour)
    {
        int n = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                n += near (image.getPixelAt (x, y), colour) ? 1 : 0;
        return n;
    };

    // The card with its gap, and the picture box.
    EXPECT_EQ (image.getPixelAt (300, 2).getAlpha(), 0);
    EXPECT_TRUE (near (image.getPixelAt (300, 100), Theme::card));
    EXPECT_TRUE (near (image.getPixelAt (89, 22), Theme::field)) << image.getPixelAt (89, 22).toString();

    // 40 x 20 into an 86 x 78 space: full width, 43 high, centred; above and below stays the box.
    EXPECT_TRUE (near (image.getPixelAt (89, 59), pictureColour));
    // x 50 lies near the left edge of the box, so a picture colour there shows that the image
    // fills the full width.
    EXPECT_TRUE (near (image.getPixelAt (50, 59), pictureColour));
    EXPECT_TRUE (near (image.getPixelAt (89, 30), Theme::field));
    EXPECT_TRUE (near (image.getPixelAt (89, 90), Theme::field));

    // The second row has no picture: amber initials inside its box, none in the first row's.
    const juce::Rectangle<int> box (42, 16, 94, 86);
    // More than 20 amber pixels show that initials were drawn, and none in the first box shows
    // that the picture replaced them.
    EXPECT_GT (count (box.translated (0, 118), Theme::amber), 20);
    EXPECT_EQ (count (box, Theme::amber), 0);
}
