/*
 * Drives a ProgressOverlay that lies over a clickable page inside an on-screen root window, and
 * checks its layout, status line, bar value and text, Cancel state, input blocking and painting.
 * The fixture owns the harness, whose install manager the overlay is built on, and a look-and-feel
 * that records each bar draw, so barText() renders the bar and then reads that record. Each test
 * calls show() to start a run, setProgress() once per report and hide() to end it. The overlay
 * starts hidden because it is added with addChildComponent.
 */
#include "ui/ProgressOverlay.h"

#include "ui/Theme.h"

#include "UiTestSupport.h"

#include <gtest/gtest.h>

using namespace qlm;
using namespace qlm::testing;

namespace
{
// Remembers the text the bar was last drawn with.
struct RecordingLookAndFeel : Theme::LookAndFeel
{
    void drawProgressBar (juce::Graphics& g, juce::ProgressBar& bar, int width, int height, double progress,
                          const juce::String& text) override
    {
        barText = text;
        barProgress = progress;
        Theme::LookAndFeel::drawProgressBar (g, bar, width, height, progress, text);
    }

    // Neither starting value comes from a real draw, so an undrawn bar can be told apart from one
    // drawn with empty text or with progress -1.
    juce::String barText = "(never drawn)";
    double barProgress = -2.0;
};

// A page below the overlay that counts the clicks reaching it.
struct Page : juce::Component
{
    // The page fills with Theme::window so that the paint test can work out the expected dimmed
    // colour from a known background.
    void paint (juce::Graphics& g) override { g.fillAll (Theme::window); }
    void mouseDown (const juce::MouseEvent&) override { ++clicks; }
    int clicks = 0;
};

struct ProgressOverlayTest : ::testing::Test
{
    // Page and overlay both cover the whole 1100x720 root, and the overlay is added later, so it
    // lies above the page.
    ProgressOverlayTest()
    {
        root.setLookAndFeel (&laf);
        root.addAndMakeVisible (page);
        root.addChildComponent (overlay);
        root.setSize (1100, 720);
        page.setBounds (root.getLocalBounds());
        overlay.setBounds (root.getLocalBounds());
        // On screen, as in the program: the bar answers for its value only in a window.
        root.addToDesktop (juce::ComponentPeer::windowHasTitleBar);
        root.setVisible (true);
    }

    // Runs before any member is destroyed, so no component is still pointing at the recording
    // look-and-feel when it goes.
    ~ProgressOverlayTest() override { root.setLookAndFeel (nullptr); }

    juce::TextButton* cancelButton() { return findButton<juce::TextButton> (overlay, "Cancel"); }
    juce::ProgressBar* bar() { return findChild<juce::ProgressBar> (overlay); }

    // The value the bar is bound to, as the bar itself reads it.
    double barValue()
    {
        // When there is no accessibility handler, -100 is returned, which differs from -1
        // (indeterminate) and from every fraction in 0..1 that the tests expect.
        auto* handler = bar()->getAccessibilityHandler();
        return handler != nullptr ? handler->getValueInterface()->getCurrentValue() : -100.0;
    }

    juce::String barText()
    {
        render (*bar());
        return laf.barText;
    }

    // The status line is the lower of the two labels.
    juce::String findStatus()
    {
        // Takes the label with the largest y. The title sits at card offset 18 and the status at
        // 56, so this finds the status line.
        juce::Label* lowest = nullptr;
        for (auto* child : overlay.getChildren())
            if (auto* label = dynamic_cast<juce::Label*> (child))
                if (lowest == nullptr || label->getY() > lowest->getY())
                    lowest = label;
        return lowest != nullptr ? lowest->getText() : juce::String ("(no status)");
    }

    AppHarness harness;
    RecordingLookAndFeel laf;
    juce::Component root;
    Page page;
    // harness is declared first, so its install manager already exists when the overlay is built
    // with a reference to it.
    ProgressOverlay overlay{harness.ctx->installManager};
};
} // namespace

TEST_F (ProgressOverlayTest, CardAndChildrenFollowTheLayoutAtEverySize)
{
    overlay.show ("Installing Qelo Synth");

    // Each row holds an overlay size and the expected origin of a 460x190 card centred in it. For
    // example, (1100-460)/2 = 320 and (720-190)/2 = 265, and at exactly 460x190 the origin is 0,0.
    const struct
    {
        int w, h;
        int cx, cy;
    } table[] = {
        {1100, 720, 320, 265},
        {900, 600, 220, 205},
        {460, 190, 0, 0},
        {401, 101, -29, -44}, // integer division truncates towards zero
    };

    for (const auto& row : table)
    {
        overlay.setSize (row.w, row.h);
        // Children are expected at fixed offsets from the card origin. At 1100x720 the bar comes
        // out at 344,355, 412x22.
        const auto at = [&] (int x, int y, int w, int h)
        { return juce::Rectangle<int> (row.cx + x, row.cy + y, w, h).toString(); };
        SCOPED_TRACE (juce::String (row.w) + "x" + juce::String (row.h));

        EXPECT_EQ (boundsOf (findLabel (overlay, "Installing Qelo Synth")), at (24, 18, 412, 30));
        EXPECT_EQ (boundsOf (findLabel (overlay, "Preparing...")), at (24, 56, 412, 24));
        EXPECT_EQ (boundsOf (bar()), at (24, 90, 412, 22));
        EXPECT_EQ (boundsOf (cancelButton()), at (180, 126, 100, 30));
    }
}

TEST_F (ProgressOverlayTest, CancelIsOfferedOnlyWhileTheWorkCanStillStop)
{
    overlay.show ("Installing Qelo Synth");
    EXPECT_TRUE (overlay.isVisible());
    EXPECT_EQ (findStatus(), "Preparing...");
    // Right after show(), -1 means the bar is indeterminate.
    EXPECT_EQ (barValue(), -1.0);
    EXPECT_TRUE (cancelButton()->isEnabled());

    // In the order a run reports them, so Cancel is switched both ways.
    const struct
    {
        const char* text;
        double fraction;
        // Fractions appear as whole percents rounded down (0.999 gives "99%", 0.375 gives "37%"),
        // and -1 gives empty bar text.
        const char* barText;
        // By the table, Cancel is offered for "Requesting download...", "Downloading N%" with a
        // capital D, and "Preparing...". Every other phase withdraws it, and a later report in an
        // offered phase brings it back.
        bool cancel;
    } table[] = {
        {"Requesting download...", -1.0, "", true},
        {"Downloading 0%", 0.0, "0%", true},
        {"Downloading 37%", 0.375, "37%", true},
        {"Downloading 99%", 0.999, "99%", true},
        {"Verifying package...", -1.0, "", false},
        {"Downloading 100%", 1.0, "100%", true},
        {"Installing...", -1.0, "", false},
        {"downloading 5%", 0.05, "5%", false}, // the phase names are case-sensitive
        {"Finishing...", 1.0, "100%", false},
        {"Preparing...", -1.0, "", true},
        {"Verifying removal...", -1.0, "", false},
    };

    for (const auto& row : table)
    {
        // A single report sets the status, the bar value and the Cancel state together.
        overlay.setProgress (row.text, row.fraction);
        SCOPED_TRACE (row.text);
        EXPECT_EQ (findStatus(), row.text);
        EXPECT_EQ (barValue(), row.fraction);
        EXPECT_EQ (barText(), row.barText);
        EXPECT_EQ (cancelButton()->isEnabled(), row.cancel);
    }

    // A new run starts over: preparing, indeterminate, Cancel offered.
    overlay.show ("Updating Qelo Synth");
    EXPECT_NE (findLabel (overlay, "Updating Qelo Synth"), nullptr);
    EXPECT_EQ (findStatus(), "Preparing...");
    EXPECT_EQ (barValue(), -1.0);
    EXPECT_TRUE (cancelButton()->isEnabled());

    overlay.hide();
    EXPECT_FALSE (overlay.isVisible());
}

TEST_F (ProgressOverlayTest, CancelClickRaisesTheManagersFlagOnceUntilTheNextReport)
{
    // This is the atomic flag on the shared install manager that a Cancel click is expected to
    // raise.
    auto& flag = harness.ctx->installManager.cancelRequested;
    ASSERT_FALSE (flag.load());

    overlay.show ("Installing Qelo Synth");
    overlay.setProgress ("Downloading 12%", 0.12);
    // The click goes through root at the button's centre, so it passes through normal hit-testing
    // over the overlay.
    clickAt (root, cancelButton()->getBounds().getCentre());

    EXPECT_TRUE (flag.load());
    EXPECT_FALSE (cancelButton()->isEnabled());
    EXPECT_EQ (findStatus(), "Cancelling...");
    EXPECT_TRUE (overlay.isVisible()); // the outcome ends the run, not the click

    // A report that arrives afterwards overwrites the status and decides Cancel again.
    overlay.setProgress ("Downloading 13%", 0.13);
    EXPECT_EQ (findStatus(), "Downloading 13%");
    EXPECT_TRUE (cancelButton()->isEnabled());
    // No page clicks means the overlay consumed the Cancel click.
    EXPECT_EQ (page.clicks, 0);
}

TEST_F (ProgressOverlayTest, CancelGoesOnceTheRunCanNoLongerStopBeforeAnyReportSaysSo)
{
    // The flag is set directly, as the worker would set it, with no progress report to go with it.
    auto& pointPassed = harness.ctx->installManager.cancelPointPassed;
    overlay.show ("Installing Qelo Synth");
    overlay.setProgress ("Downloading 100%", 1.0);
    ASSERT_TRUE (cancelButton()->isEnabled());

    // The download has ended on the worker; "Verifying package..." is still on its way.
    pointPassed = true;
    // runUntil pumps the message loop for up to 2000 ms, so the overlay has to notice the flag
    // without a report.
    EXPECT_TRUE (runUntil ([this] { return !cancelButton()->isEnabled(); }, 2000));
    // Once the point is passed, a late report that still names a phase offering Cancel must not
    // enable it again.
    overlay.setProgress ("Downloading 100%", 1.0); // a report that was queued before
    EXPECT_FALSE (cancelButton()->isEnabled());
    // Put back to false before the fixture, and the manager it shares, are torn down.
    pointPassed = false;
}

TEST_F (ProgressOverlayTest, WhileShownNothingBelowTakesTheKeyboard)
{
    juce::TextButton below ("Log out");
    root.addAndMakeVisible (below);
    below.setBounds (900, 20, 100, 30);
    // The button was added after the overlay, so without toFront the overlay would lie below it in
    // z-order.
    overlay.toFront (false);

    overlay.show ("Installing Qelo Synth");
    below.grabKeyboardFocus();
    EXPECT_FALSE (below.hasKeyboardFocus (false));
    // Six Tabs are sent through root; focus may move, but it must never reach the button below.
    for (int i = 0; i < 6; ++i)
    {
        pressKey (root, juce::KeyPress (juce::KeyPress::tabKey));
        EXPECT_FALSE (below.hasKeyboardFocus (false)) << "Tab " << i;
    }

    overlay.hide();
    // The same focus request succeeds after hide(), so the block depends on the overlay being
    // visible.
    below.grabKeyboardFocus();
    EXPECT_TRUE (below.hasKeyboardFocus (false));
    root.removeChildComponent (&below);
}

TEST_F (ProgressOverlayTest, RunThatCannotBeCancelledKeepsCancelDisabled)
{
    // Passing false as the second argument makes the whole run uncancellable.
    overlay.show ("Updating QELO License Manager", false);
    EXPECT_FALSE (cancelButton()->isEnabled());

    for (const auto* text : {"Preparing...", "Requesting download...", "Downloading 50%"})
    {
        // This includes phases that would offer Cancel in an ordinary run.
        overlay.setProgress (text, 0.5);
        EXPECT_FALSE (cancelButton()->isEnabled()) << text;
    }

    // The next ordinary run offers Cancel again.
    overlay.show ("Installing Qelo Synth");
    EXPECT_TRUE (cancelButton()->isEnabled());
}

TEST_F (ProgressOverlayTest, DimmedAreaSwallowsClicksMeantForThePageBelow)
{
    // corner lies in the dimmed area. besideCard is at x 300, left of the card, which starts at x
    // 320 at this size.
    const juce::Point<int> corner (40, 40), besideCard (300, 360);

    clickAt (root, corner);
    ASSERT_EQ (page.clicks, 1) << "the click does not reach the page even without the overlay";

    overlay.show ("Installing Qelo Synth");
    clickAt (root, corner);
    clickAt (root, besideCard);
    clickAt (root, {550, 300}); // on the card, between its children
    EXPECT_EQ (page.clicks, 1);
    // None of the three clicks may count as a Cancel.
    EXPECT_FALSE (harness.ctx->installManager.cancelRequested.load());

    overlay.hide();
    clickAt (root, corner);
    EXPECT_EQ (page.clicks, 2);
}

TEST_F (ProgressOverlayTest, PaintsADimmedWindowAndThePanelCard)
{
    overlay.show ("Installing Qelo Synth");
    overlay.setProgress ("Downloading 37%", 0.375);
    // The bar glides towards a new value; take the picture once it is there.
    runUntil ([this] { return barText() == "37%" && laf.barProgress == 0.375; }, 5000);

    // The picture is taken only after waiting for the bar to reach 0.375 and show "37%".
    const auto image = render (root);
    saveArtifact (image, "progress-overlay");

    // Black at alpha 0xa6 over the page's window colour.
    const auto dim = [] (juce::uint8 c) { return (int)c * (255 - 0xa6) / 255; };
    const auto outside = image.getPixelAt (40, 40);
    EXPECT_NEAR (outside.getRed(), dim (Theme::window.getRed()), 2);
    EXPECT_NEAR (outside.getGreen(), dim (Theme::window.getGreen()), 2);
    EXPECT_NEAR (outside.getBlue(), dim (Theme::window.getBlue()), 2);

    // The card origin at 1100x720 is 320,265. Column 330 is inside the card's fill, while columns
    // 320 and 779, the first and last of its 460, are expected to be the outline.
    EXPECT_EQ (image.getPixelAt (320 + 10, 265 + 100).toString(), Theme::panel.toString());
    EXPECT_EQ (image.getPixelAt (320, 265 + 100).toString(), Theme::outline.toString());
    EXPECT_EQ (image.getPixelAt (320 + 459, 265 + 100).toString(), Theme::outline.toString());
}
