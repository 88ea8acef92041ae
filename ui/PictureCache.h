#pragma once

#include "core/SerialWorker.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <map>
#include <memory>

namespace qlm
{
// Product pictures as cards draw them: decoded on a worker of their own (never on the message
// thread), kept only as copies the size of the box they are shown in, and known by the file's
// path, modification time and size, so a picture that appears or changes later is read anew.
// Every decode can be stopped between rows: one nobody waits for any more is, and the cache's
// end stops the one in progress and waits for its worker, which then ends at once.
// Message thread only, apart from its worker.
class PictureCache
{
public:
    // A picture file as it is on disk at one moment; empty when there is no such file.
    struct Source
    {
        juce::String path;
        juce::int64 modified = 0;
        juce::int64 size = 0;

        static Source of (const juce::File& file);
        bool isEmpty() const noexcept { return path.isEmpty(); }
        bool operator== (const Source& other) const noexcept;
        bool operator!= (const Source& other) const noexcept { return !operator== (other); }
    };

    enum class State
    {
        none,     // no file, or one that is no picture within the limits
        decoding, // asked for; `whenReady` is repainted once it is done
        ready
    };

    PictureCache();
    ~PictureCache();

    // The picture fitted into width x height pixels (kept in proportion, centred), when it is
    // ready; otherwise a null image, and while it is being decoded `whenReady` (if given and
    // still there) is repainted once it is.
    juce::Image get (const Source& source, int width, int height, juce::Component* whenReady = nullptr);
    State stateOf (const Source& source, int width, int height) const;

    // `whenReady` (a card going away, or showing another picture) waits for nothing any more:
    // the decodes only it was waiting for are stopped and forgotten, to be asked for anew.
    void release (juce::Component* whenReady);

    // The size of the box copies kept, beyond which the least recently used are dropped. A card's
    // copy is about 90 x 90 pixels (twice that on a scaled display, 130 KiB), and only the cards
    // in view and a few around them exist, so this keeps every card of the tallest window with
    // room for scrolling back; a long list scrolled through costs no more.
    static constexpr size_t budgetBytes = 8 * 1024 * 1024;

private:
    struct Key
    {
        Source source;
        int width = 0, height = 0;
        bool operator< (const Key& other) const noexcept;
    };

    using StopFlag = std::shared_ptr<std::atomic<bool>>;

    struct Slot
    {
        State state = State::decoding;
        juce::Image image;
        juce::uint64 lastUse = 0;
        juce::Array<juce::Component::SafePointer<juce::Component>> waiting;
        StopFlag stop; // while decoding: its job's, which tells the result from a stopped one's
    };

    static juce::Image decodeFitted (const juce::String& path, int width, int height, const std::atomic<bool>& stop);
    void finished (const Key& key, const StopFlag& stop, const juce::Image& image);
    void trim();

    std::map<Key, Slot> slots;
    juce::uint64 uses = 0;
    size_t keptBytes = 0;
    SerialWorker worker { "Pictures" }; // last: it ends first

    JUCE_DECLARE_WEAK_REFERENCEABLE (PictureCache)
    JUCE_DECLARE_NON_COPYABLE (PictureCache)
};
} // namespace qlm
