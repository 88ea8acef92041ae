/*
 * Builds ApiResponse values by hand, setting status, raw body, parsed JSON and request id, and
 * checks the ApiError that error() derives from them. It also checks that makeJsonObject keeps
 * keys in the order given.
 */
#include "core/ApiResponse.h"

#include <gtest/gtest.h>

using namespace qlm;

TEST (ApiResponseError, ReadsTheErrorBodies)
{
    struct Case
    {
        const char* what;
        int status;
        const char* body;
        const char* code;
        const char* message;
    };

    // An object under error supplies code and message. Without one, a 422 gets the code
    // validation_error, a detail string becomes the message for any status, and a detail list
    // leaves the message empty.
    const Case cases[] = {
        {"error object", 401, R"({"error":{"code":"invalid_credentials","message":"Wrong password"}})",
         "invalid_credentials", "Wrong password"},
        {"error object without members", 400, R"({"error":{}})", "", ""},
        {"422 with a detail list", 422, R"({"detail":[{"loc":["body","email"],"msg":"field required"}]})",
         "validation_error", ""},
        {"422 with a detail text", 422, R"({"detail":"email is required"})", "validation_error", "email is required"},
        {"400 with a detail text", 400, R"({"detail":"Bad request"})", "", "Bad request"},
        {"error that is no object", 400, R"({"error":"oops"})", "", ""},
        // An array is no error object: the validation list beside it counts.
        {"422 with an error array", 422, R"({"error":[{"code":"x"}],"detail":[{"msg":"field required"}]})",
         "validation_error", ""},
        {"not JSON", 502, "<html>Bad Gateway</html>", "", ""},
        {"empty body", 500, "", "", ""},
    };

    for (const auto& c : cases)
    {
        ApiResponse r;
        r.status = c.status;
        r.body = c.body;
        // error() works from the parsed json member, so each case fills it as a real response
        // would. Invalid JSON and an empty body both parse to void.
        r.json = juce::JSON::parse (r.body);
        r.requestId = "rid-1";

        const auto e = r.error();
        EXPECT_EQ (e.status, c.status) << c.what;
        EXPECT_EQ (e.code, c.code) << c.what;
        EXPECT_EQ (e.message, c.message) << c.what;
        EXPECT_EQ (e.requestId, "rid-1") << c.what;
        EXPECT_FALSE (e.network) << c.what;
    }
}

TEST (ApiResponseError, KeepsDetailsAndNamesNetworkFailures)
{
    ApiResponse r;
    r.status = 409;
    r.json = juce::JSON::parse (R"({"error":{"code":"conflict","message":"m","details":{"field":"email"}}})");
    EXPECT_EQ (r.error().details["field"].toString(), "email");

    // A network failure outweighs status and body: error() reports status 0, the code network and
    // void details.
    ApiResponse lost;
    lost.networkError = true;
    const auto e = lost.error();
    EXPECT_TRUE (e.network);
    EXPECT_EQ (e.status, 0);
    EXPECT_EQ (e.code, "network");
    EXPECT_EQ (e.message, "network failure");
    EXPECT_TRUE (e.details.isVoid());
}

TEST (MakeJsonObject, KeepsKeysInListOrder)
{
    // The expected text lists zeta, alpha, mid, which shows the keys were not sorted.
    const auto body = makeJsonObject ({{"zeta", 1}, {"alpha", "a"}, {"mid", true}});
    EXPECT_EQ (juce::JSON::toString (body, true), R"({"zeta": 1, "alpha": "a", "mid": true})");
}
