/*
 * Reads a picture's format and declared size straight from its bytes, without decoding, and checks
 * whether the file is structurally whole. readHeader picks the format by its signature and hands
 * the bytes to that format's reader, which fills in a Header. isReadable and isWithinLimits judge
 * that Header. isWhole calls readHeader again to choose which structural check applies.
 */
#include "core/PictureFile.h"

#include <cstring>

namespace qlm::PictureFile
{
namespace
{
using Byte = unsigned char;

std::uint32_t be16 (const Byte* b) { return (std::uint32_t (b[0]) << 8) | b[1]; }
std::uint32_t be32 (const Byte* b)
{
    return (std::uint32_t (b[0]) << 24) | (std::uint32_t (b[1]) << 16) | (std::uint32_t (b[2]) << 8) | b[3];
}
std::uint32_t le16 (const Byte* b) { return b[0] | (std::uint32_t (b[1]) << 8); }

// A side as a decoder would take it: anything past int's range counts as unreadable.
int side (std::uint32_t value) { return value > 0x7fffffffu ? 0 : (int)value; }

Header pngHeader (const Byte* b, std::size_t size)
{
    Header h { Format::png };
    // The first chunk must be IHDR of 13 bytes: width and height lead it.
    if (size >= 24 && be32 (b + 8) == 13 && std::memcmp (b + 12, "IHDR", 4) == 0)
    {
        // side turns a value above 0x7fffffff into 0, so a declared width of 0x80000000 counts as
        // unreadable rather than becoming a negative int.
        h.width = side (be32 (b + 16));
        h.height = side (be32 (b + 20));
    }
    return h;
}

// The size is in the first frame header (SOFn); the markers before it are walked by their lengths.
Header jpegHeader (const Byte* b, std::size_t size)
{
    Header h { Format::jpeg };
    // Starts past the FF D8 start marker, which readHeader has already matched.
    std::size_t at = 2;

    while (at + 1 < size)
    {
        if (b[at] != 0xff)
            return h;

        const auto marker = b[at + 1];
        if (marker == 0xff) // fill byte
        {
            ++at;
            continue;
        }
        at += 2;

        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7))
            continue; // no length
        if (marker == 0xd9 || marker == 0xda)
            return h; // the end, or the image data, before any frame header

        if (at + 2 > size)
            return h;
        // The segment length counts its own two bytes, so a value below 2 is malformed, and adding
        // it to at lands on the next marker.
        const auto length = be16 (b + at);
        if (length < 2)
            return h;

        // Frame headers are C0 to CF except C4, C8 and CC, which JPEG uses for other segments.
        const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame)
        {
            if (length < 7 || at + 7 > size)
                return h;
            // After the length comes one precision byte, then a 16-bit height and a 16-bit width,
            // so the size sits at offsets 3 and 5.
            h.height = (int)be16 (b + at + 3);
            h.width = (int)be16 (b + at + 5);
            return h;
        }
        at += length;
    }
    return h;
}

// The logical screen, which the picture is drawn on.
Header gifHeader (const Byte* b, std::size_t size)
{
    Header h { Format::gif };
    if (size >= 10)
    {
        // GIF stores the logical screen's width and height little-endian at bytes 6 and 8.
        h.width = (int)le16 (b + 6);
        h.height = (int)le16 (b + 8);
    }
    return h;
}
// Eight bytes a step (slicing by 8): a 4 MiB picture's chunks are checked in about a millisecond.
std::uint32_t crc32 (const Byte* b, std::size_t n)
{
    struct Tables
    {
        std::uint32_t t[8][256];
    };
    static const auto tables = []
    {
        Tables t {};
        for (std::uint32_t i = 0; i < 256; ++i)
        {
            // Table 0 is the bytewise reflected CRC-32 table. Table k advances a table-0 entry by
            // k more zero bytes, which lets eight bytes be folded in at once.
            auto c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t.t[0][i] = c;
        }
        for (std::uint32_t i = 0; i < 256; ++i)
            for (int k = 1; k < 8; ++k)
                t.t[k][i] = (t.t[k - 1][i] >> 8) ^ t.t[0][t.t[k - 1][i] & 0xff];
        return t;
    }();
    const auto& t = tables.t;

    std::uint32_t c = 0xffffffffu;
    for (; n >= 8; n -= 8, b += 8)
    {
        // The first four bytes are combined with the running value little-endian; the last four
        // index their tables directly.
        const std::uint32_t low = c ^ (b[0] | (std::uint32_t (b[1]) << 8) | (std::uint32_t (b[2]) << 16) | (std::uint32_t (b[3]) << 24));
        c = t[7][low & 0xff] ^ t[6][(low >> 8) & 0xff] ^ t[5][(low >> 16) & 0xff] ^ t[4][low >> 24] ^ t[3][b[4]] ^
            t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]];
    }
    for (; n > 0; --n, ++b)
        c = t[0][(c ^ *b) & 0xff] ^ (c >> 8);
    // The initial all-ones value and this final inversion match the CRC-32 that PNG chunks carry.
    return ~c;
}

bool pngIsWhole (const Byte* b, std::size_t size)
{
    std::size_t at = 8;
    // Each chunk has a 4-byte length, a 4-byte type, its data and a 4-byte CRC over type and data,
    // hence the 12 bytes of overhead.
    while (at + 12 <= size)
    {
        const std::size_t length = be32 (b + at);
        // The comparison is written as a subtraction, so a huge declared length cannot overflow.
        // The loop condition keeps the subtraction from going below zero.
        if (length > size - at - 12)
            return false;
        if (crc32 (b + at + 4, length + 4) != be32 (b + at + 8 + length))
            return false;
        const bool end = std::memcmp (b + at + 4, "IEND", 4) == 0;
        at += length + 12;
        if (end)
            return at == size;
    }
    return false;
}

// The last bytes that are not padding (zeros) end with the given tail.
bool endsWith (const Byte* b, std::size_t size, const Byte* tail, std::size_t tailSize)
{
    constexpr std::size_t maxPadding = 1024;
    std::size_t end = size;
    // At most 1024 trailing zero bytes are skipped. For example, a file ending in …FF D9 00 00 is
    // checked against FF D9 and passes.
    while (end > 0 && size - end < maxPadding && b[end - 1] == 0)
        --end;
    return end >= tailSize && std::memcmp (b + end - tailSize, tail, tailSize) == 0;
}
} // namespace

bool isWhole (const void* data, std::size_t size) noexcept
{
    const auto* b = static_cast<const Byte*> (data);
    static const Byte jpegEnd[] = { 0xff, 0xd9 }, gifEnd[] = { ';' };

    switch (readHeader (data, size).format)
    {
        case Format::png: return pngIsWhole (b, size);
        case Format::jpeg: return endsWith (b, size, jpegEnd, 2);
        case Format::gif: return endsWith (b, size, gifEnd, 1);
        case Format::none: break;
    }
    return false;
}

Header readHeader (const void* data, std::size_t size) noexcept
{
    const auto* b = static_cast<const Byte*> (data);
    // Null data yields a Header with Format::none and zero size.
    if (b == nullptr)
        return {};

    static const Byte png[] = { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a };
    if (size >= 8 && std::memcmp (b, png, 8) == 0)
        return pngHeader (b, size);

    if (size >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff)
        return jpegHeader (b, size);

    if (size >= 6 && (std::memcmp (b, "GIF87a", 6) == 0 || std::memcmp (b, "GIF89a", 6) == 0))
        return gifHeader (b, size);

    return {};
}

bool isReadable (const Header& header) noexcept
{
    return header.format != Format::none && header.width > 0 && header.height > 0;
}

bool isWithinLimits (const Header& header) noexcept
{
    // Both sides within maxSide is not enough: 4096 × 4096 is 16,777,216 pixels, which is above
    // the 8,388,608 allowed.
    return isReadable (header) && header.width <= maxSide && header.height <= maxSide &&
           (std::int64_t)header.width * header.height <= maxPixels;
}

const char* extensionOf (Format format) noexcept
{
    switch (format)
    {
        case Format::png: return ".png";
        case Format::jpeg: return ".jpg";
        case Format::gif: return ".gif";
        case Format::none: break;
    }
    return nullptr;
}
} // namespace qlm::PictureFile
