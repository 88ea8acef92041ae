#include "core/Log.h"

#include "core/AppInfo.h"

#include <cwctype>
#include <string>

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
size_t findIgnoringCase (const Text& text, const Text& key, size_t from)
{
    if (key.size() > text.size())
        return Text::npos;

    for (size_t p = from; p + key.size() <= text.size(); ++p)
    {
        size_t i = 0;
        while (i < key.size() && asciiLower (text[p + i]) == key[i])
            ++i;
        if (i == key.size())
            return p;
    }
    return Text::npos;
}

// The Unicode White_Space property, independent of the process locale.
bool isUnicodeWhitespace (char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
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

bool isKeySeparator (char32_t c)
{
    return c == U'"' || c == U'\'' || c == U' ' || c == U':' || c == U'=';
}

bool endsValue (char32_t c)
{
    return c == U'"' || c == U'\'' || c == U',' || c == U'&' || c == U' ' || c == U'}' || c == U';' || c == U'\n';
}

bool isAuthScheme (const Text& word)
{
    Text lower;
    for (auto c : word)
        lower += asciiLower (c);
    return lower == U"bearer" || lower == U"basic";
}

bool isQuote (char32_t c)
{
    return c == U'"' || c == U'\'';
}

// Where the value a key names lies: [start, end). The key occupies [p, keyEnd) and the
// separators after it end at s.
std::pair<size_t, size_t> valueRange (const Text& t, size_t p, size_t keyEnd, size_t s)
{
    const auto n = t.size();

    // The last quote among the separators opens the value, unless it closes a quoted key
    // or an empty "" pair. A quoted value runs to its closing quote, escapes included, so
    // a secret holding spaces, commas or escaped quotes is covered whole.
    auto q = Text::npos;
    for (auto i = keyEnd; i < s; ++i)
        if (isQuote (t[i]))
            q = i;

    if (q != Text::npos)
    {
        const bool closesKey = q == keyEnd && p > 0 && t[p - 1] == t[q];
        const bool emptyPair = q > keyEnd && t[q - 1] == t[q];
        if (!closesKey && !emptyPair)
        {
            auto e = q + 1;
            while (e < n && t[e] != t[q])
                e += (t[e] == U'\\' && e + 1 < n) ? 2 : 1;
            return {q + 1, std::min (e, n)};
        }
    }

    size_t e = s;
    while (e < n && !endsValue (t[e]))
        ++e;

    // "Authorization: Bearer <token>": the scheme word alone is no secret, the word after it is.
    if (e < n && t[e] == U' ' && isAuthScheme (t.substr (s, e - s)))
    {
        auto credentialsEnd = e + 1;
        while (credentialsEnd < n && !endsValue (t[credentialsEnd]))
            ++credentialsEnd;
        if (credentialsEnd > e + 1)
            e = credentialsEnd;
    }
    return {s, e};
}

void keyPass (Text& t)
{
    for (const auto& key : redactionKeys())
    {
        size_t from = 0;
        for (;;)
        {
            const auto p = findIgnoringCase (t, key, from);
            if (p == Text::npos)
                break;

            const auto keyEnd = p + key.size();
            auto s = keyEnd;
            while (s < t.size() && isKeySeparator (t[s]))
                ++s;

            from = s;
            if (s == keyEnd || s >= t.size())
                continue;

            const auto [start, end] = valueRange (t, p, keyEnd, s);
            if (end > start)
            {
                t.replace (start, end - start, redactedMark);
                from = start + redactedMark.size();
            }
        }
    }
}

void bearerPass (Text& t)
{
    const Text word = U"bearer ";
    size_t from = 0;
    for (;;)
    {
        const auto p = findIgnoringCase (t, word, from);
        if (p == Text::npos)
            break;

        const auto s = p + word.size();
        auto e = s;
        while (e < t.size() && !isUnicodeWhitespace (t[e]) && t[e] != U'"' && t[e] != U'\'')
            ++e;

        t.replace (s, e - s, redactedMark);
        from = s + redactedMark.size();
    }
}

void tokenPass (Text& t)
{
    size_t from = 0;
    for (;;)
    {
        const auto p = t.find (U"eyJ", from);
        if (p == Text::npos)
            break;

        auto e = p;
        int dots = 0;
        while (e < t.size() && (isLetterOrDigit (t[e]) || t[e] == U'.' || t[e] == U'-' || t[e] == U'_'))
        {
            if (t[e] == U'.')
                ++dots;
            ++e;
        }

        if (dots >= 2 && e - p > 20)
        {
            t.replace (p, e - p, jwtMark);
            from = p + jwtMark.size();
        }
        else
        {
            from = e + 1;
        }
    }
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
    juce::String s;
    s.preallocateBytes (t.size());
    for (auto c : t)
        s += static_cast<juce::juce_wchar> (c);
    return s;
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

    auto text = redact (message).removeCharacters ("\r").replace ("\n", " | ");
    auto line =
        juce::Time::getCurrentTime().toISO8601 (true) + " " + levelName (level) + " [" + category + "] " + text + "\n";

    juce::FileOutputStream out (file);
    if (out.openedOk())
        out.writeText (line, false, false, nullptr);
}

juce::String Log::redact (const juce::String& text)
{
    auto t = toText (text);
    keyPass (t);
    bearerPass (t);
    tokenPass (t);
    return fromText (t);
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

    auto logs = dir.findChildFiles (juce::File::findFiles, false, "*.log");
    if (logs.isEmpty())
    {
        error = "There is no log to export yet.";
        return false;
    }

    if (target.getFileExtension().equalsIgnoreCase (".zip"))
    {
        juce::ZipFile::Builder zip;
        for (const auto& f : logs)
            zip.addFile (f, 6, f.getFileName());

        bool written = false;
        {
            juce::FileOutputStream out (target, 16384);
            if (!out.openedOk())
            {
                error = "Could not write " + target.getFullPathName();
                return false;
            }

            out.setPosition (0);
            written = out.truncate().wasOk() && zip.writeToStream (out, nullptr);
            out.flush();
            written = written && out.getStatus().wasOk();
        }

        if (!written)
        {
            // A broken archive is not left behind as if it were the export.
            target.deleteFile();
            error = "Could not write the zip archive.";
            return false;
        }
        return true;
    }

    target.createDirectory();
    for (const auto& f : logs)
    {
        if (!f.copyFileTo (target.getChildFile (f.getFileName())))
        {
            error = "Could not copy " + f.getFileName();
            return false;
        }
    }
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
