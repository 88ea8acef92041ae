/*
 * Hands out the operating-system layer, preferring a test's override over the lazily made
 * process-wide default.
 */
#include "platform/OsLayer.h"

#include "platform/ScopedPlatformOverride.h"

namespace qlm
{
OsLayer& osLayer()
{
    if (auto* replacement = ScopedPlatformOverride::currentOsLayer())
        return *replacement;

    static const std::unique_ptr<OsLayer> instance = OsLayer::createDefault();
    return *instance;
}
} // namespace qlm
