/*
 * Checks SelectionBar, which is built from an action label, a colour and a tooltip, and holds
 * three children in a fixed order: select-all toggle, counter label and action button.
 * update(selected, selectable, busy) sets all three from the counts. The owner's onSelectAll and
 * onAction callbacks must fire only on user clicks, never on update(). Layout is checked at
 * several sizes, and rendering at the default size.
 */
#include "ui/SelectionBar.h"

#include "UiTestSupport.h"
#include "ui/Theme.h"

#include <gtest/gtest.h>

using namespace qlm;
using namespace qlm::testing;

namespace
{
struct SelectionBarTest : ::testing::Test
{
    SelectionBarTest()
    {
        bar.setLookAndFeel (&lookAndFeel);
        bar.setBounds (0, 0, 600, 44);
    }

    ~SelectionBarTest() override { bar.setLookAndFeel (nullptr); }

    // Each accessor depends on the child order 0, 1, 2, and the first test asserts that there are
    // exactly three children.
    juce::ToggleButton& toggle() { return *dynamic_cast<juce::ToggleButton*> (bar.getChildComponent (0)); }
    juce::Label& counter() { return *dynamic_cast<juce::Label*> (bar.getChildComponent (1)); }
    juce::TextButton& action() { return *dynamic_cast<juce::TextButton*> (bar.getChildComponent (2)); }

    Theme::LookAndFeel lookAndFeel;
    SelectionBar bar { "Install All", Theme::primary, "Install every ticked product, one after another" };
};
} // namespace

TEST_F (SelectionBarTest, UpdateSetsToggleCounterAndButtonFromTheCounts)
{
    ASSERT_EQ (bar.getNumChildComponents(), 3);
    EXPECT_EQ (action().getButtonText(), "Install All");
    EXPECT_EQ (action().findColour (juce::TextButton::buttonColourId), Theme::primary);
    EXPECT_EQ (action().getTooltip(), "Install every ticked product, one after another");
    EXPECT_EQ (toggle().getTooltip(), "Tick every row below");

    // The table's rules are these. The counter is empty when nothing is selectable, reads "Select
    // all" when none is selected, and otherwise reads "N of M selected". The toggle is on only
    // when every selectable row is selected, and enabled only when something is selectable and the
    // bar is not busy. The action needs at least one selected row and not busy.
    struct Case
    {
        int selected, selectable;
        bool busy;
        bool toggleOn, toggleEnabled;
        const char* counter;
        bool actionEnabled;
    };
    // The first row is also the state right after construction.
    const Case cases[] = {
        { 0, 0, false, false, false, "", false },
        { 0, 3, false, false, true, "Select all", false },
        { 3, 3, false, true, true, "3 of 3 selected", true },
        { 2, 5, false, false, true, "2 of 5 selected", true },
        { 2, 3, true, false, false, "2 of 3 selected", false },
        { 3, 3, true, true, false, "3 of 3 selected", false },
        { 0, 0, false, false, false, "", false },
    };

    // The first row is checked without calling update(), so it covers the state straight after
    // construction.
    bool first = true;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.selected) + "/" + juce::String (c.selectable) + (c.busy ? " busy" : ""));
        if (!first)
            bar.update (c.selected, c.selectable, c.busy);
        first = false;

        EXPECT_EQ (toggle().getToggleState(), c.toggleOn);
        EXPECT_EQ (toggle().isEnabled(), c.toggleEnabled);
        EXPECT_EQ (counter().getText(), c.counter);
        EXPECT_EQ (action().isEnabled(), c.actionEnabled);
    }
}

TEST_F (SelectionBarTest, OnlyAUserClickReachesTheOwner)
{
    juce::Array<bool> selectAllCalls;
    int actions = 0;

    // Empty callbacks: the toggle flips itself and nothing else happens.
    bar.update (0, 3, false);
    // With no callbacks assigned, clicks still work, and the toggle simply flips.
    click (&toggle());
    EXPECT_TRUE (toggle().getToggleState());
    bar.update (1, 3, false);
    click (&action());

    bar.onSelectAll = [&] (bool on) { selectAllCalls.add (on); };
    bar.onAction = [&] { ++actions; };

    // The owner's update turns the toggle on and off without hearing about it.
    bar.update (3, 3, false);
    bar.update (0, 3, false);
    // The wait lets any asynchronous notification caused by update() arrive before the check that
    // none did.
    runFor (20);
    EXPECT_TRUE (selectAllCalls.isEmpty());

    // The toggle is off at 0 of 3, so the click turns it on and reports true. From 3 of 3 the
    // click reports false.
    click (&toggle());
    ASSERT_EQ (selectAllCalls.size(), 1);
    EXPECT_TRUE (selectAllCalls[0]);

    bar.update (3, 3, false);
    click (&toggle());
    ASSERT_EQ (selectAllCalls.size(), 2);
    EXPECT_FALSE (selectAllCalls[1]);

    click (&action());
    EXPECT_EQ (actions, 1);
}

TEST_F (SelectionBarTest, LayoutCentresTheButtonInTheRightSlotAndKeepsTheBottomLine)
{
    struct Case
    {
        int w, h;
        const char *toggle, *counter, *action;
    };
    // The button is always 120x30, with y = (h-1-30)/2 truncated: (43-30)/2 gives 6, (44-30)/2
    // gives 7, (19-30)/2 gives -5 and (0-30)/2 gives -15. The toggle is 26 wide by h-1 tall,
    // narrowing to 10 at width 10, and the counter shrinks to 0 wide.
    const Case cases[] = {
        { 600, 44, "0 0 26 43", "26 0 432 43", "475 6 120 30" },
        // Odd leftovers: half pixels are dropped toward zero.
        { 601, 45, "0 0 26 44", "26 0 433 44", "476 7 120 30" },
        // Too narrow for the slot: the button keeps its size, centred on what is left.
        { 100, 20, "0 0 26 19", "26 0 0 19", "3 -5 120 30" },
        { 10, 1, "0 0 10 0", "10 0 0 0", "-50 -15 120 30" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.w) + "x" + juce::String (c.h));
        bar.setSize (c.w, c.h);
        EXPECT_EQ (toggle().getBounds().toString(), c.toggle);
        EXPECT_EQ (counter().getBounds().toString(), c.counter);
        EXPECT_EQ (action().getBounds().toString(), c.action);
    }

    // One separator line along the bottom; the bar has no background of its own.
    bar.setSize (600, 44);
    // Row 43 must be the opaque separator, while rows 42 and 2 are fully transparent, so the bar
    // paints no background.
    const auto image = render (bar);
    EXPECT_EQ (image.getPixelAt (300, 43).withAlpha (1.0f), Theme::separator);
    EXPECT_EQ (image.getPixelAt (300, 43).getAlpha(), 255);
    EXPECT_EQ (image.getPixelAt (300, 42).getAlpha(), 0);
    EXPECT_EQ (image.getPixelAt (300, 2).getAlpha(), 0);
}
