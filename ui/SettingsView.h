#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace qlm
{
class AppContext;

// The "Settings" tab: the licensing server in use, the version and the log folder, and the
// support-log export, the update check and the log folder as actions.
class SettingsView : public juce::Component
{
public:
    explicit SettingsView (AppContext& context);
    ~SettingsView() override;

    void exportSupportLog();
    void checkForUpdates();
    void openLogFolder();

    // What the save dialog was asked for (the chooser itself does not tell).
    struct SaveRequest
    {
        juce::String title;
        juce::File startFile;
        juce::String pattern;
        int flags = 0;
    };

    // Shows the save dialog of the chooser made from the request and calls done with the chosen
    // file, or with an empty File when the user cancelled. By default the chooser's own
    // asynchronous dialog; tests put their own here.
    using SaveDialog = std::function<void (juce::FileChooser& chooser, const SaveRequest& request,
                                           std::function<void (const juce::File&)> done)>;
    SaveDialog saveDialog;

    static constexpr const char* supportLogName = "QeloLicenseManager-support-log.zip";

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    void setStatus (const juce::String& text, juce::Colour colour);
    void exportChosen (const juce::File& target);

    AppContext& ctx;
    std::unique_ptr<juce::FileChooser> chooser;
    juce::Label heading;
    juce::Label serverHeading;
    juce::Label apiLine;
    juce::Label systemLine;
    juce::Label logsLine;
    juce::Label status;
    juce::TextButton exportButton { "Export Support Log..." };
    juce::TextButton checkButton { "Check for updates" };
    juce::TextButton openButton { "Open log folder" };

    JUCE_DECLARE_NON_COPYABLE (SettingsView)
};
} // namespace qlm
