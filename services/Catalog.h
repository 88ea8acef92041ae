#pragma once

#include "core/ApiRecords.h"
#include "core/SerialWorker.h"
#include "core/PictureFile.h"
#include "core/WebTransfer.h"
#include "platform/Detection.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>

namespace qlm
{
class ApiClient;
class Log;

// The signed-in account's owned products, with manifests, installed versions and cached
// pictures. Rebuilt from the account API on a worker of its own; every change of the list
// and every refresh result is announced with a change message.
class Catalog : public juce::ChangeBroadcaster
{
public:
    // One owned product as the services and the views see it; a plain value.
    struct Entry
    {
        OwnedProduct item; // item.license_id is the entry's id
        Manifest manifest;
        Detection detection;
        juce::File image; // may name a file that does not exist

        Entry() = default;
        Entry (const Entry&) = default;
        Entry& operator= (const Entry&) = default;
        // A moved-from entry is a default entry again, flags included.
        Entry (Entry&& other) noexcept;
        Entry& operator= (Entry&& other) noexcept;

        juce::String latestVersion() const;
        juce::String displayName() const;
        bool hasUpdate() const;
    };

    using RefreshCallback = std::function<void (bool ok, const juce::String& message)>;

    Catalog (ApiClient& api, Log& log, const juce::File& cacheDirectory);
    ~Catalog() override;

    // Any thread: copies taken under the lock.
    juce::Array<Entry> entries() const;

    // Any thread: the list as it is now, shared rather than copied; a change makes a new list,
    // so what was taken never changes.
    using Snapshot = std::shared_ptr<const juce::Array<Entry>>;
    Snapshot snapshot() const;
    juce::String lastError() const;

    // Message thread only (every change of the list is made there).
    const Entry* find (const juce::String& id) const;

    // Up from an accepted refresh until its result has been applied.
    bool isRefreshing() const noexcept { return refreshing.load(); }

    void refresh (RefreshCallback callback);
    // Detects the entry with this id again (every entry when empty); only the detections made
    // there are written back, onto whatever list holds those ids by then.
    void redetect (const juce::String& id);
    void loadCache();
    void clear();

    // The cached picture of a product: "<id>.png", ".jpg" or ".gif" by the picture's format,
    // whichever exists, else the ".png" name. An empty File when the product id would put it
    // anywhere but directly inside the "images" folder.
    juce::File imageFileFor (const juce::String& productId) const;

    static constexpr const char* cacheFileName = "catalog.json";
    static constexpr int maxPictureBytes = (int)PictureFile::maxFileBytes;
    static constexpr int pictureTimeoutMs = 10000; // the whole download
    static constexpr int maxPictureRedirects = 5;

private:
    struct RefreshResult
    {
        bool ok = false;
        juce::String message;
        juce::Array<Entry> entries;
    };

    RefreshResult refreshJob (juce::uint32 forSession);
    void refreshDone (RefreshResult result, const RefreshCallback& callback);
    juce::Array<Entry> redetectJob (const juce::String& id);
    void redetectDone (const juce::Array<Entry>& detected);
    void fetchImage (Entry& entry);
    void writeCacheFile (const juce::MemoryOutputStream& text);
    juce::File imagesDirectory() const;

    ApiClient& api;
    Log& log;
    const juce::File cacheDirectory;
    juce::CriticalSection lock;
    Snapshot list = std::make_shared<const juce::Array<Entry>>();
    std::atomic<bool> refreshing{false};
    std::atomic<bool> shuttingDown{false};
    // Advanced by clear: a refresh accepted before belongs to an ended session and may neither
    // write the cache file nor reach the list or its caller.
    std::atomic<juce::uint32> session{0};
    juce::CriticalSection cacheFileLock;
    juce::String lastErrorText;
    // Cached pictures found sound in this run (path, time and size), so each is read once;
    // the worker's thread only.
    std::set<juce::String> soundPictures;
    TransferWatchHold watchHold;
    SerialWorker worker;

    JUCE_DECLARE_WEAK_REFERENCEABLE (Catalog)
    JUCE_DECLARE_NON_COPYABLE (Catalog)
};
} // namespace qlm
