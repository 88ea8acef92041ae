/*
 * Lower-cases letters beyond ASCII: on Windows through LCMapStringEx with the invariant locale,
 * elsewhere through towlower_l on each code point in a C.UTF-8 locale created once. Each path
 * falls back to the framework's toLowerCase when the system mapping is unavailable or fails.
 */
#include "core/TextCase.h"

#if JUCE_WINDOWS
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <locale.h>
#include <wctype.h>
#endif

namespace qlm
{
juce::String lowerCaseAllLetters (const juce::String& text)
{
    if (text.isEmpty())
        return text;

#if JUCE_WINDOWS
    // The invariant locale's mapping: the same for every user, whatever the system's language.
    const auto* wide = text.toWideCharPointer();
    const int length = static_cast<int> (wcslen (wide));
    std::wstring lower (static_cast<size_t> (length), L'\0');
    const int written =
        LCMapStringEx (LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide, length, lower.data(), length, nullptr, nullptr, 0);

    // A count that differs from the input length, such as 0 from a failed mapping, falls back to
    // the framework's conversion.
    if (written != length)
        return text.toLowerCase();

    return juce::String (lower.c_str());
#else
    // Created on first use and kept for the life of the process; when that locale is unavailable,
    // every call falls back.
    static const locale_t unicode = newlocale (LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t> (nullptr));

    if (unicode == static_cast<locale_t> (nullptr))
        return text.toLowerCase();

    std::u32string lower;
    for (auto p = text.getCharPointer(); !p.isEmpty();)
        lower += static_cast<char32_t> (towlower_l (static_cast<wint_t> (p.getAndAdvance()), unicode));

    return juce::String (
        juce::CharPointer_UTF32 (reinterpret_cast<const juce::CharPointer_UTF32::CharType*> (lower.c_str())));
#endif
}
} // namespace qlm
