#pragma once

#include <juce_core/juce_core.h>

namespace qlm
{
// The application's one log file: scrubbed single lines from any thread, rotated at
// 2 MiB with two older generations, exported for support on request.
class Log
{
public:
    enum Level
    {
        Debug = 0,
        Info = 1,
        Warning = 2,
        Error = 3
    };

    Log (const juce::File& folder, const juce::String& fileName);
    ~Log();

    // Any thread; a line that cannot be written is lost, never reported.
    void write (Level level, const juce::String& category, const juce::String& message);

    // The text with passwords, tokens, authorisation values and JSON web tokens replaced.
    static juce::String redact (const juce::String& text);

    // A text from the server as a line may hold it: scrubbed, then at most maxServerChars
    // characters with a mark saying how much was cut, so an answer cannot flood the log.
    static juce::String fromServer (const juce::String& text);
    static constexpr int maxServerChars = 256;
    // Of a longer text only this head is scrubbed; the rest is counted, never looked at.
    static constexpr int maxScrubbedServerChars = 65536;

    // No message of a line is longer than this (after scrubbing), whatever its source.
    static constexpr int maxMessageChars = 4096;

    void rotateIfNeeded();

    // A target ending in ".zip" gets an archive, any other target is a folder that
    // receives copies. On failure, error holds the text to show the user.
    bool exportSupportLog (const juce::File& target, juce::String& error);

    static juce::String levelName (Level level);

private:
    juce::File generation (int number) const;

    juce::File dir;
    juce::File file;
    juce::CriticalSection lock;

    JUCE_DECLARE_NON_COPYABLE (Log)
};
} // namespace qlm
