#include "core/PictureFile.h"
#include "tests/PictureFixtures.h"
#include "ui/PictureCodecs.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace qlm;
namespace pictures = qlm::testing::pictures;

namespace
{
PictureCodecs::Pixels decode (const std::string& bytes, int wantWidth = 0, int wantHeight = 0)
{
    return PictureCodecs::decode (bytes.data(), bytes.size(), wantWidth, wantHeight);
}

// B, G, R, A of one pixel.
std::string pixelAt (const PictureCodecs::Pixels& p, int x, int y)
{
    const auto* b = p.bgra.data() + ((size_t)y * (size_t)p.width + (size_t)x) * 4;
    return juce::String::formatted ("%d %d %d %d", b[2], b[1], b[0], b[3]).toStdString(); // as R G B A
}
} // namespace

TEST (PictureDecoding, WholePicturesDecodeWithTheirColours)
{
    const auto png = decode (pictures::png (20, 10, juce::Colour (0xff3366cc)));
    ASSERT_TRUE (png.isValid());
    EXPECT_EQ (png.width, 20);
    EXPECT_EQ (png.height, 10);
    EXPECT_EQ (pixelAt (png, 19, 9), "51 102 204 255");

    // Four bands of the palette; index 3 (white) is transparent.
    const auto gif = decode (pictures::gif (40, 40, pictures::bands (40, 40), 3));
    ASSERT_TRUE (gif.isValid());
    EXPECT_EQ (pixelAt (gif, 0, 0), "255 0 0 255");
    EXPECT_EQ (pixelAt (gif, 39, 15), "0 255 0 255");
    EXPECT_EQ (pixelAt (gif, 5, 25), "0 0 255 255");
    EXPECT_EQ (pixelAt (gif, 5, 35), "0 0 0 0");

    // Interlaced rows land where they belong.
    const auto interlaced = decode (pictures::gif (40, 40, pictures::bands (40, 40), 3, true));
    ASSERT_TRUE (interlaced.isValid());
    EXPECT_EQ (interlaced.bgra, gif.bgra);

    // A long run of one colour exercises the whole code table (sizes up to 12 bits, clears).
    std::vector<int> noisy;
    juce::Random random (7);
    for (int i = 0; i < 200 * 200; ++i)
        noisy.push_back (random.nextInt (4));
    const auto big = decode (pictures::gif (200, 200, noisy));
    ASSERT_TRUE (big.isValid());
    const char* colours[] = { "255 0 0 255", "0 255 0 255", "0 0 255 255", "255 255 255 255" };
    EXPECT_EQ (pixelAt (big, 0, 0), colours[noisy[0]]);
    EXPECT_EQ (pixelAt (big, 123, 187), colours[noisy[187 * 200 + 123]]);
    EXPECT_EQ (pixelAt (big, 199, 199), colours[noisy.back()]);

    const auto jpeg = decode (pictures::jpeg (64, 48, juce::Colours::white));
    ASSERT_TRUE (jpeg.isValid());
    EXPECT_EQ (jpeg.width, 64);
    EXPECT_EQ (jpeg.height, 48);
    EXPECT_EQ (pixelAt (jpeg, 10, 10), "255 255 255 255");

    // A JPEG comes reduced by the library when it stays larger than the box it is shown in.
    const auto reduced = decode (pictures::jpeg (1024, 800, juce::Colours::white), 90, 90);
    EXPECT_EQ (reduced.width, 128);
    EXPECT_EQ (reduced.height, 100);
}

TEST (PictureDecoding, BrokenFilesGiveNoPicture)
{
    for (const auto& broken : pictures::brokenFiles())
    {
        const auto header = PictureFile::readHeader (broken.bytes.data(), broken.bytes.size());
        EXPECT_FALSE (decode (broken.bytes).isValid()) << broken.name << " (format " << (int)header.format << ")";
    }
}

TEST (PictureDecoding, HugeDeclaredSizesAreRefusedFromTheHeader)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        PictureFile::Format format;
        int side;
    };
    const Case cases[] = {
        { "png", pictures::hugePng(), PictureFile::Format::png, 30000 },
        { "gif", pictures::hugeGif(), PictureFile::Format::gif, 65535 },
        { "jpeg", pictures::hugeJpeg(), PictureFile::Format::jpeg, 65500 },
    };
    for (const auto& c : cases)
    {
        const auto header = PictureFile::readHeader (c.bytes.data(), c.bytes.size());
        EXPECT_EQ (header.format, c.format) << c.name;
        EXPECT_EQ (header.width, c.side) << c.name;
        EXPECT_EQ (header.height, c.side) << c.name;
        EXPECT_FALSE (PictureFile::isWithinLimits (header)) << c.name;
        EXPECT_FALSE (decode (c.bytes).isValid()) << c.name;
    }

    // At the limit a picture decodes; one pixel wider it is refused.
    EXPECT_TRUE (decode (pictures::png (PictureFile::maxSide, 2, juce::Colours::red)).isValid());
    EXPECT_FALSE (decode (pictures::png (PictureFile::maxSide + 1, 2, juce::Colours::red)).isValid());
}

// Small whole files that pass every header check yet cost a careless reader gigabytes or
// minutes. Each is read within a small bound of memory and gives its picture (the 1 x 1 PNG
// behind its text chunks, the JPEG with as many scans as allowed, the PNG whose image data goes
// on past its last row) or none (what would cost more than the picture is worth); any picture
// gives none once its decode is stopped.
TEST (PictureDecoding, WorkBombsAreReadWithinBounds)
{
    struct Bomb
    {
        const char* name;
        std::string bytes;
        bool picture;
        bool stop = false;
    };
    const Bomb bombs[] = {
        { "png of zTXt chunks inflating to 7 MiB each", pictures::textChunksPng (4 << 20), true },
        { "png whose tEXt declares 2 GiB", pictures::declaredLengthPng(), false },
        { "jpeg of endless scans", pictures::endlessScansJpeg (4 << 20), false },
        { "small jpeg of as many scans as allowed", pictures::progressiveJpeg (256, 128, 1, PictureCodecs::maxScans - 1), true },
        { "small jpeg of one scan more", pictures::progressiveJpeg (256, 128, 1, PictureCodecs::maxScans), false },
        { "largest colour jpeg of ten scans", pictures::progressiveJpeg (4096, 2048, 3, 9), true },
        { "whole png, stopped", pictures::png (64, 64, juce::Colours::red), false, true },
        { "whole jpeg, stopped", pictures::jpeg (64, 64, juce::Colours::red), false, true },
        { "whole gif, stopped", pictures::gif (64, 64, pictures::bands (64, 64)), false, true },
    };

    const auto kinds = pictures::hostileKinds(); // made before the memory is measured
    const auto before = pictures::peakResidentKiB();
    for (const auto& bomb : bombs)
    {
        const std::atomic<bool> stop { bomb.stop };
        const auto pixels = PictureCodecs::decode (bomb.bytes.data(), bomb.bytes.size(), 90, 90, &stop);
        EXPECT_EQ (pixels.isValid(), bomb.picture) << bomb.name;
    }
    // Image data going on past the last row, arithmetic coding, scans that walk every
    // coefficient for a few bytes, floods of markers, segments, clear codes and frames; and each
    // of them once stopped.
    for (const auto& kind : kinds)
    {
        EXPECT_EQ (decode (kind.bytes, 90, 90).isValid(), kind.decodes) << kind.name;
        const std::atomic<bool> stop { true };
        EXPECT_FALSE (PictureCodecs::decode (kind.bytes.data(), kind.bytes.size(), 90, 90, &stop).isValid()) << kind.name;
    }
    if (before >= 0)
    {
        EXPECT_LT ((pictures::peakResidentKiB() - before) / 1024, 64) << "peak resident memory grew by that many MiB";
    }

    EXPECT_EQ (pixelAt (decode (pictures::textChunksPng (100000)), 0, 0), "255 0 0 255");
    EXPECT_EQ (pixelAt (decode (pictures::scansJpeg (2), 90, 90), 10, 10), "128 128 128 255");
}

// What the catalogue stores: a picture whole by its structure. Cut anywhere, or with a chunk's
// length or checksum wrong, it is not; padding after a JPEG's or GIF's end is allowed.
TEST (PictureDecoding, WholenessIsReadFromTheStructure)
{
    auto whole = [] (const std::string& bytes) { return PictureFile::isWhole (bytes.data(), bytes.size()); };

    const auto png = pictures::png (24, 24, juce::Colours::red);
    const auto jpeg = pictures::jpeg (32, 32, juce::Colours::red);
    const auto gif = pictures::gif (16, 16, pictures::bands (16, 16));
    EXPECT_TRUE (whole (png));
    EXPECT_TRUE (whole (jpeg));
    EXPECT_TRUE (whole (gif));
    EXPECT_TRUE (whole (jpeg + std::string (100, '\0')));
    EXPECT_TRUE (whole (pictures::png (24, 24, juce::Colours::red, 7))); // whole, though it does not decode

    EXPECT_FALSE (whole (png + "x"));
    EXPECT_FALSE (whole (gif.substr (0, gif.size() - 1)));
    EXPECT_FALSE (whole ("plain text"));
    for (const auto& broken : pictures::brokenFiles())
    {
        const auto& name = broken.name;
        if (name.find ("cut") != std::string::npos || name.find ("checksum") != std::string::npos ||
            name.find ("claims") != std::string::npos || name.find ("without its end") != std::string::npos)
        {
            EXPECT_FALSE (whole (broken.bytes)) << name;
        }
    }
}

// The rows are read as they come and nothing after the last is: not the rest of a zlib stream
// (of any kind of block, in one chunk or many), nor its end and checksum. Interlaced rows land
// where they belong, whatever passes the size leaves empty. A stream of many blocks is read (a
// flood of them, in the table above, is not).
TEST (PictureDecoding, PngRowsAreReadUpToTheLastAndNoFurther)
{
    const std::pair<int, int> sizes[] = { { 1, 1 }, { 2, 3 }, { 5, 1 }, { 1, 9 }, { 33, 17 } };
    for (const auto& [width, height] : sizes)
    {
        const auto plain = decode (pictures::patternPng (width, height, false));
        const auto interlaced = decode (pictures::patternPng (width, height, true));
        ASSERT_TRUE (plain.isValid()) << width << " x " << height;
        EXPECT_EQ (interlaced.bgra, plain.bgra) << width << " x " << height;
        EXPECT_EQ (pixelAt (plain, width - 1, height - 1),
                   juce::String::formatted ("%d %d %d 255", (width - 1) * 7, (height - 1) * 11, (width + height - 2) * 3 + 1)
                       .toStdString());
    }

    using pictures::Tail;
    struct Case
    {
        const char* name;
        std::string bytes;
        int width, height;
    };
    const Case cases[] = {
        { "matches", pictures::zerosTailPng (3, 2, 64 << 10), 3, 2 },
        { "a fixed-Huffman block", pictures::zerosTailPng (3, 2, 64 << 10, Tail::fixed), 3, 2 },
        { "stored blocks", pictures::zerosTailPng (3, 2, 200 << 10, Tail::stored), 3, 2 },
        { "interlaced", pictures::zerosTailPng (33, 17, 64 << 10, Tail::matches, true), 33, 17 },
        { "in chunks of 1 KiB", pictures::zerosTailPng (64, 64, 64 << 10, Tail::matches, false, 1024), 64, 64 },
        { "in chunks of 1 byte", pictures::zerosTailPng (64, 64, 64 << 10, Tail::fixed, false, 1), 64, 64 },
        { "a stream never ended", pictures::zerosTailPng (3, 2, 64 << 10, Tail::matches, false, 0, true), 3, 2 },
        { "a stored stream never ended", pictures::zerosTailPng (3, 2, 200 << 10, Tail::stored, false, 0, true), 3, 2 },
        { "behind 2000 empty blocks", pictures::emptyBlocksPng (3, 2, 24000), 3, 2 },
    };
    for (const auto& c : cases)
    {
        const auto pixels = decode (c.bytes);
        ASSERT_TRUE (pixels.isValid()) << c.name;
        EXPECT_EQ (pixels.width, c.width) << c.name;
        EXPECT_EQ (pixels.height, c.height) << c.name;
        EXPECT_EQ (pixelAt (pixels, c.width - 1, c.height - 1), "0 0 0 255") << c.name;
    }

    // Image data that ends a row short is no picture.
    auto short_ = pictures::patternPng (4, 4, false);
    const auto rows = pictures::patternPng (4, 3, false);
    const auto idat = rows.find ("IDAT") - 4;
    short_ = short_.substr (0, short_.find ("IDAT") - 4) + rows.substr (idat);
    EXPECT_FALSE (decode (short_).isValid());
}
