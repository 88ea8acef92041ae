/*
 * Exercises SecretStore's write, read and remove against the desktop Secret Service, checking the
 * status codes ok, notFound and noLogonSession. Writing again to the same target replaces its
 * blob, an empty blob still counts as an entry, and a second remove reports notFound. Without a
 * reachable session bus the write must fail and leave the secret nowhere in the home directory.
 */
#include "platform/sim/SecretStore.h"

#include <gtest/gtest.h>

#include <cstdlib>

using qlm::SecretStore;

namespace
{
// Uses the UTF-8 byte count rather than the character count, so multi-byte text is stored whole.
juce::MemoryBlock bytes (const juce::String& text)
{
    return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

// Returns the blob as text and passes read's status out through code, so a test can tell a missing
// entry from an empty one.
juce::String readText (const juce::String& target, juce::uint32& code)
{
    juce::MemoryBlock blob;
    code = SecretStore::read (target, blob);
    return blob.toString();
}
} // namespace

// Runs against the session's Secret Service; the keyring test entry provides a private one.
TEST (SecretStore, RoundTripThroughTheSecretService)
{
    // A fresh Uuid per run keeps entries from earlier or concurrent runs from colliding.
    const juce::String target = "QeloAudio/LicenseManager/test-" + juce::Uuid().toString();
    const auto first = SecretStore::write (target, "qelo", bytes ("first"));
    // Skips only when no service is reachable and QLM_REQUIRE_SECRET_SERVICE is unset; with the
    // variable set, the same condition fails the assertion below instead.
    if (first == SecretStore::noLogonSession && std::getenv ("QLM_REQUIRE_SECRET_SERVICE") == nullptr)
        GTEST_SKIP() << "no Secret Service on this session (the private-keyring test entry runs this)";
    ASSERT_EQ (first, SecretStore::ok);

    juce::uint32 code = 0;
    const auto token = juce::String::fromUTF8 ("r\xc3\xa9"
                                               "fresh-\xe2\x82\xac");
    EXPECT_EQ (SecretStore::write (target, "qelo", bytes (token)), SecretStore::ok); // replaces, one entry
    EXPECT_EQ (readText (target, code), token);
    EXPECT_EQ (code, SecretStore::ok);

    const auto other = target + "-other";
    EXPECT_EQ (readText (other, code), "");
    EXPECT_EQ (code, SecretStore::notFound);

    EXPECT_EQ (SecretStore::write (target, "qelo", {}), SecretStore::ok);
    EXPECT_EQ (readText (target, code), "");
    EXPECT_EQ (code, SecretStore::ok); // an entry with an empty blob

    EXPECT_EQ (SecretStore::remove (target), SecretStore::ok);
    EXPECT_EQ (readText (target, code), "");
    EXPECT_EQ (code, SecretStore::notFound);
    EXPECT_EQ (SecretStore::remove (target), SecretStore::notFound);
}

TEST (SecretStore, WithoutAServiceTheWriteFailsAndNothingIsWritten)
{
    // Points D-Bus at a socket path that does not exist, so every connection attempt fails; setenv
    // changes the environment for the whole process.
    setenv ("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qlm-bus", 1);
    const juce::String secret = "secret-" + juce::Uuid().toString();
    EXPECT_EQ (SecretStore::write ("QeloAudio/LicenseManager/refresh", "qelo", bytes (secret)),
               SecretStore::noLogonSession);

    juce::MemoryBlock blob;
    EXPECT_NE (SecretStore::read ("QeloAudio/LicenseManager/refresh", blob), SecretStore::ok);
    EXPECT_TRUE (blob.isEmpty());

    // Not in the clear anywhere in this process's home (the per-user data lives there).
    auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    // Walks every file under home recursively and loads each one as text, so a plaintext fallback
    // file is caught wherever it lands.
    for (const auto& entry : juce::RangedDirectoryIterator (home, true, "*", juce::File::findFiles))
        EXPECT_FALSE (entry.getFile().loadFileAsString().contains (secret)) << entry.getFile().getFullPathName();
}
