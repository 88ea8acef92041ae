/*
 * Parses JSON text with juce::JSON::parse, hands it to the ApiRecords parse functions and checks
 * the records they fill. These cover manifests with their versions, installers, signer data and
 * install and uninstall blocks, plus users, owned products, download grants and update info. The
 * cases fix the conversions the parsers apply: numbers read as text and text read as numbers,
 * hashes lowercased, thumbprints normalised and loose truthy flags. They also fix which fallbacks
 * apply when a block is missing or is not an object.
 */
#include "core/ApiRecords.h"

#include <gtest/gtest.h>

using namespace qlm;

namespace
{
juce::var parse (const juce::String& json)
{
    return juce::JSON::parse (json);
}

// Lists each version's text in manifest order, so one comparison checks both the count and the
// order of the parsed versions.
juce::StringArray versionTexts (const Manifest& m)
{
    juce::StringArray texts;
    for (const auto& v : m.versions)
        texts.add (v.version);
    return texts;
}
} // namespace

TEST (ApiRecords, ManifestReadsEveryBlock)
{
    const auto m = parseManifest (parse (R"({
        "product_id": 42, "name": "Reverb One", "short_name": "R1", "image_url": "https://x/r1.png",
        "current_version": "", "formats": ["VST3", "AAX"], "min_os": {"windows": "10"},
        "versions": [
            {"version": "1.2", "released_at": "2025-01-02", "release_notes": "Fixes", "installers": [
                {"platform": "windows", "arch": "x64", "filename": "r1.exe", "sha256": "ABCDEF",
                 "size": "1024", "signature": {"type": "authenticode", "thumbprint": " ab cd\t01 ef", "team_id": "T",
                 "notarized": "yes"}},
                {"platform": "windows", "arch": "arm64", "size": 1536.9}
            ]},
            {"version": "1.10"},
            {"version": "2.0", "published": false},
            "not an object"
        ],
        "install": {"windows": {"inno_app_id": "{R1}_is1", "markers": ["C:\\R1.vst3", null, 5], "silent_args": "/S",
                                "pkg_ids": ["x"]},
                    "macos": {"pkg_ids": ["com.qelo.r1"]}},
        "uninstall": {"windows": {"method": "inno", "silent_args": "/SILENT", "remove_paths": ["C:\\R1"],
                                  "forget_pkg_ids": [], "close_apps": ["Host.exe"]},
                      "macos": "not an object"}
    })"));

    EXPECT_TRUE (m.valid);
    EXPECT_EQ (m.product_id, "42");
    EXPECT_EQ (m.name, "Reverb One");
    EXPECT_EQ (m.short_name, "R1");
    EXPECT_EQ (m.image_url, "https://x/r1.png");
    // current_version is empty, so it comes from the versions. 1.10 beats 1.2 because segments
    // compare as numbers, and 2.0 is skipped because it is unpublished.
    EXPECT_EQ (m.current_version, "1.10");
    EXPECT_EQ (m.formats, juce::StringArray ({"VST3", "AAX"}));
    EXPECT_EQ (m.min_os["windows"].toString(), "10");

    // The non-object entry still becomes a version, with empty text and, as index 3 shows,
    // published defaulting to true.
    EXPECT_EQ (versionTexts (m), juce::StringArray ({"1.2", "1.10", "2.0", ""}));
    EXPECT_TRUE (m.versions[3].published);
    EXPECT_EQ (m.versions[0].released_at, "2025-01-02");
    EXPECT_EQ (m.versions[0].release_notes, "Fixes");
    ASSERT_EQ (m.versions[0].installers.size(), 2);

    const auto& inst = m.versions[0].installers[0];
    EXPECT_EQ (inst.platform, "windows");
    EXPECT_EQ (inst.arch, "x64");
    EXPECT_EQ (inst.filename, "r1.exe");
    // The hash is lowercased, and the size given as the text "1024" is read as a number.
    EXPECT_EQ (inst.sha256, "abcdef");
    EXPECT_EQ (inst.size, 1024);
    EXPECT_EQ (inst.signature.type, "authenticode");
    // Spaces are dropped from the thumbprint and the rest is uppercased, while the tab stays in
    // place. notarized accepts the text yes as true.
    EXPECT_EQ (inst.signature.thumbprint, "ABCD\t01EF");
    EXPECT_EQ (inst.signature.team_id, "T");
    EXPECT_TRUE (inst.signature.notarized);
    // A fractional size is cut to the whole number below, so 1536.9 gives 1536.
    EXPECT_EQ (m.versions[0].installers[1].size, 1536);

    EXPECT_EQ (m.install_windows.inno_app_id, "{R1}_is1");
    // A null marker becomes an empty string and the number 5 becomes its text, so the list keeps
    // all three positions.
    EXPECT_EQ (m.install_windows.markers, juce::StringArray ({"C:\\R1.vst3", "", "5"}));
    EXPECT_EQ (m.install_windows.silent_args, "/S");
    EXPECT_EQ (m.install_windows.pkg_ids, juce::StringArray ({"x"}));
    EXPECT_EQ (m.install_macos.pkg_ids, juce::StringArray ({"com.qelo.r1"}));
    EXPECT_EQ (m.uninstall_windows.method, "inno");
    EXPECT_EQ (m.uninstall_windows.silent_args, "/SILENT");
    EXPECT_EQ (m.uninstall_windows.remove_paths, juce::StringArray ({"C:\\R1"}));
    EXPECT_EQ (m.uninstallSpec().close_apps, juce::StringArray ({"Host.exe"}));
    // installSpec() is expected to return a reference to the Windows install block itself, so the
    // two addresses match.
    EXPECT_EQ (&m.installSpec(), &m.install_windows);
    // A platform entry that is not an object leaves its block at defaults instead of failing the
    // whole manifest.
    EXPECT_TRUE (m.uninstall_macos.method.isEmpty());
}

TEST (ApiRecords, ManifestFromNonObjectOrWithoutIdIsInvalid)
{
    // Top-level values that are not objects give an invalid manifest with every list empty and
    // min_os void.
    for (const auto* json : {"[1, 2]", "\"text\"", "7", "null"})
    {
        const auto m = parseManifest (parse (json));
        EXPECT_FALSE (m.valid) << json;
        EXPECT_TRUE (m.versions.isEmpty() && m.formats.isEmpty() && m.install_windows.markers.isEmpty() &&
                     m.uninstall_windows.close_apps.isEmpty() && m.min_os.isVoid())
            << json;
    }

    // An empty, null or missing product_id marks the manifest invalid, yet the other members are
    // still read, as name shows.
    for (const auto* json :
         {R"({"product_id": "", "name": "N"})", R"({"product_id": null, "name": "N"})", R"({"name": "N"})"})
    {
        const auto m = parseManifest (parse (json));
        EXPECT_FALSE (m.valid) << json;
        EXPECT_EQ (m.name, "N") << json;
    }
}

TEST (ApiRecords, CurrentVersionFallsBackToLatestPublished)
{
    // A present current_version wins. Otherwise the highest published version is taken, with ties
    // such as 1.0 and 1.0.0 keeping the earlier entry, and the result is empty when nothing is
    // published.
    const std::pair<const char*, const char*> cases[] = {
        {R"("versions": [{"version": "1.2"}, {"version": "1.10"}, {"version": "2.0", "published": false}])", "1.10"},
        {R"("current_version": null, "versions": [{"version": "1.0"}, {"version": "1.0.0"}])", "1.0"},
        {R"("versions": [{"version": "1.0", "published": false}])", ""},
        {R"("versions": [])", ""},
        {R"("current_version": "0.9", "versions": [{"version": "3.0"}])", "0.9"},
    };

    for (const auto& [members, expected] : cases)
    {
        // Each case's members are spliced into an object that already has a product_id, so only
        // the version data differs between cases.
        const auto m = parseManifest (parse (juce::String ("{\"product_id\": \"p\", ") + members + "}"));
        EXPECT_EQ (m.current_version, expected) << members;
    }
}

TEST (ApiRecords, PublishedFlagConversions)
{
    // A missing or null flag counts as published, and so does a non-object version. false, 0 and
    // the text no clear the flag, while the text yes or true in any letter case sets it.
    const std::pair<const char*, bool> cases[] = {
        {"{}", true},
        {R"({"published": null})", true},
        {R"({"published": false})", false},
        {R"({"published": 0})", false},
        {R"({"published": "no"})", false},
        {R"({"published": "yes"})", true},
        {R"({"published": "True"})", true},
        {R"({"published": "TRUE"})", true},
        {"[]", true},
    };

    for (const auto& [json, expected] : cases)
        EXPECT_EQ (parseVersion (parse (json)).published, expected) << json;
}

// The signature block is used only when it is an object with a non-empty type. Otherwise the whole
// signer comes from signature_info, thumbprint included, normalised the same way, so "b b" gives
// BB.
TEST (ApiRecords, InstallerSignerFallsBackToSignatureInfoWhenTypeIsEmpty)
{
    struct Case
    {
        const char* json;
        const char* type;
        const char* thumbprint;
    };

    const Case cases[] = {
        // A thumbprint without a type is replaced by the second (here empty) reading.
        {R"({"signature": {"thumbprint": "aa"}})", "", ""},
        {R"({"signature": {"thumbprint": "aa"}, "signature_info": {"type": "b", "thumbprint": "bb"}})", "b", "BB"},
        {R"({"signature": {"type": "a", "thumbprint": "aa"}, "signature_info": {"type": "b", "thumbprint": "bb"}})",
         "a", "AA"},
        {R"({"signature": "text", "signature_info": {"type": "b", "thumbprint": "b b"}})", "b", "BB"},
        {R"({})", "", ""},
    };

    for (const auto& c : cases)
    {
        const auto signer = parseInstaller (parse (c.json)).signature;
        EXPECT_EQ (signer.type, c.type) << c.json;
        EXPECT_EQ (signer.thumbprint, c.thumbprint) << c.json;
    }
}

TEST (ApiRecords, FindInstallerPrefersExactThenUniversalThenAnyArch)
{
    const auto version = parseVersion (parse (R"({"installers": [
        {"platform": "macos", "arch": "x86_64", "filename": "mac-intel"},
        {"platform": "macos", "arch": "universal", "filename": "mac-universal"},
        {"platform": "windows", "arch": "x64", "filename": "win-x64"},
        {"platform": "windows", "arch": "universal", "filename": "win-universal"}
    ]})"));

    // On macOS an arm64 request falls back to the universal build, while on Windows it is expected
    // to get the x64 build ahead of the universal one. Platform names match case-sensitively, so
    // Windows and linux find nothing.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"macos", "arm64", "mac-universal"}, {"macos", "x86_64", "mac-intel"}, {"windows", "arm64", "win-x64"},
        {"windows", "x64", "win-x64"},       {"Windows", "x64", nullptr},      {"linux", "x64", nullptr},
    };

    for (const auto& [platform, arch, expected] : cases)
    {
        const auto* found = version.findInstaller (platform, arch);
        // A missing installer maps to the text none on both sides, so every outcome compares and
        // prints as a string.
        EXPECT_EQ (found != nullptr ? found->filename : juce::String ("none"), expected != nullptr ? expected : "none")
            << platform << "/" << arch;
    }
}

TEST (ApiRecords, FindVersionMatchesExactlyAndLatestNeedsAPublishedVersion)
{
    const auto m = parseManifest (parse (R"({"product_id": "p", "versions": [
        {"version": "1.0", "release_notes": "first", "published": false},
        {"version": "v1.1"}, {"version": "1.0", "release_notes": "second"}]})"));

    // findVersion matches text exactly and case-sensitively and keeps a leading v. It returns the
    // first of duplicate entries even when that entry is unpublished.
    ASSERT_NE (m.findVersion ("1.0"), nullptr);
    EXPECT_EQ (m.findVersion ("1.0")->release_notes, "first");
    EXPECT_EQ (m.findVersion ("V1.1"), nullptr);
    EXPECT_EQ (m.findVersion ("1.1"), nullptr);
    ASSERT_NE (m.latestPublishedVersion(), nullptr);
    // v1.1 counts as the latest published version, ahead of the published second 1.0, so its
    // leading v does not drop it from the comparison.
    EXPECT_EQ (m.latestPublishedVersion()->version, "v1.1");

    const auto none = parseManifest (parse (R"({"product_id": "p", "versions": [{"version": "1", "published": 0}]})"));
    // When every version is unpublished, latestPublishedVersion returns null rather than falling
    // back to an unpublished one.
    EXPECT_EQ (none.latestPublishedVersion(), nullptr);
}

TEST (ApiRecords, UserAndOwnedProduct)
{
    const auto user = parseUser (parse (R"({"id": 17, "email": "a@b.c", "display_name": "Ann", "role": "customer"})"));
    // A numeric id is stored as text, and an input that is not an object leaves every field empty.
    EXPECT_EQ (user.id, "17");
    EXPECT_EQ (user.email, "a@b.c");
    EXPECT_EQ (user.display_name, "Ann");
    EXPECT_EQ (user.role, "customer");
    EXPECT_TRUE (parseUser (parse ("[]")).email.isEmpty());

    const auto owned = parseOwnedProduct (parse (R"({"license_id": "L1", "product_id": "P1", "product": {
        "name": "Reverb One", "short_name": "R1", "image_url": "u", "current_version": "1.2", "formats": ["VST3"]}})"));
    EXPECT_EQ (owned.license_id, "L1");
    EXPECT_EQ (owned.product_id, "P1");
    EXPECT_EQ (owned.product.name, "Reverb One");
    EXPECT_EQ (owned.product.short_name, "R1");
    EXPECT_EQ (owned.product.image_url, "u");
    EXPECT_EQ (owned.product.current_version, "1.2");
    EXPECT_EQ (owned.product.formats, juce::StringArray ({"VST3"}));

    // Product fields come only from the nested product object. Matching keys at the top level are
    // ignored.
    const auto bare = parseOwnedProduct (parse (R"({"license_id": "L2", "name": "stray", "current_version": "9"})"));
    EXPECT_EQ (bare.license_id, "L2");
    EXPECT_TRUE (bare.product.name.isEmpty() && bare.product.current_version.isEmpty() &&
                 bare.product.formats.isEmpty());
}

TEST (ApiRecords, DownloadGrantReadsSignerFromSignatureInfoOnly)
{
    // The signer is read from signature_info alone. Hash lowercasing and reading the size from
    // text work as they do for installers.
    const auto grant = parseDownloadGrant (parse (R"({"url": "/files/r1.exe", "token": "t", "filename": "r1.exe",
        "version": "1.2", "sha256": "ABC123", "size": "2048", "expires_at": "2026-01-01T00:00:00Z",
        "signature_info": {"type": "authenticode", "thumbprint": "aa bb", "team_id": "", "notarized": false}})"));

    EXPECT_EQ (grant.url, "/files/r1.exe");
    EXPECT_EQ (grant.token, "t");
    EXPECT_EQ (grant.filename, "r1.exe");
    EXPECT_EQ (grant.version, "1.2");
    EXPECT_EQ (grant.sha256, "abc123");
    EXPECT_EQ (grant.size, 2048);
    EXPECT_EQ (grant.expires_at, "2026-01-01T00:00:00Z");
    EXPECT_EQ (grant.signature.type, "authenticode");
    EXPECT_EQ (grant.signature.thumbprint, "AABB");

    const auto onlySignature = parseDownloadGrant (parse (R"({"signature": {"type": "a", "thumbprint": "aa"}})"));
    EXPECT_TRUE (onlySignature.signature.type.isEmpty() && onlySignature.signature.thumbprint.isEmpty());

    // A void var yields empty text fields and a size of 0.
    const auto empty = parseDownloadGrant (juce::var());
    EXPECT_TRUE (empty.url.isEmpty());
    EXPECT_EQ (empty.size, 0);
}

TEST (ApiRecords, UpdateInfo)
{
    // mandatory reads 1 as true and is false when absent. As with download grants, the signature
    // block is ignored and signature_info is used.
    const auto info = parseUpdateInfo (parse (R"({"version": "1.0.9", "filename": "setup.exe", "sha256": "FF",
        "release_notes": "n", "url": "https://x/setup.exe", "size": 99, "mandatory": 1,
        "signature": {"type": "ignored"}, "signature_info": {"type": "authenticode", "thumbprint": "0a 0b"}})"));

    EXPECT_EQ (info.version, "1.0.9");
    EXPECT_EQ (info.filename, "setup.exe");
    EXPECT_EQ (info.sha256, "ff");
    EXPECT_EQ (info.release_notes, "n");
    EXPECT_EQ (info.url, "https://x/setup.exe");
    EXPECT_EQ (info.size, 99);
    EXPECT_TRUE (info.mandatory);
    EXPECT_EQ (info.signature.type, "authenticode");
    EXPECT_EQ (info.signature.thumbprint, "0A0B");

    EXPECT_FALSE (parseUpdateInfo (parse (R"({"version": "1.0.9"})")).mandatory);
}
