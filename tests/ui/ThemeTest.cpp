#include "ui/Theme.h"

#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

using namespace qlm;
using namespace qlm::testing;

namespace
{
bool near (juce::Colour a, juce::Colour b, int tolerance = 2)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance &&
           std::abs (a.getBlue() - b.getBlue()) <= tolerance && std::abs (a.getAlpha() - b.getAlpha()) <= tolerance;
}

// Amber, whole or blended over the bar's dark field; neither the field, the outline nor the text.
bool amberish (juce::Colour c)
{
    return c.getRed() > 150 && c.getRed() > c.getBlue() + 80;
}

juce::Image drawBar (Theme::LookAndFeel& laf, double progress, int width = 412, int height = 22)
{
    double value = progress;
    juce::ProgressBar bar (value);
    juce::Image image (juce::Image::ARGB, width, height, true);
    juce::Graphics g (image);
    laf.drawProgressBar (g, bar, width, height, progress, {});
    return image;
}

// The columns of the amber block on the bar's middle row, if it shows one.
std::optional<juce::Range<int>> amberColumns (const juce::Image& bar)
{
    std::optional<juce::Range<int>> found;
    for (int x = 0; x < bar.getWidth(); ++x)
        if (amberish (bar.getPixelAt (x, bar.getHeight() / 2)))
            found = found ? found->getUnionWith ({x, x + 1}) : juce::Range<int> (x, x + 1);
    return found;
}

bool sameImage (const juce::Image& a, const juce::Image& b)
{
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}
} // namespace

TEST (ThemeTest, LookAndFeelTakesItsWidgetColoursFromThePalette)
{
    // The framework's colour ids by number, so a neighbouring id set by mistake shows.
    const struct
    {
        int id;
        juce::Colour colour;
        const char* what;
    } table[] = {
        {0x1005700, Theme::window, "window background"},
        {0x1000281, Theme::text, "label text"},
        {0x1000201, Theme::text, "editor text"},
        {0x1000200, Theme::field, "editor background"},
        {0x1000202, Theme::secondary, "editor highlight"},
        {0x1000206, Theme::yellow, "editor focused outline"},
        {0x1000205, Theme::outline, "editor outline"},
        {0x1000204, Theme::yellow, "caret"},
        {0x1000102, Theme::text, "button text off"},
        {0x1000103, Theme::text, "button text on"},
        {0x1000100, Theme::secondary, "button"},
        {0x1000700, Theme::panel, "menu background"},
        {0x1000600, Theme::text, "menu text"},
        {0x1000900, Theme::secondary, "menu highlight"},
        {0x1000800, Theme::text, "menu highlighted text"},
        {0x1006501, Theme::text, "toggle text"},
        {0x1006502, Theme::yellow, "tick"},
        {0x1006503, Theme::grey, "disabled tick"},
        {0x1000400, Theme::outline, "scroll-bar thumb"},
        {0x1001800, Theme::panel, "alert background"},
        {0x1001810, Theme::text, "alert text"},
        {0x1001820, Theme::outline, "alert outline"},
        {0x1001900, Theme::field, "progress background"},
        {0x1001a00, Theme::amber, "progress foreground"},
        {0x1001f00, Theme::yellow, "hyperlink"},
        {0x1001b00, Theme::panel, "tooltip background"},
        {0x1001c00, Theme::text, "tooltip text"},
        {0x1001c10, Theme::outline, "tooltip outline"},
    };

    Theme::LookAndFeel laf;
    for (const auto& row : table)
        EXPECT_EQ (laf.findColour (row.id).toString(), row.colour.toString()) << row.what;
}

TEST (ThemeTest, ProgressBarFillsExactlyItsFraction)
{
    Theme::LookAndFeel laf;
    const int w = 412, h = 22, mid = h / 2;

    const auto empty = drawBar (laf, 0.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ASSERT_FALSE (amberish (empty.getPixelAt (x, y))) << "amber at " << x << "," << y << " with progress 0";

    // Half: amber up to about the middle, the field beyond it.
    const auto half = drawBar (laf, 0.5);
    const int end = w / 2 - 1; // the fill runs from 1 for 0.5 w - 2 pixels, ending on a pixel edge
    for (int x = 1; x < end; ++x)
        ASSERT_TRUE (near (half.getPixelAt (x, mid), Theme::amber)) << "x " << x;
    for (int x = end; x < w - 2; ++x)
        ASSERT_TRUE (near (half.getPixelAt (x, mid), Theme::field)) << "x " << x;

    // Full: the inner area (inside the one-pixel outline) is amber, corners aside.
    const auto full = drawBar (laf, 1.0);
    for (int y = 2; y < h - 2; ++y)
        for (int x = 4; x < w - 4; ++x)
            ASSERT_TRUE (near (full.getPixelAt (x, y), Theme::amber)) << x << "," << y;
    for (int x = 2; x < w - 2; ++x)
        ASSERT_TRUE (near (full.getPixelAt (x, mid), Theme::amber)) << "x " << x;
    EXPECT_TRUE (near (full.getPixelAt (w / 2, 0), Theme::outline, 3));
}

TEST (ThemeTest, IndeterminateBarDrawsABlockThatMovesWithTime)
{
    Theme::LookAndFeel laf;

    // Drawn about half a sweep apart, so the block cannot sit in the same place (nor be hidden
    // at the left edge) both times, however slowly this machine runs.
    const auto start = juce::Time::getMillisecondCounter();
    const auto first = amberColumns (drawBar (laf, -1.0));
    runUntil (
        [start]
        {
            const auto intoSweep = (juce::Time::getMillisecondCounter() - start) % 900;
            return intoSweep >= 300 && intoSweep <= 600;
        });
    const auto second = amberColumns (drawBar (laf, -1.0));

    ASSERT_TRUE (first.has_value() || second.has_value());
    for (const auto& block : {first, second})
        EXPECT_LE (block.value_or (juce::Range<int>()).getLength(), 61); // 60 wide, edges blended
    EXPECT_NE (first.value_or (juce::Range<int>()), second.value_or (juce::Range<int>()));
}

TEST (ThemeTest, DisabledButtonIsDesaturatedDarkerAndShowsNoHoverOrPress)
{
    Theme::LookAndFeel laf;
    juce::TextButton button;
    button.setSize (120, 30);

    const auto draw = [&] (bool enabled, bool highlighted, bool down)
    {
        button.setEnabled (enabled);
        juce::Image image (juce::Image::ARGB, 120, 30, true);
        juce::Graphics g (image);
        laf.drawButtonBackground (g, button, Theme::secondary, highlighted, down);
        return image;
    };

    const auto enabled = draw (true, false, false);
    const auto disabled = draw (false, false, false);
    const auto e = enabled.getPixelAt (20, 15);
    const auto d = disabled.getPixelAt (20, 15);

    // Saturation × 0.3 and brightness × 0.6 before the gradient.
    EXPECT_LT (d.getSaturation(), e.getSaturation() * 0.45f) << e.toString() << " " << d.toString();
    EXPECT_LT (d.getBrightness(), e.getBrightness() * 0.7f) << e.toString() << " " << d.toString();
    EXPECT_GT (d.getBrightness(), e.getBrightness() * 0.5f) << e.toString() << " " << d.toString();

    // The enabled button reacts, so the pictures can show a change...
    EXPECT_GT (draw (true, true, false).getPixelAt (20, 15).getBrightness(), e.getBrightness());
    EXPECT_LT (draw (true, false, true).getPixelAt (20, 15).getBrightness(), e.getBrightness());
    // ...and the disabled one does not.
    EXPECT_TRUE (sameImage (draw (false, true, false), disabled));
    EXPECT_TRUE (sameImage (draw (false, true, true), disabled));
}

TEST (ThemeTest, FormatDateGivesTheLocalDayOrTheTextCut)
{
    const auto* previous = std::getenv ("TZ");
    const std::string saved = previous != nullptr ? previous : "";

    const struct
    {
        const char* tz;
        const char* iso;
        const char* expected;
    } table[] = {
        {"UTC0", "2024-03-05T10:00:00Z", "5 March 2024"},
        {"UTC0", "2024-12-31T23:30:00-02:00", "1 January 2025"},
        {"XST-14", "2024-03-05T10:00:00Z", "6 March 2024"}, // local time, fourteen hours east
        {"UTC0", "", ""},
        {"UTC0", "not a date at all", "not a date"},
        {"UTC0", "1970-01-01T00:00:00Z", "1970-01-01"}, // zero milliseconds is not a time
    };

    for (const auto& row : table)
    {
        ::setenv ("TZ", row.tz, 1);
        ::tzset();
        EXPECT_EQ (Theme::formatDate (row.iso), juce::String (row.expected)) << row.iso << " in " << row.tz;
    }

    if (previous != nullptr)
        ::setenv ("TZ", saved.c_str(), 1);
    else
        ::unsetenv ("TZ");
    ::tzset();
}
