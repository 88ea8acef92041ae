/*
 * Tests the refresh-token store against a fake OS layer, which a scoped platform override puts in
 * place so that reads and writes land in the fake's credential map instead of the system store.
 * Each write replaces the single entry under a fixed target and user. A delete counts an absent
 * entry as success. A refused write returns false, puts the system code in the error text and
 * leaves the earlier token in place.
 */
#include "FakeOsLayer.h"

#include "platform/CredentialStore.h"
#include "platform/ScopedPlatformOverride.h"

#include <gtest/gtest.h>

using namespace qlm;

namespace
{
const juce::String target = "QeloAudio/LicenseManager/refresh";

// Decodes the stored bytes as UTF-8 using the blob's exact size, because the entry has no NUL
// terminator.
juce::String blobText (const juce::MemoryBlock& blob)
{
    return juce::String::fromUTF8 (static_cast<const char*> (blob.getData()), (int)blob.getSize());
}

TEST (CredentialStore, WritesOneEntryAndReadsItBack)
{
    FakeOsLayer os;
    ScopedPlatformOverride seam (os);
    // Set to a marker first, so the test can show that successful writes never touch the error
    // argument.
    juce::String error = "untouched";

    EXPECT_TRUE (CredentialStore::writeRefreshToken ("first", error));
    // Escaped multi-byte UTF-8 sequences make the byte count differ from the character count,
    // which the size check below relies on.
    const auto token = juce::String (juce::CharPointer_UTF8 ("r\xc3\xa9"
                                                             "fresh-\xe2\x82\xac-\xf0\x9f\x94\x91"));
    EXPECT_TRUE (CredentialStore::writeRefreshToken (token, error));
    EXPECT_EQ (error, "untouched");

    // Two writes still leave one map entry, because the second overwrites the first under the same
    // target.
    ASSERT_EQ (os.credentials.size(), 1u);
    EXPECT_EQ (os.lastCredentialUser, "qelo");
    // Stored as UTF-8 without a terminating NUL.
    EXPECT_EQ (os.credentials[target].getSize(), token.getNumBytesAsUTF8());
    EXPECT_EQ (blobText (os.credentials[target]), token);
    EXPECT_EQ (CredentialStore::readRefreshToken(), token);

    // An empty token still writes an entry, of zero bytes, and reads back as an empty string.
    EXPECT_TRUE (CredentialStore::writeRefreshToken ({}, error));
    EXPECT_EQ (os.credentials[target].getSize(), 0u);
    EXPECT_EQ (CredentialStore::readRefreshToken(), "");
}

TEST (CredentialStore, DeleteCountsAMissingEntryAsDeleted)
{
    FakeOsLayer os;
    ScopedPlatformOverride seam (os);
    juce::String error;
    ASSERT_TRUE (CredentialStore::writeRefreshToken ("t", error));

    EXPECT_TRUE (CredentialStore::deleteRefreshToken());
    EXPECT_TRUE (os.credentials.empty());
    EXPECT_TRUE (CredentialStore::deleteRefreshToken());
    EXPECT_EQ (CredentialStore::readRefreshToken(), "");
}

TEST (CredentialStore, RefusedWriteReportsTheSystemError)
{
    FakeOsLayer os;
    ScopedPlatformOverride seam (os);
    juce::String error;
    ASSERT_TRUE (CredentialStore::writeRefreshToken ("kept", error));

    // The fake refuses every write from here on with this code, which the message must quote.
    os.credentialWriteError = 1312;
    EXPECT_FALSE (CredentialStore::writeRefreshToken ("new", error));
    EXPECT_EQ (error, "Windows Credential Manager refused the write (error 1312).");
    EXPECT_EQ (CredentialStore::readRefreshToken(), "kept");
}
} // namespace
