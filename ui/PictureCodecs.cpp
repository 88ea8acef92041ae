#include "ui/PictureCodecs.h"

#include "core/PictureFile.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <png.h>
#include <zlib.h>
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

bool stopped (const std::atomic<bool>* stop) { return stop != nullptr && stop->load (std::memory_order_relaxed); }

//==============================================================================
// PNG through libpng's progressive reader, fed by us a chunk or a slice of image data at a time,
// so the work follows the bytes given: the stop flag is looked at before each slice and each row,
// and once the last row is out nothing more is fed (the sequential reader goes on to inflate
// whatever the image data holds after the last row, gigabytes from a few megabytes). Told before
// it reads anything to skip every chunk but the header, palette, transparency and image data
// unread (text chunks would be inflated and kept: megabytes each), and to allocate no more than
// pngMemory in all. Its errors jump back (setjmp) to pngSteps, which holds nothing that needs
// clean-up.
constexpr std::size_t pngMemory = 4 * 1024 * 1024;
constexpr std::size_t pngSlice = 16 * 1024;

std::uint32_t be32 (const Byte* b)
{
    return (std::uint32_t (b[0]) << 24) | (std::uint32_t (b[1]) << 16) | (std::uint32_t (b[2]) << 8) | b[3];
}

struct PngRead
{
    const std::atomic<bool>* stop = nullptr;
    Pixels* out = nullptr;
    std::size_t stride = 0;
    bool started = false, interlaced = false;
    std::size_t allocated = 0;

    static void fail (png_structp png, png_const_charp) { png_longjmp (png, 1); }
    static void warn (png_structp, png_const_charp) {}

    // The header is in: the output is set up as any kind of PNG read as 8-bit B, G, R, A.
    static void header (png_structp png, png_infop info)
    {
        auto& r = *static_cast<PngRead*> (png_get_progressive_ptr (png));
        const auto width = png_get_image_width (png, info), height = png_get_image_height (png, info);
        if (!fitsLimits (width, height))
            png_error (png, "too large");

        png_set_expand (png);
        png_set_scale_16 (png);
        png_set_gray_to_rgb (png);
        png_set_bgr (png);
        png_set_add_alpha (png, 0xff, PNG_FILLER_AFTER);
        r.interlaced = png_set_interlace_handling (png) > 1;
        png_read_update_info (png, info);

        r.stride = (std::size_t)width * 4;
        if (png_get_rowbytes (png, info) != r.stride)
            png_error (png, "unexpected row size");
        try
        {
            r.out->bgra.resize (r.stride * height);
        }
        catch (...) // std::bad_alloc, which must not cross the library's C frames
        {
            png_error (png, "out of memory");
        }
        r.out->width = (int)width;
        r.out->height = (int)height;
        r.started = true;
    }

    static void row (png_structp png, png_bytep newRow, png_uint_32 y, int)
    {
        auto& r = *static_cast<PngRead*> (png_get_progressive_ptr (png));
        if (stopped (r.stop))
            png_error (png, "stopped");
        if (newRow != nullptr && y < (png_uint_32)r.out->height)
            png_progressive_combine_row (png, r.out->bgra.data() + r.stride * y, newRow);
    }

    // Every row of every pass is out (libpng has moved past them).
    bool complete (png_structp png) const
    {
        return started && (interlaced ? png_get_current_pass_number (png) >= 7
                                      : png_get_current_row_number (png) >= (png_uint_32)out->height);
    }

    // Each block carries its size in front, so that the total can be kept.
    static constexpr std::size_t front = alignof (std::max_align_t);

    static png_voidp allocate (png_structp png, png_alloc_size_t n)
    {
        auto& r = *static_cast<PngRead*> (png_get_mem_ptr (png));
        if (n > pngMemory - r.allocated)
            return nullptr; // libpng reports it as an error
        auto* block = static_cast<Byte*> (std::malloc (n + front));
        if (block == nullptr)
            return nullptr;
        std::memcpy (block, &n, sizeof (n));
        r.allocated += n;
        return block + front;
    }

    static void release (png_structp png, png_voidp p)
    {
        if (p == nullptr)
            return;
        auto& r = *static_cast<PngRead*> (png_get_mem_ptr (png));
        auto* block = static_cast<Byte*> (p) - front;
        std::size_t n = 0;
        std::memcpy (&n, block, sizeof (n));
        r.allocated -= n;
        std::free (block);
    }
};

// The image data inflated by us, so that its deflate blocks can be counted: each block's header
// makes the inflater build its tables, a few microseconds, so a stream of empty blocks of ten
// bytes each would cost a second in 4 MiB. Encoders write a block per several kilobytes (or
// one per row, when they flush each); more than maxDeflateBlocks ends the read. What comes out
// goes on to libpng as stored blocks, which it only copies. Lives outside pngSteps, whose
// errors jump over destructors.
constexpr int maxDeflateBlocks = 64 * 1024;

struct PngInflater
{
    z_stream z {};
    bool open = false, ended = false, headerSent = false;
    int blocks = 0;
    uLong countedAt = ~uLong (0);
    Byte out[32 * 1024];

    ~PngInflater()
    {
        if (open)
            inflateEnd (&z);
    }
};

// The file is whole (PictureFile::isWhole), so every chunk's length and checksum is right: each
// chunk other than image data goes to libpng at once (which need not check its checksum again);
// image data is inflated a slice at a time, and nothing more once the last row is out.
bool pngSteps (PngRead& r, PngInflater& inflater, png_structp png, png_infop info, const Byte* data, std::size_t size)
{
    if (setjmp (png_jmpbuf (png)) != 0)
        return false;

    png_set_user_limits (png, PictureFile::maxSide, PictureFile::maxSide);
    png_set_chunk_cache_max (png, 8);
    png_set_chunk_malloc_max (png, 64 * 1024);
    png_set_keep_unknown_chunks (png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_crc_action (png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#ifdef PNG_IGNORE_ADLER32
    png_set_option (png, PNG_IGNORE_ADLER32, PNG_OPTION_ON); // the stored copy never reaches its end
#endif
    png_set_progressive_read_fn (png, &r, PngRead::header, PngRead::row, nullptr);

    auto feed = [&] (const Byte* bytes, std::size_t count)
    {
        if (stopped (r.stop))
            return false;
        png_process_data (png, info, const_cast<Byte*> (bytes), count);
        return true;
    };

    // What the inflater gave, as an image data chunk of one stored block (behind the zlib header
    // in the first); its checksum is not looked at.
    auto pass = [&] (std::size_t n)
    {
        Byte head[15] = { 0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x78, 0x01 };
        std::size_t headSize = 8;
        if (!inflater.headerSent)
            headSize += 2;
        inflater.headerSent = true;
        const Byte stored[5] = { 0, Byte (n), Byte (n >> 8), Byte (~n), Byte (~n >> 8) };
        std::memcpy (head + headSize, stored, 5);
        const auto length = headSize - 8 + 5 + n;
        head[2] = Byte (length >> 8);
        head[3] = Byte (length);
        static const Byte crc[4] = {};
        return feed (head, headSize + 5) && feed (inflater.out, n) && feed (crc, 4);
    };

    auto inflateSlice = [&] (const Byte* bytes, std::size_t count)
    {
        auto& z = inflater.z;
        z.next_in = const_cast<Byte*> (bytes);
        z.avail_in = (uInt)count;
        while (!inflater.ended && !r.complete (png))
        {
            z.next_out = inflater.out;
            z.avail_out = sizeof (inflater.out);
            const auto before = z.total_in;
            const auto result = inflate (&z, Z_BLOCK);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
                return false;
            inflater.ended = result == Z_STREAM_END;

            if ((z.data_type & 128) != 0 && z.total_in != inflater.countedAt)
            {
                inflater.countedAt = z.total_in;
                if (++inflater.blocks > maxDeflateBlocks)
                    return false;
            }
            const auto n = sizeof (inflater.out) - z.avail_out;
            if (n > 0 && !pass (n))
                return false;
            if (n == 0 && z.avail_in == 0)
                break; // wants more
            if (n == 0 && z.total_in == before && (z.data_type & 128) == 0)
                return false; // no way on
            if (stopped (r.stop))
                return false;
        }
        return true;
    };

    if (!feed (data, 8))
        return false;
    for (std::size_t at = 8; at + 12 <= size && !r.complete (png);)
    {
        const std::size_t length = be32 (data + at), end = at + 12 + length;
        if (std::memcmp (data + at + 4, "IDAT", 4) != 0)
        {
            if (!feed (data + at, end - at))
                return false;
        }
        else
        {
            if (!inflater.open)
            {
                if (inflateInit (&inflater.z) != Z_OK)
                    return false;
                inflater.open = true;
#if ZLIB_VERNUM >= 0x1290
                inflateValidate (&inflater.z, 0); // the stream's checksum is past the last row
#endif
            }
            for (std::size_t from = at + 8; from < end - 4 && !r.complete (png); from += pngSlice)
                if (stopped (r.stop) || !inflateSlice (data + from, std::min (pngSlice, end - 4 - from)))
                    return false;
        }
        at = end;
    }
    return r.complete (png);
}

Pixels decodePng (const Byte* data, std::size_t size, const std::atomic<bool>* stop)
{
    Pixels out;
    PngRead r;
    r.stop = stop;
    r.out = &out;
    auto* png = png_create_read_struct_2 (PNG_LIBPNG_VER_STRING, &r, PngRead::fail, PngRead::warn, &r,
                                          PngRead::allocate, PngRead::release);
    if (png == nullptr)
        return {};
    auto* info = png_create_info_struct (png);

    PngInflater inflater;
    const bool ok = info != nullptr && pngSteps (r, inflater, png, info, data, size);
    png_destroy_read_struct (&png, info != nullptr ? &info : nullptr, nullptr);
    if (!ok)
        return {};

    // The reader gives straight alpha; the framework draws premultiplied colour.
    for (std::size_t row = 0; row < out.bgra.size(); row += r.stride)
    {
        if (stopped (stop))
            return {};
        for (std::size_t i = row; i < row + r.stride; i += 4)
        {
            const unsigned a = out.bgra[i + 3];
            if (a == 255)
                continue;
            for (int c = 0; c < 3; ++c)
                out.bgra[i + (std::size_t)c] = (Byte)((out.bgra[i + (std::size_t)c] * a + 127) / 255);
        }
    }
    return out;
}

//==============================================================================
// JPEG through libjpeg, whose error_exit must not return: it jumps back out of the library
// to the setjmp of the step that called it. The steps below hold nothing that a jump would
// skip the clean-up of (only the library's own state, destroyed by the caller).
//
// What a read costs is bounded by the bytes and by the blocks walked. Huffman coding spends at
// least a bit on every coefficient it decodes, save in the end-of-band runs of a progressive
// scan, which let a few bytes pass over a whole scan's blocks; a refinement scan walks every
// coefficient of its band in each of those blocks too. So the progress monitor (called for each
// row of blocks of each scan) charges each block walked by what that costs, about a nanosecond a
// unit here: 8 in a first scan (DC, or a band's first), the band's width in a refinement or a
// sequential scan; and ends the read past maxDecodeUnits, or past maxScans scans (each scan has
// a cost of its own, whatever its size). Arithmetic coding is refused: there a block's cost does
// not follow the bytes (a scan with no data at all is legal and decodes every block), and the
// web does not use it. The bytes go in through a source of our own, a slice at a time, which
// looks at the stop flag before each slice: that covers the markers and segments between scans
// as well as the image data.
constexpr long jpegMemory = 56L * 1024 * 1024;
// An encoder's progressive scans of the largest colour picture (three components of 8 Mi
// pixels each, refined twice) come to about 44 M.
constexpr long long maxDecodeUnits = 64LL * 1024 * 1024;
constexpr std::size_t jpegSlice = 16 * 1024;

struct JpegReader
{
    jpeg_decompress_struct info {};
    struct Errors
    {
        jpeg_error_mgr manager;
        std::jmp_buf jump;
    } errors {};
    struct Progress
    {
        jpeg_progress_mgr manager;
        const std::atomic<bool>* stop;
        bool counting = false; // while the scans are read into the coefficient buffer
        long long units = 0;
    } progress {};
    struct Source
    {
        jpeg_source_mgr manager;
        const Byte* data;
        std::size_t size, at;
        const std::atomic<bool>* stop;
    } source {};

    static void fail (j_common_ptr common) { std::longjmp (reinterpret_cast<Errors*> (common->err)->jump, 1); }

    // A warning (corrupt data, a premature end) ends the read as well: the picture is not whole.
    static void message (j_common_ptr common, int level)
    {
        if (level < 0)
            fail (common);
    }

    static void quiet (j_common_ptr) {}

    static void monitor (j_common_ptr common)
    {
        auto* info = reinterpret_cast<j_decompress_ptr> (common);
        auto& progress = *reinterpret_cast<Progress*> (common->progress);
        if (progress.counting && info->comps_in_scan > 0)
        {
            // One row of MCUs; a scan of one component reads as many rows of blocks as it is tall.
            const int rows = info->comps_in_scan == 1 ? info->cur_comp_info[0]->v_samp_factor : 1;
            const bool refinement = info->Ah != 0 && info->Ss > 0;
            const int perBlock = info->progressive_mode && !refinement ? 8 : std::max (1, info->Se - info->Ss + 1);
            progress.units += (long long)info->MCUs_per_row * info->blocks_in_MCU * rows * perBlock;
        }
        if (info->input_scan_number > maxScans || progress.units > maxDecodeUnits ||
            stopped (progress.stop))
            fail (common);
    }

    static void startSource (j_decompress_ptr) {}
    static void endSource (j_decompress_ptr) {}

    static boolean fill (j_decompress_ptr info)
    {
        auto& s = *reinterpret_cast<Source*> (info->src);
        // The end of the bytes before the end marker: the picture is not whole.
        if (s.at >= s.size || stopped (s.stop))
            fail (reinterpret_cast<j_common_ptr> (info));
        const auto n = std::min (jpegSlice, s.size - s.at);
        s.manager.next_input_byte = s.data + s.at;
        s.manager.bytes_in_buffer = n;
        s.at += n;
        return TRUE;
    }

    static void skip (j_decompress_ptr info, long count)
    {
        auto& s = *reinterpret_cast<Source*> (info->src);
        if (count <= 0)
            return;
        if ((std::size_t)count <= s.manager.bytes_in_buffer)
        {
            s.manager.next_input_byte += count;
            s.manager.bytes_in_buffer -= (std::size_t)count;
            return;
        }
        s.at += std::min ((std::size_t)count - s.manager.bytes_in_buffer, s.size - s.at);
        s.manager.bytes_in_buffer = 0;
        fill (info);
    }
};

bool jpegStart (JpegReader& r, const Byte* data, std::size_t size, int wantWidth, int wantHeight)
{
    if (setjmp (r.errors.jump) != 0)
        return false;

    jpeg_create_decompress (&r.info);
    r.info.mem->max_memory_to_use = jpegMemory;
    r.info.progress = &r.progress.manager;
    r.source = { {}, data, size, 0, r.progress.stop };
    r.source.manager.init_source = JpegReader::startSource;
    r.source.manager.fill_input_buffer = JpegReader::fill;
    r.source.manager.skip_input_data = JpegReader::skip;
    r.source.manager.resync_to_restart = jpeg_resync_to_restart;
    r.source.manager.term_source = JpegReader::endSource;
    r.info.src = &r.source.manager;
    jpeg_read_header (&r.info, TRUE);

    if (!fitsLimits (r.info.image_width, r.info.image_height) || r.info.arith_code)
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

    r.progress.counting = true;
    jpeg_start_decompress (&r.info);
    r.progress.counting = false;
    while (r.info.output_scanline < r.info.output_height)
    {
        if (stopped (r.progress.stop))
            return false;
        JSAMPROW row = pixels + stride * r.info.output_scanline;
        if (jpeg_read_scanlines (&r.info, &row, 1) != 1)
            return false;
    }
    jpeg_finish_decompress (&r.info);
    return true;
}

Pixels decodeJpeg (const Byte* data, std::size_t size, int wantWidth, int wantHeight, const std::atomic<bool>* stop)
{
    JpegReader reader;
    reader.progress.manager.progress_monitor = JpegReader::monitor;
    reader.progress.stop = stop;
    reader.info.err = jpeg_std_error (&reader.errors.manager);
    reader.errors.manager.error_exit = JpegReader::fail;
    reader.errors.manager.emit_message = JpegReader::message;
    reader.errors.manager.output_message = JpegReader::quiet;

    Pixels out;
    try
    {
        if (jpegStart (reader, data, size, wantWidth, wantHeight))
        {
            out.width = (int)reader.info.output_width;
            out.height = (int)reader.info.output_height;
            out.bgra.resize ((std::size_t)out.width * (std::size_t)out.height * 4);

            if (!jpegRows (reader, out.bgra.data(), (std::size_t)out.width * 4))
                out = {};
        }
    }
    catch (...) // std::bad_alloc
    {
        out = {};
    }
    jpeg_destroy_decompress (&reader.info);
    return out;
}

//==============================================================================
// GIF: the first frame, by a reader of our own that checks every length against the bytes. The
// stop flag is looked at as the bytes and codes are consumed (every few thousand blocks or
// codes), not as pixels come out: extensions, empty sub-blocks and clear codes give none.
class GifReader
{
public:
    GifReader (const Byte* d, std::size_t n, const std::atomic<bool>* s) : data (d), size (n), stop (s) {}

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
            if (!onward())
                return {};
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
            if (!onward())
                return false;
            const auto length = data[at++];
            if (length == 0)
                return true;
            at += length;
        }
        return false;
    }

    // False once stopped; the flag is read every so many steps.
    bool onward()
    {
        if ((++steps & (stopInterval - 1)) != 0)
            return true;
        return !stopped (stop);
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
            if (at >= size || !onward())
                return {};
            const std::size_t length = data[at++];
            if (length == 0)
                break;
            if (at + length > size)
                return {};
            codes.insert (codes.end(), data + at, data + at + length);
            at += length;
        }

        Bytes indices ((std::size_t)width * (std::size_t)height);
        if (!decompress (codes, minCodeSize, indices))
            return {};

        Pixels out;
        out.width = screenWidth;
        out.height = screenHeight;
        // The screen transparent where the frame does not cover it.
        const auto screenRow = (std::size_t)screenWidth * 4;
        out.bgra.resize (screenRow * (std::size_t)screenHeight);
        for (int y = 0; y < screenHeight; ++y)
        {
            if (stopped (stop))
                return {};
            std::memset (out.bgra.data() + screenRow * (std::size_t)y, 0, screenRow);
        }

        const bool interlaced = (flags & 0x40) != 0;
        for (int row = 0; row < height; ++row)
        {
            if (stopped (stop))
                return {};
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
    bool decompress (const std::vector<Byte>& codes, int minCodeSize, Bytes& out)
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
            if (!onward())
                return false;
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
    const std::atomic<bool>* stop;
    std::size_t at = 0;
    static constexpr unsigned stopInterval = 1024; // a power of two
    unsigned steps = 0;
};
} // namespace

Pixels decode (const void* data, std::size_t size, int wantWidth, int wantHeight, const std::atomic<bool>* stop) noexcept
{
    if (data == nullptr || size == 0 || size > PictureFile::maxFileBytes)
        return {};

    // Nothing is decoded whose header does not show a size within the limits, nor a file that
    // is not whole (every PNG chunk's length and checksum right, so none declares more than is there).
    const auto header = PictureFile::readHeader (data, size);
    if (!PictureFile::isWithinLimits (header) || !PictureFile::isWhole (data, size))
        return {};

    const auto* bytes = static_cast<const Byte*> (data);
    try
    {
        switch (header.format)
        {
            case PictureFile::Format::png: return decodePng (bytes, size, stop);
            case PictureFile::Format::jpeg: return decodeJpeg (bytes, size, wantWidth, wantHeight, stop);
            case PictureFile::Format::gif: return GifReader (bytes, size, stop).read();
            case PictureFile::Format::none: break;
        }
    }
    catch (...) // std::bad_alloc: no picture, like any other that cannot be had
    {
    }
    return {};
}
} // namespace qlm::PictureCodecs
