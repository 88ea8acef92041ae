#pragma once

#include <juce_core/juce_core.h>

namespace qlm
{
class IPlatform;

// The one process-wide platform object, created on first use and destroyed at exit.
IPlatform& platform();

// The platform word sent to the account API ("windows").
juce::String platformName();

// The architecture word of this build sent to the account API ("x64").
juce::String archName();

// The constant architecture word of the build.
juce::String archString();

// The operating system's name as the framework reports it.
juce::String osName();
} // namespace qlm
