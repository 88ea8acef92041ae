#include "core/Downloader.h"

#include "core/ApiRecords.h"
#include "core/Log.h"
#include "core/Sha256.h"
#include "core/UrlOrigin.h"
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
// while the link fills it quickly: a slow link still sees a cancel within about one small read.
class ReadAhead
{
public:
    explicit ReadAhead (juce::InputStream& s) : source (s), block ((size_t)maxBlock) {}

    bool isExhausted() { return used == filled && source.isExhausted(); }

    int read (char* dest, int maxBytes)
    {
        if (used == filled)
        {
            const auto start = juce::Time::getMillisecondCounterHiRes();
            filled = juce::jmax (0, source.read (block.get(), blockSize));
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

    juce::InputStream& source;
    juce::HeapBlock<char> block;
    int blockSize = minBlock;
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
} // namespace

Downloader::Downloader (Log& l) : log (l) {}

// The framework sends the extra headers again on every redirect, to whatever host it names.
// While they carry a credential, redirects are followed here instead, and the credential is
// dropped as soon as a hop leaves the origin it was meant for (as curl does).
std::unique_ptr<juce::InputStream> Downloader::open (juce::String url, juce::String headers, int& status,
                                                     juce::StringPairArray& responseHeaders)
{
    for (int hopsLeft = maxRedirects;; --hopsLeft)
    {
        const bool credentials = hasCredentials (headers);
        status = 0;
        responseHeaders.clear();
        auto input =
            juce::URL (url).createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                                   .withExtraHeaders (headers)
                                                   .withConnectionTimeoutMs (connectionTimeoutMs)
                                                   .withNumRedirectsToFollow (credentials ? 0 : hopsLeft)
                                                   .withStatusCode (&status)
                                                   .withResponseHeaders (&responseHeaders));

        const auto location = responseHeaders.getValue ("Location", {}).trim();
        if (!credentials || input == nullptr || status < 300 || status > 399 || location.isEmpty() || hopsLeft == 0)
            return input;

        // The framework opens a file address as a local file (on Windows even a network share),
        // so a redirect followed here goes on only to http or https; else the 3xx answer fails.
        const auto next = resolveLocation (url, location);
        if (const auto scheme = UrlOrigin::of (next).scheme; scheme != "http" && scheme != "https")
            return input;

        if (!sameOrigin (next, url))
            headers = withoutCredentials (headers);
        url = next;
    }
}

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

    int status = 0;
    juce::StringPairArray headers (true);
    auto input = open (url, extraHeaders, status, headers);
    // A redirect left unfollowed (too many, or refused) carries no installer either; its body
    // must not replace the destination.
    if (input == nullptr || status >= 300)
    {
        const auto detail = "HTTP " + juce::String (juce::jmax (status, 0));
        log.write (Log::Level::Warning, "download", "failed: " + detail);
        return failure (failedText, detail);
    }

    // What the server announced, from the header or, where the stream parsed the headers
    // incompletely, from the stream itself; used to tell a dropped connection from the end.
    juce::int64 announced = headers.getValue ("Content-Length", {}).getLargeIntValue();
    if (announced <= 0)
        announced = juce::jmax ((juce::int64)0, input->getTotalLength());

    const juce::int64 total = expectedSize > 0 ? expectedSize : announced;
    juce::int64 received = 0;

    {
        juce::FileOutputStream out (temp.getFile(), writeBufferSize);
        if (!out.openedOk())
            return failure (failedText, "cannot write " + temp.getFile().getFullPathName());

        ReadAhead stream (*input);
        juce::HeapBlock<char> buffer ((size_t)readSize);
        while (!stream.isExhausted())
        {
            if (cancel != nullptr && cancel->load())
                return failure (cancelledText, {});

            const int n = stream.read (buffer.get(), readSize);
            if (n <= 0)
                break;

            // A full disk must not turn into a truncated installer that looks complete.
            if (!out.write (buffer.get(), (size_t)n))
                return failure (failedText, "cannot write " + temp.getFile().getFullPathName());

            received += n;

            if (progress)
            {
                const double fraction = total > 0 ? juce::jlimit (0.0, 1.0, (double)received / (double)total) : 0.0;
                progress (fraction, received, total);
            }
        }
    }

    // Closing the stream writes what is buffered. The framework's flush() would also force the
    // whole file to the disk, which costs seconds on a large installer and buys nothing here;
    // a short final write shows in the size instead.
    if (temp.getFile().getSize() != received)
        return failure (failedText, "cannot write " + temp.getFile().getFullPathName());

    // A connection that drops mid-transfer ends the stream like a normal end; keep the older
    // destination rather than replace it with a truncated file.
    const bool streamFailed = [&]
    {
        if (auto* web = dynamic_cast<juce::WebInputStream*> (input.get()))
            return web->isError();
        return false;
    }();
    if (streamFailed || (announced > 0 && received < announced))
    {
        auto detail = "incomplete transfer (" + juce::String (received);
        if (announced > 0)
            detail << " of " << announced;
        detail << " bytes)";
        log.write (Log::Level::Warning, "download", "failed: " + detail);
        return failure (failedText, detail);
    }

    input.reset();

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
