/*
 * Shows the Settings tab: labels for the server address, the version and platform, and the log
 * folder, and three action buttons. Export builds a SaveRequest, keeps a FileChooser alive in a
 * member and hands both to the replaceable saveDialog. The file the dialog returns reaches
 * exportChosen through a SafePointer, and exportChosen writes the log and reports the result in
 * the status line. The update check disables its button until the self-update callback returns,
 * then reports there too. setStatus sets both the status text and its colour, so green and red
 * stay tied to the outcome.
 */
#include "ui/SettingsView.h"

#include "core/AppInfo.h"
#include "platform/IPlatform.h"
#include "platform/PlatformNames.h"
#include "services/AppContext.h"
#include "ui/Layout.h"
#include "ui/Shell.h"
#include "ui/Theme.h"

namespace qlm
{
using namespace Layout;

SettingsView::SettingsView (AppContext& context) : ctx (context)
{
    // By default the chooser's asynchronous dialog passes its result on, which is an empty File
    // when cancelled. done is moved into the callback because that callback runs after this call
    // has returned.
    saveDialog = [] (juce::FileChooser& fc, const SaveRequest& request, std::function<void (const juce::File&)> done) {
        fc.launchAsync (request.flags, [done = std::move (done)] (const juce::FileChooser& closed) { done (closed.getResult()); });
    };

    Theme::styleLabel (heading, 16.0f, juce::Font::bold, Theme::text);
    heading.setText ("Settings", juce::dontSendNotification);
    Theme::styleLabel (serverHeading, 13.0f, juce::Font::bold, Theme::text);
    serverHeading.setText ("Licensing server", juce::dontSendNotification);

    Theme::styleLabel (apiLine, 13.0f, juce::Font::plain, Theme::grey);
    auto api = ctx.apiClient.baseUrl();
    // The suffix appears only when the settings report an override, so the user can tell which
    // server is in use.
    if (ctx.settings.isApiBaseOverridden())
        api += "   (overridden by QELO_API_BASE / settings.json)";
    apiLine.setText (api, juce::dontSendNotification);

    Theme::styleLabel (systemLine, 13.0f, juce::Font::plain, Theme::grey);
    systemLine.setText (juce::String ("QELO License Manager ") + AppInfo::version + "   -   " + osName() + " (" + archName() + ")",
                        juce::dontSendNotification);

    Theme::styleLabel (logsLine, 12.0f, juce::Font::plain, Theme::grey);
    logsLine.setText ("     Logs: " + Settings::logsDirectory().getFullPathName(), juce::dontSendNotification);

    // Green is only the starting colour, because each message goes through setStatus, which sets
    // its own colour.
    Theme::styleLabel (status, 13.0f, juce::Font::plain, Theme::green);

    Theme::setButtonColour (exportButton, Theme::primary);
    Theme::setButtonColour (checkButton, Theme::secondary);
    Theme::setButtonColour (openButton, Theme::secondary);
    exportButton.onClick = [this] { exportSupportLog(); };
    checkButton.onClick = [this] { checkForUpdates(); };
    openButton.onClick = [this] { openLogFolder(); };

    for (auto* c : std::initializer_list<juce::Component*> { &heading, &serverHeading, &apiLine, &systemLine, &logsLine, &status,
                                                              &exportButton, &checkButton, &openButton })
        addAndMakeVisible (c);
}

SettingsView::~SettingsView() = default;

void SettingsView::setStatus (const juce::String& text, juce::Colour colour)
{
    status.setColour (juce::Label::textColourId, colour);
    status.setText (text, juce::dontSendNotification);
}

void SettingsView::exportSupportLog()
{
    SaveRequest request;
    request.title = "Export support log";
    // The framework's dialog needs a folder for the name it offers: without a Desktop the
    // home folder is the one that surely exists.
    auto folder = platform().desktopFolder();
    // A default File stands for no Desktop folder.
    if (folder == juce::File())
        folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    request.startFile = folder.getChildFile (supportLogName);
    request.pattern = "*.zip";
    request.flags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                    | juce::FileBrowserComponent::warnAboutOverwriting;

    // The dialog needs its chooser alive until it closes; a new export replaces the old one.
    chooser = std::make_unique<juce::FileChooser> (request.title, request.startFile, request.pattern, true);
    // If the view was destroyed while the dialog was open, or the user cancelled and the dialog
    // returned an empty File, nothing is exported.
    saveDialog (*chooser, request, [safe = juce::Component::SafePointer<SettingsView> (this)] (const juce::File& chosen) {
        if (safe != nullptr && chosen != juce::File())
            safe->exportChosen (chosen);
    });
}

void SettingsView::exportChosen (const juce::File& target)
{
    // Zip or folder is the log's decision, by the chosen name's extension.
    juce::String error;
    // On failure the log fills error, and the status line shows that error in red.
    if (ctx.log.exportSupportLog (target, error))
        setStatus ("Support log exported to " + target.getFullPathName(), Theme::green);
    else
        setStatus (error, Theme::red);
}

void SettingsView::checkForUpdates()
{
    // Kept disabled so a second check cannot start while one is pending; the callback re-enables
    // it whatever the outcome.
    checkButton.setEnabled (false);
    ctx.selfUpdate.check ([safe = juce::Component::SafePointer<SettingsView> (this)] (SelfUpdate::State state) {
        // If the view is gone, neither the button nor the status line is touched.
        if (safe == nullptr)
            return;

        safe->checkButton.setEnabled (true);
        // An error wins over any version information; next comes an available version, then the
        // up-to-date message.
        if (state.error.isNotEmpty())
            safe->setStatus (state.error, Theme::red);
        else if (state.updateAvailable)
            safe->setStatus ("Version " + state.latest.version + " is available.", Theme::green);
        else
            safe->setStatus ("QELO License Manager is up to date.", Theme::green);
    });
}

void SettingsView::openLogFolder()
{
    // Going through Shell means tests that install a ScopedOpener launch nothing.
    Shell::revealFolder (Settings::logsDirectory());
}

void SettingsView::paint (juce::Graphics& g)
{
    // The card starts 34 px down, below the 28 px heading and the 6 px gap that resized reserves;
    // jmax keeps its height at zero or more when the view is shorter.
    Theme::drawCard (g, { 0, 34, getWidth(), juce::jmax (getHeight() - 34, 0) }, 8.0f, Theme::card, Theme::cardOutline);
}

void SettingsView::resized()
{
    auto area = getLocalBounds();
    heading.setBounds (takeTop (area, 28));
    takeTop (area, 6);

    // The column sits 18 px in from each side and 14 px from the card's top and bottom, and both
    // sizes are clamped at zero.
    juce::Rectangle<int> column { area.getX() + 18, area.getY() + 14, juce::jmax (0, area.getWidth() - 36),
                                  juce::jmax (0, area.getHeight() - 28) };

    serverHeading.setBounds (takeTop (column, 20));
    apiLine.setBounds (takeTop (column, 20));
    takeTop (column, 18);
    // The button row is reserved in the column's vertical order at this point, between the server
    // line and the status line, and is filled below.
    auto buttons = takeTop (column, 32);
    takeTop (column, 10);
    status.setBounds (takeTop (column, 22));
    takeTop (column, 14);
    systemLine.setBounds (takeTop (column, 20));
    logsLine.setBounds (takeTop (column, 18));

    // Buttons run left to right at 190, 8, 140, 8 and 160 px, 506 px in all; the order is export,
    // open folder, check.
    exportButton.setBounds (takeLeft (buttons, 190));
    takeLeft (buttons, 8);
    openButton.setBounds (takeLeft (buttons, 140));
    takeLeft (buttons, 8);
    checkButton.setBounds (takeLeft (buttons, 160));
}
} // namespace qlm
