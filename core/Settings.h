#pragma once

#include <juce_core/juce_core.h>

namespace qlm
{
// The per-user "settings.json" and the application's data folders. Built first and
// destroyed last; readers run on worker threads while a login writes on the message thread.
class Settings
{
public:
    Settings();
    ~Settings();

    // Paths only: nothing is created here.
    static juce::File appDataDirectory();
    static juce::File cacheDirectory();
    static juce::File logsDirectory();
    static juce::File downloadsDirectory();

    // QELO_API_BASE, then "api_base", then the built-in default; recomputed on every call.
    juce::String apiBase() const;
    static juce::String defaultApiBase();
    bool isApiBaseOverridden() const;
    // Why a configured base was refused for holding user information, for the log at start;
    // the address itself is never repeated. Empty when no base was refused for that.
    juce::String apiBaseRefusal() const;
    // Writes the reason only when refusing.
    static bool validateApiBase (const juce::String& candidate, juce::String& reason);

    juce::String clientId() const;
    juce::String lastEmail() const;
    void setLastEmail (const juce::String& email);
    bool rememberMe() const;
    void setRememberMe (bool remember);

    juce::var get (const juce::String& key, const juce::var& defaultValue = {}) const;
    void set (const juce::String& key, const juce::var& value);

    // Setters change memory only; save writes the whole file.
    void save();
    void reload();

private:
    juce::String resolveApiBase (juce::StringArray* refusals) const;
    void readFile();
    void writeFile (const juce::var& content) const;

    juce::File settingsFile;
    juce::var root;
    mutable juce::CriticalSection rootLock;

    JUCE_DECLARE_NON_COPYABLE (Settings)
};
} // namespace qlm
