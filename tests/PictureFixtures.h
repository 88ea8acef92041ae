#pragma once

// Picture files for the decoder tests, whole and broken, made here byte by byte (PNG and GIF)
// or by the framework's writer (JPEG), so every checksum and length is under the test's control.

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qlm::testing::pictures
{
inline std::uint32_t crc32 (const std::string& bytes, size_t from, size_t count)
{
    std::uint32_t crc = 0xffffffffu;
    for (size_t i = from; i < from + count; ++i)
    {
        crc ^= (std::uint8_t)bytes[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void putBe32 (std::string& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += (char)((v >> shift) & 0xff);
}

inline void putLe16 (std::string& out, int v)
{
    out += (char)(v & 0xff);
    out += (char)((v >> 8) & 0xff);
}

inline void pngChunk (std::string& out, const char* type, const std::string& data)
{
    putBe32 (out, (std::uint32_t)data.size());
    const auto start = out.size();
    out += type;
    out += data;
    putBe32 (out, crc32 (out, start, out.size() - start));
}

// zlib around stored (uncompressed) blocks: the filter bytes of the rows stay visible.
inline std::string zlibStored (const std::string& data)
{
    std::string out ("\x78\x01", 2);
    size_t at = 0;
    do
    {
        const auto n = std::min<size_t> (65535, data.size() - at);
        out += (char)(at + n == data.size() ? 1 : 0);
        putLe16 (out, (int)n);
        putLe16 (out, (int)(~n & 0xffff));
        out.append (data, at, n);
        at += n;
    } while (at < data.size());

    std::uint32_t a = 1, b = 0;
    for (unsigned char c : data)
    {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    putBe32 (out, (b << 16) | a);
    return out;
}

inline std::string pngHeader (std::uint32_t width, std::uint32_t height)
{
    std::string out ("\x89PNG\r\n\x1a\n", 8), ihdr;
    putBe32 (ihdr, width);
    putBe32 (ihdr, height);
    ihdr += std::string ("\x08\x02\x00\x00\x00", 5); // 8-bit RGB
    pngChunk (out, "IHDR", ihdr);
    return out;
}

// A solid RGB picture; `filter` is the filter byte of every row (0 to 4 are the valid ones).
inline std::string png (int width, int height, juce::Colour colour, int filter = 0)
{
    std::string raw;
    for (int y = 0; y < height; ++y)
    {
        raw += (char)filter;
        for (int x = 0; x < width; ++x)
            raw += { (char)colour.getRed(), (char)colour.getGreen(), (char)colour.getBlue() };
    }
    auto out = pngHeader ((std::uint32_t)width, (std::uint32_t)height);
    pngChunk (out, "IDAT", zlibStored (raw));
    pngChunk (out, "IEND", {});
    return out;
}

inline std::string jpeg (int width, int height, juce::Colour colour)
{
    juce::Image image (juce::Image::RGB, width, height, false);
    image.clear (image.getBounds(), colour);
    juce::MemoryOutputStream out;
    juce::JPEGImageFormat().writeImageToStream (image, out);
    return std::string ((const char*)out.getData(), out.getDataSize());
}

// A GIF of a 4-colour palette whose pixels are given as indices, LZW-coded as encoders do it
// (growing code sizes, a clear code when the table is full).
inline std::string gif (int width, int height, std::vector<int> indices, int transparentIndex = -1,
                        bool interlaced = false)
{
    if (interlaced) // rows stored in four passes: every 8th from 0, every 8th from 4, every 4th from 2, every 2nd from 1
    {
        std::vector<int> stored;
        for (auto [first, step] : { std::pair { 0, 8 }, { 4, 8 }, { 2, 4 }, { 1, 2 } })
            for (int y = first; y < height; y += step)
                stored.insert (stored.end(), indices.begin() + y * width, indices.begin() + (y + 1) * width);
        indices = stored;
    }

    std::string out ("GIF89a");
    putLe16 (out, width);
    putLe16 (out, height);
    out += { (char)0x81, 0, 0 }; // a global table of 4 colours
    out += std::string ("\xff\x00\x00" "\x00\xff\x00" "\x00\x00\xff" "\xff\xff\xff", 12);
    if (transparentIndex >= 0)
        out += { '!', (char)0xf9, 4, 1, 0, 0, (char)transparentIndex, 0 };
    out += ',';
    putLe16 (out, 0);
    putLe16 (out, 0);
    putLe16 (out, width);
    putLe16 (out, height);
    out += (char)(interlaced ? 0x40 : 0);

    const int minCodeSize = 2, clear = 4, end = 5;
    std::string codes;
    std::uint32_t pending = 0;
    int pendingBits = 0, size = minCodeSize + 1, next = clear + 2;
    auto emit = [&] (int code)
    {
        pending |= (std::uint32_t)code << pendingBits;
        pendingBits += size;
        while (pendingBits >= 8)
        {
            codes += (char)(pending & 0xff);
            pending >>= 8;
            pendingBits -= 8;
        }
    };

    std::map<std::pair<int, int>, int> table;
    emit (clear);
    int w = indices.empty() ? 0 : indices[0];
    for (size_t i = 1; i < indices.size(); ++i)
    {
        const int k = indices[i];
        if (const auto found = table.find ({ w, k }); found != table.end())
        {
            w = found->second;
            continue;
        }
        emit (w);
        if (next < 4096)
        {
            table[{ w, k }] = next++;
            if (next > (1 << size) && size < 12)
                ++size;
        }
        else
        {
            emit (clear);
            table.clear();
            next = clear + 2;
            size = minCodeSize + 1;
        }
        w = k;
    }
    emit (w);
    if (next == (1 << size) && size < 12)
        ++size;
    emit (end);
    if (pendingBits > 0)
        codes += (char)(pending & 0xff);

    out += (char)minCodeSize;
    for (size_t at = 0; at < codes.size(); at += 255)
    {
        const auto n = std::min<size_t> (255, codes.size() - at);
        out += (char)n;
        out.append (codes, at, n);
    }
    out += (char)0;
    out += ';';
    return out;
}

// Index i of a width x height picture in four horizontal bands of the palette's colours.
inline std::vector<int> bands (int width, int height)
{
    std::vector<int> indices;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            indices.push_back (juce::jmin (3, y * 4 / height));
    return indices;
}

// Files that declare a huge picture in a few bytes, as a hostile server sends them.
inline std::string hugePng()
{
    auto out = pngHeader (30000, 30000);
    pngChunk (out, "IDAT", zlibStored (std::string (64 * 1024, '\0')));
    pngChunk (out, "IEND", {});
    return out;
}

inline std::string hugeGif()
{
    auto out = gif (4, 4, bands (4, 4));
    out[6] = out[7] = out[8] = out[9] = (char)0xff; // the screen: 65535 x 65535
    return out;
}

inline std::string hugeJpeg()
{
    auto out = jpeg (16, 16, juce::Colours::green);
    for (size_t i = 2; i + 9 < out.size(); ++i)
        if ((std::uint8_t)out[i] == 0xff && ((std::uint8_t)out[i + 1] == 0xc0 || (std::uint8_t)out[i + 1] == 0xc2))
        {
            out[i + 5] = (char)0xff; // 65500 x 65500
            out[i + 6] = (char)0xdc;
            out[i + 7] = (char)0xff;
            out[i + 8] = (char)0xdc;
            break;
        }
    return out;
}

// Work bombs: small files that pass the header checks and are whole, yet cost a careless reader
// gigabytes or minutes. Each is built to about `bytes` long.

// A 1 x 1 PNG followed by zTXt chunks, each inflating to just under libpng's 8,000,000-byte text limit.
inline std::string textChunksPng (size_t bytes)
{
    juce::MemoryOutputStream packed;
    {
        juce::GZIPCompressorOutputStream zlib (packed, 9);
        const std::string zeros (1 << 20, '\0');
        for (int i = 0; i < 7; ++i)
            zlib.write (zeros.data(), zeros.size());
    }
    std::string text ("Comment\0\0", 9); // keyword, its end, compression method 0
    text.append ((const char*)packed.getData(), packed.getDataSize());
    std::string chunk;
    pngChunk (chunk, "zTXt", text);

    // The text chunks before the image data, where the reader meets them first.
    auto out = pngHeader (1, 1);
    while (out.size() + chunk.size() + 40 < bytes)
        out += chunk;
    pngChunk (out, "IDAT", zlibStored (std::string ("\0\xff\x00\x00", 4)));
    pngChunk (out, "IEND", {});
    return out;
}

// A tEXt chunk declaring `declared` bytes, behind a whole 1 x 1 picture's header, and nothing more.
inline std::string declaredLengthPng (std::uint32_t declared = 0x7ffffff0u)
{
    auto out = pngHeader (1, 1);
    putBe32 (out, declared);
    out += "tEXtComment";
    pngChunk (out, "IEND", {});
    return out;
}

// A progressive greyscale JPEG of 4096 x 2040 (within the limits, ending in its end marker): one
// DC scan, then one short AC scan (four end-of-band runs over all 130,560 blocks) repeated
// acScans times, or to fill `bytes`. Every scan is legal, so a reader walks every block once per
// scan. The picture is mid grey.
inline std::string scansJpeg (int acScans, size_t bytes = 0)
{
    std::string out ("\xff\xd8", 2);
    auto segment = [&out] (int marker, const std::string& body)
    {
        out += (char)0xff;
        out += (char)marker;
        out += (char)((body.size() + 2) >> 8);
        out += (char)((body.size() + 2) & 0xff);
        out += body;
    };
    segment (0xdb, std::string (1, '\0') + std::string (64, '\1'));                       // quantisation table 0
    segment (0xc2, std::string ("\x08\x07\xf8\x10\x00\x01\x01\x11\x00", 9));            // 2040 x 4096, 1 component
    std::string one (16, '\0');
    one[0] = 1; // a single code of length 1
    segment (0xc4, std::string (1, '\x00') + one + std::string (1, '\x00'));            // DC table 0: difference 0
    segment (0xc4, std::string (1, '\x10') + one + std::string (1, '\xe0'));            // AC table 0: a run of 2^14+ ends of band

    // Bits with 0xff stuffed by a zero byte, the last byte filled with ones.
    auto entropy = [] (const std::vector<std::pair<std::uint32_t, int>>& codes)
    {
        std::string data;
        std::uint32_t pending = 0;
        int bits = 0;
        auto put = [&] (std::uint32_t value, int count)
        {
            for (int i = count - 1; i >= 0; --i)
            {
                pending = (pending << 1) | ((value >> i) & 1);
                if (++bits == 8)
                {
                    data += (char)pending;
                    if (pending == 0xff)
                        data += '\0';
                    pending = 0;
                    bits = 0;
                }
            }
        };
        for (const auto& [value, count] : codes)
            put (value, count);
        if (bits > 0)
            put (0xff, 8 - bits);
        return data;
    };

    const std::uint32_t blocks = 512 * 255;
    segment (0xda, std::string ("\x01\x01\x00\x00\x00\x00", 6)); // DC first scan
    out += std::string (blocks / 8, '\0'); // a zero difference (code 0) for every block

    std::vector<std::pair<std::uint32_t, int>> runs;
    for (std::uint32_t left = blocks; left > 0;)
    {
        const auto run = std::min<std::uint32_t> (left, 32767);
        runs.push_back ({ 0, 1 });
        runs.push_back ({ run - 16384, 14 });
        left -= run;
    }
    std::string scan;
    scan += "\xff\xda";
    scan += std::string ("\x00\x08\x01\x01\x00\x01\x3f\x00", 8); // AC first scan of 1..63
    scan += entropy (runs);
    for (int i = 0; bytes > 0 ? out.size() + scan.size() + 2 <= bytes : i < acScans; ++i)
        out += scan;
    return out + "\xff\xd9";
}

inline std::string endlessScansJpeg (size_t bytes) { return scansJpeg (0, bytes); }

// The peak resident size of this process image in KiB (Linux); -1 where it cannot be read.
// Unlike getrusage's, it does not carry over a parent's peak through fork and exec.
inline long peakResidentKiB()
{
    long kib = -1;
    if (auto* status = std::fopen ("/proc/self/status", "r"))
    {
        char line[256];
        while (std::fgets (line, sizeof (line), status) != nullptr)
            if (std::sscanf (line, "VmHWM: %ld", &kib) == 1)
                break;
        std::fclose (status);
    }
    return kib;
}

struct Case
{
    std::string name;
    std::string bytes;
};

// Every one of these must give no picture, and never a crash.
inline std::vector<Case> brokenFiles()
{
    const auto good = png (24, 24, juce::Colours::red);
    const auto idat = good.find ("IDAT") - 4;
    const auto iend = good.find ("IEND") - 4;
    const auto goodJpeg = jpeg (64, 64, juce::Colours::blue);
    const auto goodGif = gif (32, 32, bands (32, 32));

    std::vector<Case> cases = {
        { "png cut in its signature", good.substr (0, 5) },
        { "png cut in its header", good.substr (0, 20) },
        { "png cut after its header", good.substr (0, idat) },
        { "png cut inside its image data", good.substr (0, idat + 8 + 700) },
        { "png cut before its end chunk", good.substr (0, iend) },
        { "png with a bad adaptive filter value", png (24, 24, juce::Colours::red, 7) },
        { "jpeg cut in its header", goodJpeg.substr (0, 40) },
        { "jpeg cut inside its data", goodJpeg.substr (0, goodJpeg.size() * 2 / 3) },
        { "jpeg without its end", goodJpeg.substr (0, goodJpeg.size() - 2) },
        { "gif cut in its header", goodGif.substr (0, 8) },
        { "gif cut inside its data", goodGif.substr (0, goodGif.size() / 2) },
        { "text", "<html><body>not found</body></html>" },
        { "empty", {} },
    };

    auto withByte = [] (std::string s, size_t at, char value)
    {
        s[at] = value;
        return s;
    };
    cases.push_back ({ "png whose data chunk claims more than there is", withByte (good, idat, 0x7f) });
    cases.push_back ({ "png whose data chunk claims less", withByte (good, idat + 2, 0) });
    cases.push_back ({ "png with a wrong header checksum", withByte (good, idat - 1, (char)(good[idat - 1] ^ 0x55)) });
    cases.push_back ({ "png with a wrong data checksum", withByte (good, iend - 1, (char)(good[iend - 1] ^ 0x55)) });
    cases.push_back ({ "gif whose codes break the table", goodGif.substr (0, goodGif.find (',') + 10) + "\x02\x05\xff\xff\xff\xff\xff\x00;" });

    std::string noise;
    juce::Random random (20);
    for (int i = 0; i < 4096; ++i)
        noise += (char)random.nextInt (256);
    cases.push_back ({ "random bytes", noise });
    cases.push_back ({ "random bytes behind a png signature", good.substr (0, 33) + noise });
    cases.push_back ({ "random bytes behind a jpeg start", goodJpeg.substr (0, 2) + noise });
    return cases;
}
} // namespace qlm::testing::pictures
