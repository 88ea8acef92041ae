/*
 * Checks the Authenticode signature of a PE file with libcrypto and reports it as a
 * WinVerifyTrust-style code plus the signer's thumbprint. verify first reads the PE headers to
 * find the checksum, the certificate-table directory entry and the table itself. It takes the
 * first PKCS #7 SignedData entry and parses its SpcIndirectDataContent. It then checks the PKCS #7
 * signature over that content and recomputes the image digest with those three regions left out.
 * Last, it builds the signer's chain against a trust store loaded on each call and checks extended
 * key usage.
 */
#include "platform/sim/AuthenticodeVerifier.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

namespace qlm
{
namespace
{
// Lets unique_ptr call the matching libcrypto free function, so every early return in verify
// releases what it owns.
template <typename T, void (*Free) (T*)> struct Deleter
{
    void operator() (T* p) const { Free (p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG, X509_SIG_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;

// Where the parts of a PE file are that the image digest leaves out.
struct PeLayout
{
    int64_t checksumOffset = 0;
    int64_t certEntryOffset = 0; // the certificate-table entry of the data directory
    int64_t certTableOffset = 0;
    int64_t certTableSize = 0;
};

// Little-endian reads as PE stores them; the caller guarantees 4 (or 2) readable bytes.
uint32_t le32 (const uint8_t* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint16_t le16 (const uint8_t* p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

// Refuses negative offsets and treats a short read as failure, so a truncated file never yields
// partial headers.
bool readAt (juce::FileInputStream& in, int64_t offset, void* dest, size_t size)
{
    return offset >= 0 && in.setPosition (offset) && in.read (dest, (int)size) == (int)size;
}

// false: not a PE file. A PE file without a certificate table gives certTableSize 0.
bool readLayout (juce::FileInputStream& in, PeLayout& layout)
{
    // Used below to keep the certificate table inside the file.
    const auto fileSize = in.getTotalLength();
    uint8_t dos[64];
    if (!readAt (in, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z')
        return false;
    // e_lfanew at 0x3c in the DOS header gives the offset of the PE signature.
    const int64_t pe = le32 (dos + 0x3c);
    // The 4-byte signature and the 20-byte COFF header, plus the 2-byte optional-header magic that
    // follows them.
    uint8_t head[24 + 2];
    if (!readAt (in, pe, head, sizeof head) || head[0] != 'P' || head[1] != 'E' || head[2] != 0 || head[3] != 0)
        return false;
    // SizeOfOptionalHeader sits 16 bytes into the COFF header, which starts after the 4-byte
    // signature.
    const auto optionalSize = le16 (head + 4 + 16);
    const int64_t optional = pe + 24;
    const auto magic = le16 (head + 24);
    int64_t countOffset = 0, directories = 0;
    // 0x10b is PE32 and 0x20b is PE32+. NumberOfRvaAndSizes sits just before the data directories,
    // at 92 or 108 bytes into the optional header.
    if (magic == 0x10b)
        countOffset = optional + 92, directories = optional + 96;
    else if (magic == 0x20b)
        countOffset = optional + 108, directories = optional + 112;
    else
        return false;

    // CheckSum is at the same offset, 64, in both formats.
    layout.checksumOffset = optional + 64;
    // The certificate table is directory index 4 of 8-byte entries: for PE32+ that is optional +
    // 112 + 32 = optional + 144.
    layout.certEntryOffset = directories + 4 * 8;
    uint8_t count[4], entry[8];
    if (!readAt (in, countOffset, count, 4))
        return false;
    // An optional header too short for the entry, or fewer than five entries: no table.
    if (layout.certEntryOffset + 8 > optional + optionalSize || le32 (count) < 5 ||
        !readAt (in, layout.certEntryOffset, entry, 8))
        return true;
    const int64_t offset = le32 (entry), size = le32 (entry + 4);
    // The table is addressed by file offset and must lie after the headers, within the file.
    if (size == 0 || offset < layout.certEntryOffset + 8 || offset + size > fileSize)
        return true;
    layout.certTableOffset = offset;
    layout.certTableSize = size;
    return true;
}

// The first PKCS #7 SignedData entry (WIN_CERT_TYPE_PKCS_SIGNED_DATA) of the certificate table.
std::vector<uint8_t> signatureBlob (juce::FileInputStream& in, const PeLayout& layout)
{
    // The size comes from the directory entry, which readLayout has bounded by the file size.
    std::vector<uint8_t> table ((size_t)layout.certTableSize);
    if (!readAt (in, layout.certTableOffset, table.data(), table.size()))
        return {};
    size_t pos = 0;
    while (pos + 8 <= table.size())
    {
        // WIN_CERTIFICATE header: dwLength at 0, wRevision at 4, wCertificateType at 6; the
        // payload follows at 8.
        const auto length = le32 (table.data() + pos);
        const auto type = le16 (table.data() + pos + 6);
        // A length smaller than the header or past the table's end stops the search with an empty
        // blob.
        if (length < 8 || length > table.size() - pos)
            return {};
        if (type == 2)
            return std::vector<uint8_t> (table.begin() + (long)pos + 8, table.begin() + (long)(pos + length));
        // For example, length 13 advances pos by 16.
        pos += (length + 7) & ~7u; // entries are 8-byte aligned
    }
    return {};
}

// SpcIndirectDataContent: what the signature covers (its contents without the outer
// SEQUENCE header) and the image digest it holds.
struct IndirectData
{
    const uint8_t* content = nullptr;
    long contentLength = 0;
    SigPtr digestInfo;
};

// The indirect content arrives as an ASN1_TYPE holding the DER of a SEQUENCE, outer header
// included.
bool readIndirectData (PKCS7* p7, IndirectData& out)
{
    ObjPtr spcIndirectData (OBJ_txt2obj ("1.3.6.1.4.1.311.2.1.4", 1));
    auto* contents = p7->d.sign->contents;
    if (contents == nullptr || contents->type == nullptr || OBJ_cmp (contents->type, spcIndirectData.get()) != 0)
        return false;
    auto* other = contents->d.other;
    if (other == nullptr || other->type != V_ASN1_SEQUENCE || other->value.sequence == nullptr)
        return false;

    const unsigned char* p = other->value.sequence->data;
    const long total = other->value.sequence->length;
    long length = 0;
    int tag = 0, xclass = 0;
    // A set 0x80 bit in ASN1_get_object's return marks an error. On success p has moved past the
    // outer header, so content starts at the bytes the signature covers.
    if (ASN1_get_object (&p, &length, &tag, &xclass, total) & 0x80 || tag != V_ASN1_SEQUENCE)
        return false;
    out.content = p;
    out.contentLength = length;

    // Skip SpcAttributeTypeAndOptionalValue, then read the DigestInfo.
    const unsigned char* q = p;
    long inner = 0;
    // Reads the header of the first element; adding inner to q then skips that element's contents.
    if (ASN1_get_object (&q, &inner, &tag, &xclass, length) & 0x80)
        return false;
    q += inner;
    // The bytes left after the first element must hold the DigestInfo, parsed as X509_SIG because
    // both are an AlgorithmIdentifier followed by an OCTET STRING.
    const long rest = length - (long)(q - p);
    if (rest <= 0)
        return false;
    out.digestInfo.reset (d2i_X509_SIG (nullptr, &q, rest));
    return out.digestInfo != nullptr;
}

// An empty or reversed range hashes nothing and succeeds. Data is read in 64 KiB chunks, and any
// short read fails the digest.
bool hashRange (juce::FileInputStream& in, EVP_MD_CTX* ctx, int64_t from, int64_t to)
{
    if (to <= from)
        return true;
    if (!in.setPosition (from))
        return false;
    std::vector<char> buffer (1 << 16);
    for (auto left = to - from; left > 0;)
    {
        const auto chunk = (int)std::min<int64_t> (left, (int64_t)buffer.size());
        if (in.read (buffer.data(), chunk) != chunk || EVP_DigestUpdate (ctx, buffer.data(), (size_t)chunk) != 1)
            return false;
        left -= chunk;
    }
    return true;
}

// The image digest: the whole file except the checksum, the certificate-table entry and the table.
bool imageDigestMatches (juce::FileInputStream& in, const PeLayout& layout, const X509_SIG* digestInfo)
{
    // The hash is whichever algorithm the DigestInfo names; an OID libcrypto does not know makes
    // verify report badDigest.
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* expected = nullptr;
    X509_SIG_get0 (digestInfo, &algorithm, &expected);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0 (&oid, nullptr, nullptr, algorithm);
    const EVP_MD* md = EVP_get_digestbyobj (oid);
    if (md == nullptr)
        return false;

    MdCtxPtr ctx (EVP_MD_CTX_new());
    const auto end = in.getTotalLength();
    const auto tableEnd = layout.certTableOffset + layout.certTableSize;
    // Hashes four ranges: [0, checksum), [checksum+4, certEntry), [certEntry+8, certTable) and
    // [tableEnd, end). These are in file order because the checksum lies before the directories
    // and readLayout requires the table to start after the entry.
    if (ctx == nullptr || EVP_DigestInit_ex (ctx.get(), md, nullptr) != 1 ||
        !hashRange (in, ctx.get(), 0, layout.checksumOffset) ||
        !hashRange (in, ctx.get(), layout.checksumOffset + 4, layout.certEntryOffset) ||
        !hashRange (in, ctx.get(), layout.certEntryOffset + 8, layout.certTableOffset) ||
        !hashRange (in, ctx.get(), tableEnd, end))
        return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex (ctx.get(), digest, &digestLength) != 1)
        return false;
    // Comparing lengths first keeps memcmp within both buffers.
    return expected != nullptr && (unsigned)ASN1_STRING_length (expected) == digestLength &&
           memcmp (ASN1_STRING_get0_data (expected), digest, digestLength) == 0;
}

// SHA-1 over the certificate's DER gives 20 bytes, that is 40 hex digits with no separators, since
// the group size is 0.
juce::String thumbprintOf (X509* cert)
{
    unsigned char sha1[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest (cert, EVP_sha1(), sha1, &length) != 1)
        return {};
    return juce::String::toHexString (sha1, (int)length, 0).toUpperCase();
}

// Maps the chain-building error to the nearest WinVerifyTrust code; any error not listed becomes
// trustFailure.
uint32_t chainCode (int error)
{
    switch (error)
    {
    case X509_V_OK:
        return AuthenticodeVerifier::valid;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return AuthenticodeVerifier::untrustedRoot;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_INVALID_CA:
        return AuthenticodeVerifier::chaining;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return AuthenticodeVerifier::expired;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return AuthenticodeVerifier::certSignature;
    default:
        return AuthenticodeVerifier::trustFailure;
    }
}

// Load results are not checked, so a missing or unreadable location gives an empty store, and
// chain building then fails.
StorePtr loadStore (const juce::File& location)
{
    StorePtr store (X509_STORE_new());
    if (store == nullptr)
        return store;
    const auto path = location.getFullPathName().toStdString();
    // A store that cannot be read trusts nothing.
    if (location.isDirectory())
        X509_STORE_load_path (store.get(), path.c_str());
    else if (location.existsAsFile())
        X509_STORE_load_file (store.get(), path.c_str());
    return store;
}
} // namespace

// A default-constructed File selects libcrypto's default CA bundle.
AuthenticodeVerifier::AuthenticodeVerifier (const juce::File& trustStore)
    : store (trustStore == juce::File() ? systemTrustStore() : trustStore)
{
}

juce::File AuthenticodeVerifier::systemTrustStore()
{
    return juce::File (X509_get_default_cert_file());
}

AuthenticodeVerifier::Result AuthenticodeVerifier::verify (const juce::File& file) const
{
    // libcrypto queues the reasons of every refusal per thread; the code says it all.
    struct ClearErrors
    {
        // Runs on every return path of verify, so errors from this call never reach later
        // libcrypto users on the thread.
        ~ClearErrors() { ERR_clear_error(); }
    } clearErrors;

    // The code starts as noSignature, so every return below that does not set it means the file
    // has no usable signature.
    Result result;
    if (!file.existsAsFile())
    {
        result.code = fileNotFound;
        return result;
    }
    juce::FileInputStream in (file);
    PeLayout layout;
    if (in.failedToOpen() || !readLayout (in, layout))
    {
        result.code = subjectFormUnknown;
        return result;
    }
    if (layout.certTableSize == 0)
        return result; // no signature

    const auto blob = signatureBlob (in, layout);
    const unsigned char* der = blob.data();
    // An empty blob never reaches d2i_PKCS7; d2i advances der, which is why a copy of the pointer
    // is passed.
    Pkcs7Ptr p7 (blob.empty() ? nullptr : d2i_PKCS7 (nullptr, &der, (long)blob.size()));
    IndirectData indirect;
    if (p7 == nullptr || !PKCS7_type_is_signed (p7.get()) || !readIndirectData (p7.get(), indirect))
        return result;

    auto* signers = PKCS7_get_signer_info (p7.get());
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num (signers) < 1)
        return result;
    // Only the first signer is checked.
    auto* signer = sk_PKCS7_SIGNER_INFO_value (signers, 0);
    auto* certs = p7->d.sign->cert;
    // The signer certificate is looked up among the certificates embedded in the signature by
    // issuer and serial.
    X509* signerCert = certs == nullptr ? nullptr
                                        : X509_find_by_issuer_and_serial (certs, signer->issuer_and_serial->issuer,
                                                                          signer->issuer_and_serial->serial);
    if (signerCert == nullptr)
    {
        result.code = noSignerCert;
        return result;
    }
    // Set before the signature and chain checks, so failed results still carry the thumbprint.
    result.thumbprint = thumbprintOf (signerCert);

    // The signature over the indirect data, then the indirect data's digest of this image.
    BioPtr content (BIO_new_mem_buf (indirect.content, (int)indirect.contentLength));
    // PKCS7_NOVERIFY leaves the chain to the store check below. PKCS7_BINARY keeps the content
    // bytes unchanged, and the content is passed detached because the signature covers it without
    // its outer header.
    if (content == nullptr ||
        PKCS7_verify (p7.get(), nullptr, nullptr, content.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1 ||
        !imageDigestMatches (in, layout, indirect.digestInfo.get()))
    {
        result.code = badDigest;
        return result;
    }

    // The store is reloaded on every verify, so changes to the bundle take effect on the next
    // call.
    auto trust = loadStore (store);
    StoreCtxPtr ctx (X509_STORE_CTX_new());
    // The embedded certificates are offered as untrusted intermediates for building the chain.
    if (trust == nullptr || ctx == nullptr || X509_STORE_CTX_init (ctx.get(), trust.get(), signerCert, certs) != 1)
    {
        result.code = trustFailure;
        return result;
    }
    result.code =
        X509_verify_cert (ctx.get()) == 1 ? (uint32_t)valid : chainCode (X509_STORE_CTX_get_error (ctx.get()));

    // Code signing needs a signer certificate whose key usage allows it.
    if (result.code == valid && (X509_get_extension_flags (signerCert) & EXFLAG_XKUSAGE) != 0 &&
        (X509_get_extended_key_usage (signerCert) & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0)
        result.code = wrongUsage;
    return result;
}
} // namespace qlm
