/*
 * Stores, reads and removes binary secrets through libsecret's synchronous password calls, using
 * one schema whose attributes are the target and the user name. Items are written with both
 * attributes but are looked up and cleared by target alone, so those calls match an item whatever
 * its user. Any GError is freed and reported as noLogonSession. A false result without an error
 * gives noLogonSession for a write and notFound for a removal.
 */
#include "platform/sim/SecretStore.h"

#include <libsecret/secret.h>

namespace qlm
{
namespace
{
const SecretSchema& schema()
{
    // Built once on first use. The attribute list ends with an entry whose name is null.
    static const SecretSchema s = {"org.qelo.LicenseManager.Credential",
                                   SECRET_SCHEMA_NONE,
                                   {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return s;
}

juce::uint32 failure (GError* error)
{
    g_error_free (error);
    return SecretStore::noLogonSession;
}
} // namespace

juce::uint32 SecretStore::write (const juce::String& target, const juce::String& userName,
                                 const juce::MemoryBlock& blob)
{
    GError* error = nullptr;
    // An empty block passes "" so the data pointer is never null; the length is 0.
    auto* value = secret_value_new (blob.isEmpty() ? "" : static_cast<const gchar*> (blob.getData()),
                                    (gssize)blob.getSize(), "application/octet-stream");
    const gboolean stored =
        secret_password_store_binary_sync (&schema(), SECRET_COLLECTION_DEFAULT, target.toRawUTF8(), value, nullptr,
                                           &error, "target", target.toRawUTF8(), "user", userName.toRawUTF8(), nullptr);
    secret_value_unref (value);
    if (error != nullptr)
        return failure (error);
    return stored ? ok : noLogonSession;
}

juce::uint32 SecretStore::read (const juce::String& target, juce::MemoryBlock& blob)
{
    GError* error = nullptr;
    auto* value =
        secret_password_lookup_binary_sync (&schema(), nullptr, &error, "target", target.toRawUTF8(), nullptr);
    if (error != nullptr)
        return failure (error);
    if (value == nullptr)
        return notFound;
    gsize length = 0;
    // The bytes belong to value, so they are copied into blob before the unref.
    const gchar* data = secret_value_get (value, &length);
    blob.replaceAll (data, length);
    secret_value_unref (value);
    return ok;
}

juce::uint32 SecretStore::remove (const juce::String& target)
{
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clear_sync (&schema(), nullptr, &error, "target", target.toRawUTF8(), nullptr);
    if (error != nullptr)
        return failure (error);
    return removed ? ok : notFound;
}
} // namespace qlm
