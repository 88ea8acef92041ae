// Writes the test fixtures' picture files, whole, broken and hostile (the small ones), into a
// folder: the fuzz targets' first corpus (scripts/fuzz-pictures.sh).
// Usage: qlm_picture_seeds FOLDER

#include "tests/PictureFixtures.h"

#include <cstdio>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    namespace pictures = qlm::testing::pictures;
    juce::ScopedJuceInitialiser_GUI gui; // the JPEG writer

    auto cases = pictures::brokenFiles();
    cases.push_back ({ "png", pictures::png (24, 16, juce::Colour (0xff3366cc)) });
    cases.push_back ({ "jpeg", pictures::jpeg (40, 24, juce::Colours::orange) });
    cases.push_back ({ "gif", pictures::gif (16, 16, pictures::bands (16, 16), 3) });
    cases.push_back ({ "gif interlaced", pictures::gif (16, 16, pictures::bands (16, 16), -1, true) });
    cases.push_back ({ "gif huge", pictures::hugeGif() });
    cases.push_back ({ "jpeg huge", pictures::hugeJpeg() });
    cases.push_back ({ "png text chunks", pictures::textChunksPng (20000) });
    cases.push_back ({ "png declared length", pictures::declaredLengthPng() });
    cases.push_back ({ "jpeg scans", pictures::scansJpeg (3) });
    cases.push_back ({ "png interlaced", pictures::patternPng (19, 11, true) });
    cases.push_back ({ "png tail, small", pictures::zerosTailPng (5, 3, 2000) });
    cases.push_back ({ "png fixed tail, small", pictures::zerosTailPng (5, 3, 2000, pictures::Tail::fixed) });
    cases.push_back ({ "png tail, never ended", pictures::zerosTailPng (5, 3, 2000, pictures::Tail::matches, false, 0, true) });
    cases.push_back ({ "png tail, interlaced in small IDATs", pictures::zerosTailPng (9, 9, 4000, pictures::Tail::fixed, true, 100) });
    cases.push_back ({ "jpeg progressive, colour", pictures::progressiveJpeg (40, 24, 3, 9) });
    cases.push_back ({ "jpeg progressive, refined", pictures::progressiveJpeg (40, 24, 3, 0, true) });
    cases.push_back ({ "jpeg progressive, scans to the cap", pictures::progressiveJpeg (256, 128, 3, 63) });
    cases.push_back ({ "jpeg progressive, refined, larger", pictures::progressiveJpeg (256, 128, 3, 0, true) });
    cases.push_back ({ "jpeg behind DHT segments", pictures::segmentsJpeg (0xc4, 3000) });
    cases.push_back ({ "jpeg behind DQT segments", pictures::segmentsJpeg (0xdb, 3000) });
    // The hostile kinds at a size that keeps the fuzzer quick. Those that stay large are left out
    // (the JPEGs of 4096 x 2048 are there above in small): under the sanitizers a decode runs
    // about ten times slower, so the largest work bombs within the bounds take up to the fuzzer's
    // time limit on a loaded machine, and would be findings only of that.
    for (auto& kind : pictures::hostileKinds (8 << 10))
        if (kind.bytes.size() <= (16 << 10))
            cases.push_back (std::move (kind));

    const juce::File folder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    folder.createDirectory();
    int n = 0;
    for (const auto& c : cases)
        if (!c.bytes.empty())
            folder.getChildFile (juce::String::formatted ("fixture-%02d", n++))
                .replaceWithData (c.bytes.data(), c.bytes.size());
    std::printf ("%d files in %s\n", n, folder.getFullPathName().toRawUTF8());
    return 0;
}
