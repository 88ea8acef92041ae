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
#include <vector>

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
    // Up while pictures of the last refresh are still being fetched; each one that arrives
    // is announced with a change message of its own.
    bool picturesPending() const noexcept { return pendingPictureRounds.load() > 0; }

    // The list is shown once it and the manifests are in; the pictures follow on a worker of
    // their own, so a picture host that does not answer delays nothing but the pictures.
    void refresh (RefreshCallback callback);
    // Detects the entry with this id again (every entry when empty); only the detections made
    // there are written back, onto whatever list holds those ids by then.
    void redetect (const juce::String& id);

    // The sessions. Each account's list is its own: the cache names its account, and the work
    // of a session (its refresh, manifests and pictures) ends with it.
    // A sign-in: ends the session before, and shows the cache when it is this account's (else
    // deletes it with the pictures).
    void open (const juce::String& account);
    // A session that ended without a log out (expired, refused): the list empties, and the
    // cache stays for the same account's next sign-in.
    void close();
    // A log out: as close, and the account's cache file and pictures are deleted.
    void clear();
    // Reads the cache file back when it is the signed-in account's; a file of another account,
    // or of none named, is deleted with the pictures.
    void loadCache();

    // The cached picture of a product: "<id>.png", ".jpg" or ".gif" by the picture's format,
    // whichever exists, else the ".png" name. An empty File when the product id would put it
    // anywhere but directly inside the "images" folder.
    juce::File imageFileFor (const juce::String& productId) const;

    static constexpr const char* cacheFileName = "catalog.json";
    static constexpr int maxPictureBytes = (int)PictureFile::maxFileBytes;
    static constexpr int pictureTimeoutMs = 10000; // the whole download
    static constexpr int pictureRoundMs = 60000;   // no download is begun later in a round
    static constexpr int maxPictureRedirects = 5;

    // How long one picture and a round of them may take; message thread, before a refresh.
    struct PictureLimits
    {
        int pictureMs = pictureTimeoutMs;
        int roundMs = pictureRoundMs;
    };
    void setPictureLimits (PictureLimits limits) { pictureLimits = limits; }

private:
    using Flag = std::shared_ptr<std::atomic<bool>>;

    struct RefreshResult
    {
        bool ok = false;
        juce::String message;
        juce::Array<Entry> entries;
    };

    struct WantedPicture
    {
        juce::String productId, url;
        juce::File file; // as the list names it
    };

    struct Download
    {
        enum class Outcome
        {
            arrived,
            failed,       // this picture only; `why` says what happened
            noConnection, // the host cannot be reached
            cancelled
        } outcome = Outcome::failed;
        juce::String why;
        juce::MemoryBlock data;
    };

    // A sound picture of the product already on disk (a damaged one is deleted); `unnamed`
    // when the product can have no picture file at all.
    struct OnDisk
    {
        juce::File sound;
        bool unnamed = false;
    };

    RefreshResult refreshJob (const juce::String& owner, const std::atomic<bool>& ended);
    void refreshDone (RefreshResult result, const RefreshCallback& callback);
    juce::Array<Entry> redetectJob (const juce::String& id);
    void redetectDone (const juce::Array<Entry>& detected);
    void fetchPictures (std::vector<WantedPicture> wanted, const Flag& round, PictureLimits limits,
                        juce::uint32 forSession, const juce::WeakReference<Catalog>& self);
    OnDisk pictureOnDisk (const WantedPicture& wanted, const std::atomic<bool>& round);
    Download downloadPicture (const WantedPicture& wanted, const std::atomic<bool>& round, int timeoutMs);
    juce::Result picturesFolderWritable (const std::atomic<bool>& round);
    void pictureArrived (const juce::String& productId, const juce::File& file);
    void startPictures();
    void endSession (bool deleteCache);
    void deleteCacheFiles();
    void writeCacheFile (const juce::MemoryOutputStream& text);
    juce::File imagesDirectory() const;

    ApiClient& api;
    Log& log;
    const juce::File cacheDirectory;
    juce::CriticalSection lock;
    Snapshot list = std::make_shared<const juce::Array<Entry>>();
    std::atomic<bool> refreshing{false};
    std::atomic<bool> shuttingDown{false};
    // Advanced at every end of a session: a result of a session before is dropped on arrival.
    std::atomic<juce::uint32> session{0};
    // Under the lock: the signed-in account (empty when none), the flag its work ends by, and
    // the flag of the pictures being fetched (raised by the session's end and by the next
    // refresh's pictures).
    juce::String account;
    Flag sessionEnded = std::make_shared<std::atomic<bool>> (false);
    Flag pictureRound = std::make_shared<std::atomic<bool>> (false);
    std::atomic<int> pendingPictureRounds{0};
    // Every write into the cache folder and every deletion there is made under this lock, the
    // writer's flag checked first: nothing of an ended session lands after its files went.
    juce::CriticalSection cacheFileLock;
    juce::String lastErrorText;
    // Cached pictures found sound in this run (path, time and size), so each is read once;
    // the picture worker's thread only.
    std::set<juce::String> soundPictures;
    // Products whose picture failed in a round (picture worker only): the next round tries
    // them after the others.
    std::set<juce::String> failedPictures;
    PictureLimits pictureLimits; // message thread
    TransferWatchHold watchHold;
    SerialWorker worker;
    SerialWorker pictureWorker;

    JUCE_DECLARE_WEAK_REFERENCEABLE (Catalog)
    JUCE_DECLARE_NON_COPYABLE (Catalog)
};
} // namespace qlm
