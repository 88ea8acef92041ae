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
        h.width = side (be32 (b + 16));
        h.height = side (be32 (b + 20));
    }
    return h;
}

// The size is in the first frame header (SOFn); the markers before it are walked by their lengths.
Header jpegHeader (const Byte* b, std::size_t size)
{
    Header h { Format::jpeg };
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
        const auto length = be16 (b + at);
        if (length < 2)
            return h;

        const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame)
        {
            if (length < 7 || at + 7 > size)
                return h;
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
        h.width = (int)le16 (b + 6);
        h.height = (int)le16 (b + 8);
    }
    return h;
}
} // namespace

Header readHeader (const void* data, std::size_t size) noexcept
{
    const auto* b = static_cast<const Byte*> (data);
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
