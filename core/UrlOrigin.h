#pragma once

#include <juce_core/juce_core.h>

namespace qlm
{
// Scheme, host and port of an absolute address, read the way a connection would go: user
// information before the host is not part of it, an IPv6 literal loses its brackets, a
// missing port is the scheme's own, and a backslash before the path leaves no host.
// Decides where credentials may be sent.
struct UrlOrigin
{
    juce::String scheme; // lower case
    juce::String host;   // lower case; empty when the address names none
    int port = 0;        // 0 when absent for an unknown scheme, -1 when not a number

    static UrlOrigin of (const juce::String& address);

    bool isValid() const { return scheme.isNotEmpty() && host.isNotEmpty() && port > 0; }
};

// True when both addresses are valid and have the same scheme, host and port.
bool sameOrigin (const juce::String& a, const juce::String& b);
} // namespace qlm
