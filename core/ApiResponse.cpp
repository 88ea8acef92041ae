/*
 * Builds the error view of a finished exchange, parses its body, and builds ordered JSON objects
 * for requests. error() reads the json that parseBody sets. It takes the network flag first, then
 * an object-valued "error" member, then a top-level "detail" member.
 */
#include "core/ApiResponse.h"

#include "core/JsonReaders.h"

namespace qlm
{
ApiError ApiResponse::error() const
{
    ApiError e;
    e.status = status;
    e.requestId = requestId;
    e.network = networkError;

    // With no answer the code and message are fixed, while status and requestId are still copied.
    if (networkError)
    {
        e.code = "network";
        e.message = "network failure";
        return e;
    }

    // The framework's object test is also true for arrays; only a real object is read here.
    const auto errorObject = jsonGet (json, "error");

    if (errorObject.getDynamicObject() != nullptr)
    {
        e.code = jsonString (errorObject, "code", {});
        e.message = jsonString (errorObject, "message", {});
        e.details = jsonGet (errorObject, "details");
        return e;
    }

    // Without an error object, a top-level detail is read. A 422 gets a code that friendlyMessage
    // maps, and a non-string detail leaves message empty.
    if (auto* object = json.getDynamicObject(); object != nullptr && object->hasProperty ("detail"))
    {
        if (status == 422)
            e.code = "validation_error";

        const auto detail = jsonGet (json, "detail");

        if (detail.isString())
            e.message = detail.toString();
    }

    return e;
}

bool ApiResponse::parseBody()
{
    // Cleared first so that a refused body leaves json void rather than holding an earlier answer.
    json = juce::var();

    if (!jsonNestingWithinLimit (body))
        return false;

    json = juce::JSON::parse (body);
    return true;
}

juce::var makeJsonObject (std::initializer_list<std::pair<juce::Identifier, juce::var>> properties)
{
    auto* object = new juce::DynamicObject();

    for (const auto& [name, value] : properties)
        object->setProperty (name, value);

    return juce::var (object);
}
} // namespace qlm
