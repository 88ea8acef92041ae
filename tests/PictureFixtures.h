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

inline std::string pngHeader (std::uint32_t width, std::uint32_t height, bool interlaced = false)
{
    std::string out ("\x89PNG\r\n\x1a\n", 8), ihdr;
    putBe32 (ihdr, width);
    putBe32 (ihdr, height);
    ihdr += std::string ("\x08\x02\x00\x00", 4); // 8-bit RGB
    ihdr += (char)(interlaced ? 1 : 0);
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

// An RGB picture whose every pixel differs (a gradient in each channel), its rows stored as they
// come or in the seven passes of interlacing, so that a pixel out of place shows.
inline std::string patternPng (int width, int height, bool interlaced)
{
    auto pixel = [] (int x, int y) { return std::string { (char)(x * 7), (char)(y * 11), (char)((x + y) * 3 + 1) }; };
    std::string raw;
    const int passes[7][4] = { { 0, 0, 8, 8 }, { 4, 0, 8, 8 }, { 0, 4, 4, 8 }, { 2, 0, 4, 4 },
                               { 0, 2, 2, 4 }, { 1, 0, 2, 2 }, { 0, 1, 1, 2 } }; // x, y, x step, y step
    const int plain[4] = { 0, 0, 1, 1 };
    for (int p = 0; p < (interlaced ? 7 : 1); ++p)
    {
        const auto* pass = interlaced ? passes[p] : plain;
        if (pass[0] >= width)
            continue; // a pass with no columns has no rows either
        for (int y = pass[1]; y < height; y += pass[3])
        {
            raw += '\0';
            for (int x = pass[0]; x < width; x += pass[2])
                raw += pixel (x, y);
        }
    }
    auto out = pngHeader ((std::uint32_t)width, (std::uint32_t)height, interlaced);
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

// JPEG segments and entropy-coded bits, for files no encoder writes.
inline void jpegSegment (std::string& out, int marker, const std::string& body)
{
    out += (char)0xff;
    out += (char)marker;
    out += (char)((body.size() + 2) >> 8);
    out += (char)((body.size() + 2) & 0xff);
    out += body;
}

// Bits with 0xff stuffed by a zero byte, the last byte filled with ones.
inline std::string jpegEntropy (const std::vector<std::pair<std::uint32_t, int>>& codes)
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
}


struct Case
{
    std::string name;
    std::string bytes;
    bool decodes = false; // gives a picture, for the hostile kinds
};

// Bits as deflate writes them: packed from the lowest
// bit of each byte, with Huffman codes sent most significant bit first.
struct DeflateBits
{
    std::string bytes;
    std::uint32_t pending = 0;
    int count = 0;

    void put (std::uint32_t value, int bits) // lowest bit first
    {
        for (int i = 0; i < bits; ++i)
            bit ((value >> i) & 1);
    }
    void code (std::uint32_t value, int bits) // a Huffman code, its highest bit first
    {
        for (int i = bits - 1; i >= 0; --i)
            bit ((value >> i) & 1);
    }
    void bit (std::uint32_t b)
    {
        pending |= b << count;
        if (++count == 8)
            flush();
    }
    void flush()
    {
        if (count > 0)
            bytes += (char)pending;
        pending = 0;
        count = 0;
    }
};

// How a zlib stream of nothing but zeros goes on: one dynamic block whose match of 258 bytes at
// distance 1 is a 1-bit code and the distance another (about 1000 bytes out per byte in), a fixed
// block (13 bits a match), or stored blocks (a byte out per byte in).
enum class Tail
{
    matches,
    fixed,
    stored
};

// A zlib stream of zeros `bytes` long or a little less, with its end and its checksum right
// unless `cut` (then it stops after the data, as a writer that never finished it).
inline std::string zlibZeros (size_t bytes, Tail tail, bool cut = false)
{
    if (tail == Tail::stored)
    {
        const auto headers = 5 * (bytes / 65535 + 1); // each stored block's
        auto out = zlibStored (std::string (bytes > headers + 64 ? bytes - headers - 64 : 0, '\0'));
        return cut ? out.substr (0, out.size() - 4) : out;
    }

    DeflateBits bits;
    bits.put (1, 1); // the last block
    std::uint64_t written = 0;
    if (tail == Tail::matches)
    {
        bits.put (2, 2); // dynamic Huffman
        bits.put (286 - 257, 5);
        bits.put (0, 5); // one distance code
        bits.put (18 - 4, 4);
        // Lengths of the code-length codes, in their order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1:
        // 18 (runs of zeros) 1 bit, lengths 1 and 2 two bits each.
        const int order[] = { 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1 };
        for (int symbol : order)
            bits.put (symbol == 18 ? 1 : (symbol == 1 || symbol == 2) ? 2 : 0, 3);
        auto zeros = [&] (int n)
        {
            for (; n > 0; n -= std::min (n, 138))
            {
                bits.code (0, 1);
                bits.put ((std::uint32_t)(std::min (n, 138) - 11), 7);
            }
        };
        // Literal 0 and the end of block two bits, 285 (a match of 258) one; distance 0 one.
        bits.code (3, 2); // length 2
        zeros (255);
        bits.code (3, 2);
        zeros (28);
        bits.code (2, 2); // length 1
        bits.code (2, 2); // the distance code: length 1

        bits.code (2, 2); // a literal 0
        written = 1;
        while (bits.bytes.size() + 16 < bytes)
        {
            bits.code (0, 1); // 258 more
            bits.code (0, 1);
            written += 258;
        }
        bits.code (3, 2); // the end of the block
    }
    else
    {
        bits.put (1, 2); // fixed Huffman
        bits.code (0x30, 8); // a literal 0
        written = 1;
        while (bits.bytes.size() + 16 < bytes)
        {
            bits.code (0xc5, 8); // 285: 258 more
            bits.code (0, 5);
            written += 258;
        }
        bits.code (0, 7); // the end of the block
    }
    bits.flush();

    std::string out ("\x78\x01", 2);
    out += bits.bytes;
    if (!cut)
        putBe32 (out, (std::uint32_t)(written % 65521) << 16 | 1u); // Adler-32 of zeros: a stays 1, b counts them
    return out;
}

// A black 8-bit RGB PNG of width x height whose image data is a zlib stream of empty blocks to
// about `bytes`: each a dynamic Huffman block whose header (its code lengths) makes the inflater
// build its tables, for no output; the rows come in a stored block at the end.
inline std::string emptyBlocksPng (int width, int height, size_t bytes)
{
    DeflateBits bits;
    const std::string raw ((size_t)height * ((size_t)width * 3 + 1), '\0');
    while (bits.bytes.size() + raw.size() + 128 < bytes)
    {
        bits.put (0, 1); // not the last block
        bits.put (2, 2); // dynamic Huffman
        bits.put (0, 5); // 257 literal and length codes
        bits.put (0, 5); // one distance code
        bits.put (18 - 4, 4);
        const int order[] = { 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1 };
        for (int symbol : order)
            bits.put (symbol == 18 || symbol == 1 ? 1 : 0, 3); // code-length codes: 1 is "0", 18 is "1"
        bits.code (0, 1); // literal 0: length 1
        bits.code (1, 1); // 138 zeros
        bits.put (138 - 11, 7);
        bits.code (1, 1); // 117 more
        bits.put (117 - 11, 7);
        bits.code (0, 1); // the end of block: length 1
        bits.code (0, 1); // the distance code: length 1
        bits.code (1, 1); // the end of this block
    }
    bits.put (1, 1); // the last block: stored
    bits.put (0, 2);
    bits.flush();
    std::string stream ("\x78\x01", 2);
    stream += bits.bytes;
    const auto stored = zlibStored (raw); // its one block, after the zlib header
    stream += stored.substr (3); // the stored block's header bits are above; LEN, NLEN, data, Adler-32
    auto out = pngHeader ((std::uint32_t)width, (std::uint32_t)height);
    pngChunk (out, "IDAT", stream);
    pngChunk (out, "IEND", {});
    return out;
}

// A black 8-bit RGB PNG of width x height whose image data is a zlib stream of zeros going on
// long past the last row, to about `bytes` in all, split into IDAT chunks of `idatSize` bytes
// (0: one chunk). Every chunk and checksum is right: only what follows the last row is hostile.
inline std::string zerosTailPng (int width, int height, size_t bytes, Tail tail = Tail::matches,
                                 bool interlaced = false, size_t idatSize = 0, bool cut = false)
{
    auto out = pngHeader ((std::uint32_t)width, (std::uint32_t)height, interlaced);
    const size_t chunks = idatSize == 0 ? 1 : bytes / (idatSize + 12) + 1;
    const auto stream = zlibZeros (bytes > chunks * 12 + 64 ? bytes - chunks * 12 - 64 : 16, tail, cut);
    const size_t step = idatSize == 0 ? stream.size() : idatSize;
    for (size_t at = 0; at < stream.size(); at += step)
        pngChunk (out, "IDAT", stream.substr (at, step));
    pngChunk (out, "IEND", {});
    return out;
}

// The frame header of a picture of `components` (1 or 3, each sampled 1 x 1, quantisation table 0).
inline std::string jpegFrame (int width, int height, int components)
{
    std::string body { 8, (char)(height >> 8), (char)(height & 0xff), (char)(width >> 8), (char)(width & 0xff),
                       (char)components };
    for (int c = 1; c <= components; ++c)
        body += { (char)c, 0x11, 0 };
    return body;
}

// A Huffman-coded progressive JPEG of width x height in `components` (1 or 3): one DC scan of
// all of them (a zero difference, one bit, for every block), then `acScans` AC scans of bands
// 1..63, one component each in turn, every one a few end-of-band runs over all its blocks: a
// walk over every block of the component for a few bytes (as many as fit in `bytes` when it is
// given); with `refine`, refinement scans as well. Mid grey.
inline std::string progressiveJpeg (int width, int height, int components, int acScans, bool refine = false,
                                    size_t bytes = 0)
{
    std::string out ("\xff\xd8", 2);
    jpegSegment (out, 0xdb, std::string (1, '\0') + std::string (64, '\1'));
    jpegSegment (out, 0xc2, jpegFrame (width, height, components));
    std::string one (16, '\0');
    one[0] = 1; // a single code of length 1
    jpegSegment (out, 0xc4, std::string (1, '\x00') + one + std::string (1, '\x00')); // DC: difference 0
    jpegSegment (out, 0xc4, std::string (1, '\x10') + one + std::string (1, '\xe0')); // AC: a run of 2^14+ ends of band

    const auto blocks = (std::uint32_t)(((width + 7) / 8) * ((height + 7) / 8));
    std::string dc { (char)components };
    for (int c = 1; c <= components; ++c)
        dc += { (char)c, 0 };
    dc += { 0, 0, 0 };
    jpegSegment (out, 0xda, dc);
    out += std::string (blocks * (std::uint32_t)components / 8, '\0');
    if ((blocks * (std::uint32_t)components) % 8 != 0)
        out += jpegEntropy ({ { 0, (int)((blocks * (std::uint32_t)components) % 8) } });

    std::vector<std::pair<std::uint32_t, int>> runs;
    for (std::uint32_t left = blocks; left > 0;)
    {
        const auto run = std::min<std::uint32_t> (left, 32767);
        if (run >= 16384)
        {
            runs.push_back ({ 0, 1 });
            runs.push_back ({ run - 16384, 14 });
        }
        else
        {
            runs.push_back ({ 0, 1 }); // the longest the table has: the rest of the scan's blocks are run out anyway
            runs.push_back ({ 0, 14 });
        }
        left -= run;
    }
    const auto entropy = jpegEntropy (runs);
    for (int i = 0; bytes > 0 ? out.size() + entropy.size() + 12 <= bytes : i < acScans; ++i)
    {
        jpegSegment (out, 0xda, std::string { 1, (char)(1 + i % components), 0, 1, 63, 0 });
        out += entropy;
    }
    // Successive approximation: each component's bands 1..63 first at bit 13, then refined a bit
    // at a time. A refinement walks all 63 coefficients of every block, for a few bytes too.
    for (int c = 1; refine && c <= components; ++c)
        for (int bit = 13; bit >= 0; --bit)
        {
            jpegSegment (out, 0xda, std::string { 1, (char)c, 0, 1, 63, (char)(bit == 13 ? 13 : ((bit + 1) << 4) | bit) });
            out += entropy;
        }
    return out + "\xff\xd9";
}

// A greyscale one of 4096 x 2040, of acScans AC scans or of as many as `bytes` holds.
inline std::string scansJpeg (int acScans, size_t bytes = 0) { return progressiveJpeg (4096, 2040, 1, acScans, false, bytes); }
inline std::string endlessScansJpeg (size_t bytes) { return scansJpeg (0, bytes); }

// An arithmetic-coded JPEG of 4096 x 2048 in three components (sequential or progressive) whose
// scans carry no data at all, which the coding allows: every block is decoded, as zeros. `scans`
// sequential scans code the components again and again (one component each); a progressive one has a DC scan and
// AC scans of one band each. `noise` bytes of random data fill each scan instead, so that the
// decoder's every decision costs.
inline std::string arithmeticJpeg (bool progressive, int scans, size_t noise = 0)
{
    std::string out ("\xff\xd8", 2);
    jpegSegment (out, 0xdb, std::string (1, '\0') + std::string (64, '\1'));
    jpegSegment (out, progressive ? 0xca : 0xc9, jpegFrame (4096, 2048, 3));
    juce::Random random (30);
    auto data = [&]
    {
        std::string d;
        for (size_t i = 0; i < noise; ++i)
        {
            const auto b = (char)random.nextInt (255); // never 0xff: no marker inside
            d += b;
        }
        return d;
    };
    for (int i = 0; i < scans; ++i)
    {
        if (!progressive && scans == 1)
            jpegSegment (out, 0xda, std::string ("\x03\x01\x00\x02\x00\x03\x00\x00\x3f\x00", 10));
        else if (!progressive) // one component a scan, so the scans are kept and may come again
            jpegSegment (out, 0xda, std::string { 1, (char)(1 + i % 3), 0, 0, 63, 0 });
        else if (i == 0)
            jpegSegment (out, 0xda, std::string ("\x03\x01\x00\x02\x00\x03\x00\x00\x00\x00", 10));
        else
        {
            const char band = (char)(1 + (i - 1) % 63);
            jpegSegment (out, 0xda, std::string { 1, (char)(1 + (i - 1) % 3), 0, band, band, 0 });
        }
        out += data();
    }
    return out + "\xff\xd9";
}


// A small grey baseline JPEG behind `bytes` of one kind of segment that every reader must walk
// before the picture: DHT or DQT segments (each parsed and stored), or comments.
inline std::string segmentsJpeg (int marker, size_t bytes)
{
    const auto picture = jpeg (16, 16, juce::Colours::grey);
    std::string segment;
    if (marker == 0xc4)
    {
        std::string counts (16, '\0');
        counts[7] = 100; // 100 codes of length 8
        jpegSegment (segment, marker, std::string (1, '\x11') + counts + std::string (100, '\x01'));
    }
    else if (marker == 0xdb)
        jpegSegment (segment, marker, std::string (1, '\x03') + std::string (64, '\x02'));
    else
        jpegSegment (segment, marker, std::string (60000, 'c'));
    std::string out = picture.substr (0, 2);
    while (out.size() + segment.size() + picture.size() < bytes)
        out += segment;
    return out + picture.substr (2);
}

// A 4096 x 2048 greyscale baseline JPEG restarting after every block: a flood of restart
// markers, each a block of mid grey apart.
inline std::string restartsJpeg()
{
    std::string out ("\xff\xd8", 2);
    jpegSegment (out, 0xdb, std::string (1, '\0') + std::string (64, '\1'));
    jpegSegment (out, 0xc0, jpegFrame (4096, 2048, 1));
    std::string one (16, '\0');
    one[0] = 1;
    jpegSegment (out, 0xc4, std::string (1, '\x00') + one + std::string (1, '\x00')); // DC: difference 0
    jpegSegment (out, 0xc4, std::string (1, '\x10') + one + std::string (1, '\x00')); // AC: end of block
    jpegSegment (out, 0xdd, std::string ("\x00\x01", 2));
    jpegSegment (out, 0xda, std::string ("\x01\x01\x00\x00\x3f\x00", 6));
    const int blocks = 512 * 256;
    for (int i = 0; i < blocks; ++i)
    {
        out += jpegEntropy ({ { 0, 2 } });
        if (i + 1 < blocks)
            out += { (char)0xff, (char)(0xd0 + i % 8) };
    }
    return out + "\xff\xd9";
}

// GIFs whose reading makes no pixels for a long time: a 4096 x 2048 frame of nothing but clear
// codes; a frame behind a flood of comment extensions of one-byte sub-blocks; a small first
// frame followed by thousands of tiny frames. Each about `bytes` long.
inline std::string gifFrameHeader (int width, int height)
{
    std::string out ("GIF89a");
    putLe16 (out, width);
    putLe16 (out, height);
    out += { (char)0x81, 0, 0 };
    out += std::string ("\xff\x00\x00" "\x00\xff\x00" "\x00\x00\xff" "\xff\xff\xff", 12);
    return out;
}

inline std::string clearCodesGif (size_t bytes)
{
    auto out = gifFrameHeader (4096, 2048);
    out += ',';
    putLe16 (out, 0);
    putLe16 (out, 0);
    putLe16 (out, 4096);
    putLe16 (out, 2048);
    out += (char)0;
    out += (char)2; // codes of 3 bits; the clear code is 4
    // 8 clear codes in 3 bytes: 100 100 100 100 100 100 100 100, lowest bit first.
    const std::string clears ("\x24\x49\x92", 3);
    std::string block (1, (char)255);
    while (block.size() < 256)
        block += clears;
    block.resize (256);
    while (out.size() + 256 + 4 < bytes)
        out += block;
    out += (char)0;
    out += ';';
    return out;
}

inline std::string extensionsGif (size_t bytes)
{
    const auto small = gif (8, 8, bands (8, 8));
    const auto frame = small.find (',');
    std::string out = small.substr (0, frame);
    std::string flood ("!\xfe", 2);
    while (out.size() + flood.size() + small.size() + 16 < bytes)
        flood += std::string ("\x01x", 2);
    flood += '\0';
    return out + flood + small.substr (frame);
}

inline std::string framesGif (size_t bytes)
{
    const auto small = gif (8, 8, bands (8, 8));
    const auto first = small.find (',');
    const auto frame = small.substr (first, small.size() - 1 - first); // through its data, not the trailer
    const auto tiny = gif (1, 1, { 2 });
    const auto tinyFrame = tiny.substr (tiny.find (','), tiny.size() - 1 - tiny.find (','));
    std::string out = small.substr (0, first) + frame;
    while (out.size() + tinyFrame.size() + 1 < bytes)
        out += tinyFrame;
    return out + ";";
}

// The hostile kinds above, each at about `bytes` (the largest a picture may be by default): the
// tests' table, the benchmark's and the fuzz targets' first corpus (at a small size) share it.
inline std::vector<Case> hostileKinds (size_t bytes = 4 << 20)
{
    return {
        { "PNG 1 x 1, matches past the last row", zerosTailPng (1, 1, bytes), true },
        { "PNG 1 x 1, matches past the last row in IDATs of 64 KiB", zerosTailPng (1, 1, bytes, Tail::matches, false, 64 << 10), true },
        { "PNG 1 x 1, a fixed-Huffman tail", zerosTailPng (1, 1, bytes, Tail::fixed), true },
        { "PNG 1 x 1, a stored tail", zerosTailPng (1, 1, bytes, Tail::stored), true },
        { "PNG 33 x 17 interlaced, matches past the last row", zerosTailPng (33, 17, bytes, Tail::matches, true), true },
        { "PNG 1 x 1, matches past the last row in IDATs of 1 byte", zerosTailPng (1, 1, bytes, Tail::matches, false, 1), true },
        { "PNG 4096 x 2048 in IDATs of 1 byte, matches past the last row", zerosTailPng (4096, 2048, bytes, Tail::matches, false, 1), true },
        { "PNG 64 x 64 behind empty dynamic blocks", emptyBlocksPng (64, 64, bytes), false },
        { "JPEG arithmetic progressive, DC + 63 AC scans, empty", arithmeticJpeg (true, 64), false },
        { "JPEG arithmetic sequential, noise", arithmeticJpeg (false, 1, bytes - 1024), false },
        { "JPEG arithmetic sequential, 64 scans, empty", arithmeticJpeg (false, 64), false },
        { "JPEG arithmetic sequential, one empty scan", arithmeticJpeg (false, 1), false },
        { "JPEG progressive 3 x 4096 x 2048, DC + 63 AC scans", progressiveJpeg (4096, 2048, 3, 63), false },
        { "JPEG progressive 3 x 4096 x 2048, 13 refinements a component", progressiveJpeg (4096, 2048, 3, 0, true), false },
        { "JPEG restart marker after every block", restartsJpeg(), true },
        { "JPEG behind DHT segments", segmentsJpeg (0xc4, bytes), true },
        { "JPEG behind DQT segments", segmentsJpeg (0xdb, bytes), true },
        { "JPEG behind comments", segmentsJpeg (0xfe, bytes), true },
        { "GIF 4096 x 2048 of clear codes only", clearCodesGif (bytes), false },
        { "GIF behind a flood of extension sub-blocks", extensionsGif (bytes), true },
        { "GIF of thousands of tiny frames", framesGif (bytes), true },
    };
}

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
