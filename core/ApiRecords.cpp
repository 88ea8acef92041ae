/*
 * Turns the account API's parsed JSON into the plain records of ApiRecords.h: each parse function
 * reads named members through the JsonReaders helpers with fixed defaults, and nested lists
 * through records. parseManifest builds on the others, since versions hold installers, installers
 * hold signature info, and install and uninstall specs are read per platform. The lookup methods
 * at the end search the filled lists and return pointers into them, which stay valid only while
 * the record lives unchanged.
 */
#include "core/ApiRecords.h"

#include "core/JsonReaders.h"
#include "core/Versions.h"

namespace qlm
{
namespace
{
juce::String text (const juce::var& json, const char* key)
{
    return jsonString (json, key, {});
}

template <typename Record, typename Parse>
juce::Array<Record> records (const juce::var& json, const char* key, Parse parse)
{
    juce::Array<Record> result;
    const auto list = jsonGet (json, key);

    if (const auto* elements = list.getArray())
        for (const auto& element : *elements)
            result.add (parse (element));

    return result;
}
} // namespace

User parseUser (const juce::var& json)
{
    User user;
    user.id = text (json, "id");
    user.email = text (json, "email");
    user.display_name = text (json, "display_name");
    user.role = text (json, "role");
    return user;
}

SignatureInfo parseSignatureInfo (const juce::var& json)
{
    SignatureInfo info;
    info.type = text (json, "type");
    // Normalised so "ab cd 12" is stored as "ABCD12".
    info.thumbprint = text (json, "thumbprint").toUpperCase().removeCharacters (" ");
    info.team_id = text (json, "team_id");
    info.notarized = jsonBool (json, "notarized", false);
    return info;
}

Installer parseInstaller (const juce::var& json)
{
    Installer installer;
    installer.platform = text (json, "platform");
    installer.arch = text (json, "arch");
    installer.filename = text (json, "filename");
    // Hash text is lower-cased and a missing size reads as 0, here as in the grant and update
    // records.
    installer.sha256 = text (json, "sha256").toLowerCase();
    installer.size = jsonInt64 (json, "size", 0);

    // Without a type the "signature" block counts for nothing: the older "signature_info"
    // replaces it whole, even when it is missing.
    installer.signature = parseSignatureInfo (jsonGet (json, "signature"));

    if (installer.signature.type.isEmpty())
        installer.signature = parseSignatureInfo (jsonGet (json, "signature_info"));

    return installer;
}

Version parseVersion (const juce::var& json)
{
    Version version;
    version.version = text (json, "version");
    version.released_at = text (json, "released_at");
    version.release_notes = text (json, "release_notes");
    // Defaults to true: a version without the member counts as published and can become the
    // latest.
    version.published = jsonBool (json, "published", true);
    version.installers = records<Installer> (json, "installers", parseInstaller);
    return version;
}

InstallSpec parseInstallSpec (const juce::var& json)
{
    InstallSpec spec;
    spec.inno_app_id = text (json, "inno_app_id");
    spec.markers = jsonStringArray (json, "markers");
    spec.silent_args = text (json, "silent_args");
    spec.pkg_ids = jsonStringArray (json, "pkg_ids");
    return spec;
}

UninstallSpec parseUninstallSpec (const juce::var& json)
{
    UninstallSpec spec;
    spec.method = text (json, "method");
    spec.silent_args = text (json, "silent_args");
    spec.remove_paths = jsonStringArray (json, "remove_paths");
    spec.forget_pkg_ids = jsonStringArray (json, "forget_pkg_ids");
    spec.close_apps = jsonStringArray (json, "close_apps");
    return spec;
}

Manifest parseManifest (const juce::var& json)
{
    Manifest manifest;

    // A non-object yields the default record: valid stays false and no current version is filled
    // in.
    if (json.getDynamicObject() == nullptr)
        return manifest;

    manifest.product_id = text (json, "product_id");
    manifest.name = text (json, "name");
    manifest.short_name = text (json, "short_name");
    manifest.image_url = text (json, "image_url");
    manifest.current_version = text (json, "current_version");
    manifest.formats = jsonStringArray (json, "formats");
    manifest.min_os = jsonGet (json, "min_os");
    manifest.versions = records<Version> (json, "versions", parseVersion);

    const auto install = jsonGet (json, "install");
    manifest.install_windows = parseInstallSpec (jsonGet (install, "windows"));
    manifest.install_macos = parseInstallSpec (jsonGet (install, "macos"));

    const auto uninstall = jsonGet (json, "uninstall");
    manifest.uninstall_windows = parseUninstallSpec (jsonGet (uninstall, "windows"));
    manifest.uninstall_macos = parseUninstallSpec (jsonGet (uninstall, "macos"));

    // Validity rests on the product id alone; a manifest with no versions still counts as valid.
    manifest.valid = manifest.product_id.isNotEmpty();

    // The fallback runs only for an empty current_version, and an unpublished version is never
    // picked, however high.
    if (manifest.current_version.isEmpty())
        if (const auto* latest = manifest.latestPublishedVersion())
            manifest.current_version = latest->version;

    return manifest;
}

ProductSummary parseProductSummary (const juce::var& json)
{
    ProductSummary summary;
    summary.name = text (json, "name");
    summary.short_name = text (json, "short_name");
    summary.image_url = text (json, "image_url");
    summary.current_version = text (json, "current_version");
    summary.formats = jsonStringArray (json, "formats");
    return summary;
}

OwnedProduct parseOwnedProduct (const juce::var& json)
{
    OwnedProduct owned;
    owned.license_id = text (json, "license_id");
    owned.product_id = text (json, "product_id");
    owned.product = parseProductSummary (jsonGet (json, "product"));
    return owned;
}

DownloadGrant parseDownloadGrant (const juce::var& json)
{
    DownloadGrant grant;
    grant.url = text (json, "url");
    grant.token = text (json, "token");
    grant.filename = text (json, "filename");
    grant.version = text (json, "version");
    grant.sha256 = text (json, "sha256").toLowerCase();
    grant.size = jsonInt64 (json, "size", 0);
    // Only "signature_info" is read here, unlike installers, which prefer a typed "signature"
    // block.
    grant.signature = parseSignatureInfo (jsonGet (json, "signature_info"));
    grant.expires_at = text (json, "expires_at");
    return grant;
}

UpdateInfo parseUpdateInfo (const juce::var& json)
{
    UpdateInfo info;
    info.version = text (json, "version");
    info.filename = text (json, "filename");
    info.sha256 = text (json, "sha256").toLowerCase();
    info.release_notes = text (json, "release_notes");
    info.url = text (json, "url");
    info.size = jsonInt64 (json, "size", 0);
    info.mandatory = jsonBool (json, "mandatory", false);
    info.signature = parseSignatureInfo (jsonGet (json, "signature_info"));
    return info;
}

// With installers (windows, x64), (macos, universal), (macos, arm64): macos/x64 finds no exact
// match and returns the universal one; windows/arm64 falls through to windows/x64; linux/x64 gives
// null.
const Installer* Version::findInstaller (const juce::String& platformName, const juce::String& archName) const
{
    for (const auto& installer : installers)
        if (installer.platform == platformName && installer.arch == archName)
            return &installer;

    if (platformName == "macos")
        for (const auto& installer : installers)
            if (installer.platform == platformName && installer.arch == "universal")
                return &installer;

    for (const auto& installer : installers)
        if (installer.platform == platformName)
            return &installer;

    return nullptr;
}

// Strict greater-than keeps the first of equals: published 1.0, 2.0 and 2.0 again return the first
// 2.0, and an unpublished 3.0 is skipped.
const Version* Manifest::latestPublishedVersion() const
{
    const Version* latest = nullptr;

    for (const auto& version : versions)
        if (version.published && (latest == nullptr || compareVersions (version.version, latest->version) > 0))
            latest = &version;

    return latest;
}

// Text must match exactly: "1.0" does not find "1.0.0" and "v1.0" does not find "1.0".
const Version* Manifest::findVersion (const juce::String& versionText) const
{
    for (const auto& version : versions)
        if (version.version == versionText)
            return &version;

    return nullptr;
}
} // namespace qlm
