/*
 * Tests qlm::sha256OfFile three ways: against fixed digests for short contents, against JUCE's own
 * SHA256 over a random file of several megabytes, and on paths it cannot read. Each test writes
 * its files into a TempDir, which is deleted when the test ends.
 */
#include "core/Sha256.h"

#include <gtest/gtest.h>
#include <juce_cryptography/juce_cryptography.h>

namespace
{
struct TempDir
{
    // createTempFile only picks a unique name. The constructor turns that name into a directory,
    // and the destructor removes the directory with everything inside it.
    juce::File dir = juce::File::createTempFile ("qlm-sha");
    TempDir() { dir.createDirectory(); }
    ~TempDir() { dir.deleteRecursively(); }
};
} // namespace

TEST (Sha256, KnownDigests)
{
    TempDir t;
    const struct
    {
        const char* content;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases)
    {
        auto f = t.dir.getChildFile ("f.bin");
        ASSERT_TRUE (f.replaceWithText (c.content));
        EXPECT_EQ (qlm::sha256OfFile (f), c.hex) << c.content;
    }
}

TEST (Sha256, SpansManyReadBlocks)
{
    // Several read blocks plus a ragged tail, checked against an independent implementation.
    TempDir t;
    // 3 << 20 is 3,145,728 bytes, a multiple of 1 MiB. Adding the odd 12345 means the total is not
    // a multiple of any power-of-two block size up to 1 MiB, so the last read is always partial.
    juce::MemoryBlock data ((size_t)(3 << 20) + 12345);
    juce::Random rng (42);
    rng.fillBitsRandomly (data.getData(), data.getSize());
    auto f = t.dir.getChildFile ("big.bin");
    ASSERT_TRUE (f.replaceWithData (data.getData(), data.getSize()));

    // JUCE digests the buffer in memory, so the expected value does not depend on how the file is
    // read.
    const auto expected = juce::SHA256 (data).toHexString();
    const auto actual = qlm::sha256OfFile (f);
    EXPECT_EQ (actual.length(), 64);
    EXPECT_EQ (actual, expected);
}

TEST (Sha256, UnreadableGivesEmpty)
{
    TempDir t;
    // A missing file and a directory both give an empty string rather than a digest.
    EXPECT_EQ (qlm::sha256OfFile (t.dir.getChildFile ("missing.bin")), "");
    EXPECT_EQ (qlm::sha256OfFile (t.dir), "");
}
