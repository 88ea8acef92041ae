#pragma once

#include <juce_core/juce_core.h>

namespace qlm
{
// Plain records of the account API's answers. The parse functions never fail: missing or
// null members, lists that are no arrays, nested members that are no objects and values that
// are not objects leave the fields at their defaults (see JsonReaders.h for conversions).

struct User
{
    juce::String id;
    juce::String email;
    juce::String display_name;
    juce::String role;
};

// The signer an installer must carry. The thumbprint is stored upper-cased without spaces.
struct SignatureInfo
{
    juce::String type;
    juce::String thumbprint;
    juce::String team_id;
    bool notarized = false;
};

struct Installer
{
    juce::String platform;
    juce::String arch;
    juce::String filename;
    juce::String sha256; // lower-cased
    juce::int64 size = 0;
    SignatureInfo signature;
};

struct Version
{
    juce::String version;
    juce::String released_at;
    juce::String release_notes;
    bool published = true;
    juce::Array<Installer> installers;

    // Exact platform and arch, then (for "macos") a "universal" build, then any arch of the
    // platform; matching is case-sensitive. Null when none fits.
    const Installer* findInstaller (const juce::String& platformName, const juce::String& archName) const;
};

struct InstallSpec
{
    juce::String inno_app_id;
    juce::StringArray markers;
    juce::String silent_args;
    juce::StringArray pkg_ids;
};

struct UninstallSpec
{
    juce::String method;
    juce::String silent_args;
    juce::StringArray remove_paths;
    juce::StringArray forget_pkg_ids;
    juce::StringArray close_apps;
};

struct Manifest
{
    juce::String product_id;
    juce::String name;
    juce::String short_name;
    juce::String image_url;
    juce::String current_version; // filled from the latest published version when the API leaves it empty
    juce::StringArray formats;
    juce::var min_os;
    juce::Array<Version> versions;
    InstallSpec install_windows;
    InstallSpec install_macos;
    UninstallSpec uninstall_windows;
    UninstallSpec uninstall_macos;
    bool valid = false; // read from an object with a non-empty "product_id"

    const InstallSpec& installSpec() const { return install_windows; }
    const UninstallSpec& uninstallSpec() const { return uninstall_windows; }

    // The highest published version; the earliest among equals. Null when none is published.
    const Version* latestPublishedVersion() const;
    // The first version whose text equals the argument exactly; null when none does.
    const Version* findVersion (const juce::String& versionText) const;
};

struct ProductSummary
{
    juce::String name;
    juce::String short_name;
    juce::String image_url;
    juce::String current_version;
    juce::StringArray formats;
};

struct OwnedProduct
{
    juce::String license_id;
    juce::String product_id;
    ProductSummary product;
};

// The answer of a download request, for a product installer or the manager's own update.
struct DownloadGrant
{
    juce::String url;
    juce::String token;
    juce::String filename;
    juce::String version;
    juce::String sha256; // lower-cased
    juce::int64 size = 0;
    SignatureInfo signature; // from "signature_info" only
    juce::String expires_at;
};

// The newest release of the manager itself.
struct UpdateInfo
{
    juce::String version;
    juce::String filename;
    juce::String sha256; // lower-cased
    juce::String release_notes;
    juce::String url;
    juce::int64 size = 0;
    bool mandatory = false;
    SignatureInfo signature; // from "signature_info" only
};

User parseUser (const juce::var& json);
SignatureInfo parseSignatureInfo (const juce::var& json);
Installer parseInstaller (const juce::var& json);
Version parseVersion (const juce::var& json);
InstallSpec parseInstallSpec (const juce::var& json);
UninstallSpec parseUninstallSpec (const juce::var& json);
Manifest parseManifest (const juce::var& json);
ProductSummary parseProductSummary (const juce::var& json);
OwnedProduct parseOwnedProduct (const juce::var& json);
DownloadGrant parseDownloadGrant (const juce::var& json);
UpdateInfo parseUpdateInfo (const juce::var& json);
} // namespace qlm
