#pragma once

#include <juce_core/juce_core.h>

#include <initializer_list>
#include <utility>

namespace qlm
{
// The sign-in tokens handed between the API client and the session.
struct TokenSet
{
    juce::String accessToken;
    juce::String refreshToken;
    juce::int64 expiresAtMs = 0; // ms since the Unix epoch; 0 when unknown
};

// The failure view of a response, turned into a user-facing text by friendlyMessage.
struct ApiError
{
    int status = 0;
    juce::String code;
    juce::String message;
    juce::String requestId;
    juce::var details;
    bool network = false;
};

// The outcome of one exchange with the account API.
struct ApiResponse
{
    int status = 0; // 0 when no answer came back
    juce::var json; // void when the body is empty or not JSON
    juce::String requestId;
    bool networkError = false;
    juce::String body;

    ApiError error() const;

    // Sets json from body. False, json void, when the body nests deeper than the parser can
    // safely follow: no real answer does, so the exchange counts as failed.
    bool parseBody();
};

// A JSON object whose properties are set in list order, so its keys go on the wire in that order.
juce::var makeJsonObject (std::initializer_list<std::pair<juce::Identifier, juce::var>> properties);
} // namespace qlm
