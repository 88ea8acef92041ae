#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace qlm
{
// Authenticode check of a PE file with libcrypto: the PKCS #7 signature, the image digest
// it signs, and the signer's chain against a trust store. Answers the codes WinVerifyTrust
// gives for the same cases.
class AuthenticodeVerifier
{
public:
    enum Code : uint32_t
    {
        valid = 0,
        fileNotFound = 0x80070002,       // HRESULT of ERROR_FILE_NOT_FOUND
        subjectFormUnknown = 0x800B0003, // TRUST_E_SUBJECT_FORM_UNKNOWN: not a PE file
        noSignature = 0x800B0100,        // TRUST_E_NOSIGNATURE
        expired = 0x800B0101,            // CERT_E_EXPIRED
        untrustedRoot = 0x800B0109,      // CERT_E_UNTRUSTEDROOT
        chaining = 0x800B010A,           // CERT_E_CHAINING
        trustFailure = 0x800B010B,       // TRUST_E_FAIL
        wrongUsage = 0x800B0110,         // CERT_E_WRONG_USAGE
        noSignerCert = 0x80096002,       // TRUST_E_NO_SIGNER_CERT
        certSignature = 0x80096004,      // TRUST_E_CERT_SIGNATURE
        badDigest = 0x80096010           // TRUST_E_BAD_DIGEST
    };

    struct Result
    {
        uint32_t code = noSignature;
        juce::String thumbprint; // SHA-1 of the signer certificate, 40 upper-case hex digits; "" without one
    };

    // trustStore: a PEM bundle or a folder of hashed certificates; File() means the system's CA bundle.
    explicit AuthenticodeVerifier (const juce::File& trustStore = {});

    Result verify (const juce::File& file) const;

    static juce::File systemTrustStore();

private:
    juce::File store;
};
} // namespace qlm
