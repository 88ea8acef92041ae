#pragma once

#include <juce_core/juce_core.h>

// Texts from the server on one-line labels. A label shows a few hundred characters at most, so
// only that much of a text is ever looked at: the work is bounded by what is shown, however long
// the text the server sent.
namespace qlm::ShownText
{
// More than a one-line label of the widest window shows, even in narrow characters.
constexpr int labelLimit = 1000;

// The first `limit` characters of `text`, each line break ("\r\n", "\n" or "\r") turned into one
// space; with `markCut`, an ellipsis follows when the text went on.
juce::String oneLine (const juce::String& text, int limit, bool markCut);

// What a one-line label shows of a server text: its first labelLimit characters, marked when cut.
inline juce::String forLabel (const juce::String& text)
{
    return oneLine (text, labelLimit, true);
}
} // namespace qlm::ShownText
