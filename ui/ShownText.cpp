#include "ui/ShownText.h"

#include <string>

namespace qlm::ShownText
{
juce::String oneLine (const juce::String& text, int limit, bool markCut)
{
    // The kept characters are found by walking them, never by an index (which would walk from the
    // start each time); line breaks are single bytes in UTF-8, folded in a copy of the kept bytes.
    const auto start = text.getCharPointer();
    auto end = start;
    for (int n = 0; n < limit && !end.isEmpty(); ++n)
        ++end;
    const auto cut = !end.isEmpty();

    std::string bytes;
    bytes.reserve ((size_t)(end.getAddress() - start.getAddress()));
    for (auto* p = start.getAddress(); p != end.getAddress(); ++p)
    {
        if (*p == '\r')
        {
            bytes += ' ';
            if (p + 1 != end.getAddress() && p[1] == '\n')
                ++p;
        }
        else
        {
            bytes += *p == '\n' ? ' ' : *p;
        }
    }

    auto result = juce::String::fromUTF8 (bytes.data(), (int)bytes.size());
    if (cut && markCut)
        result += juce::String::charToString ((juce::juce_wchar)0x2026);
    return result;
}
} // namespace qlm::ShownText
