/*
 * Turns a failed API call's error into one sentence for the user. friendlyMessage tries these in
 * order: the network flag, the exact code in a fixed table, the HTTP status, and the server's own
 * message when presentable. Last comes a generic sentence, carrying the request id when there is
 * one, so the result is never empty.
 */
#include "core/ErrorMessages.h"

#include "core/AppInfo.h"

#include <utility>
#include <vector>

namespace qlm
{
namespace
{
const char* const serverUnreachable = "Unable to contact the QELO licensing server.";
const char* const sessionExpired = "Your session has expired. Please log in again.";
const char* const tooManyAttempts = "Too many attempts. Please wait a few minutes and try again.";

using CodeTable = std::vector<std::pair<juce::String, juce::String>>;

// Built once, on first use, so supportContact is read at that moment. Lookup walks the pairs in
// order, so a repeated key would give its first text.
const CodeTable& codeTable()
{
    static const CodeTable table{
        {"invalid_credentials", "Incorrect email or password."},
        {"bad_credentials", "Incorrect email or password."},
        {"account_disabled",
         juce::String ("This account has been disabled. Please contact ") + AppInfo::supportContact() + "."},
        {"refresh_reused", sessionExpired},
        {"token_expired", sessionExpired},
        {"unauthenticated", sessionExpired},
        {"installer_disabled", "This installer version has been withdrawn. Please refresh and try again."},
        {"installer_not_found", "Unable to download installer."},
        {"download_expired", "Unable to download installer."},
        {"nonce_replayed", "The request was rejected as a duplicate. Please try again."},
        {"clock_skew", "Your computer's clock appears to be wrong. Please correct the date and time and try again."},
        {"rate_limited", tooManyAttempts},
        {"validation_error", "The request was rejected. Please refresh and try again."},
        {"product_not_found", "Product not found."},
    };
    return table;
}

// Only these statuses have a text. Any other, 0 included, gives empty, so friendlyMessage falls
// through to the server's message.
juce::String messageForStatus (int status)
{
    switch (status)
    {
    case 401:
        return sessionExpired;
    case 403:
        return "You are not allowed to perform this action.";
    case 404:
        return "The requested item was not found.";
    case 429:
        return tooManyAttempts;
    case 500:
    case 502:
    case 503:
    case 504:
        return serverUnreachable;
    default:
        return {};
    }
}

// Server messages that are long or look like internals are not shown to customers.
bool isPresentable (const juce::String& message)
{
    // A message of 240 or more characters, or one containing traceback, exception or sql in any
    // case, falls through to the generic sentence.
    return message.isNotEmpty() && message.length() < 240 && !message.containsIgnoreCase ("traceback") &&
           !message.containsIgnoreCase ("exception") && !message.containsIgnoreCase ("sql");
}
} // namespace

juce::String messageForCode (const juce::String& code)
{
    for (const auto& [key, text] : codeTable())
        if (key == code)
            return text;

    return {};
}

juce::String friendlyMessage (const ApiError& error)
{
    if (error.network)
        return serverUnreachable;

    if (auto text = messageForCode (error.code); text.isNotEmpty())
        return text;

    if (auto text = messageForStatus (error.status); text.isNotEmpty())
        return text;

    if (isPresentable (error.message))
        return error.message;

    // With requestId "abc" the result is "Something went wrong. Please try again (ref abc).".
    if (error.requestId.isNotEmpty())
        return "Something went wrong. Please try again (ref " + error.requestId + ").";

    return "Something went wrong. Please try again.";
}
} // namespace qlm
