#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace qlm
{
// The framework's Windows windows paint what changed only when a vertical blank arrives, which a
// thread of its own waits for through DXGI. Where that wait does not work (Wine's DXGI answers
// "not implemented" at once, so no blank ever arrives), only the first frame would be painted.
// This watches for vertical blanks on one window and, while none come, paints the pending
// changes of every window from a timer instead.
class RepaintPump : private juce::Timer
{
public:
    // onTakeOver is called once, the first time the pump has to paint.
    RepaintPump (juce::Component& watched, std::function<void()> onTakeOver);
    ~RepaintPump() override;

    // True while vertical blanks arrive (the pump stays idle).
    bool blanksArrive() const noexcept;

private:
    void timerCallback() override;

    juce::uint32 lastBlank = 0;
    bool tookOver = false;
    std::function<void()> onTakeOver;
    juce::VBlankAttachment attachment;
};
} // namespace qlm
