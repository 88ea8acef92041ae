/*
 * Reads single members of parsed JSON without failing and guards the framework's parser against
 * deep nesting. Every reader fetches through member, which gives void for a non-object value or a
 * missing key. Void and undefined give the caller's fallback; any other value is converted through
 * toInt64, toText or the bool rules. jsonNestingWithinLimit scans the raw text before any parse,
 * and both parseJson and ApiResponse::parseBody call it first.
 */
#include "core/JsonReaders.h"

#include <cmath>
#include <limits>

namespace qlm
{
namespace
{
using Int64Limits = std::numeric_limits<juce::int64>;

// A member present but holding nothing counts the same as a missing one, so it also yields the
// fallback.
bool isNull (const juce::var& v)
{
    return v.isVoid() || v.isUndefined();
}

// The member's value; void for a non-object value or a missing member.
juce::var member (const juce::var& value, const char* key)
{
    if (auto* object = value.getDynamicObject())
        return object->getProperty (juce::Identifier (key));

    return {};
}

// Leading white space, an optional sign, then decimal digits up to the first other character.
// Out-of-range numbers saturate rather than overflow.
juce::int64 leadingInteger (const juce::String& text)
{
    auto p = text.getCharPointer();

    while (!p.isEmpty() && juce::CharacterFunctions::isWhitespace (*p))
        ++p;

    bool negative = false;

    if (*p == '-' || *p == '+')
    {
        negative = (*p == '-');
        ++p;
    }

    juce::uint64 magnitude = 0;
    // A negative number may reach one more than the largest int64, so "-9223372036854775808" is
    // read exactly.
    const auto limit = negative ? (juce::uint64)Int64Limits::max() + 1 : (juce::uint64)Int64Limits::max();

    for (; !p.isEmpty() && *p >= '0' && *p <= '9'; ++p)
    {
        const auto digit = (juce::uint64) (*p - '0');
        // Once magnitude exceeds (limit - digit) / 10, the next step would pass the limit, so it
        // sticks at limit and later digits keep it there. For example, "99999999999999999999"
        // gives the largest int64.
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }

    if (!negative)
        return (juce::int64)magnitude;

    // Negating limit for a negative number would overflow, so that one case returns the minimum
    // directly.
    return magnitude == (juce::uint64)Int64Limits::max() + 1 ? Int64Limits::min() : -(juce::int64)magnitude;
}

// Truncation toward zero, saturating at the 64-bit range; NaN has no integer value.
juce::int64 truncatedDouble (double d)
{
    if (std::isnan (d))
        return 0;

    // 2^63 is exact as a double while the int64 maximum is not, so the test is against 2^63.
    // Anything at or above it saturates, as does infinity.
    if (d >= 9223372036854775808.0)
        return Int64Limits::max();

    if (d <= -9223372036854775808.0)
        return Int64Limits::min();

    return (juce::int64)d;
}

juce::int64 toInt64 (const juce::var& v)
{
    if (v.isString())
        return leadingInteger (v.toString());

    // Ints pass through, doubles truncate, and bools give 0 or 1. Objects, arrays and anything
    // else give 0.
    if (v.isInt() || v.isInt64())
        return (juce::int64)v;

    if (v.isDouble())
        return truncatedDouble ((double)v);

    if (v.isBool())
        return (bool)v ? 1 : 0;

    return 0;
}

juce::String toText (const juce::var& v)
{
    return isNull (v) ? juce::String() : v.toString();
}
} // namespace

juce::String jsonString (const juce::var& value, const char* key, const juce::String& fallback)
{
    const auto v = member (value, key);
    return isNull (v) ? fallback : toText (v);
}

int jsonInt (const juce::var& value, const char* key, int fallback)
{
    const auto v = member (value, key);

    if (isNull (v))
        return fallback;

    return (int)juce::jlimit<juce::int64> (std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                                           toInt64 (v));
}

juce::int64 jsonInt64 (const juce::var& value, const char* key, juce::int64 fallback)
{
    const auto v = member (value, key);
    return isNull (v) ? fallback : toInt64 (v);
}

bool jsonBool (const juce::var& value, const char* key, bool fallback)
{
    const auto v = member (value, key);

    if (isNull (v))
        return fallback;

    if (v.isString())
    {
        const auto text = v.toString();
        const auto trimmed = text.trim();
        // The number is read from the untrimmed text because leadingInteger skips leading white
        // space itself. " 2", "7abc" and "YES" are true, while "0", "no" and "" are false.
        return leadingInteger (text) != 0 || trimmed.equalsIgnoreCase ("true") || trimmed.equalsIgnoreCase ("yes");
    }

    if (v.isInt() || v.isInt64())
        return (juce::int64)v != 0;

    if (v.isDouble())
        return !((double)v == 0.0); // NaN counts as not 0

    if (v.isBool())
        return (bool)v;

    return true; // object or array
}

juce::StringArray jsonStringArray (const juce::var& value, const char* key)
{
    juce::StringArray result;

    const auto list = member (value, key);

    if (const auto* elements = list.getArray())
        for (const auto& element : *elements)
            result.add (toText (element));

    return result;
}

juce::var jsonGet (const juce::var& value, const char* key)
{
    return member (value, key);
}

bool jsonNestingWithinLimit (const juce::String& text)
{
    int depth = 0;
    juce::juce_wchar quote = 0;

    for (auto p = text.getCharPointer(); !p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        if (quote != 0)
        {
            // Inside quotes a backslash skips the next character, so an escaped quote does not end
            // the string. Single quotes open strings as well.
            if (c == '\\' && !p.isEmpty())
                ++p;
            else if (c == quote)
                quote = 0;
        }
        else if (c == '"' || c == '\'')
        {
            quote = c;
        }
        else if (c == '[' || c == '{')
        {
            // The 129th unclosed opener fails the scan at once, before the rest of the text is
            // read.
            if (++depth > maxJsonNesting)
                return false;
        }
        else if ((c == ']' || c == '}') && depth > 0)
        {
            // A closer at depth 0 is ignored rather than driving depth negative, so stray closers
            // cannot make room for deeper nesting later.
            --depth;
        }
    }

    return true;
}

juce::var parseJson (const juce::String& text)
{
    return jsonNestingWithinLimit (text) ? juce::JSON::parse (text) : juce::var();
}
} // namespace qlm
