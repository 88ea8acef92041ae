#include "ui/PictureCodecs.h"

#include "core/PictureFile.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <png.h>
// After <cstdio>: jpeglib.h names FILE.
#include <jpeglib.h>

namespace qlm::PictureCodecs
{
namespace
{
using Byte = std::uint8_t;

bool fitsLimits (long long width, long long height)
{
    PictureFile::Header header { PictureFile::Format::png, (int)std::min (width, 0x7fffffffLL),
                                 (int)std::min (height, 0x7fffffffLL) };
    return width > 0 && height > 0 && PictureFile::isWithinLimits (header);
}

//==============================================================================
// PNG through libpng's simplified reader, which keeps its error handling (setjmp) inside the
// library and only ever returns a failure.
Pixels decodePng (const Byte* data, std::size_t size)
{
    // Only a whole file: the reader stops after the image data and would not notice a missing end.
    static const Byte end[] = { 0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82 };
    if (size < sizeof (end) || std::memcmp (data + size - sizeof (end), end, sizeof (end)) != 0)
        return {};

    png_image image;
    std::memset (&image, 0, sizeof (image));
    image.version = PNG_IMAGE_VERSION;

    if (!png_image_begin_read_from_memory (&image, data, size))
        return {};

    Pixels out;
    if (fitsLimits (image.width, image.height))
    {
        image.format = PNG_FORMAT_BGRA;
        out.width = (int)image.width;
        out.height = (int)image.height;
        out.bgra.resize (PNG_IMAGE_SIZE (image));

        if (!png_image_finish_read (&image, nullptr, out.bgra.data(), 0, nullptr))
            out = {};
    }
    png_image_free (&image);

    // The reader gives straight alpha; the framework draws premultiplied colour.
    for (std::size_t i = 0; i + 3 < out.bgra.size(); i += 4)
    {
        const unsigned a = out.bgra[i + 3];
        if (a == 255)
            continue;
        for (int c = 0; c < 3; ++c)
            out.bgra[i + (std::size_t)c] = (Byte)((out.bgra[i + (std::size_t)c] * a + 127) / 255);
    }
    return out;
}

//==============================================================================
// JPEG through libjpeg, whose error_exit must not return: it jumps back out of the library
// to the setjmp of the step that called it. The steps below hold nothing that a jump would
// skip the clean-up of (only the library's own state, destroyed by the caller).
struct JpegReader
{
    jpeg_decompress_struct info {};
    struct Errors
    {
        jpeg_error_mgr manager;
        std::jmp_buf jump;
    } errors {};

    static void fail (j_common_ptr common) { std::longjmp (reinterpret_cast<Errors*> (common->err)->jump, 1); }

    // A warning (corrupt data, a premature end) ends the read as well: the picture is not whole.
    static void message (j_common_ptr common, int level)
    {
        if (level < 0)
            fail (common);
    }

    static void quiet (j_common_ptr) {}
};

bool jpegStart (JpegReader& r, const Byte* data, std::size_t size, int wantWidth, int wantHeight)
{
    if (setjmp (r.errors.jump) != 0)
        return false;

    jpeg_create_decompress (&r.info);
    jpeg_mem_src (&r.info, data, (unsigned long)size);
    jpeg_read_header (&r.info, TRUE);

    if (!fitsLimits (r.info.image_width, r.info.image_height))
        return false;

    // The smallest reduction the library does for free that still covers the box.
    unsigned denominator = 1;
    while (denominator < 8 && (long long)r.info.image_width / (denominator * 2) >= wantWidth &&
           (long long)r.info.image_height / (denominator * 2) >= wantHeight && wantWidth > 0 && wantHeight > 0)
        denominator *= 2;

    r.info.scale_num = 1;
    r.info.scale_denom = denominator;
    r.info.out_color_space = JCS_EXT_BGRA;
    jpeg_calc_output_dimensions (&r.info);
    return r.info.output_components == 4;
}

bool jpegRows (JpegReader& r, Byte* pixels, std::size_t stride)
{
    if (setjmp (r.errors.jump) != 0)
        return false;

    jpeg_start_decompress (&r.info);
    while (r.info.output_scanline < r.info.output_height)
    {
        JSAMPROW row = pixels + stride * r.info.output_scanline;
        if (jpeg_read_scanlines (&r.info, &row, 1) != 1)
            return false;
    }
    jpeg_finish_decompress (&r.info);
    return true;
}

Pixels decodeJpeg (const Byte* data, std::size_t size, int wantWidth, int wantHeight)
{
    JpegReader reader;
    reader.info.err = jpeg_std_error (&reader.errors.manager);
    reader.errors.manager.error_exit = JpegReader::fail;
    reader.errors.manager.emit_message = JpegReader::message;
    reader.errors.manager.output_message = JpegReader::quiet;

    Pixels out;
    if (jpegStart (reader, data, size, wantWidth, wantHeight))
    {
        out.width = (int)reader.info.output_width;
        out.height = (int)reader.info.output_height;
        out.bgra.resize ((std::size_t)out.width * (std::size_t)out.height * 4);

        if (!jpegRows (reader, out.bgra.data(), (std::size_t)out.width * 4))
            out = {};
    }
    jpeg_destroy_decompress (&reader.info);
    return out;
}

//==============================================================================
// GIF: the first frame, by a reader of our own that checks every length against the bytes.
class GifReader
{
public:
    GifReader (const Byte* d, std::size_t n) : data (d), size (n) {}

    Pixels read()
    {
        if (size < 13)
            return {};

        const int screenWidth = le16 (6), screenHeight = le16 (8);
        if (!fitsLimits (screenWidth, screenHeight))
            return {};

        const Byte flags = data[10];
        at = 13;
        std::vector<std::uint32_t> globalColours;
        if ((flags & 0x80) != 0 && !readColours (flags, globalColours))
            return {};

        int transparent = -1;
        while (at < size)
        {
            const Byte block = data[at++];

            if (block == 0x21) // extension
            {
                if (at >= size)
                    return {};
                const Byte label = data[at++];
                if (label == 0xf9 && at + 5 <= size && data[at] == 4)
                    transparent = (data[at + 1] & 1) != 0 ? data[at + 4] : -1;
                if (!skipSubBlocks())
                    return {};
            }
            else if (block == 0x2c) // the first frame
            {
                return readFrame (screenWidth, screenHeight, globalColours, transparent);
            }
            else
            {
                return {}; // the trailer, or anything else, before any frame
            }
        }
        return {};
    }

private:
    int le16 (std::size_t i) const { return data[i] | (data[i + 1] << 8); }

    bool readColours (Byte flags, std::vector<std::uint32_t>& colours)
    {
        const std::size_t count = std::size_t (2) << (flags & 7);
        if (at + count * 3 > size)
            return false;
        colours.resize (count);
        for (std::size_t i = 0; i < count; ++i, at += 3)
            colours[i] = 0xff000000u | (std::uint32_t (data[at]) << 16) | (std::uint32_t (data[at + 1]) << 8) |
                         data[at + 2];
        return true;
    }

    bool skipSubBlocks()
    {
        while (at < size)
        {
            const auto length = data[at++];
            if (length == 0)
                return true;
            at += length;
        }
        return false;
    }

    Pixels readFrame (int screenWidth, int screenHeight, const std::vector<std::uint32_t>& globalColours,
                      int transparent)
    {
        if (at + 9 > size)
            return {};
        const int left = le16 (at), top = le16 (at + 2), width = le16 (at + 4), height = le16 (at + 6);
        const Byte flags = data[at + 8];
        at += 9;

        if (!fitsLimits (width, height))
            return {};

        std::vector<std::uint32_t> localColours;
        if ((flags & 0x80) != 0 && !readColours (flags, localColours))
            return {};
        const auto& colours = (flags & 0x80) != 0 ? localColours : globalColours;
        if (colours.empty() || at >= size)
            return {};

        const int minCodeSize = data[at++];
        if (minCodeSize < 1 || minCodeSize > 11)
            return {};

        // The image data's sub-blocks, joined.
        std::vector<Byte> codes;
        for (;;)
        {
            if (at >= size)
                return {};
            const std::size_t length = data[at++];
            if (length == 0)
                break;
            if (at + length > size)
                return {};
            codes.insert (codes.end(), data + at, data + at + length);
            at += length;
        }

        std::vector<Byte> indices ((std::size_t)width * (std::size_t)height);
        if (!decompress (codes, minCodeSize, indices))
            return {};

        Pixels out;
        out.width = screenWidth;
        out.height = screenHeight;
        out.bgra.assign ((std::size_t)screenWidth * (std::size_t)screenHeight * 4, 0);

        const bool interlaced = (flags & 0x40) != 0;
        for (int row = 0; row < height; ++row)
        {
            const int y = top + (interlaced ? interlacedRow (row, height) : row);
            if (y >= screenHeight)
                continue;
            for (int x = 0; x < width && left + x < screenWidth; ++x)
            {
                const int index = indices[(std::size_t)row * (std::size_t)width + (std::size_t)x];
                if (index == transparent || (std::size_t)index >= colours.size())
                    continue;
                const auto c = colours[(std::size_t)index];
                auto* p = &out.bgra[((std::size_t)y * (std::size_t)screenWidth + (std::size_t)(left + x)) * 4];
                p[0] = Byte (c);
                p[1] = Byte (c >> 8);
                p[2] = Byte (c >> 16);
                p[3] = 0xff;
            }
        }
        return out;
    }

    // Rows come in four passes: every 8th from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
    static int interlacedRow (int row, int height)
    {
        const int pass1 = (height + 7) / 8, pass2 = (height + 3) / 8, pass3 = (height + 1) / 4;
        if (row < pass1)
            return row * 8;
        row -= pass1;
        if (row < pass2)
            return 4 + row * 8;
        row -= pass2;
        if (row < pass3)
            return 2 + row * 4;
        return 1 + (row - pass3) * 2;
    }

    // LZW with variable code sizes up to 12 bits; false when the codes break the rules or end
    // before every pixel of the frame has its value.
    static bool decompress (const std::vector<Byte>& codes, int minCodeSize, std::vector<Byte>& out)
    {
        const int clear = 1 << minCodeSize, end = clear + 1;
        std::vector<std::uint16_t> prefix (4096, 0);
        std::vector<Byte> suffix (4096, 0), stack;
        stack.reserve (4097);
        for (int i = 0; i < clear; ++i)
            suffix[(std::size_t)i] = (Byte)i;

        int codeSize = minCodeSize + 1, next = clear + 2, previous = -1;
        Byte first = 0;
        std::size_t written = 0, bit = 0;
        const std::size_t totalBits = codes.size() * 8;

        while (written < out.size())
        {
            if (bit + (std::size_t)codeSize > totalBits)
                return false;
            int code = 0;
            for (int i = 0; i < codeSize; ++i, ++bit)
                code |= ((codes[bit >> 3] >> (bit & 7)) & 1) << i;

            if (code == clear)
            {
                codeSize = minCodeSize + 1;
                next = clear + 2;
                previous = -1;
                continue;
            }
            if (code == end)
                return false;

            if (previous < 0)
            {
                if (code >= clear)
                    return false;
                first = (Byte)code;
                out[written++] = first;
                previous = code;
                continue;
            }

            if (code > next || (code == next && next >= 4096))
                return false;

            const int incoming = code;
            stack.clear();
            if (code == next)
            {
                stack.push_back (first);
                code = previous;
            }
            while (code >= clear)
            {
                stack.push_back (suffix[(std::size_t)code]);
                code = prefix[(std::size_t)code]; // always a smaller code, so this ends
            }
            first = (Byte)code;
            stack.push_back (first);

            for (auto it = stack.rbegin(); it != stack.rend() && written < out.size(); ++it)
                out[written++] = *it;

            if (next < 4096)
            {
                prefix[(std::size_t)next] = (std::uint16_t)previous;
                suffix[(std::size_t)next] = first;
                ++next;
                if (next == (1 << codeSize) && codeSize < 12)
                    ++codeSize;
            }
            previous = incoming;
        }
        return true;
    }

    const Byte* data;
    std::size_t size;
    std::size_t at = 0;
};
} // namespace

Pixels decode (const void* data, std::size_t size, int wantWidth, int wantHeight)
{
    if (data == nullptr || size == 0 || size > PictureFile::maxFileBytes)
        return {};

    // Nothing is decoded whose header does not show a size within the limits.
    const auto header = PictureFile::readHeader (data, size);
    if (!PictureFile::isWithinLimits (header))
        return {};

    const auto* bytes = static_cast<const Byte*> (data);
    switch (header.format)
    {
        case PictureFile::Format::png: return decodePng (bytes, size);
        case PictureFile::Format::jpeg: return decodeJpeg (bytes, size, wantWidth, wantHeight);
        case PictureFile::Format::gif: return GifReader (bytes, size).read();
        case PictureFile::Format::none: break;
    }
    return {};
}
} // namespace qlm::PictureCodecs
