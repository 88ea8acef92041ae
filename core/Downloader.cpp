#include "core/Downloader.h"

#include "core/ApiRecords.h"
#include "core/Log.h"
#include "core/Sha256.h"
#include "core/UrlOrigin.h"
#include "core/WebTransfer.h"
#include "platform/HeldFile.h"
#include "platform/IPlatform.h"
#include "platform/PlatformNames.h"

#include <memory>

namespace qlm
{
namespace
{
constexpr int connectionTimeoutMs = 30000;
constexpr int maxRedirects = 3;
constexpr int readSize = 262144;
constexpr size_t writeBufferSize = 16384;

const char* const failedText = "Unable to download installer.";
const char* const cancelledText = "Download cancelled.";

// The framework's curl-based web stream keeps what it received in one block that it shifts
// down after every partial read; with 256 KiB reads from a fast link that costs more than the
// transfer itself. So the web stream is read in larger blocks here, and the block grows only
// while the link fills it quickly (a cancel does not wait for a block: the transfer's watch
// cancels the stream under a blocked read).
class ReadAhead
{
public:
    explicit ReadAhead (WebTransfer& s) : source (s), block ((size_t)maxBlock) {}

    bool isExhausted() { return used == filled && source.isExhausted(); }

    // A block never asks for more than this many bytes.
    void limitTo (juce::int64 bytes) { limit = (int)juce::jlimit ((juce::int64)1, (juce::int64)maxBlock, bytes); }

    int read (char* dest, int maxBytes)
    {
        if (used == filled)
        {
            const auto start = juce::Time::getMillisecondCounterHiRes();
            filled = juce::jmax (0, source.read (block.get(), juce::jmin (blockSize, limit)));
            used = 0;
            const auto ms = juce::Time::getMillisecondCounterHiRes() - start;
            if (ms < 100.0 && blockSize < maxBlock)
                blockSize *= 2;
            else if (ms > 400.0 && blockSize > minBlock)
                blockSize /= 2;
        }
        const int n = juce::jmin (maxBytes, filled - used);
        memcpy (dest, block.get() + used, (size_t)n);
        used += n;
        return n;
    }

private:
    static constexpr int minBlock = readSize;
    static constexpr int maxBlock = 4 << 20;

    WebTransfer& source;
    juce::HeapBlock<char> block;
    int blockSize = minBlock;
    int limit = maxBlock;
    int filled = 0;
    int used = 0;
};

Downloader::Result failure (const juce::String& userMessage, const juce::String& detail)
{
    Downloader::Result r;
    r.userMessage = userMessage;
    r.detail = detail;
    return r;
}

Downloader::Result cancelled()
{
    auto r = failure (cancelledText, {});
    r.cancelled = true;
    return r;
}
} // namespace

Downloader::Downloader (Log& l) : log (l) {}

bool Downloader::hasCredentials (const juce::String& headers)
{
    for (const auto& line : juce::StringArray::fromLines (headers))
        if (line.trimStart().startsWithIgnoreCase ("Authorization:"))
            return true;
    return false;
}

juce::String Downloader::withoutCredentials (const juce::String& headers)
{
    juce::String kept;
    for (const auto& line : juce::StringArray::fromLines (headers))
        if (line.isNotEmpty() && !line.trimStart().startsWithIgnoreCase ("Authorization:"))
            kept << line << "\r\n";
    return kept;
}

juce::String Downloader::resolveLocation (const juce::String& from, const juce::String& location)
{
    // Absolute only when it starts with a scheme: "/get?next=https://..." is a path.
    const int colon = location.indexOfChar (':');
    if (colon > 0 && juce::CharacterFunctions::isLetter (location[0]) &&
        location.substring (0, colon).containsOnly (
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-."))
        return location;

    const auto origin = UrlOrigin::of (from);
    const int authorityStart = from.indexOf ("://") + 3;
    const int authorityEnd = from.indexOfAnyOf ("/?#", authorityStart);
    const auto root = authorityEnd < 0 ? from : from.substring (0, authorityEnd);

    if (location.startsWith ("//"))
        return origin.scheme + ":" + location;
    if (location.startsWithChar ('/'))
        return root + location;

    auto path = from.substring (root.length())
                    .upToFirstOccurrenceOf ("#", false, false)
                    .upToFirstOccurrenceOf ("?", false, false);
    if (!path.startsWithChar ('/'))
        path = "/";
    if (location.startsWithChar ('?'))
        return root + path + location;
    return root + path.upToLastOccurrenceOf ("/", true, false) + location;
}

Downloader::Result Downloader::download (const juce::String& url, const juce::String& extraHeaders,
                                         const juce::File& destination, juce::int64 expectedSize,
                                         ProgressCallback progress, const std::atomic<bool>* cancel)
{
    destination.getParentDirectory().createDirectory();

    // Deletes the partial file on every path that does not move it over the destination.
    juce::TemporaryFile temp (destination);

    auto fail = [this] (const juce::String& detail)
    {
        log.write (Log::Level::Warning, "download", "failed: " + detail);
        return failure (failedText, detail);
    };

    // The grant's address goes out as given: a signed query must arrive unchanged. Only the
    // wait for the answer is bounded; the body may take as long as it flows, and a cancel
    // ends it at once, whatever block a read is waiting for.
    WebTransfer::Request request;
    request.address = url;
    request.headers = extraHeaders;
    request.timeoutMs = connectionTimeoutMs;
    request.wholeExchange = false;
    request.maxRedirects = maxRedirects;
    request.cancel = cancel;
    WebTransfer input (request);

    const bool answered = input.open();
    if (input.cancelled())
        return cancelled();

    // Only a whole answer carries the installer: not a redirect left unfollowed, nor a part
    // (206) or nothing (204).
    const int status = input.status();
    if (!answered || status != 200)
        return fail ("HTTP " + juce::String (juce::jmax (status, 0)));

    // What the server announced; used to tell a dropped connection from the end.
    const juce::int64 announced = juce::jmax ((juce::int64)0, input.announcedLength());

    // A length other than the grant's is the wrong file or a cut one; neither is read.
    if (expectedSize > 0 && announced > 0 && announced != expectedSize)
        return fail ("length " + juce::String (announced) + " != expected " + juce::String (expectedSize));

    const juce::int64 total = expectedSize > 0 ? expectedSize : announced;
    juce::int64 received = 0;

    {
        juce::FileOutputStream out (temp.getFile(), writeBufferSize);
        if (!out.openedOk())
            return failure (failedText, "cannot write " + temp.getFile().getFullPathName());

        ReadAhead stream (input);
        juce::HeapBlock<char> buffer ((size_t)readSize);
        while (!stream.isExhausted())
        {
            if (cancel != nullptr && cancel->load())
                return cancelled();

            // With a known size, one byte more than it is all it takes to see an overlong body.
            if (expectedSize > 0)
                stream.limitTo (expectedSize + 1 - received);

            const int n = stream.read (buffer.get(), readSize);
            if (n <= 0)
                break;

            received += n;
            if (expectedSize > 0 && received > expectedSize)
                return fail ("more than the expected " + juce::String (expectedSize) + " bytes");

            // A full disk must not turn into a truncated installer that looks complete.
            if (!out.write (buffer.get(), (size_t)n))
                return failure (failedText, "cannot write " + temp.getFile().getFullPathName());

            if (progress)
            {
                const double fraction = total > 0 ? juce::jlimit (0.0, 1.0, (double)received / (double)total) : 0.0;
                progress (fraction, received, total);
            }
        }
    }

    if (input.cancelled())
        return cancelled();

    // Closing the stream writes what is buffered. The framework's flush() would also force the
    // whole file to the disk, which costs seconds on a large installer and buys nothing here;
    // a short final write shows in the size instead.
    if (temp.getFile().getSize() != received)
        return failure (failedText, "cannot write " + temp.getFile().getFullPathName());

    // A connection that drops mid-transfer ends the stream like a normal end, and without a
    // Content-Length nothing else tells: the grant's size does. The older destination stays.
    const auto whole = expectedSize > 0 ? expectedSize : announced;
    if (input.streamFailed() || input.timedOut() || (whole > 0 && received < whole))
    {
        auto detail = "incomplete transfer (" + juce::String (received);
        if (whole > 0)
            detail << " of " << whole;
        detail << " bytes)";
        return fail (detail);
    }

    if (!temp.overwriteTargetFileWithTemporary())
        return failure (failedText, "rename failed");

    Result r;
    r.ok = true;
    r.file = destination;
    log.write (Log::Level::Info, "download",
               "completed " + destination.getFileName() + " (" + juce::String (destination.getSize()) + " bytes)");
    return r;
}

namespace
{
// Size and checksum of the file read through readable; nothing is deleted here.
bool checkSha256 (const juce::File& readable, const juce::String& expectedSha256, juce::int64 expectedSize,
                  juce::String& detail)
{
    const auto actualSize = readable.getSize();
    if (expectedSize >= 1 && actualSize != expectedSize)
    {
        detail = "size " + juce::String (actualSize) + " != expected " + juce::String (expectedSize);
        return false;
    }

    const auto expected = expectedSha256.trim().toLowerCase();
    if (expected.isEmpty())
    {
        detail = "the server supplied no checksum";
        return false;
    }

    if (sha256OfFile (readable) != expected)
    {
        detail = "sha256 mismatch";
        return false;
    }

    detail = "sha256 ok";
    return true;
}
} // namespace

bool verifySha256 (const juce::File& file, const juce::String& expectedSha256, juce::int64 expectedSize,
                   juce::String& detail)
{
    if (!file.existsAsFile())
    {
        detail = "file missing";
        return false;
    }

    if (checkSha256 (file, expectedSha256, expectedSize, detail))
        return true;
    file.deleteFile();
    return false;
}

bool verifySignature (const juce::File& file, const SignatureInfo& expected, juce::String& detail)
{
    if (platform().verifySignature (file, expected, detail))
        return true;

    file.deleteFile();
    return false;
}

HeldInstaller::HeldInstaller (const juce::File& file) : named (file), hold (platform().holdFile (file)) {}

HeldInstaller::~HeldInstaller() = default;

juce::File HeldInstaller::heldFile() const
{
    return hold != nullptr ? juce::File (hold->path()) : juce::File();
}

void HeldInstaller::release()
{
    hold.reset();
}

void HeldInstaller::discard()
{
    hold.reset();
    named.deleteFile();
}

bool verifySha256 (HeldInstaller& installer, const juce::String& expectedSha256, juce::int64 expectedSize,
                   juce::String& detail)
{
    if (!installer.isHeld())
    {
        if (!installer.file().existsAsFile())
        {
            detail = "file missing";
            return false;
        }
        detail = "the file could not be held for its checks";
        installer.discard();
        return false;
    }

    if (checkSha256 (installer.heldFile(), expectedSha256, expectedSize, detail))
        return true;
    installer.discard();
    return false;
}

bool verifySignature (HeldInstaller& installer, const SignatureInfo& expected, juce::String& detail)
{
    if (installer.isHeld() && platform().verifySignature (installer.heldFile(), expected, detail))
        return true;

    if (!installer.isHeld())
        detail = "the file is no longer held";
    installer.discard();
    return false;
}
} // namespace qlm
