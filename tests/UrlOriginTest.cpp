/*
 * Tests sameOrigin and UrlOrigin::of. Two URLs share an origin only when scheme, host and port all
 * agree. Hosts are compared without regard to case, and a missing port takes the scheme's default.
 */
#include "core/UrlOrigin.h"

#include <gtest/gtest.h>

using namespace qlm;

TEST (SameOrigin, SchemeHostAndPortMustAllMatch)
{
    // Look-alike hosts, a user part before '@', and a backslash next to '@' must all give a
    // different origin from the first URL. A relative or empty URL matches nothing.
    const struct
    {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"https://api.example.com/api/v2", "https://api.example.com/api/v2/downloads/x", true},
        {"https://API.example.com/api/v2", "https://api.example.com:443/files", true},
        {"http://127.0.0.1:8080/api/v2", "http://127.0.0.1:8080/x?y=1", true},
        {"http://[::1]:9000/api", "http://[::1]:9000/f", true},
        {"https://api.example.com/api/v2", "http://api.example.com/api/v2", false},
        {"https://api.example.com/api/v2", "https://cdn.example.com/file", false},
        {"https://api.example.com/api/v2", "https://api.example.com:8443/file", false},
        {"http://127.0.0.1:8080/api/v2", "http://127.0.0.1:8081/file", false},
        {"https://api.example.com/api/v2", "https://api.example.com.evil.net/file", false},
        {"https://api.example.com/api/v2", "https://api.example.com@evil.net/file", false},
        {"https://api.example.com/api/v2", "https://evil.net\\@api.example.com/file", false},
        {"https://api.example.com/api/v2", "https://api.example.com\\@evil.net/file", false},
        {"https://api.example.com/api/v2", "/api/v2/file", false},
        {"https://api.example.com/api/v2", "", false},
    };

    for (const auto& c : cases)
        EXPECT_EQ (sameOrigin (c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST (UrlOrigin, ReadsHostAsAConnectionWould)
{
    // The IPv6 host comes back without its brackets. With a user part before '@', the host is the
    // text after it, evil.example rather than localhost.
    EXPECT_EQ (UrlOrigin::of ("http://[::1]:8080/api").host, "::1");
    EXPECT_EQ (UrlOrigin::of ("http://localhost:80@evil.example/x").host, "evil.example");
    // No port is written, so the upper-case https scheme still gets 443.
    EXPECT_EQ (UrlOrigin::of ("HTTPS://Api.Example.com").port, 443);
    // A port that is not a number, or a URL with no scheme, gives an invalid origin.
    EXPECT_FALSE (UrlOrigin::of ("http://host:abc/").isValid());
    EXPECT_FALSE (UrlOrigin::of ("no-scheme.example/x").isValid());
}
