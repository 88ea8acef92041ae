/*
 * Stubs for systems that are neither Linux nor Windows. available() is false, folder and listen
 * fail with a reason, and connect reports Nobody. takeLock reports Held with an empty hold.
 */
#include "app/InstanceTransport.h"

#if !JUCE_LINUX && !JUCE_WINDOWS
// No channel here: the framework's own single-instance mechanism is used.
namespace qlm::InstanceTransport
{
bool available() noexcept { return false; }
juce::File folder (juce::String& problem)
{
    problem = "no instance channel on this system";
    return {};
}
Lock takeLock (const juce::File&, const juce::String&) { return { Lock::Held, {}, {} }; }
Reached connect (const juce::File&, const juce::String&) { return {}; }
std::unique_ptr<Endpoint> listen (const juce::File&, const juce::String&, juce::String& problem)
{
    problem = "no instance channel on this system";
    return nullptr;
}
} // namespace qlm::InstanceTransport
#endif
