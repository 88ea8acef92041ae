/*
 * Answers the platform object and the names sent to the account API, taking a test's platform
 * override first.
 */
#include "platform/PlatformNames.h"

#include "platform/IPlatform.h"
#include "platform/ScopedPlatformOverride.h"

namespace qlm
{
IPlatform& platform()
{
    if (auto* replacement = ScopedPlatformOverride::currentPlatform())
        return *replacement;

    // Made on the first call without an override, and kept until exit.
    static const std::unique_ptr<IPlatform> instance = IPlatform::create();
    return *instance;
}

juce::String platformName()
{
    return platform().platformName();
}

juce::String archName()
{
    return archString();
}

juce::String archString()
{
    return "x64";
}

juce::String osName()
{
    return juce::SystemStats::getOperatingSystemName();
}
} // namespace qlm
