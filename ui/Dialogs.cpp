/*
 * Wraps the framework's asynchronous alert window in three shapes: a one-button box with an icon,
 * a two-button question, and warning and info boxes built on the first. Each call builds its
 * options, shows the window and returns at once. The window's later answer is turned into the
 * caller's callback, which is skipped when empty.
 */
#include "ui/Dialogs.h"

#include <utility>

namespace qlm
{
// Shared by warning and info. The close callback is moved into the window's handler, so it runs
// only after the user presses OK.
void box (juce::MessageBoxIconType icon, juce::Component* parent, const juce::String& title,
          const juce::String& message, std::function<void()> onClose)
{
    const auto options = juce::MessageBoxOptions()
                             .withIconType (icon)
                             .withTitle (title)
                             .withMessage (message)
                             .withButton ("OK")
                             .withAssociatedComponent (parent);

    juce::AlertWindow::showAsync (options,
                                  [onClose = std::move (onClose)] (int)
                                  {
                                      // An empty callback is allowed: callers pass nullptr when
                                      // nothing needs to follow the box.
                                      if (onClose)
                                          onClose();
                                  });
}

void Dialogs::confirm (juce::Component* parent, const juce::String& title, const juce::String& message,
                       const juce::String& confirmText, std::function<void (bool)> onResult)
{
    const auto options = juce::MessageBoxOptions()
                             .withIconType (juce::MessageBoxIconType::QuestionIcon)
                             .withTitle (title)
                             .withMessage (message)
                             .withButton (confirmText)
                             .withButton ("Cancel")
                             .withAssociatedComponent (parent);

    // The framework answers 1 for the first button, 0 for the second and for Escape.
    juce::AlertWindow::showAsync (options,
                                  [onResult = std::move (onResult)] (int result)
                                  {
                                      // onResult receives true only for the confirm button. An
                                      // empty onResult turns the question into a box whose answer
                                      // is ignored.
                                      if (onResult)
                                          onResult (result == 1);
                                  });
}

void Dialogs::warning (juce::Component* parent, const juce::String& title, const juce::String& message,
                       std::function<void()> onClose)
{
    box (juce::MessageBoxIconType::WarningIcon, parent, title, message, std::move (onClose));
}

void Dialogs::info (juce::Component* parent, const juce::String& title, const juce::String& message,
                    std::function<void()> onClose)
{
    box (juce::MessageBoxIconType::InfoIcon, parent, title, message, std::move (onClose));
}
} // namespace qlm
