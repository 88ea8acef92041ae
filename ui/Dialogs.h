#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// Every message and question the program puts to the user. All of them return at once; the
// answer arrives later in the callback, on the message thread.
namespace qlm
{
void box (juce::MessageBoxIconType icon, juce::Component* parent, const juce::String& title,
          const juce::String& message, std::function<void()> onClose);

struct Dialogs
{
    static void confirm (juce::Component* parent, const juce::String& title, const juce::String& message,
                         const juce::String& confirmText, std::function<void (bool)> onResult);
    static void warning (juce::Component* parent, const juce::String& title, const juce::String& message,
                         std::function<void()> onClose);
    static void info (juce::Component* parent, const juce::String& title, const juce::String& message,
                      std::function<void()> onClose);
};
} // namespace qlm
