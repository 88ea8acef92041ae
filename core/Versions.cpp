/*
 * Compares version texts component by component. Each dot-separated part is reduced to its decimal
 * digits and kept as a string, so no integer conversion can overflow. A shorter version is padded
 * with zero components.
 */
#include "core/Versions.h"

#include <string>
#include <vector>

namespace qlm
{
namespace
{
// Each component as the digit string of its number, leading zeros removed ("" means 0), so
// components of any length compare exactly: longer digit string first, then lexicographically.
std::vector<std::string> numericComponents (const juce::String& text)
{
    // Every v or V is removed wherever it appears, and other non-digits in a component are
    // skipped, so "v1.2b3" gives 1 and 23.
    const auto prepared = text.trim().removeCharacters ("vV");
    std::vector<std::string> components;

    if (prepared.isEmpty())
        return components;

    std::string digits;
    auto finish = [&]
    {
        const auto firstNonZero = digits.find_first_not_of ('0');
        // A component made only of zeros, or with no digits, becomes the empty string, the same as
        // a padded missing component.
        components.push_back (firstNonZero == std::string::npos ? std::string() : digits.substr (firstNonZero));
        digits.clear();
    };

    for (auto p = prepared.getCharPointer(); !p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (c == '.')
            finish();
        else if (c >= '0' && c <= '9')
            digits.push_back ((char)c);
    }

    // The last component is closed here, so "1." gives two components, 1 and 0.
    finish();
    return components;
}

int compareNumbers (const std::string& x, const std::string& y)
{
    if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;

    // Equal-length digit strings without leading zeros order like their numbers: "10" beats "9" by
    // length, and "12" is below "13" by characters.
    const auto order = x.compare (y);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}
} // namespace

int compareVersions (const juce::String& a, const juce::String& b)
{
    const auto left = numericComponents (a);
    const auto right = numericComponents (b);
    const std::string zero;

    for (size_t i = 0; i < std::max (left.size(), right.size()); ++i)
    {
        const auto& x = i < left.size() ? left[i] : zero;
        const auto& y = i < right.size() ? right[i] : zero;

        if (const auto order = compareNumbers (x, y); order != 0)
            return order;
    }

    return 0;
}
} // namespace qlm
