/*
 * The main window is built off the desktop; its close button asks the application to quit instead
 * of closing itself.
 */
#include "app/MainWindow.h"

namespace qlm
{
MainWindow::MainWindow (const juce::String& name, juce::Colour background, int buttons)
    : juce::DocumentWindow (name, background, buttons, false)
{
}

void MainWindow::closeButtonPressed()
{
    // Without an application instance the press does nothing; otherwise shutdown destroys this
    // window.
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}
} // namespace qlm
