/*
 * Keeps box-sized copies of picture files, keyed by the file's path, modification time and size
 * together with the box size. get makes a slot on the first request and queues a decode on the
 * serial worker. The worker reads, decodes and fits the picture, then posts the result to the
 * message thread, where finished stores it, repaints the components waiting for it and trims the
 * cache to its budget. Each job carries a shared stop flag: release and the destructor set it, and
 * finished drops any result whose flag is no longer the slot's own.
 */
#include "ui/PictureCache.h"

#include "core/PictureFile.h"
#include "ui/PictureCodecs.h"

#include <algorithm>
#include <tuple>

namespace qlm
{
PictureCache::Source PictureCache::Source::of (const juce::File& file)
{
    // A missing or non-regular file gives an empty Source, which stateOf and get answer with
    // State::none or a null image.
    if (file == juce::File() || !file.existsAsFile())
        return {};
    return { file.getFullPathName(), file.getLastModificationTime().toMilliseconds(), file.getSize() };
}

bool PictureCache::Source::operator== (const Source& other) const noexcept
{
    return path == other.path && modified == other.modified && size == other.size;
}

bool PictureCache::Key::operator< (const Key& other) const noexcept
{
    // Lexicographic over every field, so the same file at two box sizes occupies two separate
    // slots.
    return std::tie (source.path, source.modified, source.size, width, height) <
           std::tie (other.source.path, other.source.modified, other.source.size, other.width, other.height);
}

PictureCache::PictureCache() = default;

PictureCache::~PictureCache()
{
    // The decode in progress stops at its next row; the worker is waited for, never killed.
    for (auto& entry : slots)
        if (entry.second.stop != nullptr)
            entry.second.stop->store (true);
    worker.stop();
}

PictureCache::State PictureCache::stateOf (const Source& source, int width, int height) const
{
    if (source.isEmpty() || width <= 0 || height <= 0)
        return State::none;
    const auto found = slots.find ({ source, width, height });
    return found == slots.end() ? State::none : found->second.state;
}

juce::Image PictureCache::get (const Source& source, int width, int height, juce::Component* whenReady)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (source.isEmpty() || width <= 0 || height <= 0)
        return {};

    const Key key { source, width, height };
    // A new Slot starts in State::decoding before its job has run; added is true only on the first
    // request for this key.
    auto [slot, added] = slots.try_emplace (key);
    slot->second.lastUse = ++uses;

    // Waiters are recorded only while decoding; a ready or failed slot has nothing to announce
    // later.
    if (slot->second.state == State::decoding && whenReady != nullptr)
        slot->second.waiting.addIfNotAlreadyThere (whenReady);

    if (added)
    {
        // A slot that ended as State::none stays in the map, so later requests return null without
        // queuing the decode again.
        const auto stop = std::make_shared<std::atomic<bool>> (false);
        slot->second.stop = stop;
        juce::WeakReference<PictureCache> self (this);
        worker.add (
            [self, key, stop]
            {
                // The job may have been stopped while it sat in the worker's queue.
                if (stop->load())
                    return;
                juce::Image image;
                try
                {
                    image = decodeFitted (key.source.path, key.width, key.height, *stop);
                }
                catch (...) // std::bad_alloc: the card keeps its initials
                {
                }
                // A stopped decode posts nothing, so a released slot is never filled by its old
                // job.
                if (stop->load())
                    return;
                juce::MessageManager::callAsync (
                    [self, key, stop, image]
                    {
                        // The weak reference is null once the cache is destroyed, and the result
                        // is then dropped.
                        if (auto* cache = self.get())
                            cache->finished (key, stop, image);
                    });
            });
    }

    return slot->second.state == State::ready ? slot->second.image : juce::Image();
}

void PictureCache::release (juce::Component* whenReady)
{
    JUCE_ASSERT_MESSAGE_THREAD

    for (auto it = slots.begin(); it != slots.end();)
    {
        auto& slot = it->second;
        // removeIf returns how many entries matched; slots that are ready or failed are left
        // alone.
        const auto removed = slot.state == State::decoding
                                 ? slot.waiting.removeIf ([whenReady] (const auto& c) { return c.getComponent() == whenReady; })
                                 : 0;
        const auto stillWanted = std::any_of (slot.waiting.begin(), slot.waiting.end(),
                                              [] (const auto& c) { return c != nullptr; });
        // A slot is stopped and erased only if this component was waiting and no live one remains;
        // deleted components count as not waiting.
        if (removed > 0 && !stillWanted)
        {
            slot.stop->store (true);
            it = slots.erase (it);
        }
        else
        {
            ++it;
        }
    }
}

namespace
{
// The picture shrunk to width x height (no larger than it) by averaging the pixels that each
// pixel of the copy covers: premultiplied colour averages right, and only the small copy is
// allocated besides the decoded pixels.
juce::Image shrunk (const PictureCodecs::Pixels& pixels, int width, int height, const std::atomic<bool>& stop)
{
    // Column boundaries in source pixels, e.g. 300 wide into 90 gives 0, 3, 6, 10, …, 300. Because
    // width is no more than the source's, each span is at least one pixel and the area is never
    // zero.
    std::vector<int> columns ((size_t)width + 1);
    for (int x = 0; x <= width; ++x)
        columns[(size_t)x] = (int)((juce::int64)x * pixels.width / width);

    juce::Image out (juce::Image::ARGB, width, height, false, juce::SoftwareImageType());
    const juce::Image::BitmapData bitmap (out, juce::Image::BitmapData::writeOnly);
    std::vector<std::uint32_t> sums ((size_t)width * 4); // at most 8 Mi pixels of 255 each: fits
    const auto rowBytes = (size_t)pixels.width * 4;

    for (int ty = 0; ty < height; ++ty)
    {
        if (stop.load (std::memory_order_relaxed))
            return {};
        const int y0 = (int)((juce::int64)ty * pixels.height / height);
        const int y1 = (int)((juce::int64)(ty + 1) * pixels.height / height);
        std::fill (sums.begin(), sums.end(), 0u);
        for (int y = y0; y < y1; ++y)
        {
            // src runs on across tx within one source row, because the spans are contiguous; each
            // tx stops at the start of the next span.
            const auto* src = pixels.bgra.data() + rowBytes * (size_t)y;
            for (int tx = 0; tx < width; ++tx)
            {
                std::uint32_t b = 0, g = 0, r = 0, a = 0;
                for (const auto* end = pixels.bgra.data() + rowBytes * (size_t)y + (size_t)columns[(size_t)tx + 1] * 4;
                     src < end; src += 4)
                {
                    b += src[0];
                    g += src[1];
                    r += src[2];
                    a += src[3];
                }
                auto* sum = &sums[(size_t)tx * 4];
                sum[0] += b;
                sum[1] += g;
                sum[2] += r;
                sum[3] += a;
            }
        }

        auto* dest = bitmap.getLinePointer (ty);
        for (int tx = 0; tx < width; ++tx, dest += bitmap.pixelStride)
        {
            const auto area = (std::uint32_t)((y1 - y0) * (columns[(size_t)tx + 1] - columns[(size_t)tx]));
            const auto* sum = &sums[(size_t)tx * 4];
            // Adding half the area rounds to nearest, e.g. a sum of 1000 over an area of 12 gives
            // 83.
            auto mean = [&] (int c) { return (juce::uint8)((sum[c] + area / 2) / area); };
            // setARGB takes alpha, red, green, blue, while the sums are stored as B, G, R, A.
            reinterpret_cast<juce::PixelARGB*> (dest)->setARGB (mean (3), mean (2), mean (1), mean (0));
        }
    }
    return out;
}
} // namespace

juce::Image PictureCache::decodeFitted (const juce::String& path, int width, int height, const std::atomic<bool>& stop)
{
    // No more than a picture may be: a larger file is none of ours.
    juce::MemoryBlock data;
    {
        juce::FileInputStream in ((juce::File (path)));
        // The size is checked before reading, so an oversized file is never loaded into memory.
        if (!in.openedOk() || in.getTotalLength() > (juce::int64)PictureFile::maxFileBytes)
            return {};
        in.readIntoMemoryBlock (data, (juce::pointer_sized_int)PictureFile::maxFileBytes);
    }

    // The box size is passed so the decoder can reduce while decoding, as JPEG does, and the raw
    // bytes are freed before any pixels are resampled.
    const auto pixels = PictureCodecs::decode (data.getData(), data.getSize(), width, height, &stop);
    data.reset();
    if (!pixels.isValid())
        return {};

    // Fitted into the box, keeping its proportions.
    const auto fitted = juce::RectanglePlacement (juce::RectanglePlacement::centred)
                            .appliedTo (juce::Rectangle<float> ((float)pixels.width, (float)pixels.height),
                                        juce::Rectangle<float> ((float)width, (float)height));
    const auto w = juce::jmax (1, juce::roundToInt (fitted.getWidth()));
    const auto h = juce::jmax (1, juce::roundToInt (fitted.getHeight()));
    // For example, 400 x 300 into a 90 x 90 box fits to 90 x 67.5, rounded to 90 x 68. That is
    // within the source, so the average-based shrink is used.
    if (w <= pixels.width && h <= pixels.height)
        return shrunk (pixels, w, h, stop);

    // Smaller than the box, so small: scaled up by the framework.
    juce::Image full (juce::Image::ARGB, pixels.width, pixels.height, false, juce::SoftwareImageType());
    {
        const juce::Image::BitmapData bitmap (full, juce::Image::BitmapData::writeOnly);
        const auto rowBytes = (size_t)pixels.width * 4;
        for (int y = 0; y < pixels.height; ++y)
        {
            const auto* src = pixels.bgra.data() + rowBytes * (size_t)y;
            auto* dest = bitmap.getLinePointer (y);
            for (int x = 0; x < pixels.width; ++x, src += 4, dest += bitmap.pixelStride)
                reinterpret_cast<juce::PixelARGB*> (dest)->setARGB (src[3], src[2], src[1], src[0]);
        }
    }
    // Only when the picture is smaller than its fitted size does the framework upscale it.
    return full.rescaled (w, h, juce::Graphics::highResamplingQuality);
}

void PictureCache::finished (const Key& key, const StopFlag& stop, const juce::Image& image)
{
    // A slot released and asked for again has a job of its own.
    const auto found = slots.find (key);
    // A mismatched flag means the slot was released and requested again, so this stale result is
    // ignored.
    if (found == slots.end() || found->second.stop != stop)
        return;

    auto& slot = found->second;
    slot.stop.reset();
    // A failed decode leaves the slot in State::none, and it is not retried.
    slot.state = image.isValid() ? State::ready : State::none;
    slot.image = image;
    if (image.isValid())
        keptBytes += (size_t)image.getWidth() * (size_t)image.getHeight() * 4;

    // Moving the list out empties the slot's waiters before any repaint runs.
    const auto waiting = std::move (slot.waiting);
    for (const auto& component : waiting)
        if (component != nullptr)
            component->repaint();

    trim();
}

void PictureCache::trim()
{
    while (keptBytes > budgetBytes)
    {
        // Only ready slots are counted in keptBytes and evicted; a linear scan finds the one with
        // the smallest lastUse, which may be the picture that just arrived.
        auto oldest = slots.end();
        for (auto it = slots.begin(); it != slots.end(); ++it)
            if (it->second.state == State::ready && (oldest == slots.end() || it->second.lastUse < oldest->second.lastUse))
                oldest = it;

        // With no ready slot left there is nothing more to drop.
        if (oldest == slots.end())
            return;

        keptBytes -= (size_t)oldest->second.image.getWidth() * (size_t)oldest->second.image.getHeight() * 4;
        slots.erase (oldest);
    }
}
} // namespace qlm
