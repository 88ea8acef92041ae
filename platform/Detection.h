#pragma once

#include <juce_core/juce_core.h>

namespace qlm
{
// What was found of an installed product.
struct Detection
{
    bool installed = false;
    juce::String version;           // "unknown" when installed, unrecorded and a marker was found
    juce::String uninstallCommand;  // empty when no key was found or it names no command
    juce::StringArray foundMarkers; // expanded marker paths that exist, in manifest order
    juce::String source;            // "registry " + key path when the key was found
};
} // namespace qlm
