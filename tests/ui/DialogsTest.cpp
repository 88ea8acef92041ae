/*
 * Checks the Dialogs boxes as a user meets them. It covers title, message, icon and buttons, how
 * clicks, Return, Escape and letter keys answer a box, and how the box sits over its parent in the
 * theme. The fixture installs Theme::LookAndFeel as the default, opens a parent window on the
 * desktop and, through openedBox, keeps a SafePointer to the alert that appears. answer then
 * clicks or presses a key and waits for that pointer to turn null, which shows the framework
 * deleted the box.
 */
#include "ui/Dialogs.h"

#include "ui/Theme.h"

#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using namespace qlm;
using namespace qlm::testing;

namespace
{
// The three ways a test answers a box: clicking a named button, or sending Escape or Return to its
// peer.
enum class Answer
{
    click,
    escape,
    returnKey
};

// The theme as the program installs it: the default look-and-feel, which is what top-level
// alert windows draw with. A window on the desktop to centre the boxes over.
struct DialogsTest : ::testing::Test
{
    DialogsTest()
    {
        // This must precede the first box, and the destructor resets it only after every box is
        // gone.
        juce::LookAndFeel::setDefaultLookAndFeel (&laf);
        parent.setBounds (100, 80, 1100, 720);
        parent.addToDesktop (juce::ComponentPeer::windowHasTitleBar);
        parent.setVisible (true);
    }

    ~DialogsTest() override
    {
        // A box a failed expectation left open must go before its look-and-feel does.
        while (auto* open = currentAlert())
            open->exitModalState (0);
        // The SafePointer turns null once the framework deletes the box, so this wait keeps the
        // box alive no longer than the desktop window and the look-and-feel.
        runUntil ([this] { return box == nullptr; }, 5000);
        parent.removeFromDesktop();
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    // The box that opened, once it is on screen.
    juce::AlertWindow* openedBox()
    {
        if (!waitForAlert())
            return nullptr;
        // Stored as a SafePointer so that answer and the destructor can tell when the framework
        // has deleted the box.
        box = currentAlert();
        return box;
    }

    // Answers the open box as a user would, and waits until the framework has deleted it.
    void answer (Answer how, const juce::String& buttonText = {})
    {
        // ASSERT macros return from this helper only; the calling test goes on to its later
        // expectations.
        ASSERT_NE (box, nullptr);
        // Clicks go through the named button, while Escape and Return reach the box through its
        // peer as a real key press would.
        if (how == Answer::click)
            ASSERT_TRUE (pressAlertButton (buttonText)) << buttonText;
        else
            box->getPeer()->handleKeyPress (
                juce::KeyPress (how == Answer::escape ? juce::KeyPress::escapeKey : juce::KeyPress::returnKey));
        ASSERT_TRUE (runUntil ([this] { return box == nullptr; }, 5000)) << "the box is still there";
    }

    // The box's buttons, left to right.
    static juce::StringArray buttonTexts (juce::AlertWindow& alert)
    {
        juce::Array<juce::TextButton*> buttons;
        for (auto* child : alert.getChildren())
            if (auto* b = dynamic_cast<juce::TextButton*> (child))
                buttons.add (b);
        // Sorted by x so the list reads left to right, whatever order the buttons were added in as
        // children.
        std::sort (buttons.begin(), buttons.end(), [] (auto* a, auto* b) { return a->getX() < b->getX(); });

        juce::StringArray texts;
        for (auto* b : buttons)
            texts.add (b->getButtonText());
        return texts;
    }

    Theme::LookAndFeel laf;
    juce::Component parent;
    juce::Component::SafePointer<juce::AlertWindow> box;
};
} // namespace

TEST_F (DialogsTest, MessageBoxShowsItsIconTitleAndTextWithOneOkButton)
{
    const struct
    {
        std::function<void (std::function<void()>)> show;
        juce::MessageBoxIconType icon;
        Answer how;
    } table[] = {
        {[this] (auto cb) { Dialogs::info (&parent, "Up to date", "Everything is installed.", std::move (cb)); },
         juce::MessageBoxIconType::InfoIcon, Answer::click},
        {[this] (auto cb) { Dialogs::warning (&parent, "Up to date", "Everything is installed.", std::move (cb)); },
         juce::MessageBoxIconType::WarningIcon, Answer::escape},
        {[this] (auto cb) {
             qlm::box (juce::MessageBoxIconType::NoIcon, &parent, "Up to date", "Everything is installed.",
                       std::move (cb));
         },
         juce::MessageBoxIconType::NoIcon, Answer::returnKey},
    };

    for (const auto& row : table)
    {
        // Labels each row's failures with the number of its icon type.
        SCOPED_TRACE ((int)row.icon);
        int closed = 0;
        // closed counts callback calls, so the test shows that the callback does not run while the
        // box is open and runs exactly once after the answer.
        row.show ([&closed] { ++closed; });

        auto* alert = openedBox();
        ASSERT_NE (alert, nullptr);
        EXPECT_EQ (alert->getName(), "Up to date");
        EXPECT_EQ (alertMessage (*alert), "Everything is installed.");
        EXPECT_EQ (alert->getAlertType(), row.icon);
        EXPECT_EQ (buttonTexts (*alert), juce::StringArray ("OK"));
        EXPECT_EQ (closed, 0);

        // Each row answers differently (click, Escape or Return), and each answer must close the
        // one-button box and run the callback once.
        answer (row.how, "OK");
        EXPECT_EQ (closed, 1);
    }
}

TEST_F (DialogsTest, ConfirmationIsTrueOnlyThroughItsConfirmingButton)
{
    const struct
    {
        Answer how;
        const char* button;
        bool expected;
    } table[] = {
        {Answer::click, "Uninstall", true},
        {Answer::click, "Cancel", false},
        {Answer::escape, "", false},
        {Answer::returnKey, "", true},
    };

    // Per the table, Return answers like the confirming button and Escape like Cancel. calls shows
    // that the callback runs once whichever way the box is answered.
    for (const auto& row : table)
    {
        SCOPED_TRACE (juce::String ((int)row.how) + " " + row.button);
        std::optional<bool> result;
        int calls = 0;
        Dialogs::confirm (&parent, "Uninstall Qelo Synth", "Remove Qelo Synth from this computer?\n\nIts presets stay.",
                          "Uninstall",
                          [&] (bool confirmed)
                          {
                              result = confirmed;
                              ++calls;
                          });

        auto* alert = openedBox();
        ASSERT_NE (alert, nullptr);
        EXPECT_EQ (alert->getName(), "Uninstall Qelo Synth");
        EXPECT_EQ (alertMessage (*alert), "Remove Qelo Synth from this computer?\n\nIts presets stay.");
        EXPECT_EQ (alert->getAlertType(), juce::MessageBoxIconType::QuestionIcon);
        EXPECT_EQ (buttonTexts (*alert), juce::StringArray ("Uninstall", "Cancel"));

        // Open for a while: nothing answers for the user.
        runFor (100);
        // After 100 ms the same box is still current and there is no result, so nothing answers on
        // a timer.
        EXPECT_EQ (currentAlert(), alert);
        EXPECT_FALSE (result.has_value());

        answer (row.how, row.button);
        EXPECT_EQ (calls, 1);
        EXPECT_EQ (result, std::optional<bool> (row.expected));
    }
}

TEST_F (DialogsTest, BoxesWithoutCallbacksOpenAndClose)
{
    // Each box gets an empty callback and must still open and close when answered.
    Dialogs::warning (&parent, "Log not exported", "The folder cannot be written.", {});
    ASSERT_NE (openedBox(), nullptr);
    answer (Answer::click, "OK");

    Dialogs::confirm (&parent, "Log out", "Log out of your account?", "Log out", {});
    ASSERT_NE (openedBox(), nullptr);
    answer (Answer::click, "Log out");

    Dialogs::confirm (&parent, "Log out", "Log out of your account?", "Log out", {});
    ASSERT_NE (openedBox(), nullptr);
    answer (Answer::escape);
}

TEST_F (DialogsTest, BoxIsAModalWindowCentredOverItsParentInTheTheme)
{
    Dialogs::info (&parent, "Update installed", "QELO License Manager restarts now.\n\nYour session is kept.", {});
    auto* alert = openedBox();
    ASSERT_NE (alert, nullptr);

    // A null parent together with isOnDesktop means the box is a top-level window, not a child of
    // parent.
    EXPECT_EQ (alert->getParentComponent(), nullptr) << "a window of its own";
    EXPECT_TRUE (alert->isOnDesktop());
    EXPECT_TRUE (parent.isCurrentlyBlockedByAnotherModalComponent());
    // The two centres may differ by at most 2 px in each direction.
    const auto offset = alert->getScreenBounds().getCentre() - parent.getScreenBounds().getCentre();
    EXPECT_LE (std::abs (offset.x), 2) << alert->getScreenBounds().toString();
    EXPECT_LE (std::abs (offset.y), 2) << alert->getScreenBounds().toString();

    EXPECT_EQ (&alert->getLookAndFeel(), &laf);
    const auto image = render (*alert);
    saveArtifact (image, "message-box");
    // A pixel 12 px in from the right edge at mid-height must have the theme's panel colour, which
    // shows the box is painted by the theme.
    EXPECT_EQ (image.getPixelAt (alert->getWidth() - 12, alert->getHeight() / 2).toString(), Theme::panel.toString());
    auto* ok = findButton (*alert, "OK");
    ASSERT_NE (ok, nullptr);
    EXPECT_EQ (ok->findColour (juce::TextButton::buttonColourId).toString(), Theme::secondary.toString());

    answer (Answer::click, "OK");
}

TEST_F (DialogsTest, LettersAnswerNoBoxOnlyReturnAndEscapeDo)
{
    // "Continue" and "Cancel" share their first letter; "Uninstall" has one of its own.
    for (const auto* confirmText : {"Continue", "Uninstall"})
    {
        // Two confirming texts: Continue shares its first letter with Cancel, and Uninstall has a
        // letter of its own. Neither a clash nor a unique letter may let a key answer the box.
        SCOPED_TRACE (confirmText);
        std::optional<bool> result;
        Dialogs::confirm (&parent, "Close REAPER first", "REAPER is open.", confirmText,
                          [&] (bool confirmed) { result = confirmed; });
        auto* alert = openedBox();
        ASSERT_NE (alert, nullptr);

        // The buttons' first letters in lower and upper case, plus o, are pressed in turn. After
        // each one the same box must still be open, with no result set.
        for (const char key : {'c', 'u', 'o', 'C', 'U'})
        {
            pressKey (*alert, juce::KeyPress (key, {}, (juce::juce_wchar)key));
            runFor (50);
            ASSERT_EQ (currentAlert(), box.getComponent()) << "'" << key << "' answered the box";
            EXPECT_FALSE (result.has_value()) << key;
        }

        // Return still confirms after all the letters, giving true.
        answer (Answer::returnKey);
        EXPECT_EQ (result, std::optional<bool> (true));
    }

    int closed = 0;
    Dialogs::info (&parent, "Up to date", "Everything is installed.", [&closed] { ++closed; });
    auto* alert = openedBox();
    ASSERT_NE (alert, nullptr);
    // On the one-button box, o, the first letter of OK, must not close it either; Escape then
    // closes it and runs the callback once.
    pressKey (*alert, juce::KeyPress ('o', {}, 'o'));
    runFor (50);
    ASSERT_EQ (currentAlert(), box.getComponent());
    answer (Answer::escape);
    EXPECT_EQ (closed, 1);
}
