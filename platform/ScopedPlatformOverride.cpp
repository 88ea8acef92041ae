/*
 * Holds the test overrides for platform() and osLayer(); each scope swaps one slot and restores
 * both when it ends.
 */
#include "platform/ScopedPlatformOverride.h"

#include <atomic>

namespace qlm
{
namespace
{
std::atomic<IPlatform*> overridePlatform{nullptr};
std::atomic<OsLayer*> overrideOsLayer{nullptr};
} // namespace

// Only the platform slot changes; the layer slot is remembered so the destructor restores it
// unchanged.
ScopedPlatformOverride::ScopedPlatformOverride (IPlatform& replacement)
    : previousPlatform (overridePlatform.exchange (&replacement)), previousOsLayer (overrideOsLayer.load())
{
}

ScopedPlatformOverride::ScopedPlatformOverride (OsLayer& replacement)
    : previousPlatform (overridePlatform.load()), previousOsLayer (overrideOsLayer.exchange (&replacement))
{
}

ScopedPlatformOverride::~ScopedPlatformOverride()
{
    // Nested scopes have to end innermost first, or a slot keeps the value of a scope that has
    // already ended.
    overridePlatform = previousPlatform;
    overrideOsLayer = previousOsLayer;
}

IPlatform* ScopedPlatformOverride::currentPlatform() noexcept
{
    return overridePlatform.load();
}

OsLayer* ScopedPlatformOverride::currentOsLayer() noexcept
{
    return overrideOsLayer.load();
}
} // namespace qlm
