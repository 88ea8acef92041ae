#pragma once

namespace qlm
{
class IPlatform;
class OsLayer;

// For tests only: while an instance lives, platform() and/or osLayer() answer the
// objects given here instead of the process-wide ones. Overrides nest; the caller
// keeps the objects alive for the override's lifetime.
class ScopedPlatformOverride
{
public:
    explicit ScopedPlatformOverride (IPlatform& replacement);
    explicit ScopedPlatformOverride (OsLayer& replacement);
    ~ScopedPlatformOverride();

    ScopedPlatformOverride (const ScopedPlatformOverride&) = delete;
    ScopedPlatformOverride& operator= (const ScopedPlatformOverride&) = delete;

    static IPlatform* currentPlatform() noexcept;
    static OsLayer* currentOsLayer() noexcept;

private:
    IPlatform* previousPlatform;
    OsLayer* previousOsLayer;
};
} // namespace qlm
