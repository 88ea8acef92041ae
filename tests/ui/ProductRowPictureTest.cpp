#include "ui/ProductRow.h"

#include "UiTestSupport.h"
#include "tests/PictureFixtures.h"
#include "ui/Theme.h"

#include <gtest/gtest.h>

using namespace qlm;
using namespace qlm::testing;

namespace
{
// A card's picture as the user sees it: the row on a component of its own, rendered.
struct ProductRowPictureTest : ::testing::Test
{
    ProductRowPictureTest()
    {
        folder.createDirectory();
        host.setLookAndFeel (&lookAndFeel);
        host.setSize (900, 118);
    }

    ~ProductRowPictureTest() override
    {
        host.removeAllChildren();
        row.reset();
        host.setLookAndFeel (nullptr);
        folder.deleteRecursively();
    }

    static Catalog::Entry entryWith (const juce::String& id, const juce::File& image)
    {
        Catalog::Entry e;
        e.item.license_id = id;
        e.item.product_id = "p-" + id;
        e.item.product.name = "Tape Echo " + id;
        e.image = image;
        return e;
    }

    ProductRow& makeRow (const Catalog::Entry& entry)
    {
        row = std::make_unique<ProductRow> (entry, ProductRow::ActionCallback(), false);
        host.addAndMakeVisible (*row);
        row->setBounds (host.getLocalBounds());
        return *row;
    }

    juce::File write (const juce::String& name, const std::string& bytes)
    {
        auto file = folder.getChildFile (name);
        file.replaceWithData (bytes.data(), bytes.size());
        return file;
    }

    bool settled() { return runUntil ([this] { return row->pictureState() != PictureCache::State::decoding; }); }

    // Pixels of the given colour inside the picture box.
    int countInBox (juce::Colour colour)
    {
        const auto image = render (host);
        int n = 0;
        for (int y = 16; y < 102; ++y)
            for (int x = 42; x < 136; ++x)
            {
                const auto p = image.getPixelAt (x, y);
                n += std::abs (p.getRed() - colour.getRed()) <= 2 && std::abs (p.getGreen() - colour.getGreen()) <= 2 &&
                             std::abs (p.getBlue() - colour.getBlue()) <= 2
                         ? 1
                         : 0;
            }
        return n;
    }

    juce::LookAndFeel_V4 lookAndFeel;
    juce::Component host;
    std::unique_ptr<ProductRow> row;
    juce::File folder = juce::File::createTempFile ("qlm-row-pictures");
};
} // namespace

// A hostile server's picture files: cut, with wrong lengths or checksums, not pictures at all,
// or declaring a picture far beyond the limits. Each card shows its initials; none crashes.
TEST_F (ProductRowPictureTest, BrokenOrHugePicturesShowTheInitials)
{
    auto cases = pictures::brokenFiles();
    cases.push_back ({ "png declaring 30000 x 30000", pictures::hugePng() });
    cases.push_back ({ "gif declaring 65535 x 65535", pictures::hugeGif() });
    cases.push_back ({ "jpeg declaring 65500 x 65500", pictures::hugeJpeg() });
    cases.push_back ({ "whole png one pixel over the limit a side",
                       pictures::png (PictureFile::maxSide + 1, 4, juce::Colours::red) });
    cases.push_back ({ "jpeg of endless scans", pictures::endlessScansJpeg (1 << 20) });
    cases.push_back ({ "png whose tEXt declares 2 GiB", pictures::declaredLengthPng() });

    auto& card = makeRow (entryWith ("a", {}));
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        card.update (entryWith ("a", write ("picture" + juce::String (n++), c.bytes)), false, false);
        ASSERT_TRUE (settled());
        EXPECT_FALSE (card.hasPicture());
        EXPECT_GT (countInBox (Theme::amber), 20);
    }

    // The same card still shows a whole picture afterwards.
    card.update (entryWith ("a", write ("good.png", pictures::png (30, 30, juce::Colours::red))), false, false);
    ASSERT_TRUE (settled());
    EXPECT_TRUE (card.hasPicture());
    EXPECT_GT (countInBox (juce::Colours::red), 5000);
}

// The first paint does not decode: it shows the initials, and the picture once the worker has it.
TEST_F (ProductRowPictureTest, ThePictureIsDecodedAwayFromThePaint)
{
    const juce::Colour colour (0xff3366cc);
    makeRow (entryWith ("a", write ("big.png", pictures::png (1000, 1000, colour))));

    EXPECT_GT (countInBox (Theme::amber), 20);
    EXPECT_EQ (countInBox (colour), 0);

    ASSERT_TRUE (runUntil ([this] { return row->hasPicture(); }));
    EXPECT_GT (countInBox (colour), 5000);
    EXPECT_EQ (countInBox (Theme::amber), 0);
}

// A picture that was missing when the card was made (a failed download) shows once the file
// is there and the card is fed again; a file replaced later shows its new content.
TEST_F (ProductRowPictureTest, APictureThatArrivesLaterShowsOnTheNextUpdate)
{
    const auto file = folder.getChildFile ("late.png");
    auto& card = makeRow (entryWith ("a", file));
    ASSERT_TRUE (settled());
    EXPECT_GT (countInBox (Theme::amber), 20);

    write ("late.png", pictures::png (30, 30, juce::Colours::red));
    card.update (entryWith ("a", file), false, false);
    ASSERT_TRUE (runUntil ([&] { return card.hasPicture(); }));
    EXPECT_GT (countInBox (juce::Colours::red), 5000);

    write ("late.png", pictures::png (30, 30, juce::Colours::green));
    file.setLastModificationTime (file.getLastModificationTime() + juce::RelativeTime::seconds (2));
    card.update (entryWith ("a", file), false, false);
    ASSERT_TRUE (runUntil ([&] { return card.hasPicture(); }));
    EXPECT_GT (countInBox (juce::Colours::green), 5000);
}

// A row is reused for another entry (as a list does while it scrolls): it shows that entry's
// picture, also when the one it was decoding for the first entry arrives afterwards.
TEST_F (ProductRowPictureTest, ARowFedAnotherEntryShowsThatEntrysPicture)
{
    const auto first = write ("a.png", pictures::png (1000, 1000, juce::Colours::red));
    auto& card = makeRow (entryWith ("a", first));
    render (host); // asks for a's picture
    card.update (entryWith ("b", write ("b.gif", pictures::gif (40, 40, std::vector<int> (1600, 2)))), false, false);

    // Both decodes done (the box is 86 x 78 inside its margin).
    juce::SharedResourcePointer<PictureCache> cache;
    ASSERT_TRUE (runUntil ([&] {
        return card.hasPicture() && cache->stateOf (PictureCache::Source::of (first), 86, 78) != PictureCache::State::decoding;
    }));
    EXPECT_GT (countInBox (juce::Colours::blue), 5000);
    EXPECT_EQ (countInBox (juce::Colours::red), 0);
}

// A card that goes away stops the decode only it was waiting for (a long list scrolled through
// leaves no queue of pictures nobody sees); one another card waits for goes on.
TEST_F (ProductRowPictureTest, ADeletedCardsDecodeStopsUnlessAnotherCardWaitsForIt)
{
    const auto alone = write ("alone.png", pictures::png (1000, 1000, juce::Colours::red));
    const auto shared = write ("shared.png", pictures::png (1000, 1000, juce::Colours::green));
    auto stateOf = [] (const juce::File& file)
    {
        juce::SharedResourcePointer<PictureCache> cache;
        return cache->stateOf (PictureCache::Source::of (file), 86, 78);
    };

    auto other = std::make_unique<ProductRow> (entryWith ("b", shared), ProductRow::ActionCallback(), false);
    ProductRow keeper (entryWith ("c", shared), ProductRow::ActionCallback(), false);
    for (auto* card : { other.get(), &keeper })
    {
        card->setBounds (host.getLocalBounds());
        render (*card);
    }
    makeRow (entryWith ("a", alone));
    render (host);
    ASSERT_EQ (stateOf (alone), PictureCache::State::decoding); // results arrive by the message loop only
    ASSERT_EQ (stateOf (shared), PictureCache::State::decoding);

    row.reset();
    other.reset();
    EXPECT_EQ (stateOf (alone), PictureCache::State::none);
    EXPECT_EQ (stateOf (shared), PictureCache::State::decoding);

    // Jobs run in order: once the shared picture is in, whatever became of the other has arrived.
    ASSERT_TRUE (runUntil ([&] { return keeper.hasPicture(); }));
    EXPECT_EQ (stateOf (alone), PictureCache::State::none);
}

// The cache going away (the window closing) while it decodes files that once took minutes each:
// the decode in progress stops, those waiting are dropped and its worker ends, never killed.
TEST_F (ProductRowPictureTest, ACacheGoingAwayWhileItDecodesEndsItsWorker)
{
    const auto scans = pictures::endlessScansJpeg (1 << 20);
    auto cache = std::make_unique<PictureCache>();
    for (int i = 0; i < 4; ++i)
    {
        const auto source = PictureCache::Source::of (write ("scans" + juce::String (i) + ".jpg", scans));
        cache->get (source, 86, 78, &host);
        EXPECT_EQ (cache->stateOf (source, 86, 78), PictureCache::State::decoding);
    }
    cache.reset();

    // What the worker posted before its end finds no cache: the message loop runs over it unharmed.
    makeRow (entryWith ("a", write ("good.png", pictures::png (30, 30, juce::Colours::red))));
    ASSERT_TRUE (runUntil ([this] { return row->hasPicture(); }));
}
