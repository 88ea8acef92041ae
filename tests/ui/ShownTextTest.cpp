#include "ui/ShownText.h"

#include <gtest/gtest.h>

using namespace qlm;

TEST (ShownText, KeepsTheFirstCharactersOnOneLine)
{
    const auto ellipsis = juce::String::charToString ((juce::juce_wchar)0x2026);
    const struct
    {
        const char* text;
        int limit;
        bool markCut;
        juce::String expected;
    } cases[] = {
        { "", 5, true, "" },
        { "short", 5, true, "short" },
        { "shorter", 5, false, "short" },
        { "shorter", 5, true, "short" + ellipsis },
        { "one\ntwo\r\nthree\rfour", 100, true, "one two three four" },
        { "a\n\nb", 100, true, "a  b" },
        { "ab\r\ncd", 3, false, "ab " }, // the break is cut in half: its first byte is kept as a space
        { "anything", 0, true, ellipsis },
    };
    for (const auto& c : cases)
        EXPECT_EQ (ShownText::oneLine (juce::String::fromUTF8 (c.text), c.limit, c.markCut), c.expected) << c.text;

    // Characters, not bytes: a multi-byte character is kept whole or not at all.
    const auto accented = juce::String (juce::CharPointer_UTF8 ("\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xb9 ok"));
    EXPECT_EQ (ShownText::oneLine (accented, 6, false), accented.substring (0, 6));
    EXPECT_EQ (ShownText::oneLine (accented, 5, false), accented.substring (0, 5));
}
