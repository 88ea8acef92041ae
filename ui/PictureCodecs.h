#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace qlm
{
// Decoders for the product pictures, which come from the account server: any bytes at all
// give either a picture or nothing, never a crash, and nothing is allocated for a picture
// before its declared size has passed the limits of PictureFile. The framework's own readers
// are not used: their libpng and libjpeg error handlers return into the library, which neither
// library allows (a broken file crashed the program).
namespace PictureCodecs
{
// Sized without being zeroed: a decoder writes every byte it hands out, so the pages of a picture
// of 32 MiB are touched only as its rows are written, between the looks at the stop flag.
template <typename T>
struct UninitialisedAllocator : std::allocator<T>
{
    template <typename U>
    struct rebind
    {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator (const UninitialisedAllocator<U>&) noexcept
    {
    }
    template <typename U>
    void construct (U* p) noexcept
    {
        ::new ((void*)p) U;
    }
    template <typename U, typename... Args>
    void construct (U* p, Args&&... args)
    {
        ::new ((void*)p) U (std::forward<Args> (args)...);
    }
};
using Bytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

struct Pixels
{
    int width = 0;
    int height = 0;
    // Rows of width pixels, each 4 bytes B, G, R, A with premultiplied colour (the framework's
    // ARGB pixel as it lies in memory).
    Bytes bgra;

    bool isValid() const noexcept { return width > 0 && height > 0; }
};

// A JPEG's scans beyond this end its read: encoders write about ten, and each scan has a cost of
// its own, however few blocks it walks (the blocks walked are bounded besides).
constexpr int maxScans = 64;

// The picture in the bytes, PNG, JPEG or GIF (its first frame); invalid when the bytes are no
// whole picture within the limits. A JPEG may come back reduced by 2, 4 or 8 while it stays at
// least wantWidth x wantHeight (the size it is to be shown at). The work is bounded whatever
// the bytes say (text chunks are skipped unread, nothing after a PNG's last row is inflated,
// a JPEG's scans and blocks walked are counted, arithmetic-coded JPEGs are refused), and `stop`,
// when given, is looked at as the bytes are consumed and between rows: once true the decode ends
// with no picture within milliseconds. Never throws.
Pixels decode (const void* data, std::size_t size, int wantWidth = 0, int wantHeight = 0,
               const std::atomic<bool>* stop = nullptr) noexcept;
} // namespace PictureCodecs
} // namespace qlm
