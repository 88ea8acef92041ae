#include "services/Catalog.h"

#include "core/ApiClient.h"
#include "core/ErrorMessages.h"
#include "core/JsonReaders.h"
#include "core/Log.h"
#include "core/PictureFile.h"
#include "core/TimeStamp.h"
#include "core/UrlOrigin.h"
#include "core/WebTransfer.h"
#include "core/Versions.h"
#include "platform/IPlatform.h"
#include "platform/PlatformNames.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

namespace qlm
{
namespace
{
constexpr const char* sessionExpiredText = "Your session has expired. Please log in again.";
constexpr const char* refreshRunningText = "A refresh is already running.";

bool succeeded (const ApiResponse& response)
{
    return !response.networkError && response.status >= 200 && response.status <= 299;
}

// Names Windows reserves for devices, with or without an extension.
bool isReservedDeviceName (const juce::String& fileName)
{
    auto stem = fileName.upToFirstOccurrenceOf (".", false, false).trimCharactersAtEnd (" .").toUpperCase();

    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
        return true;

    if (stem.length() == 4 && (stem.startsWith ("COM") || stem.startsWith ("LPT")))
        return juce::String ("0123456789").containsChar (stem[3]) || stem[3] == 0xb9 || stem[3] == 0xb2 ||
               stem[3] == 0xb3;

    return false;
}

// A picture's name comes from the server: it must name a file directly in the images folder.
bool isPlainFileName (const juce::String& name)
{
    if (name.isEmpty() || name.containsAnyOf ("/\\:") || name.contains (".."))
        return false;

    if (name.containsOnly ("."))
        return false;

    return !isReservedDeviceName (name);
}

const char* const pictureExtensions[] = {".png", ".jpg", ".gif"};

// Why the bytes are no picture a card could show, judged before anything is decoded; empty
// when they are one. A small file can declare a picture far too large to decode.
juce::String pictureRefusal (const juce::MemoryBlock& data)
{
    const auto header = PictureFile::readHeader (data.getData(), data.getSize());
    if (!PictureFile::isReadable (header))
        return "not a picture";

    if (!PictureFile::isWithinLimits (header))
        return "it declares " + juce::String (header.width) + " x " + juce::String (header.height) +
               " pixels (at most " + juce::String (PictureFile::maxSide) + " a side and " +
               juce::String (PictureFile::maxPixels) + " in all)";

    if (!PictureFile::isWhole (data.getData(), data.getSize()))
        return "incomplete";

    return {};
}

// Cache files are replaced whole, never left half-written. They are not forced to the disk
// (the stream's flush would fsync every picture): the size read back proves the write.
// A failure says why, for the log.
juce::Result writeFileReplacing (const juce::File& target, const void* data, size_t size)
{
    if (const auto made = target.getParentDirectory().createDirectory(); made.failed())
        return made;

    juce::TemporaryFile temp (target);
    {
        juce::FileOutputStream out (temp.getFile());

        if (!out.openedOk())
            return out.getStatus();

        if (!out.write (data, size))
            return out.getStatus().failed() ? out.getStatus() : juce::Result::fail ("the write failed");
    }

    if (const auto written = temp.getFile().getSize(); written != (juce::int64)size)
        return juce::Result::fail (juce::String (written) + " of " + juce::String ((juce::int64)size) + " bytes written");

    return temp.overwriteTargetFileWithTemporary() ? juce::Result::ok()
                                                   : juce::Result::fail ("the file before could not be replaced");
}

// Asked only after an exchange failed without timing out: tells a host that cannot be reached
// from one that took the connection and closed it without an answer.
bool canConnect (const juce::String& address)
{
    const auto origin = UrlOrigin::of (address);
    juce::StreamingSocket socket;
    return origin.isValid() && socket.connect (origin.host, origin.port, 1000);
}

juce::String secondsText (int ms)
{
    return (ms % 1000 == 0 ? juce::String (ms / 1000) : juce::String (ms / 1000.0, 1)) + " s";
}

// Where a refresh takes an entry's picture from: the manifest's address when it gives one,
// else the product list's.
juce::String pictureAddressOf (const Catalog::Entry& entry)
{
    return entry.manifest.valid && entry.manifest.image_url.isNotEmpty() ? entry.manifest.image_url
                                                                         : entry.item.product.image_url;
}
} // namespace

//==============================================================================
Catalog::Entry::Entry (Entry&& other) noexcept
    : item (std::move (other.item)), manifest (std::move (other.manifest)), detection (std::move (other.detection)),
      image (std::move (other.image))
{
    other.manifest.valid = false;
    other.detection.installed = false;
}

Catalog::Entry& Catalog::Entry::operator= (Entry&& other) noexcept
{
    item = std::move (other.item);
    manifest = std::move (other.manifest);
    detection = std::move (other.detection);
    image = std::move (other.image);
    other.manifest.valid = false;
    other.detection.installed = false;
    return *this;
}

juce::String Catalog::Entry::latestVersion() const
{
    if (manifest.valid && manifest.current_version.isNotEmpty())
        return manifest.current_version;

    return item.product.current_version;
}

juce::String Catalog::Entry::displayName() const
{
    if (manifest.valid && manifest.name.isNotEmpty())
        return manifest.name;

    return item.product.name;
}

bool Catalog::Entry::hasUpdate() const
{
    if (!detection.installed || detection.version.isEmpty() || detection.version == "unknown")
        return false;

    return compareVersions (latestVersion(), detection.version) > 0;
}

//==============================================================================
Catalog::Catalog (ApiClient& apiClient, Log& logToUse, const juce::File& cacheFolder)
    : api (apiClient), log (logToUse), cacheDirectory (cacheFolder)
{
    imagesDirectory().createDirectory();
}

Catalog::~Catalog()
{
    // Ends the exchanges under way, so the workers end promptly; they are waited for, never killed.
    shuttingDown = true;
    {
        const juce::ScopedLock sl (lock);
        sessionEnded->store (true);
        pictureRound->store (true);
    }
    pictureWorker.stop();
    worker.stop();
    masterReference.clear();
}

juce::Array<Catalog::Entry> Catalog::entries() const
{
    const juce::ScopedLock sl (lock);
    return *list;
}

Catalog::Snapshot Catalog::snapshot() const
{
    const juce::ScopedLock sl (lock);
    return list;
}

juce::String Catalog::lastError() const
{
    const juce::ScopedLock sl (lock);
    return lastErrorText;
}

const Catalog::Entry* Catalog::find (const juce::String& id) const
{
    for (const auto& entry : *list)
        if (entry.item.license_id == id)
            return &entry;

    return nullptr;
}

juce::File Catalog::imagesDirectory() const
{
    return cacheDirectory.getChildFile ("images");
}

juce::File Catalog::imageFileFor (const juce::String& productId) const
{
    // Said every time, so the reason must be the real one.
    if (productId.isEmpty())
    {
        log.write (Log::Level::Warning, "catalog", "picture skipped: the product has no id");
        return {};
    }

    if (!isPlainFileName (productId) || !isPlainFileName (productId + ".png"))
    {
        log.write (Log::Level::Warning, "catalog", "picture skipped: product id gives no plain file name");
        return {};
    }

    // Named by the format its bytes showed, whatever the address said.
    for (const auto* extension : pictureExtensions)
        if (const auto file = imagesDirectory().getChildFile (productId + extension); file.existsAsFile())
            return file;

    return imagesDirectory().getChildFile (productId + ".png");
}

//==============================================================================
void Catalog::refresh (RefreshCallback callback)
{
    if (refreshing.exchange (true))
    {
        if (callback)
            callback (false, refreshRunningText);
        return;
    }

    juce::WeakReference<Catalog> self (this);
    const auto forSession = session.load();
    Flag ended;
    juce::String owner;
    {
        const juce::ScopedLock sl (lock);
        ended = sessionEnded;
        owner = account;
    }

    worker.add (
        [this, self, forSession, ended, owner, callback = std::move (callback)]() mutable
        {
            // Every exchange of the refresh, its retries and token refresh included, ends with the session.
            const CancelScope scope (*ended);
            auto result = refreshJob (owner, *ended);

            juce::MessageManager::callAsync (
                [self, forSession, result = std::move (result), callback = std::move (callback)]() mutable
                {
                    auto* catalog = self.get();
                    if (catalog == nullptr)
                        return;

                    if (forSession != catalog->session.load())
                    {
                        catalog->log.write (Log::Level::Info, "catalog", "refresh of an ended session dropped");
                        return;
                    }
                    catalog->refreshDone (std::move (result), callback);
                });
        });
}

Catalog::RefreshResult Catalog::refreshJob (const juce::String& owner, const std::atomic<bool>& ended)
{
    RefreshResult result;
    const auto listAnswer = api.accountProducts();

    if (!succeeded (listAnswer))
    {
        result.message =
            listAnswer.status == 401 ? juce::String (sessionExpiredText) : friendlyMessage (listAnswer.error());
        return result;
    }

    // The cache file is written as the list is read, one record per line, so each manifest's
    // parsed tree is dropped once its entry is made rather than all of them held to the end.
    juce::MemoryOutputStream cacheText;
    cacheText.setNewLineString ("\r\n");
    cacheText << "{\"account\": " << juce::JSON::toString (owner) << ", \"entries\": [";
    bool firstRecord = true;
    const auto products = jsonGet (listAnswer.json, "products");

    if (const auto* elements = products.getArray())
    {
        for (const auto& element : *elements)
        {
            if (ended)
                break;

            Entry entry;
            entry.item = parseOwnedProduct (element);

            juce::var heldManifest; // written as null when the fetch failed
            const auto manifestAnswer = api.product (entry.item.product_id);

            // A request cut short by the end of the session is no failure of the manifest.
            if (ended)
                break;

            if (succeeded (manifestAnswer))
            {
                entry.manifest = parseManifest (manifestAnswer.json);
                heldManifest = manifestAnswer.json;
            }
            else
            {
                log.write (Log::Level::Warning, "catalog",
                           "manifest fetch failed for " + Log::fromServer (entry.item.product_id) + ": " +
                               Log::fromServer (manifestAnswer.error().code));
            }

            if (entry.manifest.valid)
                entry.detection = platform().detect (entry.manifest);

            // Named now, fetched once the list is shown.
            if (pictureAddressOf (entry).isNotEmpty())
                entry.image = imageFileFor (entry.item.product_id);

            const juce::DynamicObject::Ptr record (new juce::DynamicObject());
            record->setProperty ("license", element);
            record->setProperty ("manifest", heldManifest);
            cacheText << (firstRecord ? "" : ",") << juce::newLine << "  ";
            juce::JSON::writeToStream (cacheText, juce::var (record.get()), true, 15);
            firstRecord = false;
            result.entries.add (std::move (entry));
        }
    }

    // Cut short by the end of the session or the service: no half-filled cache file.
    if (ended)
        return result;

    cacheText << juce::newLine << "], \"saved_at\": "
              << juce::JSON::toString (localTimeStamp()) << "}" << juce::newLine;
    {
        // Checked under the lock the files are deleted with, so a logout never finds it back.
        const juce::ScopedLock sl (cacheFileLock);
        if (!ended)
            writeCacheFile (cacheText);
    }

    log.write (Log::Level::Info, "catalog", "synchronised " + juce::String (result.entries.size()) + " product(s)");
    result.ok = true;
    return result;
}

void Catalog::writeCacheFile (const juce::MemoryOutputStream& text)
{
    // The list is shown all the same; without the file the next sign-in waits for the list.
    if (const auto written = writeFileReplacing (cacheDirectory.getChildFile (cacheFileName), text.getData(),
                                                 text.getDataSize());
        written.failed())
        log.write (Log::Level::Warning, "catalog", juce::String (cacheFileName) + " not written: " + written.getErrorMessage());
}

void Catalog::refreshDone (RefreshResult result, const RefreshCallback& callback)
{
    {
        const juce::ScopedLock sl (lock);

        if (result.ok)
        {
            // Named as the disk has them now: a picture stored since the list was made, under
            // its format's name, shows with the list.
            for (auto& entry : result.entries)
                if (entry.image != juce::File())
                    entry.image = imageFileFor (entry.item.product_id);

            list = std::make_shared<const juce::Array<Entry>> (std::move (result.entries));
            lastErrorText.clear();
        }
        else
        {
            lastErrorText = result.message;
        }
    }

    refreshing = false;

    if (result.ok)
        startPictures();

    sendChangeMessage();

    if (callback)
        callback (result.ok, result.message);
}

void Catalog::startPictures()
{
    std::vector<WantedPicture> wanted;
    std::set<juce::String> named;

    for (const auto& entry : *snapshot())
        if (const auto url = pictureAddressOf (entry);
            url.isNotEmpty() && entry.image != juce::File() && named.insert (entry.item.product_id).second)
            wanted.push_back ({entry.item.product_id, url, entry.image});

    // The pictures of the refresh before make way for these.
    auto round = std::make_shared<std::atomic<bool>> (false);
    {
        const juce::ScopedLock sl (lock);
        pictureRound->store (true);
        pictureRound = round;
    }

    if (wanted.empty())
        return;

    ++pendingPictureRounds;
    juce::WeakReference<Catalog> self (this);

    pictureWorker.add (
        [this, self, round, limits = pictureLimits, forSession = session.load(), wanted = std::move (wanted)]() mutable
        {
            const CancelScope scope (*round);
            fetchPictures (std::move (wanted), round, limits, forSession, self);

            // Posted after the pictures' own calls, so it lands once they have been applied.
            juce::MessageManager::callAsync (
                [self]
                {
                    if (auto* catalog = self.get())
                        --catalog->pendingPictureRounds;
                });
        });
}

void Catalog::fetchPictures (std::vector<WantedPicture> wanted, const Flag& round, PictureLimits limits,
                              juce::uint32 forSession, const juce::WeakReference<Catalog>& self)
{
    // One that failed before comes after the others: a picture that keeps failing holds up none.
    std::stable_partition (wanted.begin(), wanted.end(),
                           [this] (const WantedPicture& w) { return failedPictures.count (w.productId) == 0; });

    // Announced while the session lasts, also after the next list has replaced this round:
    // a card fed before the file was there looks at it again.
    const auto announce = [&] (const juce::String& productId, const juce::File& file)
    {
        juce::MessageManager::callAsync (
            [self, forSession, productId, file]
            {
                auto* catalog = self.get();
                if (catalog != nullptr && catalog->session.load() == forSession)
                    catalog->pictureArrived (productId, file);
            });
    };

    const auto started = std::chrono::steady_clock::now();
    const auto elapsedMs = [&]
    { return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - started).count(); };

    // Only a host that cannot be reached is passed over: each of its pictures would fail the same.
    std::set<juce::String> unreachable;
    std::optional<bool> folderWritable;
    int leftForLater = 0;

    for (const auto& picture : wanted)
    {
        if (round->load())
            return;

        const auto onDisk = pictureOnDisk (picture, *round);

        if (onDisk.unnamed)
            continue;

        if (onDisk.sound != juce::File())
        {
            failedPictures.erase (picture.productId);
            if (onDisk.sound != picture.file)
                announce (picture.productId, onDisk.sound);
            continue;
        }

        // The address comes from the server: only the web, never a local file or another scheme.
        const auto origin = UrlOrigin::of (picture.url);
        if (origin.scheme != "http" && origin.scheme != "https")
        {
            log.write (Log::Level::Warning, "catalog", "picture skipped: not an http(s) address");
            continue;
        }

        const auto host = origin.scheme + "://" + origin.host + ":" + juce::String (origin.port);
        if (unreachable.count (host) > 0)
            continue;

        // Bounds the round: what is not begun in time waits for the next refresh.
        if (elapsedMs() >= limits.roundMs)
        {
            ++leftForLater;
            continue;
        }

        // Nothing is downloaded that could not be kept.
        if (!folderWritable.has_value())
        {
            const auto probe = picturesFolderWritable (*round);
            folderWritable = probe.wasOk();
            if (probe.failed() && !round->load())
                log.write (Log::Level::Warning, "catalog",
                           "pictures not stored: the images folder cannot be written (" + probe.getErrorMessage() +
                               "): they wait for the next refresh");
        }

        if (!*folderWritable)
            break;

        auto download = downloadPicture (picture, *round, limits.pictureMs);
        using Outcome = Download::Outcome;

        if (download.outcome == Outcome::cancelled || round->load())
            return;

        const auto about = "picture of " + Log::fromServer (picture.productId);

        if (download.outcome == Outcome::noConnection)
        {
            unreachable.insert (host);
            failedPictures.insert (picture.productId);
            log.write (Log::Level::Warning, "catalog",
                       "picture host " + Log::fromServer (host) + ": no connection: its pictures wait for the next refresh");
            continue;
        }

        if (download.outcome == Outcome::arrived)
            download.why = pictureRefusal (download.data);

        if (download.why.isNotEmpty())
        {
            failedPictures.insert (picture.productId);
            log.write (Log::Level::Warning, "catalog", about + " not stored: " + download.why);
            continue;
        }

        const auto header = PictureFile::readHeader (download.data.getData(), download.data.getSize());
        const auto target = imagesDirectory().getChildFile (picture.productId + PictureFile::extensionOf (header.format));
        auto written = juce::Result::fail ("the session ended");
        {
            // Under the lock the files are deleted with: a picture of a session that has ended
            // by now is never written after its account's files went.
            const juce::ScopedLock sl (cacheFileLock);
            if (round->load())
                return;
            written = writeFileReplacing (target, download.data.getData(), download.data.getSize());
        }

        if (written.failed())
        {
            failedPictures.insert (picture.productId);
            log.write (Log::Level::Warning, "catalog", about + " not written: " + written.getErrorMessage());
            continue;
        }

        failedPictures.erase (picture.productId);
        announce (picture.productId, target);
    }

    if (leftForLater > 0 && !round->load())
        log.write (Log::Level::Warning, "catalog",
                   "pictures: " + juce::String (leftForLater) + " not begun within " + secondsText (limits.roundMs) +
                       ": they wait for the next refresh");
}

void Catalog::pictureArrived (const juce::String& productId, const juce::File& file)
{
    {
        const juce::ScopedLock sl (lock);

        // Mostly the file the list already names: then the cards only look at it again.
        bool renamed = false;
        for (const auto& entry : *list)
            renamed = renamed || (entry.item.product_id == productId && entry.image != file);

        if (renamed)
        {
            auto changed = *list;
            for (auto& entry : changed)
                if (entry.item.product_id == productId)
                    entry.image = file;
            list = std::make_shared<const juce::Array<Entry>> (std::move (changed));
        }
    }

    sendChangeMessage();
}

Catalog::OnDisk Catalog::pictureOnDisk (const WantedPicture& wanted, const std::atomic<bool>& round)
{
    // Looked for again: a picture may have arrived since the list was made, under its format's name.
    auto image = imageFileFor (wanted.productId);

    if (image == juce::File())
        return {{}, true};

    // A picture on disk is not fetched again, unless it is one no card can show (kept by an
    // earlier version, or damaged since): then it makes way for a new download.
    if (image.getSize() <= 0)
        return {};

    const auto stamp = image.getFullPathName() + "|" + juce::String (image.getLastModificationTime().toMilliseconds()) +
                       "|" + juce::String (image.getSize());
    if (soundPictures.count (stamp) > 0)
        return {image};

    juce::MemoryBlock cached;
    const auto why = image.getSize() > maxPictureBytes || !image.loadFileAsData (cached) ? juce::String ("over 4 MiB")
                                                                                          : pictureRefusal (cached);
    if (why.isEmpty())
    {
        soundPictures.insert (stamp);
        return {image};
    }

    log.write (Log::Level::Warning, "catalog",
               "picture of " + Log::fromServer (wanted.productId) + " in the cache refused (" + why + "): fetched again");
    const juce::ScopedLock sl (cacheFileLock);
    if (!round)
        image.deleteFile();
    return {};
}

juce::Result Catalog::picturesFolderWritable (const std::atomic<bool>& round)
{
    const juce::ScopedLock sl (cacheFileLock);
    if (round)
        return juce::Result::ok();

    if (const auto made = imagesDirectory().createDirectory(); made.failed())
        return made;

    const juce::TemporaryFile probe (imagesDirectory().getChildFile ("probe"));
    const juce::FileOutputStream out (probe.getFile());
    return out.getStatus();
}

Catalog::Download Catalog::downloadPicture (const WantedPicture& wanted, const std::atomic<bool>& round, int timeoutMs)
{
    using Outcome = Download::Outcome;
    Download result;

    WebTransfer::Request request;
    request.address = wanted.url;
    request.timeoutMs = timeoutMs;
    request.wholeExchange = true;
    request.maxRedirects = maxPictureRedirects;
    request.cancel = &round;
    WebTransfer transfer (request);

    const auto failed = [&] (const juce::String& why)
    {
        result.outcome = transfer.cancelled() ? Outcome::cancelled : Outcome::failed;
        result.why = why;
        return result;
    };
    const auto timedOut = "timed out after " + secondsText (timeoutMs);

    if (!transfer.open())
    {
        if (transfer.cancelled() || transfer.timedOut())
            return failed (timedOut);

        if (!canConnect (wanted.url))
        {
            result.outcome = Outcome::noConnection;
            return result;
        }
        return failed ("no answer (the connection was closed)");
    }

    if (transfer.status() != 200)
        return failed ("status " + juce::String (transfer.status()));

    const auto announced = transfer.announcedLength();
    if (announced > maxPictureBytes)
        return failed ("over 4 MiB");

    // One byte over the limit shows a picture too large to keep whole.
    juce::HeapBlock<char> buffer (65536);

    while (result.data.getSize() <= (size_t)maxPictureBytes)
    {
        const auto want = juce::jmin (65536, maxPictureBytes + 1 - (int)result.data.getSize());
        const auto got = transfer.read (buffer.get(), want);

        if (got <= 0)
            break;

        result.data.append (buffer.get(), (size_t)got);
    }

    if (transfer.cancelled() || transfer.timedOut())
        return failed (timedOut);

    if (result.data.getSize() > (size_t)maxPictureBytes)
        return failed ("over 4 MiB");

    // Only a whole picture is kept: a cut one would stay in the cache and never be fetched again.
    if (transfer.streamFailed() || (announced >= 0 && (juce::int64)result.data.getSize() != announced))
        return failed ("incomplete");

    result.outcome = Outcome::arrived;
    return result;
}

//==============================================================================
void Catalog::redetect (const juce::String& id)
{
    juce::WeakReference<Catalog> self (this);

    worker.add (
        [this, self, id]
        {
            auto copy = redetectJob (id);

            juce::MessageManager::callAsync (
                [self, copy = std::move (copy)]
                {
                    if (auto* catalog = self.get())
                        catalog->redetectDone (copy);
                });
        });
}

juce::Array<Catalog::Entry> Catalog::redetectJob (const juce::String& id)
{
    // Only the entries detected here go back: the list may be replaced by a refresh before the
    // result lands, and the others' detections in this copy may already be stale.
    juce::Array<Entry> detected;

    for (const auto& entry : *snapshot())
    {
        // A re-detection of every product of a long list is cut short by the end of the service.
        if (shuttingDown)
            break;

        if (entry.manifest.valid && (id.isEmpty() || entry.item.license_id == id))
        {
            auto fresh = entry;
            fresh.detection = platform().detect (entry.manifest);
            detected.add (std::move (fresh));
        }
    }

    return detected;
}

void Catalog::redetectDone (const juce::Array<Entry>& detected)
{
    {
        const juce::ScopedLock sl (lock);

        std::map<juce::String, const Detection*> byId;
        for (const auto& source : detected)
            byId.emplace (source.item.license_id, &source.detection);

        auto changed = *list;
        for (auto& entry : changed)
            if (const auto found = byId.find (entry.item.license_id); found != byId.end())
                entry.detection = *found->second;
        list = std::make_shared<const juce::Array<Entry>> (std::move (changed));
    }

    sendChangeMessage();
}

//==============================================================================
void Catalog::open (const juce::String& signedIn)
{
    endSession (false);
    {
        const juce::ScopedLock sl (lock);
        account = signedIn;
    }

    if (cacheDirectory.getChildFile (cacheFileName).existsAsFile())
    {
        loadCache();
        return;
    }

    // Pictures without a list are nobody's (a session that ended before its list was saved).
    {
        const juce::ScopedLock sl (cacheFileLock);
        deleteCacheFiles();
    }
    sendChangeMessage();
}

void Catalog::close()
{
    endSession (false);
    sendChangeMessage();
}

void Catalog::clear()
{
    endSession (true);
    sendChangeMessage();
}

void Catalog::endSession (bool deleteCache)
{
    Flag endedSession, endedRound;
    {
        const juce::ScopedLock sl (lock);
        list = std::make_shared<const juce::Array<Entry>>();
        lastErrorText.clear();
        account.clear();
        endedSession = std::exchange (sessionEnded, std::make_shared<std::atomic<bool>> (false));
        endedRound = pictureRound;
    }

    {
        // Raised under the lock the writers check them under: whatever they write from now on
        // is refused, and what they wrote before is deleted here.
        const juce::ScopedLock sl (cacheFileLock);
        endedSession->store (true);
        endedRound->store (true);
        ++session;

        if (deleteCache)
            deleteCacheFiles();
    }

    // Its work ends within moments; the next session's refresh is not refused meanwhile.
    refreshing = false;
}

void Catalog::deleteCacheFiles()
{
    cacheDirectory.getChildFile (cacheFileName).deleteFile();

    for (const auto& file : imagesDirectory().findChildFiles (juce::File::findFiles, false))
        file.deleteFile();
}

void Catalog::loadCache()
{
    const auto file = cacheDirectory.getChildFile (cacheFileName);

    if (!file.existsAsFile())
        return;

    juce::Array<Entry> loaded;
    const auto text = file.loadFileAsString();

    juce::String signedIn;
    {
        const juce::ScopedLock sl (lock);
        signedIn = account;
    }

    // A file nested past any real cache is not parsed at all: taken like one that does not parse.
    juce::var parsed;
    juce::String damage;
    if (!jsonNestingWithinLimit (text))
        damage = "it nests too deeply";
    else if (juce::JSON::parse (text, parsed).failed() || !parsed.isObject())
        damage = "not a JSON object";

    // Written with the account first, so a file of this account cut or garbled further on is
    // known as its own: it goes, and its pictures stay for the next refresh.
    const auto ownPrefix = "{\"account\": " + juce::JSON::toString (signedIn) + ",";
    const bool own = signedIn.isNotEmpty() && text.startsWith (ownPrefix);
    const auto owner = jsonGet (parsed, "account");
    const auto* records = jsonGet (parsed, "entries").getArray();

    if (damage.isEmpty() && own && records == nullptr)
        damage = "no list of entries";

    // Nothing of a file that cannot be told to be this account's is shown: it goes with the
    // pictures it came with.
    juce::String dropped;
    if (damage.isNotEmpty())
        dropped = "catalog.json damaged (" + damage + ")";
    else if (signedIn.isEmpty())
        dropped = "catalog.json not shown: no account is signed in";
    else if (!owner.isString() || owner.toString().isEmpty())
        dropped = "catalog.json names no account (an earlier version's)";
    else if (owner.toString() != signedIn)
        dropped = "catalog.json of another account";

    if (dropped.isNotEmpty())
    {
        {
            const juce::ScopedLock sl (cacheFileLock);
            if (own)
                file.deleteFile();
            else
                deleteCacheFiles();
        }
        log.write (damage.isNotEmpty() ? Log::Level::Warning : Log::Level::Info, "catalog",
                   dropped + (own ? ": deleted, the next refresh writes it anew" : ": deleted with the pictures"));
    }
    else if (records != nullptr)
    {
        for (const auto& record : *records)
        {
            Entry entry;
            entry.item = parseOwnedProduct (jsonGet (record, "license"));
            entry.manifest = parseManifest (jsonGet (record, "manifest"));

            if (entry.manifest.valid)
                entry.detection = platform().detect (entry.manifest);

            const auto url = entry.manifest.valid ? entry.manifest.image_url : entry.item.product.image_url;

            if (url.isNotEmpty())
                entry.image = imageFileFor (entry.item.product_id);

            loaded.add (std::move (entry));
        }
    }

    {
        const juce::ScopedLock sl (lock);
        list = std::make_shared<const juce::Array<Entry>> (std::move (loaded));
    }

    sendChangeMessage();
}
} // namespace qlm
