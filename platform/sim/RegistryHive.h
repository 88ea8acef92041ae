#pragma once

#include <juce_core/juce_core.h>

#include <map>

namespace qlm
{
// One registry file of a Wine prefix ("system.reg" holds HKEY_LOCAL_MACHINE), read natively.
// Key paths are relative to the hive's root, separated by backslashes and compared without
// case. The file is the 64-bit view: 32-bit entries live under "Software\Wow6432Node".
class RegistryHive
{
public:
    // Registry value types as Windows numbers them.
    enum ValueType
    {
        regNone = 0,
        regString = 1,
        regExpandString = 2,
        regBinary = 3,
        regDword = 4,
        regMultiString = 7
    };

    struct Value
    {
        int type = regNone;
        juce::MemoryBlock data; // raw bytes as Windows stores them (strings in UTF-16LE)
    };

    // A missing or unreadable file gives an empty hive; lines that cannot be read are skipped.
    static RegistryHive load (const juce::File& file);
    static RegistryHive parse (const juce::String& text);

    bool keyExists (const juce::String& keyPath) const;

    // The text of a string or expandable-string value ("" names the key's default value);
    // empty when the key or value is missing or holds another type. Not expanded.
    juce::String readString (const juce::String& keyPath, const juce::String& valueName) const;

    const Value* findValue (const juce::String& keyPath, const juce::String& valueName) const;

private:
    using ValueMap = std::map<juce::String, Value>;
    std::map<juce::String, ValueMap> keys; // by lower-case normalised path

    static juce::String normalisePath (const juce::String& keyPath);
    void addKey (const juce::String& normalised);
};
} // namespace qlm
