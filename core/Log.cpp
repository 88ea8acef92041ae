#include "core/Log.h"

#include "core/AppInfo.h"
#include "core/TimeStamp.h"

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#if !JUCE_WINDOWS
#include <locale.h>
#include <wctype.h>
#endif

namespace qlm
{
namespace
{
constexpr juce::int64 rotateAtBytes = 2 * 1024 * 1024;

using Text = std::u32string;
constexpr auto none = Text::npos;

const Text redactedMark = U"[redacted]";
const Text jwtMark = U"[jwt-redacted]";

// Built once, also when the first writes race.
const std::vector<Text>& redactionKeys()
{
    static const std::vector<Text> keys{U"password",      U"passwd",       U"pwd",           U"token",
                                        U"refresh_token", U"access_token", U"authorization", U"secret",
                                        U"private_key",   U"api_key",      U"x-admin-key",   U"serial"};
    return keys;
}

char32_t asciiLower (char32_t c)
{
    return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c;
}

// Keys are lower-case ASCII, so folding ASCII letters of the text is enough.
bool matchesAt (const Text& text, size_t p, const Text& key)
{
    if (p + key.size() > text.size())
        return false;

    for (size_t i = 0; i < key.size(); ++i)
        if (asciiLower (text[p + i]) != key[i])
            return false;

    return true;
}

size_t findIgnoringCase (const Text& text, const Text& key, size_t from)
{
    for (auto p = from; p + key.size() <= text.size(); ++p)
        if (matchesAt (text, p, key))
            return p;

    return none;
}

// The Unicode White_Space property, independent of the process locale.
bool isUnicodeWhitespace (char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The characters that end a line for Unicode (and so for some log viewers).
bool isLineBreak (char32_t c)
{
    return (c >= 0x0a && c <= 0x0d) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Blank within a line, the invisible separators included.
bool isBlank (char32_t c)
{
    return (isUnicodeWhitespace (c) && !isLineBreak (c)) || c == 0x180e || c == 0x200b || c == 0x2060 || c == 0xfeff;
}

// Letters and digits of any script. The C locale a program starts in classifies only
// ASCII on Linux, so a Unicode locale is asked there.
bool isLetterOrDigit (char32_t c)
{
    if (c < 0x80)
        return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');

#if JUCE_WINDOWS
    return c <= 0xffff && std::iswalnum (static_cast<wint_t> (c)) != 0;
#else
    static const locale_t unicode = newlocale (LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t> (nullptr));
    return unicode != static_cast<locale_t> (nullptr) ? iswalnum_l (static_cast<wint_t> (c), unicode) != 0
                                                      : std::iswalnum (static_cast<wint_t> (c)) != 0;
#endif
}

bool isQuote (char32_t c)
{
    return c == U'"' || c == U'\'';
}

//==============================================================================
// The three passes every message goes through, to the letter. They run on cells: each
// character of the changed text with its position in the original text, so that the
// further passes below can hide more of the original without undoing any of these.
constexpr int32_t markCell = -1;

struct Cells
{
    Text chars;
    std::vector<int32_t> origins;

    size_t size() const { return chars.size(); }

    void reserve (size_t n)
    {
        chars.reserve (n);
        origins.reserve (n);
    }

    void appendFrom (const Cells& other, size_t from, size_t to)
    {
        chars.append (other.chars, from, to - from);
        origins.insert (origins.end(), other.origins.begin() + (std::ptrdiff_t)from,
                        other.origins.begin() + (std::ptrdiff_t)to);
    }

    void appendMark (const Text& mark)
    {
        chars += mark;
        origins.insert (origins.end(), mark.size(), markCell);
    }
};

bool isKeySeparator (char32_t c)
{
    return c == U'"' || c == U'\'' || c == U' ' || c == U':' || c == U'=';
}

bool endsValue (char32_t c)
{
    return c == U'"' || c == U'\'' || c == U',' || c == U'&' || c == U' ' || c == U'}' || c == U';' || c == U'\n';
}

// A replacement never moves a later search back: each pass copies the text once.
void keyPass (Cells& cells, const Text& key)
{
    const auto& in = cells;
    Cells out;
    const auto& t = in.chars;
    const auto n = t.size();
    size_t copied = 0, from = 0;

    for (;;)
    {
        const auto p = findIgnoringCase (t, key, from);
        if (p == none)
            break;

        const auto keyEnd = p + key.size();
        auto s = keyEnd;
        while (s < n && isKeySeparator (t[s]))
            ++s;

        from = s;
        if (s == keyEnd || s >= n)
            continue;

        auto e = s;
        while (e < n && !endsValue (t[e]))
            ++e;

        if (e > s)
        {
            out.appendFrom (in, copied, s);
            out.appendMark (redactedMark);
            copied = from = e;
        }
    }

    // copied moves only at a replacement: a pass that changed nothing copies nothing.
    if (copied > 0)
    {
        out.appendFrom (in, copied, n);
        cells = std::move (out);
    }
}

void bearerPass (Cells& cells)
{
    static const Text word = U"bearer ";
    const auto& in = cells;
    Cells out;
    const auto& t = in.chars;
    const auto n = t.size();
    size_t copied = 0, from = 0;

    for (;;)
    {
        const auto p = findIgnoringCase (t, word, from);
        if (p == none)
            break;

        const auto s = p + word.size();
        auto e = s;
        while (e < n && !isUnicodeWhitespace (t[e]) && !isQuote (t[e]))
            ++e;

        out.appendFrom (in, copied, s);
        out.appendMark (redactedMark);
        copied = from = e;
    }

    if (copied > 0)
    {
        out.appendFrom (in, copied, n);
        cells = std::move (out);
    }
}

void tokenPass (Cells& cells)
{
    const auto& in = cells;
    Cells out;
    const auto& t = in.chars;
    const auto n = t.size();
    size_t copied = 0, from = 0;

    for (;;)
    {
        const auto p = t.find (U"eyJ", from);
        if (p == none)
            break;

        auto e = p;
        int dots = 0;
        while (e < n && (isLetterOrDigit (t[e]) || t[e] == U'.' || t[e] == U'-' || t[e] == U'_'))
        {
            if (t[e] == U'.')
                ++dots;
            ++e;
        }

        if (dots >= 2 && e - p > 20)
        {
            out.appendFrom (in, copied, p);
            out.appendMark (jwtMark);
            copied = from = e;
        }
        else
        {
            from = e + 1;
        }
    }

    if (copied > 0)
    {
        out.appendFrom (in, copied, n);
        cells = std::move (out);
    }
}

//==============================================================================
// Further passes, over the original text: shapes the passes above leave readable. Every
// key or "bearer" that introduces a value (a marker) gets its own value range, which ends
// before the next marker, so no range hides another marker from its own rule.
struct Marker
{
    size_t start = 0;
    size_t valueStart = 0; // after the separators
    size_t hideFrom = 0;   // where hiding may begin
    size_t assign = none;  // the last ":" or "=" among the separators
    size_t separatorsFrom = 0;
    bool bearer = false;
    bool words = false; // the value may hold blanks
};

// Passwords and authorisation values (a scheme, then credentials) may hold blanks; tokens,
// keys and serials are one word.
bool valueMayHoldBlanks (const Text& key)
{
    return key == U"password" || key == U"passwd" || key == U"pwd" || key == U"secret" || key == U"authorization";
}

// Separators of a key: quotes (also escaped ones, as in JSON held in a JSON string), ":",
// "=" and blanks of any kind and length; after a ":" or "=" also line breaks, so a value on
// the next line is still the key's.
size_t skipKeySeparators (const Text& t, size_t from, size_t& assign)
{
    auto s = from;
    while (s < t.size())
    {
        const auto c = t[s];
        if (c == U':' || c == U'=')
            assign = s;
        else if (c == U'\\' && s + 1 < t.size() && isQuote (t[s + 1]))
            ++s;
        else if (!isQuote (c) && !isBlank (c) && !(isLineBreak (c) && assign != none))
            break;
        ++s;
    }
    return s;
}

std::vector<Marker> findMarkers (const Text& t)
{
    static const Text bearer = U"bearer";
    std::vector<Marker> markers;

    for (size_t p = 0; p < t.size(); ++p)
    {
        const auto c = asciiLower (t[p]);

        for (const auto& key : redactionKeys())
        {
            if (key[0] != c || !matchesAt (t, p, key))
                continue;

            Marker m;
            m.start = p;
            m.separatorsFrom = p + key.size();
            m.valueStart = skipKeySeparators (t, m.separatorsFrom, m.assign);
            m.hideFrom = m.valueStart;
            m.words = valueMayHoldBlanks (key);
            if (m.valueStart > m.separatorsFrom)
                markers.push_back (m);
        }

        if (c == U'b' && matchesAt (t, p, bearer))
        {
            Marker m;
            m.start = p;
            m.bearer = true;
            m.separatorsFrom = p + bearer.size();
            m.valueStart = m.separatorsFrom;
            while (m.valueStart < t.size() && (isUnicodeWhitespace (t[m.valueStart]) || isBlank (t[m.valueStart])))
                ++m.valueStart;
            // Like the pass above, the first blank stays: the rest of the run goes with the token.
            m.hideFrom = m.separatorsFrom + 1;
            if (m.valueStart > m.separatorsFrom)
                markers.push_back (m);
        }
    }

    return markers;
}

// Where a quote's value ends, for every start at once, so that measuring many values
// stays linear: the first unescaped quote of that kind or line break at or after i, else
// the end. Built only when a quoted value is met.
std::vector<uint32_t> closingQuotes (const Text& t, char32_t quote)
{
    const auto n = t.size();
    std::vector<uint32_t> close (n + 2, (uint32_t)n);

    for (auto i = n; i-- > 0;)
    {
        if (t[i] == U'\\' && i + 1 < n && !isLineBreak (t[i + 1]))
            close[i] = close[i + 2];
        else if (t[i] == quote || isLineBreak (t[i]))
            close[i] = (uint32_t)i;
        else
            close[i] = close[i + 1];
    }

    return close;
}

// The same for a value opened by an escaped quote: it ends at the next escaped quote of
// that kind (the backslash's position) or line break.
std::vector<uint32_t> escapedClosingQuotes (const Text& t, char32_t quote)
{
    const auto n = t.size();
    std::vector<uint32_t> close (n + 1, (uint32_t)n);

    for (auto i = n; i-- > 0;)
        close[i] = (t[i] == U'\\' && i + 1 < n && t[i + 1] == quote) || isLineBreak (t[i]) ? (uint32_t)i : close[i + 1];

    return close;
}

class FurtherPasses
{
public:
    explicit FurtherPasses (const Text& text) : t (text), markers (findMarkers (text)) {}

    // Which characters of the original text to hide; empty when none.
    std::vector<bool> hidden()
    {
        if (markers.empty())
            return {};

        std::vector<bool> result (t.size(), false);

        for (const auto& m : markers)
        {
            // Up to the first marker that starts after the value's first character.
            const auto next = std::upper_bound (markers.begin(), markers.end(), m.valueStart,
                                                [] (size_t at, const Marker& other) { return at < other.start; });
            const auto stop = next != markers.end() ? next->start : t.size();

            size_t start = m.valueStart;
            const auto end = valueEnd (m, start, stop);
            if (trimmed (start, end) <= start)
                continue;

            for (auto i = std::min (m.hideFrom, start); i < end; ++i)
                result[i] = true;
        }

        return result;
    }

private:
    size_t trimmed (size_t start, size_t end) const
    {
        while (end > start && isBlank (t[end - 1]))
            --end;
        return end;
    }

    // Where the value a marker introduces ends, never past stop; start may move to the
    // character after an opening quote.
    size_t valueEnd (const Marker& m, size_t& start, size_t stop)
    {
        if (m.bearer)
        {
            auto e = start;
            while (e < stop && !isUnicodeWhitespace (t[e]) && !isBlank (t[e]) && !isQuote (t[e]))
                ++e;
            return e;
        }

        if (m.assign != none)
        {
            // A quote after the ":" or "=" whose closing quote is on the same line opens the
            // value, which runs to that quote, escapes included: blanks, commas and semicolons
            // of a quoted secret are covered. A quote without one closes something earlier.
            for (auto q = m.assign + 1; q < m.valueStart; ++q)
            {
                if (!isQuote (t[q]))
                    continue;

                const bool escaped = t[q - 1] == U'\\';
                const auto close = (escaped ? escapedClosing (t[q]) : closing (t[q]))[q + 1];
                if (close < t.size() && !isLineBreak (t[close]))
                {
                    start = q + 1;
                    return close <= stop ? (size_t)close : trimmed (start, stop);
                }
                break;
            }

            // Unquoted, a password or an authorisation value: every word up to the end of
            // the field; the blanks before the field's end stay.
            if (m.words)
            {
                auto e = start;
                while (e < stop && !isQuote (t[e]) && !isLineBreak (t[e]) && t[e] != U',' && t[e] != U'&' &&
                       t[e] != U';' && t[e] != U'}')
                    ++e;
                return trimmed (start, e);
            }
        }

        // One word, as the pass above takes, whatever the blanks before it.
        auto e = start;
        while (e < stop && !isUnicodeWhitespace (t[e]) && !isBlank (t[e]) && !isQuote (t[e]) && t[e] != U',' &&
               t[e] != U'&' && t[e] != U';' && t[e] != U'}' &&
               !(t[e] == U'\\' && e + 1 < t.size() && isQuote (t[e + 1])))
            ++e;
        return e;
    }

    const std::vector<uint32_t>& closing (char32_t quote)
    {
        auto& table = quote == U'"' ? doubleQuotes : singleQuotes;
        if (table.empty())
            table = closingQuotes (t, quote);
        return table;
    }

    const std::vector<uint32_t>& escapedClosing (char32_t quote)
    {
        auto& table = quote == U'"' ? escapedDoubleQuotes : escapedSingleQuotes;
        if (table.empty())
            table = escapedClosingQuotes (t, quote);
        return table;
    }

    const Text& t;
    const std::vector<Marker> markers;
    std::vector<uint32_t> doubleQuotes, singleQuotes, escapedDoubleQuotes, escapedSingleQuotes;
};

// The passes' text with the further hidden characters taken out: each run of them, with
// the marks it touches, becomes one mark. Text the passes kept and nobody hides stays.
Text merge (const Cells& cells, const std::vector<bool>& hidden)
{
    if (hidden.empty())
        return cells.chars;

    Text out;
    out.reserve (cells.size());
    const auto n = cells.size();

    auto isHidden = [&] (size_t i) { return cells.origins[i] != markCell && hidden[(size_t)cells.origins[i]]; };
    auto isMark = [&] (size_t i) { return cells.origins[i] == markCell; };

    for (size_t i = 0; i < n;)
    {
        if (!isHidden (i) && !isMark (i))
        {
            out += cells.chars[i++];
            continue;
        }

        auto j = i;
        bool hides = false;
        while (j < n && (isHidden (j) || isMark (j)))
            hides = isHidden (j++) || hides;

        if (hides)
            out += redactedMark;
        else
            out.append (cells.chars, i, j - i);
        i = j;
    }

    return out;
}

Text redacted (const Text& original)
{
    Cells cells;
    cells.chars = original;
    cells.origins.resize (original.size());
    for (size_t i = 0; i < original.size(); ++i)
        cells.origins[i] = (int32_t)i;

    for (const auto& key : redactionKeys())
        keyPass (cells, key);
    bearerPass (cells);
    tokenPass (cells);

    return merge (cells, FurtherPasses (original).hidden());
}

Text toText (const juce::String& s)
{
    Text t;
    for (auto p = s.getCharPointer(); !p.isEmpty();)
        t += static_cast<char32_t> (p.getAndAdvance());
    return t;
}

juce::String fromText (const Text& t)
{
    return juce::String (
        juce::CharPointer_UTF32 (reinterpret_cast<const juce::CharPointer_UTF32::CharType*> (t.c_str())));
}

// One line per message: CR goes, every other line end becomes " | ".
Text onOneLine (const Text& t)
{
    Text out;
    out.reserve (t.size());
    for (auto c : t)
    {
        if (c == U'\r')
            continue;
        if (c == U'\n' || c == 0x85 || c == 0x2028 || c == 0x2029)
            out += U" | ";
        else
            out += c;
    }
    return out;
}
// Only regular files whose names are plain on every system go into an export: a name
// holding a folder separator or a drive (possible in a folder on Linux) would place the
// entry elsewhere when the archive is unpacked, and a link would be stored as a link.
bool isExportable (const juce::File& f)
{
    const auto name = f.getFileName();
    if (name.isEmpty() || name == "." || name == ".." || name.containsAnyOf ("\\/:*?\"<>|") || f.isSymbolicLink())
        return false;

    for (auto p = name.getCharPointer(); !p.isEmpty();)
        if (p.getAndAdvance() < 0x20)
            return false;

    return true;
}
} // namespace

namespace
{
juce::String cut (const juce::String& text, int maxChars)
{
    const auto length = text.length();
    if (length <= maxChars)
        return text;

    return text.substring (0, maxChars) + "... [" + juce::String (length - maxChars) + " characters cut]";
}
} // namespace

Log::Log (const juce::File& folder, const juce::String& fileName) : dir (folder), file (folder.getChildFile (fileName))
{
    dir.createDirectory();
    write (Info, "log",
           juce::String ("QELO License Manager ") + AppInfo::version + " started (" +
               juce::SystemStats::getOperatingSystemName() + ")");
}

Log::~Log()
{
    write (Info, "log", "log closed");
}

void Log::write (Level level, const juce::String& category, const juce::String& message)
{
    const juce::ScopedLock sl (lock);

    rotateIfNeeded();

    const auto text = cut (fromText (onOneLine (redacted (toText (message)))), maxMessageChars);
    auto line =
        localTimeStamp() + " " + levelName (level) + " [" + category + "] " + text + "\n";

    juce::FileOutputStream out (file);
    if (out.openedOk())
        out.writeText (line, false, false, nullptr);
}

juce::String Log::redact (const juce::String& text)
{
    return fromText (redacted (toText (text)));
}

juce::String Log::fromServer (const juce::String& text)
{
    // Scrubbed before the cut: a cut through a secret could leave a part the passes no longer
    // see. A flood is scrubbed only as far as its head, which is far longer than what is shown
    // and than any secret, so a megabyte from the server costs no more than a short text.
    const auto length = text.length();
    if (length <= maxScrubbedServerChars)
        return cut (redact (text), maxServerChars);

    const auto head = redact (text.substring (0, maxScrubbedServerChars));
    const auto shown = juce::jmin (maxServerChars, head.length());
    const auto total = head.length() + (length - maxScrubbedServerChars);
    return head.substring (0, shown) + "... [" + juce::String (total - shown) + " characters cut]";
}

juce::File Log::generation (int number) const
{
    return dir.getChildFile (file.getFileNameWithoutExtension() + "." + juce::String (number) + ".log");
}

void Log::rotateIfNeeded()
{
    const juce::ScopedLock sl (lock);

    if (!file.existsAsFile() || file.getSize() < rotateAtBytes)
        return;

    generation (2).deleteFile();
    if (generation (1).existsAsFile())
        generation (1).moveFileTo (generation (2));
    file.moveFileTo (generation (1));
}

bool Log::exportSupportLog (const juce::File& target, juce::String& error)
{
    const juce::ScopedLock sl (lock);

    // The user sees the error; the log keeps it with the system's reason for support.
    const auto fail = [&] (const juce::String& text, const juce::String& reason) {
        error = text;
        write (Warning, "log", "support log export failed: " + text + (reason.isEmpty() ? juce::String() : " (" + reason + ")"));
        return false;
    };

    auto logs = dir.findChildFiles (juce::File::findFiles, false, "*.log");
    logs.removeIf ([] (const juce::File& f) { return !isExportable (f); });
    if (logs.isEmpty())
        return fail ("There is no log to export yet.", {});

    if (target.getFileExtension().equalsIgnoreCase (".zip"))
    {
        juce::ZipFile::Builder zip;
        for (const auto& f : logs)
            zip.addFile (f, 6, f.getFileName());

        bool written = false;
        juce::String reason;
        {
            juce::FileOutputStream out (target, 16384);
            if (!out.openedOk())
                return fail ("Could not write " + target.getFullPathName(), out.getStatus().getErrorMessage());

            out.setPosition (0);
            written = out.truncate().wasOk() && zip.writeToStream (out, nullptr);
            out.flush();
            written = written && out.getStatus().wasOk();
            reason = out.getStatus().getErrorMessage();
        }

        if (!written)
        {
            // A broken archive is not left behind as if it were the export.
            target.deleteFile();
            return fail ("Could not write the zip archive.", reason);
        }
        return true;
    }

    const auto made = target.createDirectory();
    for (const auto& f : logs)
        if (!f.copyFileTo (target.getChildFile (f.getFileName())))
            return fail ("Could not copy " + f.getFileName(),
                         made.failed() ? made.getErrorMessage() : juce::String());
    return true;
}

juce::String Log::levelName (Level level)
{
    switch (level)
    {
    case Debug:
        return "DEBUG";
    case Info:
        return "INFO ";
    case Warning:
        return "WARN ";
    case Error:
    default:
        return "ERROR";
    }
}
} // namespace qlm
