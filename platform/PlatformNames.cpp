#include "platform/PlatformNames.h"

namespace qlm
{
juce::String platformName()
{
    return "windows";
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
