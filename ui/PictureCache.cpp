#include "ui/PictureCache.h"

#include "core/PictureFile.h"
#include "ui/PictureCodecs.h"

#include <tuple>

namespace qlm
{
PictureCache::Source PictureCache::Source::of (const juce::File& file)
{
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
    return std::tie (source.path, source.modified, source.size, width, height) <
           std::tie (other.source.path, other.source.modified, other.source.size, other.width, other.height);
}

PictureCache::PictureCache() = default;

PictureCache::~PictureCache()
{
    // A decode in progress is bounded by the picture limits; its result is dropped.
    pool.removeAllJobs (true, 10000);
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
    auto [slot, added] = slots.try_emplace (key);
    slot->second.lastUse = ++uses;

    if (slot->second.state == State::decoding && whenReady != nullptr)
        slot->second.waiting.addIfNotAlreadyThere (whenReady);

    if (added)
    {
        juce::WeakReference<PictureCache> self (this);
        pool.addJob (
            [self, key]
            {
                auto image = decodeFitted (key.source.path, key.width, key.height);
                juce::MessageManager::callAsync (
                    [self, key, image]
                    {
                        if (auto* cache = self.get())
                            cache->finished (key, image);
                    });
            });
    }

    return slot->second.state == State::ready ? slot->second.image : juce::Image();
}

juce::Image PictureCache::decodeFitted (const juce::String& path, int width, int height)
{
    // No more than a picture may be: a larger file is none of ours.
    juce::MemoryBlock data;
    {
        juce::FileInputStream in ((juce::File (path)));
        if (!in.openedOk() || in.getTotalLength() > (juce::int64)PictureFile::maxFileBytes)
            return {};
        in.readIntoMemoryBlock (data, (juce::pointer_sized_int)PictureFile::maxFileBytes);
    }

    const auto pixels = PictureCodecs::decode (data.getData(), data.getSize(), width, height);
    if (!pixels.isValid())
        return {};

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

    // Scaled to fit the box, up as well as down, keeping its proportions.
    const auto fitted = juce::RectanglePlacement (juce::RectanglePlacement::centred)
                            .appliedTo (full.getBounds().toFloat(), juce::Rectangle<float> ((float)width, (float)height));
    const auto w = juce::jmax (1, juce::roundToInt (fitted.getWidth()));
    const auto h = juce::jmax (1, juce::roundToInt (fitted.getHeight()));
    return w == full.getWidth() && h == full.getHeight() ? full
                                                         : full.rescaled (w, h, juce::Graphics::highResamplingQuality);
}

void PictureCache::finished (const Key& key, const juce::Image& image)
{
    const auto found = slots.find (key);
    if (found == slots.end())
        return;

    auto& slot = found->second;
    slot.state = image.isValid() ? State::ready : State::none;
    slot.image = image;
    if (image.isValid())
        keptBytes += (size_t)image.getWidth() * (size_t)image.getHeight() * 4;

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
        auto oldest = slots.end();
        for (auto it = slots.begin(); it != slots.end(); ++it)
            if (it->second.state == State::ready && (oldest == slots.end() || it->second.lastUse < oldest->second.lastUse))
                oldest = it;

        if (oldest == slots.end())
            return;

        keptBytes -= (size_t)oldest->second.image.getWidth() * (size_t)oldest->second.image.getHeight() * 4;
        slots.erase (oldest);
    }
}
} // namespace qlm
