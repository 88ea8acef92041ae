/*
 * Checks AuthenticodeVerifier against PE files signed on the spot. A fixture drives openssl to
 * make a root, a signer and other certificates in a temporary folder, and drives osslsigncode to
 * sign a probe program with them. Further variants come from editing bytes of a signed copy. One
 * table pairs each file with a trust store, either the root's PEM or an empty File for the system
 * bundle, and with the expected Windows status code and signer thumbprint. The test is skipped
 * when no build of the probe program is found.
 */
#include "platform/sim/AuthenticodeVerifier.h"
#include "sim/SimTestSupport.h"

#include <gtest/gtest.h>

using qlm::AuthenticodeVerifier;
using namespace qlm::simtest;

namespace
{
// Certificates made with openssl and PE files signed with osslsigncode in a private folder.
struct SigningFixture
{
    TempFolder dir;
    // An empty File when no probe build exists; the test checks for that and skips.
    juce::File program = probeProgram();

    bool openssl (juce::StringArray args)
    {
        // Arguments are taken by value so the tool name can be put in front; success means exit
        // status 0.
        args.insert (0, "openssl");
        return runTool (args) == 0;
    }

    // A P-256 key and a certificate signed by the issuer, or self-signed without one.
    bool makeCert (const juce::String& name, const juce::String& extensions, const juce::String& issuer = {})
    {
        auto key = (dir.folder.getChildFile (name + ".key")).getFullPathName();
        auto pem = (dir.folder.getChildFile (name + ".pem")).getFullPathName();
        juce::StringArray req{"req",     "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                              "-nodes",  "-keyout", key,  "-subj",    "/CN=Sim " + name,
                              "-addext", extensions};
        // Without an issuer, -x509 makes the request itself a self-signed certificate.
        if (issuer.isEmpty())
        {
            req.addArray ({"-x509", "-days", "30", "-out", pem});
            return openssl (req);
        }
        auto csr = (dir.folder.getChildFile (name + ".csr")).getFullPathName();
        // The issuer names files in the folder; ".pem" and ".key" are appended to that path.
        auto ca = dir.folder.getChildFile (issuer);
        req.addArray ({"-out", csr});
        // A CSR is made first and then signed with the issuer's key; copyall carries the requested
        // extensions, such as the key usage, into the issued certificate.
        return openssl (req) && openssl ({"x509", "-req", "-in", csr, "-CA", ca.getFullPathName() + ".pem", "-CAkey",
                                          ca.getFullPathName() + ".key", "-CAcreateserial", "-copy_extensions",
                                          "copyall", "-days", "30", "-out", pem});
    }

    juce::String thumbprint (const juce::String& name)
    {
        juce::String out;
        runTool ({"openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in",
                  dir.folder.getChildFile (name + ".pem").getFullPathName()},
                 &out);
        // openssl prints a label, "=", then colon-separated hex bytes; the part after "=", without
        // colons and upper-cased, gives 40 hex digits for SHA-1.
        return out.fromFirstOccurrenceOf ("=", false, false).removeCharacters (":").trim().toUpperCase();
    }

    // Signs the probe with the named key; certs lists the PEM files the signature carries.
    juce::File sign (const juce::String& out, const juce::String& key, const juce::StringArray& certs,
                     const juce::String& hash = "sha256")
    {
        auto bundle = dir.folder.getChildFile (out + ".certs.pem");
        // Deleted first because the bundle is built by appending, so a reused output name would
        // otherwise collect old certificates.
        bundle.deleteFile();
        for (auto& c : certs)
            bundle.appendText (dir.folder.getChildFile (c + ".pem").loadFileAsString());
        auto signedFile = dir.folder.getChildFile (out + ".exe");
        runTool ({"osslsigncode", "sign", "-h", hash, "-certs", bundle.getFullPathName(), "-key",
                  dir.folder.getChildFile (key + ".key").getFullPathName(), "-in", program.getFullPathName(), "-out",
                  signedFile.getFullPathName()});
        return signedFile;
    }

    juce::File changed (const juce::File& source, const juce::String& out,
                        std::function<void (juce::MemoryBlock&)> edit)
    {
        juce::MemoryBlock bytes;
        source.loadFileAsData (bytes);
        edit (bytes);
        auto file = dir.folder.getChildFile (out);
        file.replaceWithData (bytes.getData(), bytes.getSize());
        return file;
    }
};
} // namespace

TEST (AuthenticodeVerifier, AnswersWindowsCodesAndSignerThumbprints)
{
    SigningFixture fx;
    if (fx.program == juce::File())
        GTEST_SKIP() << "no MinGW-w64 build of the test program";
    const auto caExt = "basicConstraints=critical,CA:TRUE";
    ASSERT_TRUE (fx.makeCert ("root", caExt));
    ASSERT_TRUE (fx.makeCert ("signer", "extendedKeyUsage=codeSigning", "root"));
    ASSERT_TRUE (fx.makeCert ("selfsigned", "extendedKeyUsage=codeSigning"));
    ASSERT_TRUE (fx.makeCert ("webserver", "extendedKeyUsage=serverAuth", "root"));
    const auto signer = fx.thumbprint ("signer");
    // 20 SHA-1 bytes give 40 hex digits; a failed openssl run would give a different length and
    // stop the test here.
    ASSERT_EQ (signer.length(), 40);

    auto chained = fx.sign ("chained", "signer", {"signer", "root"});
    // Carries no root, so the verifier must complete the chain from the store, or fail where the
    // store lacks the root.
    auto leafOnly = fx.sign ("leafonly", "signer", {"signer"});
    auto sha1 = fx.sign ("sha1", "signer", {"signer", "root"}, "sha1");
    auto selfSigned = fx.sign ("selfsigned", "selfsigned", {"selfsigned"});
    auto wrongUsage = fx.sign ("webserver", "webserver", {"webserver", "root"});
    // Flips bits of one byte a third of the way into the signed copy.
    auto tampered = fx.changed (chained, "tampered.exe", [] (juce::MemoryBlock& b) { b[b.getSize() / 3] ^= 0x5a; });
    // The checksum field is left out of the image digest: changing it keeps the signature valid.
    auto newChecksum = fx.changed (chained, "checksum.exe",
                                   [] (juce::MemoryBlock& b)
                                   {
                                       // Offset 0x3c holds the little-endian offset of the PE
                                       // header; 24 skips its 4-byte signature and 20-byte file
                                       // header, and 64 is the checksum's place in the optional
                                       // header.
                                       auto pe = (size_t)(uint8_t)b[0x3c] | ((size_t)(uint8_t)b[0x3d] << 8);
                                       b[pe + 24 + 64] ^= 0x01;
                                   });
    auto truncated =
        fx.changed (chained, "truncated.exe", [] (juce::MemoryBlock& b) { b.setSize (b.getSize() - 100); });
    // Has a program's extension but holds plain text.
    auto text = fx.dir / "readme.exe";
    text.replaceWithText ("not a program");

    const auto root = fx.dir / "root.pem";
    const juce::File system; // the system's CA bundle
    struct Case
    {
        const char* name;
        juce::File file;
        juce::File store;
        uint32_t code;
        juce::String thumbprint;
    } cases[] = {
        {"trusted chain", chained, root, AuthenticodeVerifier::valid, signer},
        {"SHA-1 image digest", sha1, root, AuthenticodeVerifier::valid, signer},
        {"root completed from the store", leafOnly, root, AuthenticodeVerifier::valid, signer},
        {"checksum changed", newChecksum, root, AuthenticodeVerifier::valid, signer},
        {"private root", chained, system, AuthenticodeVerifier::untrustedRoot, signer},
        {"self-signed signer", selfSigned, system, AuthenticodeVerifier::untrustedRoot, fx.thumbprint ("selfsigned")},
        {"issuer unknown", leafOnly, system, AuthenticodeVerifier::chaining, signer},
        {"changed after signing", tampered, root, AuthenticodeVerifier::badDigest, signer},
        {"not for code signing", wrongUsage, root, AuthenticodeVerifier::wrongUsage, fx.thumbprint ("webserver")},
        {"unsigned", fx.program, root, AuthenticodeVerifier::noSignature, ""},
        {"signature cut off", truncated, root, AuthenticodeVerifier::noSignature, ""},
        {"not a PE file", text, root, AuthenticodeVerifier::subjectFormUnknown, ""},
        {"missing", fx.dir / "missing.exe", root, AuthenticodeVerifier::fileNotFound, ""},
    };
    for (const auto& c : cases)
    {
        // A fresh verifier for each case, built with that case's store.
        auto result = AuthenticodeVerifier (c.store).verify (c.file);
        // On a mismatch the actual code is also printed in hex.
        EXPECT_EQ (result.code, c.code) << c.name << ": 0x" << juce::String::toHexString ((int)result.code);
        EXPECT_EQ (result.thumbprint, c.thumbprint) << c.name;
    }
}
