/*
 * Computes a file's SHA-256 by streaming it in 1 MiB blocks through the platform's hash API: CNG
 * on Windows, an OpenSSL EVP digest elsewhere. Each handle is owned by a small deleter object, so
 * every early return on an open, read or hash failure releases what was acquired and yields empty
 * text. The finished digest is turned into lower-case hexadecimal.
 */
#include "core/Sha256.h"

#include <memory>

#if JUCE_WINDOWS
// bcrypt.h needs the base types of windows.h.
#include <windows.h>

#include <bcrypt.h>
#else
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#endif

namespace qlm
{
namespace
{
// Large enough that the per-call overhead vanishes against the hashing itself, small enough
// to stay in the CPU caches.
constexpr size_t blockSize = 1 << 20;

juce::String toHex (const unsigned char* digest, size_t size)
{
    // A group size of 0 puts no separators between bytes, so a 32-byte digest becomes 64
    // characters.
    return juce::String::toHexString (digest, (int)size, 0).toLowerCase();
}

#if JUCE_WINDOWS
struct AlgorithmCloser
{
    void operator() (void* h) const { BCryptCloseAlgorithmProvider ((BCRYPT_ALG_HANDLE)h, 0); }
};
struct HashCloser
{
    void operator() (void* h) const { BCryptDestroyHash ((BCRYPT_HASH_HANDLE)h); }
};
struct HandleCloser
{
    void operator() (void* h) const { CloseHandle ((HANDLE)h); }
};

juce::String hashFile (const juce::File& file)
{
    // With only FILE_SHARE_READ, the open fails while another handle holds the file open for
    // writing.
    HANDLE raw = CreateFileW (file.getFullPathName().toWideCharPointer(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (raw == INVALID_HANDLE_VALUE)
        return {};
    std::unique_ptr<void, HandleCloser> handle (raw);

    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!BCRYPT_SUCCESS (BCryptOpenAlgorithmProvider (&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        return {};
    std::unique_ptr<void, AlgorithmCloser> algorithm (alg);

    BCRYPT_HASH_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS (BCryptCreateHash (alg, &h, nullptr, 0, nullptr, 0, 0)))
        return {};
    std::unique_ptr<void, HashCloser> hash (h);

    juce::HeapBlock<unsigned char> buffer (blockSize);
    for (;;)
    {
        DWORD got = 0;
        if (!ReadFile (raw, buffer.get(), (DWORD)blockSize, &got, nullptr))
            return {};
        // ReadFile reports end of file as success with zero bytes read, which ends the loop.
        if (got == 0)
            break;
        if (!BCRYPT_SUCCESS (BCryptHashData (h, buffer.get(), got, 0)))
            return {};
    }

    unsigned char digest[32];
    // SHA-256 yields exactly 32 bytes, the size BCryptFinishHash is asked to fill.
    if (!BCRYPT_SUCCESS (BCryptFinishHash (h, digest, sizeof (digest), 0)))
        return {};
    return toHex (digest, sizeof (digest));
}
#else
struct ContextFree
{
    void operator() (EVP_MD_CTX* c) const { EVP_MD_CTX_free (c); }
};
struct FdCloser
{
    int fd;
    ~FdCloser() { ::close (fd); }
};

juce::String hashFile (const juce::File& file)
{
    // A missing path or a directory gives empty text before any descriptor is opened.
    if (!file.existsAsFile())
        return {};

    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    // From here on every return closes the descriptor; the posix_fadvise result is ignored, as it
    // is only a hint.
    FdCloser closer{fd};
    ::posix_fadvise (fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, ContextFree> ctx (EVP_MD_CTX_new());
    if (ctx == nullptr || EVP_DigestInit_ex (ctx.get(), EVP_sha256(), nullptr) != 1)
        return {};

    juce::HeapBlock<unsigned char> buffer (blockSize);
    for (;;)
    {
        const ssize_t got = ::read (fd, buffer.get(), blockSize);
        if (got < 0)
        {
            // A read interrupted by a signal is retried rather than treated as a failure.
            if (errno == EINTR)
                continue;
            return {};
        }
        if (got == 0)
            break;
        if (EVP_DigestUpdate (ctx.get(), buffer.get(), (size_t)got) != 1)
            return {};
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // size receives the actual digest length, 32 for SHA-256, which toHex uses instead of the
    // buffer's maximum.
    if (EVP_DigestFinal_ex (ctx.get(), digest, &size) != 1)
        return {};
    return toHex (digest, size);
}
#endif
} // namespace

juce::String sha256OfFile (const juce::File& file)
{
    return hashFile (file);
}
} // namespace qlm
