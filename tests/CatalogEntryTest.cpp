/*
 * Tests what Catalog::Entry derives from its parts: the display name and latest version,
 * hasUpdate's version comparison, and the state a move leaves in its source. Name and version come
 * from the manifest when it is valid and its text is not empty, and otherwise from the item's
 * product summary. makeEntry fills only the fields these accessors read.
 */
#include "services/Catalog.h"

#include <gtest/gtest.h>

using namespace qlm;

namespace
{
Catalog::Entry makeEntry (bool manifestValid, const char* manifestName, const char* manifestVersion,
                          const char* summaryName, const char* summaryVersion, bool installed = false,
                          const char* installedVersion = "")
{
    Catalog::Entry e;
    e.manifest.valid = manifestValid;
    // A product id is set only for a valid manifest, as a loaded manifest would have.
    e.manifest.product_id = manifestValid ? "p1" : "";
    e.manifest.name = manifestName;
    e.manifest.current_version = manifestVersion;
    e.item.product.name = summaryName;
    e.item.product.current_version = summaryVersion;
    e.detection.installed = installed;
    e.detection.version = installedVersion;
    return e;
}
} // namespace

TEST (CatalogEntry, NamesAndLatestVersionPreferAValidManifest)
{
    struct Case
    {
        const char* what;
        Catalog::Entry entry;
        const char* displayName;
        const char* latest;
    };

    // An invalid manifest is ignored even when it holds values, and a valid one with empty text
    // falls back to the summary.
    const Case cases[] = {
        {"default entry", {}, "", ""},
        {"invalid manifest holding values", makeEntry (false, "M", "9.0", "S", "1.0"), "S", "1.0"},
        {"valid manifest with empty texts", makeEntry (true, "", "", "S", "1.0"), "S", "1.0"},
        {"valid manifest with texts", makeEntry (true, "M", "2.0", "S", "1.0"), "M", "2.0"},
        {"nothing anywhere", makeEntry (true, "", "", "", ""), "", ""},
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (c.entry.displayName(), c.displayName) << c.what;
        EXPECT_EQ (c.entry.latestVersion(), c.latest) << c.what;
    }
}

TEST (CatalogEntry, HasUpdateOnlyForAKnownOlderInstalledVersion)
{
    struct Case
    {
        const char* what;
        bool installed;
        const char* installedVersion;
        const char* latest;
        bool expected;
    };

    // Worked cases: 1.2.0 against 1.10 compares 2 with 10 numerically, so an update is due; 1.2
    // against 1.2.0 pads the missing part with 0 and finds them equal. Only the exact lower-case
    // "unknown" is excluded.
    const Case cases[] = {
        {"not installed", false, "", "2.0", false},
        {"installed, no version", true, "", "2.0", false},
        {"installed, version unknown", true, "unknown", "2.0", false},
        {"other letter case goes to the comparison", true, "Unknown", "2.0", true},
        {"numeric components", true, "1.2.0", "1.10", true},
        {"missing component counts 0", true, "1.2", "1.2.0", false},
        {"installed newer", true, "3.0", "2.0", false},
        {"no latest version", true, "1.0", "", false},
    };

    for (const auto& c : cases)
    {
        // The latest version comes from the valid manifest; the summary version is left empty so
        // it cannot be the one used.
        const auto e = makeEntry (true, "M", c.latest, "S", "", c.installed, c.installedVersion);
        EXPECT_EQ (e.hasUpdate(), c.expected) << c.what;
    }
}

TEST (CatalogEntry, MovedFromEntryIsADefaultEntry)
{
    auto source = makeEntry (true, "M", "2.0", "S", "1.0", true, "1.0");
    source.image = juce::File ("/tmp/p1.png");

    // The source must be left as a default entry, including its image path, not merely valid to
    // destroy.
    const auto moved = std::move (source);

    EXPECT_EQ (moved.displayName(), "M");
    EXPECT_TRUE (moved.hasUpdate());
    EXPECT_FALSE (source.manifest.valid); // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE (source.detection.installed);
    EXPECT_EQ (source.displayName(), "");
    EXPECT_EQ (source.image, juce::File());
}
