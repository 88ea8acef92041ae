#include "app/InstanceTransport.h"

#if !JUCE_LINUX && !JUCE_WINDOWS
// No channel here: the framework's own single-instance mechanism is used.
namespace qlm::InstanceTransport
{
bool available() noexcept { return false; }
bool takeLock() { return true; }
std::unique_ptr<Connection> connect() { return nullptr; }
std::unique_ptr<Endpoint> listen() { return nullptr; }
} // namespace qlm::InstanceTransport
#endif
