/*
 * Builds an in-memory PNG: an RGB image of one colour with a lighter diagonal band. makeFakePng
 * fills raw scanlines, wraps them in uncompressed (stored) deflate blocks inside a zlib stream
 * with an Adler-32 trailer, and frames the result as IHDR, IDAT and IEND chunks, each closed by
 * crc32.
 */
#include "tools/fakeapi/FakePng.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace qlm
{
namespace
{
uint32_t crc32 (const std::string& data)
{
    static uint32_t table[256];
    // The lookup table is filled once, on the first call, by this immediately invoked lambda.
    static bool ready = []
    {
        for (uint32_t n = 0; n < 256; ++n)
        {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        return true;
    }();
    (void)ready;
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data)
        c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void put32 (std::string& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += (char)((v >> shift) & 0xFF);
}

void chunk (std::string& out, const char* type, const std::string& data)
{
    // The length counts only the data, while the CRC covers the four type bytes plus the data.
    put32 (out, (uint32_t)data.size());
    std::string body = std::string (type, 4) + data;
    out += body;
    put32 (out, crc32 (body));
}
} // namespace

std::string makeFakePng (int width, int height, uint8_t red, uint8_t green, uint8_t blue)
{
    width = std::max (1, width);
    height = std::max (1, height);
    std::string raw;
    for (int y = 0; y < height; ++y)
    {
        raw += '\0'; // no filter
        for (int x = 0; x < width; ++x)
        {
            // A pixel is in the band when it lies within width/8 of the diagonal, with a minimum
            // of 1. For width 16, |x-y| < 2, and each channel is raised by 96, clamped at 255.
            bool band = std::abs (x - y) < std::max (1, width / 8);
            raw += (char)(band ? std::min (255, red + 96) : red);
            raw += (char)(band ? std::min (255, green + 96) : green);
            raw += (char)(band ? std::min (255, blue + 96) : blue);
        }
    }

    // zlib stream of stored blocks.
    std::string z = "\x78\x01";
    for (size_t pos = 0; pos < raw.size() || pos == 0;)
    {
        // A stored block holds at most 65535 bytes, the limit of its 16-bit length.
        size_t len = std::min<size_t> (65535, raw.size() - pos);
        bool last = pos + len >= raw.size();
        z += (char)(last ? 1 : 0);
        // LEN, then its ones' complement NLEN, both little-endian, unlike put32.
        z += (char)(len & 0xFF);
        z += (char)(len >> 8);
        z += (char)(~len & 0xFF);
        z += (char)((~len >> 8) & 0xFF);
        z.append (raw, pos, len);
        pos += len;
        if (last)
            break;
    }
    // Adler-32 of the uncompressed scanlines, which zlib expects big-endian after the last block.
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw)
    {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put32 (z, (b << 16) | a);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    put32 (header, (uint32_t)width);
    put32 (header, (uint32_t)height);
    header += std::string ("\x08\x02\x00\x00\x00", 5); // 8 bits, RGB, deflate, no filter, no interlace
    chunk (png, "IHDR", header);
    chunk (png, "IDAT", z);
    chunk (png, "IEND", {});
    return png;
}

} // namespace qlm
