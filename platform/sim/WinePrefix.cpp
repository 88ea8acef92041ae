/*
 * Maps Windows paths onto a Wine prefix's "drive_<letter>" folders and back. hostPath turns '/'
 * into '\', strips the "\\?\" and "\\.\" prefixes, and refuses UNC and relative paths. It then
 * resolves "." and ".." from the text alone and walks the parts, matching existing entries without
 * regard to case. windowsPath looks for the drive folder that contains the host file, otherwise
 * naming it under Z:.
 */
#include "platform/sim/WinePrefix.h"

namespace qlm
{
namespace
{
juce::File childIgnoringCase (const juce::File& folder, const juce::String& name)
{
    // An exact match, or a folder that is not a directory, returns the exact child. Otherwise the
    // first entry equal to the name without regard to case is returned. If none matches, the exact
    // child is returned so that later parts build a path that does not exist yet.
    auto exact = folder.getChildFile (name);
    if (exact.exists() || !folder.isDirectory())
        return exact;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
        if (entry.getFile().getFileName().equalsIgnoreCase (name))
            return entry.getFile();
    return exact;
}
} // namespace

WinePrefix::WinePrefix (const juce::File& folder) : root (folder) {}

juce::File WinePrefix::driveFolder (juce::juce_wchar letter) const
{
    // The letter is lower-cased, so 'C' gives "drive_c".
    return root.getChildFile (juce::String ("drive_") +
                              juce::String::charToString (juce::CharacterFunctions::toLowerCase (letter)));
}

juce::File WinePrefix::hostPath (const juce::String& windowsPath) const
{
    auto path = windowsPath.replaceCharacter ('/', '\\');
    // "\\?\C:\x" becomes "C:\x".
    if (path.startsWith ("\\\\?\\") || path.startsWith ("\\\\.\\"))
        path = path.substring (4);
    if (path.startsWith ("\\\\"))
        return {};

    // A rooted path without a drive, such as "\windows", goes to drive C.
    juce::juce_wchar drive = 'c';
    if (path.length() >= 2 && path[1] == ':')
    {
        const auto letter = juce::CharacterFunctions::toLowerCase (path[0]);
        if (letter < 'a' || letter > 'z')
            return {};
        drive = letter;
        path = path.substring (2);
    }
    else if (!path.startsWithChar ('\\'))
        return {};

    juce::StringArray parts;
    parts.addTokens (path, "\\", {});
    juce::StringArray resolved;
    for (const auto& part : parts)
    {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..")
        {
            // A ".." at the drive root is dropped, so "\..\..\etc" resolves to drive_c/etc and
            // never leaves the drive folder.
            if (!resolved.isEmpty())
                resolved.remove (resolved.size() - 1);
            continue;
        }
        resolved.add (part);
    }

    auto file = driveFolder (drive);
    for (const auto& part : resolved)
        file = childIgnoringCase (file, part);
    return file;
}

juce::String WinePrefix::windowsPath (const juce::File& hostFile) const
{
    for (juce::juce_wchar letter = 'a'; letter <= 'z'; ++letter)
    {
        auto drive = driveFolder (letter);
        if (hostFile == drive)
            return juce::String::charToString (juce::CharacterFunctions::toUpperCase (letter)) + ":\\";
        if (hostFile.isAChildOf (drive))
            return juce::String::charToString (juce::CharacterFunctions::toUpperCase (letter)) + ":\\" +
                   hostFile.getRelativePathFrom (drive).replaceCharacter ('/', '\\');
    }
    // A file outside every drive folder is named under Z:, so "/home/a/f" becomes "Z:\home\a\f".
    return "Z:" + hostFile.getFullPathName().replaceCharacter ('/', '\\');
}
} // namespace qlm
