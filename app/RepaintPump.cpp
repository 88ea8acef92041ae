#include "app/RepaintPump.h"

#include <utility>

namespace qlm
{
namespace
{
// A display updates at 24 Hz or more; this long without a blank means none will come.
constexpr juce::uint32 blankTimeoutMs = 250;
constexpr int paintIntervalMs = 16;
} // namespace

RepaintPump::RepaintPump (juce::Component& watched, std::function<void()> takeOver)
    : lastBlank (juce::Time::getMillisecondCounter()),
      onTakeOver (std::move (takeOver)),
      attachment (&watched, [this] { lastBlank = juce::Time::getMillisecondCounter(); })
{
    startTimer (paintIntervalMs);
}

RepaintPump::~RepaintPump() { stopTimer(); }

bool RepaintPump::blanksArrive() const noexcept
{
    return juce::Time::getMillisecondCounter() - lastBlank < blankTimeoutMs;
}

void RepaintPump::timerCallback()
{
    if (blanksArrive())
        return;

    if (!std::exchange (tookOver, true) && onTakeOver)
        onTakeOver();

    // Message boxes are windows of their own, so every window is painted, not only the watched one.
    for (int i = juce::ComponentPeer::getNumPeers(); --i >= 0;)
        if (auto* peer = juce::ComponentPeer::getPeer (i))
            peer->performAnyPendingRepaintsNow();
}
} // namespace qlm
