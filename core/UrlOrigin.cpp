/*
 * Splits an absolute address by hand into lower-cased scheme, host and port, and compares two such
 * origins field by field.
 */
#include "core/UrlOrigin.h"

namespace qlm
{
UrlOrigin UrlOrigin::of (const juce::String& address)
{
    UrlOrigin o;
    const int sep = address.indexOf ("://");
    // An address with no "://", or one that starts with it, returns an empty origin, which isValid
    // rejects.
    if (sep <= 0)
        return o;

    o.scheme = address.substring (0, sep).toLowerCase();
    auto authority = address.substring (sep + 3);
    const int end = authority.indexOfAnyOf ("/?#");
    if (end >= 0)
        authority = authority.substring (0, end);

    // Some HTTP stacks end the host at a backslash, others read it as part of the user
    // information before an "@": such an address has no host that can be trusted.
    if (authority.containsChar ('\\'))
        return o;

    authority = authority.substring (authority.lastIndexOfChar ('@') + 1);

    juce::String portText;
    if (authority.startsWithChar ('['))
    {
        const int close = authority.indexOfChar (']');
        if (close < 0)
            return o;
        o.host = authority.substring (1, close);
        const auto after = authority.substring (close + 1);
        // Text after "]" that is not a port sets the port to -1, so "[::1]x" is invalid even
        // though a host was read.
        if (after.isNotEmpty() && !after.startsWithChar (':'))
            o.port = -1;
        portText = after.substring (1);
    }
    else
    {
        const int colon = authority.lastIndexOfChar (':');
        o.host = colon >= 0 ? authority.substring (0, colon) : authority;
        if (colon >= 0)
            portText = authority.substring (colon + 1);
    }
    o.host = o.host.toLowerCase();

    if (o.port < 0)
        return o;
    if (portText.isEmpty())
        o.port = o.scheme == "https" ? 443 : (o.scheme == "http" ? 80 : 0);
    else if (portText.containsOnly ("0123456789") && portText.length() <= 5)
        o.port = portText.getIntValue();
    else
        o.port = -1;

    return o;
}

bool sameOrigin (const juce::String& a, const juce::String& b)
{
    const auto x = UrlOrigin::of (a);
    const auto y = UrlOrigin::of (b);
    return x.isValid() && y.isValid() && x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}
} // namespace qlm
