/*
 * Keeps the per-user settings as one JSON object in memory, guarded by rootLock. The constructor
 * loads it from settings.json and adds a client_id when none is stored. Getters and setters touch
 * only that object; save writes it through a temporary file that replaces the target only after a
 * complete write, and reload parses the file again, moving unparsable content aside. The API base
 * is resolved on every call: the environment variable first, then the stored key, then the
 * built-in default, each candidate checked by validateApiBase.
 */
#include "core/Settings.h"

#include "core/AppInfo.h"
#include "core/JsonReaders.h"
#include "core/UrlOrigin.h"

namespace qlm
{
namespace
{
const char* const envApiBase = "QELO_API_BASE";
const char* const userInformationRefused = "user information (name or password) before the host is not accepted";

juce::String withoutTrailingSlashes (juce::String text)
{
    while (text.endsWithChar ('/'))
        text = text.dropLastCharacters (1);
    return text;
}

bool isObject (const juce::var& value)
{
    return value.getDynamicObject() != nullptr;
}

// Everything one open handle gives until its end. The framework's whole-file reads stop at
// the size the path has when asked, which is another file's once a second copy of the
// program has replaced this one meanwhile.
juce::String readWhole (const juce::File& file)
{
    juce::FileInputStream in (file);
    if (!in.openedOk())
        return {};

    juce::MemoryOutputStream bytes;
    char buffer[16384];
    for (;;)
    {
        // Reads stop at the first zero or negative count, so an error partway through returns
        // whatever was read until then.
        const int got = in.read (buffer, (int)sizeof (buffer));
        if (got <= 0)
            break;
        bytes.write (buffer, (size_t)got);
    }

    return bytes.toString();
}
} // namespace

Settings::Settings()
{
    const auto folder = appDataDirectory();
    folder.createDirectory();
    settingsFile = folder.getChildFile ("settings.json");
    readFile();

    const juce::ScopedLock sl (rootLock);
    if (root.getProperty ("client_id", {}).toString().isEmpty())
    {
        // readFile always leaves root holding an object, so getDynamicObject is non-null here; the
        // new identifier is written at once, so it persists even if save is never called.
        root.getDynamicObject()->setProperty ("client_id", juce::Uuid().toString());
        writeFile (root);
    }
}

Settings::~Settings() = default;

juce::File Settings::appDataDirectory()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("Qelo Audio")
        .getChildFile ("License Manager");
}

juce::File Settings::cacheDirectory()
{
    return appDataDirectory().getChildFile ("cache");
}
juce::File Settings::logsDirectory()
{
    return appDataDirectory().getChildFile ("logs");
}
juce::File Settings::downloadsDirectory()
{
    return appDataDirectory().getChildFile ("downloads");
}

juce::String Settings::apiBase() const
{
    return resolveApiBase (nullptr);
}

juce::String Settings::apiBaseRefusal() const
{
    juce::StringArray refusals;
    resolveApiBase (&refusals);
    return refusals.joinIntoString ("; ");
}

juce::String Settings::resolveApiBase (juce::StringArray* refusals) const
{
    const auto accepted = [refusals] (const juce::String& candidate, const char* source)
    {
        juce::String reason;
        // An empty candidate is passed over without a reason, so an unset variable falls through
        // to the next source silently.
        if (candidate.isEmpty())
            return false;
        if (validateApiBase (candidate, reason))
            return true;

        // Other refusals stay silent; this one is told since the value looks usable.
        if (refusals != nullptr && reason == userInformationRefused)
            refusals->add (juce::String (source) + " refused: " + reason);
        return false;
    };

    auto fromEnv = juce::SystemStats::getEnvironmentVariable (envApiBase, {}).trim();
    if (accepted (fromEnv, envApiBase))
        return withoutTrailingSlashes (fromEnv);

    auto fromFile = get ("api_base", {}).toString().trim();
    if (accepted (fromFile, "api_base"))
        return withoutTrailingSlashes (fromFile);

    return defaultApiBase();
}

juce::String Settings::defaultApiBase()
{
    return juce::String::fromUTF8 (AppInfo::defaultApiBase());
}

bool Settings::isApiBaseOverridden() const
{
    // Compares against the resolved base, so a configured value equal to the default, or one that
    // was refused, does not count as overridden.
    return apiBase() != defaultApiBase();
}

bool Settings::validateApiBase (const juce::String& candidate, juce::String& reason)
{
    // The framework's own well-formedness test only rejects empty text, so a URL also
    // needs a scheme and a host here.
    auto scheme = candidate.isEmpty() ? juce::String() : juce::URL (candidate).getScheme().toLowerCase();
    // UrlOrigin::of gives no host for text without "://" or with a backslash in the authority, so
    // such candidates fail here as not well formed.
    const auto host = UrlOrigin::of (candidate).host;

    if (scheme.isEmpty() || host.isEmpty())
    {
        reason = "not a well-formed URL";
        return false;
    }

    // A name or password before the host would be written to the log with every mention of
    // the base and sent by the transport as Basic authorisation.
    auto authority = candidate.fromFirstOccurrenceOf ("://", false, false);
    if (const int end = authority.indexOfAnyOf ("/?#"); end >= 0)
        authority = authority.substring (0, end);

    if (authority.containsChar ('@'))
    {
        reason = userInformationRefused;
        return false;
    }

    if (scheme == "https")
        return true;

    if (scheme == "http")
    {
        if (host == "127.0.0.1" || host == "localhost" || host == "::1")
            return true;

        reason = "plain http is only accepted for 127.0.0.1 / localhost (development)";
        return false;
    }

    reason = "scheme must be https";
    return false;
}

juce::String Settings::clientId() const
{
    return get ("client_id", {}).toString();
}

juce::String Settings::lastEmail() const
{
    return get ("last_email", juce::String()).toString();
}

void Settings::setLastEmail (const juce::String& email)
{
    set ("last_email", email);
}

bool Settings::rememberMe() const
{
    return static_cast<bool> (get ("remember_me", false));
}

void Settings::setRememberMe (bool remember)
{
    set ("remember_me", remember);
}

juce::var Settings::get (const juce::String& key, const juce::var& defaultValue) const
{
    if (key.isEmpty())
        return defaultValue;

    const juce::ScopedLock sl (rootLock);
    auto* object = root.getDynamicObject();
    const juce::Identifier id (key);
    // A stored property is returned even when its value is void; only a missing key gives the
    // default.
    return object != nullptr && object->hasProperty (id) ? object->getProperty (id) : defaultValue;
}

void Settings::set (const juce::String& key, const juce::var& value)
{
    if (key.isEmpty())
        return;

    const juce::ScopedLock sl (rootLock);
    root.getDynamicObject()->setProperty (key, value);
}

void Settings::save()
{
    const juce::ScopedLock sl (rootLock);
    // Serialising under rootLock keeps a concurrent set from changing the object during the write.
    writeFile (root);
}

void Settings::reload()
{
    readFile();
}

void Settings::readFile()
{
    juce::var parsed;
    const bool exists = settingsFile.existsAsFile();

    if (exists)
        parsed = parseJson (readWhole (settingsFile));

    if (!isObject (parsed))
    {
        // Whatever was there is kept beside the fresh file rather than overwritten.
        if (exists)
            settingsFile.moveFileTo (settingsFile.getSiblingFile ("settings.json.bad"));

        parsed = new juce::DynamicObject();
    }

    const juce::ScopedLock sl (rootLock);
    // Parsing and the file move happen outside the lock; only replacing root is locked, so readers
    // never see a half-built object.
    root = parsed;
}

void Settings::writeFile (const juce::var& content) const
{
    settingsFile.getParentDirectory().createDirectory();

    const auto text = juce::JSON::toString (content, false, 15);
    // The temporary file sits beside settingsFile and is deleted on destruction when it was not
    // moved over the target.
    juce::TemporaryFile temp (settingsFile);
    bool written = false;
    {
        juce::FileOutputStream out (temp.getFile());
        if (out.openedOk())
        {
            // Written as UTF-8 without a byte-order mark and with CRLF line endings; both
            // writeText's result and the stream status after flush must be good.
            written = out.writeText (text, false, false, "\r\n");
            out.flush();
            written = written && out.getStatus().wasOk();
        }
    }

    // A short write never replaces the file that is there.
    if (written)
        temp.overwriteTargetFileWithTemporary();
}
} // namespace qlm
