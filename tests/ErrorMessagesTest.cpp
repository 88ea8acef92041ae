/*
 * Checks friendlyMessage, which turns an ApiError into the sentence shown to the user, and
 * messageForCode, the lookup from an error code to a sentence. The first test is a table of cases
 * that fixes the order of the rules: network failure first, then the code, then the HTTP status,
 * then the server's own message if it is short enough and free of banned words, and last the
 * generic sentence, with the request id as a reference when there is one. The second test pins the
 * code table itself, including inputs that must map to an empty string.
 */
#include "core/ErrorMessages.h"
#include "core/AppInfo.h"

#include <gtest/gtest.h>

using namespace qlm;

namespace
{
// Expected sentences shared by many cases; friendlyMessage must return them character for
// character.
const juce::String unreachable = "Unable to contact the QELO licensing server.";
const juce::String expired = "Your session has expired. Please log in again.";
const juce::String generic = "Something went wrong. Please try again.";

// Builds an ApiError with every field the rules look at; requestId defaults to empty, so most
// cases expect the generic sentence without a reference.
ApiError makeError (bool network, const char* code, int status, const juce::String& message, const char* requestId = "")
{
    ApiError e;
    e.network = network;
    e.code = code;
    e.status = status;
    e.message = message;
    e.requestId = requestId;
    return e;
}
} // namespace

TEST (FriendlyMessage, AppliesTheFirstRuleThatGivesAText)
{
    struct Case
    {
        const char* what;
        ApiError error;
        juce::String expected;
    };

    // Read top to bottom, the cases give the precedence. With network true, the known code is
    // ignored. The unknown code "weird" falls through to status 404. Status 501 is not one of the
    // statuses that map to the unreachable sentence, so its message is shown as sent. At status
    // 400, 239 'a's pass and 240 do not. Banned words are caught inside other words and in any
    // case, as "MySQLPlugin" and "TRACEBACK" show.
    const Case cases[] = {
        {"network outranks a known code", makeError (true, "token_expired", 0, "x"), unreachable},
        {"code outranks status", makeError (false, "token_expired", 500, ""), expired},
        {"unknown code falls to status", makeError (false, "weird", 404, "Nope"), "The requested item was not found."},
        {"401 is the session sentence", makeError (false, "", 401, "Unauthorized"), expired},
        {"403", makeError (false, "", 403, ""), "You are not allowed to perform this action."},
        {"429", makeError (false, "", 429, ""), "Too many attempts. Please wait a few minutes and try again."},
        {"500", makeError (false, "", 500, "boom"), unreachable},
        {"502", makeError (false, "", 502, ""), unreachable},
        {"503", makeError (false, "", 503, ""), unreachable},
        {"504", makeError (false, "", 504, ""), unreachable},
        {"501 shows a clean server message", makeError (false, "weird", 501, "Not implemented yet"),
         "Not implemented yet"},
        {"422 validation", makeError (false, "validation_error", 422, ""),
         "The request was rejected. Please refresh and try again."},
        {"239 characters are shown", makeError (false, "", 400, juce::String::repeatedString ("a", 239)),
         juce::String::repeatedString ("a", 239)},
        {"240 characters are not", makeError (false, "", 400, juce::String::repeatedString ("a", 240)), generic},
        {"sql inside a word", makeError (false, "", 400, "Cannot install MySQLPlugin"), generic},
        {"Exception with a capital", makeError (false, "", 400, "Exception in handler"), generic},
        {"traceback", makeError (false, "", 400, "see TRACEBACK above"), generic},
        {"empty message with request id", makeError (false, "", 400, "", "req-42"),
         "Something went wrong. Please try again (ref req-42)."},
        {"empty message without request id", makeError (false, "", 400, ""), generic},
        {"code lookup is case-sensitive", makeError (false, "Token_Expired", 0, ""), generic},
        {"nothing at all", makeError (false, "", 0, ""), generic},
    };

    // Each failure is labelled with its case's description, so the report names the rule that
    // broke.
    for (const auto& c : cases)
        EXPECT_EQ (friendlyMessage (c.error), c.expected) << c.what;
}

TEST (FriendlyMessage, CodeTable)
{
    // An empty expected text means the code has no entry. The uppercase variant shows the lookup
    // is exact, and "network" shows that the network flag is not looked up as a code.
    const std::pair<const char*, juce::String> cases[] = {
        {"invalid_credentials", "Incorrect email or password."},
        {"bad_credentials", "Incorrect email or password."},
        {"account_disabled",
         juce::String ("This account has been disabled. Please contact ") + AppInfo::supportContact() + "."},
        {"refresh_reused", expired},
        {"token_expired", expired},
        {"unauthenticated", expired},
        {"installer_disabled", "This installer version has been withdrawn. Please refresh and try again."},
        {"installer_not_found", "Unable to download installer."},
        {"download_expired", "Unable to download installer."},
        {"nonce_replayed", "The request was rejected as a duplicate. Please try again."},
        {"clock_skew", "Your computer's clock appears to be wrong. Please correct the date and time and try again."},
        {"rate_limited", "Too many attempts. Please wait a few minutes and try again."},
        {"validation_error", "The request was rejected. Please refresh and try again."},
        {"product_not_found", "Product not found."},
        {"", ""},
        {"INVALID_CREDENTIALS", ""},
        {"network", ""},
    };

    for (const auto& [code, text] : cases)
        EXPECT_EQ (messageForCode (code), text) << code;
}
