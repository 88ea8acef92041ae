#pragma once

#include "core/WebTransfer.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>

namespace qlm
{
class HeldFile;
class Log;
struct SignatureInfo;

// Streams an installer from a download URL into a file. The data goes to a temporary file
// beside the destination, which replaces the destination only after a complete transfer, so a
// failed or cancelled download never leaves a partial file behind nor clobbers an older one.
class Downloader
{
public:
    struct Result
    {
        bool ok = false;
        juce::File file;
        juce::String userMessage;
        juce::String detail;
        bool cancelled = false; // ended by the cancel flag, not by a fault
    };

    // (fraction 0..1, bytes received so far, total bytes or 0 when unknown)
    using ProgressCallback = std::function<void (double, juce::int64, juce::int64)>;

    explicit Downloader (Log& log);

    // Blocks until the transfer ends. url and extraHeaders (lines each ending in "\r\n") are sent
    // as given. expectedSize <= 0 means not known; else exactly that many bytes must come.
    // cancel may be null; raising it ends the transfer within a moment, mid-read included.
    Result download (const juce::String& url, const juce::String& extraHeaders, const juce::File& destination,
                     juce::int64 expectedSize, ProgressCallback progress, const std::atomic<bool>* cancel);

    // Credential-free copy of header lines, and where a redirect's Location leads from an address.
    static bool hasCredentials (const juce::String& headers);
    static juce::String withoutCredentials (const juce::String& headers);
    static juce::String resolveLocation (const juce::String& from, const juce::String& location);

private:
    Log& log;
    TransferWatchHold watchHold;
};

// Size (when expectedSize >= 1) and SHA-256 check of a downloaded file; a failing check
// deletes the file so a rejected installer never stays on disk. detail is always written.
bool verifySha256 (const juce::File& file, const juce::String& expectedSha256, juce::int64 expectedSize,
                   juce::String& detail);

// Signature check through the platform; a failing check deletes the file.
bool verifySignature (const juce::File& file, const SignatureInfo& expected, juce::String& detail);

// A downloaded installer held (IPlatform::holdFile) from before its checks until it has been
// started, so that the file that runs is the file that was checked: the checks below read it,
// and the caller starts it, through heldFile(). The hold ends with the object, or earlier.
class HeldInstaller
{
public:
    explicit HeldInstaller (const juce::File& file);
    ~HeldInstaller();

    bool isHeld() const noexcept { return hold != nullptr; }
    // The downloaded file as named.
    const juce::File& file() const noexcept { return named; }
    // The held file, to read and start; File() once the hold has ended.
    juce::File heldFile() const;

    // Ends the hold (on Windows a held file cannot be deleted).
    void release();
    // Ends the hold and deletes the file.
    void discard();

private:
    juce::File named;
    std::unique_ptr<HeldFile> hold;

    JUCE_DECLARE_NON_COPYABLE (HeldInstaller)
};

// The checks above, reading the held file; a failing check ends the hold and deletes the
// file. A file that could not be held fails the checksum ("file missing" when it is gone).
bool verifySha256 (HeldInstaller& installer, const juce::String& expectedSha256, juce::int64 expectedSize,
                   juce::String& detail);
bool verifySignature (HeldInstaller& installer, const SignatureInfo& expected, juce::String& detail);
} // namespace qlm
