// libFuzzer target for the picture checks and decoders: any bytes through PictureFile's checks
// and PictureCodecs::decode. Built once per format (QLM_FUZZ_FORMAT 1 PNG, 2 JPEG, 3 GIF); inputs
// of another format are passed over, so each run spends its time on one reader. A PNG is also
// decoded with every chunk's checksum made right, or nearly every mutation would stop at the
// wholeness check and never reach libpng.

#include "core/PictureFile.h"
#include "ui/PictureCodecs.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#ifndef QLM_FUZZ_FORMAT
#error "QLM_FUZZ_FORMAT must be 1 (PNG), 2 (JPEG) or 3 (GIF)"
#endif

namespace
{
using namespace qlm;

std::uint32_t be32 (const std::uint8_t* b)
{
    return (std::uint32_t (b[0]) << 24) | (std::uint32_t (b[1]) << 16) | (std::uint32_t (b[2]) << 8) | b[3];
}

std::uint32_t crc32 (const std::uint8_t* b, std::size_t n)
{
    std::uint32_t c = 0xffffffffu;
    for (std::size_t i = 0; i < n; ++i)
    {
        c ^= b[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Every chunk that fits gets its right checksum; false when none was wrong.
bool repairPngChecksums (std::vector<std::uint8_t>& png)
{
    bool changed = false;
    for (std::size_t at = 8; at + 12 <= png.size();)
    {
        const std::size_t length = be32 (&png[at]);
        if (length > png.size() - at - 12)
            break;
        const auto crc = crc32 (&png[at + 4], length + 4);
        auto* stored = &png[at + 8 + length];
        if (be32 (stored) != crc)
        {
            for (int i = 0; i < 4; ++i)
                stored[i] = (std::uint8_t)(crc >> (24 - 8 * i));
            changed = true;
        }
        at += length + 12;
    }
    return changed;
}

void check (const std::uint8_t* data, std::size_t size)
{
    const auto header = PictureFile::readHeader (data, size);
    (void)PictureFile::isReadable (header);
    (void)PictureFile::isWithinLimits (header);
    (void)PictureFile::isWhole (data, size);
    (void)PictureFile::extensionOf (header.format);

    // The full size as well as a box the library may reduce a JPEG for, chosen by the input.
    const int want = (size & 1) != 0 ? 90 : 0;
    const auto pixels = PictureCodecs::decode (data, size, want, want);
    if (pixels.isValid() && pixels.bgra.size() != (std::size_t)pixels.width * (std::size_t)pixels.height * 4)
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if ((int)PictureFile::readHeader (data, size).format != QLM_FUZZ_FORMAT)
        return -1; // not added to the corpus

    check (data, size);

#if QLM_FUZZ_FORMAT == 1
    std::vector<std::uint8_t> repaired (data, data + size);
    if (repairPngChecksums (repaired))
        check (repaired.data(), repaired.size());
#endif
    return 0;
}
