/*
 * Checks how ApiClient joins its base URL with request paths, the base coming from the
 * QELO_API_BASE environment variable. Each case sets the variable, then builds new Settings, Log
 * and ApiClient objects so the client sees that case's base.
 */
#include "core/ApiClient.h"
#include "core/Log.h"
#include "core/Settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace qlm;

TEST (ApiClientUrls, BuildUrl)
{
    struct Case
    {
        const char* base;
        const char* path;
        const char* expected;
    };

    // Paths that start with lowercase /api/ replace the base's path but keep its scheme, host and
    // port. Other paths, with or without a leading slash, are appended after the base path. Full
    // http or https URLs, whatever the case of the scheme, pass through unchanged.
    const Case cases[] = {
        {"https://account.example.com:8443/api/v2", "/api/files/x.exe",
         "https://account.example.com:8443/api/files/x.exe"},
        {"https://account.example.com/base/v2", "/api/v2/d/1", "https://account.example.com/api/v2/d/1"},
        {"http://[::1]:8765/api/v2", "/api/v2/d/1", "http://[::1]:8765/api/v2/d/1"},
        {"https://account.example.com/api/v2", "/auth/me", "https://account.example.com/api/v2/auth/me"},
        {"https://account.example.com/api/v2", "auth/me", "https://account.example.com/api/v2/auth/me"},
        {"https://account.example.com/api/v2", "HTTPS://cdn.example.com/f.exe", "HTTPS://cdn.example.com/f.exe"},
        {"https://account.example.com/api/v2", "http://127.0.0.1:9/f", "http://127.0.0.1:9/f"},
        {"https://account.example.com/api/v2", "/API/x", "https://account.example.com/api/v2/API/x"},
    };

    for (const auto& c : cases)
    {
        // Set before the objects are built so each new client sees this case's base and not the
        // one left by the previous case.
        setenv ("QELO_API_BASE", c.base, 1);
        Settings settings;
        Log log (Settings::logsDirectory(), "qlm.log");
        ApiClient client (settings, log);
        EXPECT_EQ (client.baseUrl(), c.base);
        EXPECT_EQ (client.buildUrl (c.path), c.expected) << c.base << " + " << c.path;
    }
}
