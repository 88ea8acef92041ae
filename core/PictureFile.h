#pragma once

#include <cstddef>
#include <cstdint>

namespace qlm
{
// What a picture file says about itself before anything is decoded: its format by the
// signature and the size its header declares. The bytes come from the account server, so
// a picture is judged by this before a decoder allocates anything for it.
namespace PictureFile
{
enum class Format
{
    none,
    png,
    jpeg,
    gif
};

struct Header
{
    Format format = Format::none;
    // The declared size; 0 when the header does not say (cut short, malformed).
    int width = 0;
    int height = 0;
};

// Cards show pictures in a box of about 90 pixels; anything beyond this is refused rather
// than decoded (a small file can declare a picture of gigabytes).
constexpr int maxSide = 4096;
constexpr std::int64_t maxPixels = 8 * 1024 * 1024;

// The largest file a picture may be (the catalogue stores no more).
constexpr std::size_t maxFileBytes = 4 * 1024 * 1024;

Header readHeader (const void* data, std::size_t size) noexcept;

// A known format with a readable, non-zero declared size.
bool isReadable (const Header& header) noexcept;

// Readable and within maxSide a side and maxPixels in all.
bool isWithinLimits (const Header& header) noexcept;

// The file is whole by its structure: a PNG's chunks all there with their checksums and its
// end chunk last; a JPEG's end marker and a GIF's trailer at the end (a little padding after
// them allowed). A file cut short anywhere fails this.
bool isWhole (const void* data, std::size_t size) noexcept;

// ".png", ".jpg" or ".gif"; null for none.
const char* extensionOf (Format format) noexcept;
} // namespace PictureFile
} // namespace qlm
