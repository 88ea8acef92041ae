#include "core/JsonReaders.h"

#include <gtest/gtest.h>

#include <limits>

using qlm::jsonBool;
using qlm::jsonGet;
using qlm::jsonInt;
using qlm::jsonInt64;
using qlm::jsonString;
using qlm::jsonStringArray;

namespace
{
juce::var parse (const char* json)
{
    auto v = juce::JSON::parse (juce::String (json));
    return v;
}

const juce::var& sample()
{
    static const juce::var v = parse (R"({
        "text": "hello", "neg": -7, "t": true, "f": false, "nul": null,
        "frac": 600.9, "negfrac": -2.7, "num": 600, "half": 1.5, "exp": 1e3,
        "digits": "600", "lead": "  -42abc", "plus": "+12", "soon": "soon",
        "yes": "yes", "TRUE": "  TRUE  ", "two": "2", "no": "no", "empty": "", "zero": 0, "fzero": 0.0,
        "obj": {"a": 1}, "arr": [1, 2],
        "big": 9007199254740993, "hugeText": "99999999999999999999", "hugeNeg": "-99999999999999999999",
        "hugeDouble": 1e300
    })");
    return v;
}
} // namespace

TEST (JsonReaders, NonObjectValuesAndNullMembersGiveTheFallback)
{
    const juce::var values[] = {juce::var(),   parse ("[1, 2]"), juce::var ("text"),
                                juce::var (5), juce::var (true), parse (R"({"other": 1, "key": null})")};

    for (const auto& v : values)
    {
        EXPECT_EQ (jsonString (v, "key", "fb"), "fb");
        EXPECT_EQ (jsonInt (v, "key", 900), 900);
        EXPECT_EQ (jsonInt64 (v, "key", -3), -3);
        EXPECT_TRUE (jsonBool (v, "key", true));
        EXPECT_FALSE (jsonBool (v, "key", false));
        EXPECT_TRUE (jsonStringArray (v, "key").isEmpty());
        EXPECT_TRUE (jsonGet (v, "key").isVoid());
    }
}

TEST (JsonReaders, StringConvertsScalars)
{
    const std::pair<const char*, const char*> cases[] = {
        {"text", "hello"}, {"neg", "-7"},   {"t", "1"},    {"f", "0"},
        {"num", "600"},    {"half", "1.5"}, {"empty", ""}, {"big", "9007199254740993"},
        {"missing", "fb"},
    };

    for (const auto& [key, expected] : cases)
        EXPECT_EQ (jsonString (sample(), key, "fb"), expected) << key;

    // Containers give some descriptive text, never the fallback.
    EXPECT_NE (jsonString (sample(), "arr", "fb"), "fb");
    EXPECT_NE (jsonString (sample(), "obj", "fb"), "fb");
}

TEST (JsonReaders, IntegersConvertTextNumbersAndFlags)
{
    constexpr auto int32Max = std::numeric_limits<int>::max();
    constexpr auto int64Max = std::numeric_limits<juce::int64>::max();
    constexpr auto int64Min = std::numeric_limits<juce::int64>::min();

    const std::tuple<const char*, int, juce::int64> cases[] = {
        {"missing", 900, 900},
        {"nul", 900, 900},
        {"digits", 600, 600},
        {"num", 600, 600},
        {"frac", 600, 600},
        {"negfrac", -2, -2},
        {"exp", 1000, 1000},
        {"soon", 0, 0},
        {"empty", 0, 0},
        {"lead", -42, -42},
        {"plus", 12, 12},
        {"t", 1, 1},
        {"f", 0, 0},
        {"obj", 0, 0},
        {"arr", 0, 0},
        // Out of range values saturate instead of wrapping.
        {"big", int32Max, 9007199254740993LL},
        {"hugeText", int32Max, int64Max},
        {"hugeNeg", std::numeric_limits<int>::min(), int64Min},
        {"hugeDouble", int32Max, int64Max},
    };

    for (const auto& [key, expected32, expected64] : cases)
    {
        EXPECT_EQ (jsonInt (sample(), key, 900), expected32) << key;
        EXPECT_EQ (jsonInt64 (sample(), key, 900), expected64) << key;
    }
}

TEST (JsonReaders, BoolConvertsTextNumbersAndContainers)
{
    const std::pair<const char*, bool> cases[] = {
        {"yes", true},    {"TRUE", true},  {"two", true},    {"lead", true}, {"num", true},
        {"frac", true},   {"t", true},     {"obj", true},    {"arr", true},  {"no", false},
        {"empty", false}, {"zero", false}, {"fzero", false}, {"f", false},   {"soon", false},
    };

    for (const auto& [key, expected] : cases)
    {
        EXPECT_EQ (jsonBool (sample(), key, !expected), expected) << key;
    }

    auto nanHolder = new juce::DynamicObject();
    nanHolder->setProperty ("n", std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE (jsonBool (juce::var (nanHolder), "n", false));
}

TEST (JsonReaders, StringArrayKeepsEveryElement)
{
    const auto v = parse (R"({"list": ["C:\\Plugins\\a.vst3", null, 5, true, 1.5, "b"], "notList": "a"})");

    EXPECT_EQ (jsonStringArray (v, "list"), juce::StringArray ({"C:\\Plugins\\a.vst3", "", "5", "1", "1.5", "b"}));
    EXPECT_TRUE (jsonStringArray (v, "notList").isEmpty());
    EXPECT_TRUE (jsonStringArray (v, "missing").isEmpty());
}

TEST (JsonReaders, GetCopiesTheMemberAsIs)
{
    EXPECT_EQ (jsonGet (sample(), "obj").getDynamicObject(), sample()["obj"].getDynamicObject());
    EXPECT_EQ ((int)jsonGet (sample(), "num"), 600);
    EXPECT_TRUE (jsonGet (sample(), "missing").isVoid());
}

TEST (JsonReaders, NestingPastTheLimitIsRefusedBeforeParsing)
{
    using qlm::maxJsonNesting;
    using qlm::parseJson;
    const auto nested = [] (int levels, const juce::String& inner = {})
    { return juce::String::repeatedString ("[", levels) + inner + juce::String::repeatedString ("]", levels); };

    // Tens of thousands of levels would overflow the parser's stack.
    EXPECT_TRUE (parseJson (juce::String::repeatedString ("[", 60000)).isVoid());
    EXPECT_TRUE (parseJson ("{\"a\":" + juce::String::repeatedString ("{\"b\":[", 30000)).isVoid());

    EXPECT_TRUE (parseJson (nested (maxJsonNesting, "1")).isArray());
    EXPECT_TRUE (parseJson (nested (maxJsonNesting + 1, "1")).isVoid());
    EXPECT_TRUE (parseJson ("[" + nested (maxJsonNesting) + "]").isVoid());
    // Depth is counted, not brackets: many closed arrays side by side are fine.
    EXPECT_TRUE (parseJson ("[" + juce::String::repeatedString ("[[]],", 5000) + "1]").isArray());

    // Brackets inside strings, either quote, escaped quotes included, are text.
    const auto many = juce::String::repeatedString ("[{", 500);
    EXPECT_EQ (parseJson ("{\"a\": \"" + many + "\"}")["a"].toString(), many);
    EXPECT_EQ (parseJson ("['" + many + "']")[0].toString(), many);
    EXPECT_EQ (parseJson ("[\"\\\"" + many + "\"]")[0].toString(), "\"" + many);
    EXPECT_TRUE (parseJson ("not json").isVoid());
}
