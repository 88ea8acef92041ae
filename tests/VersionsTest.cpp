/*
 * Tests qlm::compareVersions against a table of pairs. Each pair is checked in both orders, so
 * swapping the arguments must negate the result.
 */
#include "core/Versions.h"

#include <gtest/gtest.h>

namespace
{
struct VersionCase
{
    const char* a;
    const char* b;
    int expected;
};

// Components that are missing or empty count as zero. Leading zeros and letters are dropped, and
// the digits left in a component are read together. For example, "1.2-rc3" against "1.3" compares
// 23 with 3 in the second component and gives 1.
const VersionCase versionCases[] = {
    {"1.10", "1.9", 1},
    {"1.2", "1.2.1", -1},
    {"1.2", "1.2.0", 0},
    {"v1.2.0", "1.2", 0},
    {"V1.2.0", "1.2", 0},
    {"1.v2", "1.2", 0},
    {" 2.0 ", "2", 0},
    {"1.0.0-beta", "1.0.0", 0},
    {"1.2-rc3", "1.3", 1},
    {"1..2", "1.0.2", 0},
    {"1..2", "1.1", -1},
    {".1", "0.1", 0},
    {"", "0", 0},
    {"", "0.1", -1},
    {"abc", "0", 0},
    {"1.0.8", "1.0.10", -1},
    {"1.007", "1.7", 0},
    // Components beyond 32 and 64 bits still order by their value.
    {"1.4294967296", "1.4294967295", 1},
    {"1.2147483648", "1.2147483647", 1},
    {"1.99999999999", "1.100000000000", -1},
    {"123456789012345678901234567890", "123456789012345678901234567891", -1},
    {"1.000000000000000000000000000001", "1.1", 0},
};
} // namespace

TEST (Versions, OrdersAsDocumentedAndSymmetrically)
{
    for (const auto& c : versionCases)
    {
        EXPECT_EQ (qlm::compareVersions (c.a, c.b), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ (qlm::compareVersions (c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}
