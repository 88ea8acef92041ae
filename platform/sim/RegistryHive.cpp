/*
 * Parses the text form of a Wine registry file into a map from normalised key paths to values,
 * each keyed by its lower-cased name and kept as a type number plus the raw bytes Windows would
 * store. parse walks the lines: a line starting with '[' opens a key, which is decoded, normalised
 * and added together with all its parents; lines starting with '"' or '@' under an open key give
 * values. Hex data is joined across backslash-continued lines before it is read. Escaped texts are
 * decoded into UTF-16 code units by Utf16Builder, stored as UTF-16LE with a zero terminator, and
 * turned back into text by readString. Lookups normalise paths the same way parse does.
 */
#include "platform/sim/RegistryHive.h"

#include <string>

namespace qlm
{
namespace
{
// Text as UTF-16 code units, the form the registry stores; escapes in the file name code units.
struct Utf16Builder
{
    // \x and octal escapes push units here directly, so an unpaired surrogate can appear.
    std::u16string units;

    void add (juce::juce_wchar c)
    {
        // A code point above U+FFFF becomes a surrogate pair. For example, U+1F600 gives 0xF600
        // after the subtraction, so the high unit is 0xD800+0x3D=0xD83D and the low unit is
        // 0xDC00+0x200=0xDE00.
        if (c > 0xffff)
        {
            c -= 0x10000;
            units.push_back ((char16_t)(0xd800 + (c >> 10)));
            units.push_back ((char16_t)(0xdc00 + (c & 0x3ff)));
        }
        else
            units.push_back ((char16_t)c);
    }

    // A surrogate without its partner (possible with \x escapes) becomes U+FFFD.
    juce::String toString() const
    {
        std::u32string chars;
        for (size_t i = 0; i < units.size(); ++i)
        {
            char32_t u = units[i];
            // A high surrogate followed by a low one is recombined into one code point. Zero units
            // are dropped because the zero-terminated result would end at them.
            if (u >= 0xd800 && u <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff)
                chars.push_back (0x10000 + ((u - 0xd800) << 10) + (char32_t)(units[++i] - 0xdc00));
            else if (u >= 0xd800 && u <= 0xdfff)
                chars.push_back (0xfffd);
            else if (u != 0)
                chars.push_back (u);
        }
        // CharPointer_UTF32 reads up to this terminator.
        chars.push_back (0);
        return juce::String (juce::CharPointer_UTF32 (reinterpret_cast<const juce::juce_wchar*> (chars.data())));
    }

    juce::MemoryBlock toRegistryString() const
    {
        juce::MemoryBlock block;
        for (auto u : units)
        {
            // Little-endian: the low byte comes first.
            const char bytes[2] = {(char)(u & 0xff), (char)(u >> 8)};
            block.append (bytes, 2);
        }
        // The two zero bytes of a terminating zero unit.
        block.append ("\0\0", 2);
        return block;
    }
};

// Returns the digit's value 0–15, or -1 for any other character, which callers use to stop or
// fail.
int hexDigit (char32_t c)
{
    if (c >= '0' && c <= '9')
        return (int)(c - '0');
    if (c >= 'a' && c <= 'f')
        return (int)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return (int)(c - 'A' + 10);
    return -1;
}

// Reads an escaped text from s[i] up to the unescaped closing character; i ends after it.
bool readEscaped (const std::u32string& s, size_t& i, char32_t close, Utf16Builder& out)
{
    // Reaching the end of s without the closing character returns false, with i left at s.size().
    while (i < s.size())
    {
        auto c = s[i++];
        if (c == close)
            return true;
        // A backslash that is the last character is kept as a literal backslash.
        if (c != '\\' || i >= s.size())
        {
            out.add ((juce::juce_wchar)c);
            continue;
        }
        auto e = s[i++];
        switch (e)
        {
        case 'a':
            out.add (7);
            break;
        case 'b':
            out.add (8);
            break;
        case 'e':
            out.add (27);
            break;
        case 'f':
            out.add (12);
            break;
        case 'n':
            out.add (10);
            break;
        case 'r':
            out.add (13);
            break;
        case 't':
            out.add (9);
            break;
        case 'v':
            out.add (11);
            break;
        // Up to four hex digits form one raw code unit. "\x41" gives 'A', while "\x1F600" reads
        // only 1F60 and leaves '0' as text. With no digits, a plain 'x' is added.
        case 'x':
        {
            unsigned value = 0;
            int digits = 0;
            while (digits < 4 && i < s.size() && hexDigit (s[i]) >= 0)
                value = value * 16 + (unsigned)hexDigit (s[i++]), ++digits;
            if (digits == 0)
                out.add ('x');
            else
                out.units.push_back ((char16_t)value);
            break;
        }
        default:
            // Up to three octal digits form one code unit, so "\101" gives 65 ('A'). The largest
            // possible value is 0777 = 511.
            if (e >= '0' && e <= '7')
            {
                unsigned value = (unsigned)(e - '0');
                for (int digits = 1; digits < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++digits)
                    value = value * 8 + (unsigned)(s[i++] - '0');
                out.units.push_back ((char16_t)value);
            }
            else
                out.add ((juce::juce_wchar)e); // \\, \", \[, \] and any other character stand for themselves
        }
    }
    return false;
}

// Compares the ASCII prefix against s from position i. A string too short to hold the prefix gives
// false.
bool startsWith (const std::u32string& s, size_t i, const char* prefix)
{
    for (; *prefix != 0; ++prefix, ++i)
        if (i >= s.size() || s[i] != (char32_t)(unsigned char)*prefix)
            return false;
    return true;
}

// "hex:" / "hex(N):" data: bytes in hexadecimal separated by commas, blanks allowed.
bool readHexBytes (const std::u32string& s, size_t i, juce::MemoryBlock& out)
{
    // Each byte must be two adjacent hex digits. A lone digit or any other character fails the
    // whole value. Data with no bytes gives an empty block and true.
    while (i < s.size())
    {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ','))
            ++i;
        if (i >= s.size())
            break;
        int hi = hexDigit (s[i]);
        int lo = i + 1 < s.size() ? hexDigit (s[i + 1]) : -1;
        if (hi < 0 || lo < 0)
            return false;
        const char byte = (char)(hi * 16 + lo);
        out.append (&byte, 1);
        i += 2;
    }
    return true;
}

// Reads up to eight hex digits, so "(7):" gives type 7. On success, i ends just past the ':'.
bool readTypeNumber (const std::u32string& s, size_t& i, int& type)
{
    // s[i] is '(' of "(N):"; N is hexadecimal
    ++i;
    unsigned value = 0;
    int digits = 0;
    while (i < s.size() && hexDigit (s[i]) >= 0 && digits < 8)
        value = value * 16 + (unsigned)hexDigit (s[i++]), ++digits;
    if (digits == 0 || !startsWith (s, i, "):"))
        return false;
    i += 2;
    type = (int)value;
    return true;
}

// The data after "=": a quoted string, str(N):"...", hex:..., hex(N):..., dword:XXXXXXXX.
bool readData (const std::u32string& s, size_t i, RegistryHive::Value& value)
{
    // A plain quoted string is stored as type 1 (regString).
    if (i < s.size() && s[i] == '"')
    {
        Utf16Builder text;
        ++i;
        if (!readEscaped (s, i, '"', text))
            return false;
        value.type = RegistryHive::regString;
        value.data = text.toRegistryString();
        return true;
    }
    if (startsWith (s, i, "str("))
    {
        // Adding 3 leaves i on the '(' that readTypeNumber expects.
        i += 3;
        int type = 0;
        Utf16Builder text;
        if (!readTypeNumber (s, i, type) || i >= s.size() || s[i] != '"')
            return false;
        ++i;
        if (!readEscaped (s, i, '"', text))
            return false;
        value.type = type;
        value.data = text.toRegistryString();
        return true;
    }
    if (startsWith (s, i, "hex:") || startsWith (s, i, "hex("))
    {
        int type = RegistryHive::regBinary;
        // This leaves i on ':' or '('. A plain "hex:" keeps the binary type, while
        // "hex(7):41,00,00,00" gives type 7 with four bytes.
        i += 3;
        if (s[i] == '(')
        {
            if (!readTypeNumber (s, i, type))
                return false;
        }
        else
            ++i;
        value.type = type;
        return readHexBytes (s, i, value.data);
    }
    if (startsWith (s, i, "dword:"))
    {
        i += 6;
        uint32_t number = 0;
        int digits = 0;
        while (i < s.size() && hexDigit (s[i]) >= 0 && digits < 8)
            number = number * 16 + (uint32_t)hexDigit (s[i++]), ++digits;
        if (digits == 0)
            return false;
        value.type = RegistryHive::regDword;
        const char bytes[4] = {(char)(number & 0xff), (char)((number >> 8) & 0xff), (char)((number >> 16) & 0xff),
                               (char)(number >> 24)};
        value.data.append (bytes, 4);
        return true;
    }
    return false;
}

// One element per code point, so indexes into the result are character positions.
std::u32string toU32 (const juce::String& line)
{
    std::u32string out;
    for (auto p = line.getCharPointer(); !p.isEmpty();)
        out.push_back ((char32_t)p.getAndAdvance());
    return out;
}

// Trailing blanks after the backslash still count as a continuation.
bool endsWithContinuation (const juce::String& line)
{
    return line.trimEnd().endsWithChar ('\\');
}
} // namespace

RegistryHive RegistryHive::load (const juce::File& file)
{
    juce::MemoryBlock bytes;
    if (!file.existsAsFile() || !file.loadFileAsData (bytes))
        return {};
    // createStringFromData recognises UTF-8 and UTF-16 byte-order marks.
    return parse (juce::String::createStringFromData (bytes.getData(), (int)bytes.getSize()));
}

RegistryHive RegistryHive::parse (const juce::String& text)
{
    RegistryHive hive;
    juce::StringArray lines;
    lines.addLines (text);

    juce::String currentKey;
    // A key line that cannot be read sets inKey to false, so the values that follow are skipped
    // instead of landing in the previous key.
    bool inKey = false;

    for (int n = 0; n < lines.size(); ++n)
    {
        auto line = lines[n].trimStart();
        if (line.startsWithChar ('['))
        {
            auto s = toU32 (line);
            size_t i = 1;
            Utf16Builder name;
            // The name ends at the first unescaped ']'; anything after it on the line is ignored.
            inKey = readEscaped (s, i, ']', name);
            if (inKey)
            {
                currentKey = normalisePath (name.toString());
                // A name made only of backslashes normalises to empty and is refused.
                inKey = currentKey.isNotEmpty();
                if (inKey)
                    hive.addKey (currentKey);
            }
            continue;
        }
        if (!inKey || !(line.startsWithChar ('"') || line.startsWithChar ('@')))
            continue; // header, comments (;), metadata (#time, #class, #link), blank lines

        // Binary data may continue over several lines, each but the last ending with a backslash.
        auto s = toU32 (line);
        size_t i = 0;
        Utf16Builder valueName;
        // '@' is the key's default value. Its name stays empty, which is what readString's ""
        // looks up.
        if (s[0] == '@')
            i = 1;
        else
        {
            i = 1;
            if (!readEscaped (s, i, '"', valueName))
                continue;
        }
        // The '=' must follow the name directly, with no blanks between them.
        if (i >= s.size() || s[i] != '=')
            continue;
        ++i;
        // Only hex data is joined. The backslash is dropped and each following line is trimmed, so
        // "hex:01,02,\" followed by "  03" becomes "hex:01,02,03".
        if (startsWith (s, i, "hex"))
        {
            while (endsWithContinuation (line) && n + 1 < lines.size())
            {
                line = line.trimEnd().dropLastCharacters (1) + lines[++n].trim();
            }
            // The text before i is unchanged by joining, so i still points just past '='.
            s = toU32 (line);
        }
        Value value;
        if (readData (s, i, value))
            hive.keys[currentKey][valueName.toString().toLowerCase()] = std::move (value);
    }
    return hive;
}

// Empty segments are removed and the result is lower-cased, so "\Software\\Wine\" becomes
// "software\wine".
juce::String RegistryHive::normalisePath (const juce::String& keyPath)
{
    juce::StringArray parts;
    parts.addTokens (keyPath, "\\", {});
    parts.removeEmptyStrings (false);
    return parts.joinIntoString ("\\").toLowerCase();
}

void RegistryHive::addKey (const juce::String& normalised)
{
    // A key's parents exist even when the file lists only the key itself.
    auto path = normalised;
    // The loop stops at the first ancestor already present, since that ancestor's own parents were
    // added with it. For a top-level name, upToLastOccurrenceOf returns the name unchanged; it was
    // just added, so the loop ends.
    while (path.isNotEmpty() && keys.find (path) == keys.end())
    {
        keys[path];
        path = path.upToLastOccurrenceOf ("\\", false, false);
    }
}

bool RegistryHive::keyExists (const juce::String& keyPath) const
{
    auto path = normalisePath (keyPath);
    // The root itself (an empty path) is reported as missing.
    return path.isNotEmpty() && keys.find (path) != keys.end();
}

const RegistryHive::Value* RegistryHive::findValue (const juce::String& keyPath, const juce::String& valueName) const
{
    auto key = keys.find (normalisePath (keyPath));
    if (key == keys.end())
        return nullptr;
    // Lower-cased to match how parse stored the names.
    auto value = key->second.find (valueName.toLowerCase());
    return value == key->second.end() ? nullptr : &value->second;
}

juce::String RegistryHive::readString (const juce::String& keyPath, const juce::String& valueName) const
{
    auto* value = findValue (keyPath, valueName);
    if (value == nullptr || (value->type != regString && value->type != regExpandString))
        return {};
    Utf16Builder text;
    auto* bytes = static_cast<const unsigned char*> (value->data.getData());
    // Reads whole UTF-16LE units and stops at the first zero unit. An odd trailing byte is
    // ignored.
    for (size_t i = 0; i + 1 < value->data.getSize(); i += 2)
    {
        auto unit = (char16_t)(bytes[i] | (bytes[i + 1] << 8));
        if (unit == 0)
            break;
        text.units.push_back (unit);
    }
    return text.toString();
}
} // namespace qlm
