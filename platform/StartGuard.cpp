/*
 * Orders the quit request against process starts with one mutex, which a Start holds from its
 * check until started().
 */
#include "platform/StartGuard.h"

namespace qlm
{
void StartGuard::close()
{
    const std::lock_guard<std::mutex> g (lock);
    closed = true;
}

bool StartGuard::isClosed() const
{
    const std::lock_guard<std::mutex> g (lock);
    return closed;
}

StartGuard::Start::Start (StartGuard* guard)
{
    if (guard == nullptr)
        return;
    hold = std::unique_lock<std::mutex> (guard->lock);
    permitted = !guard->closed;
    // A refused start releases the lock at once, so close() never waits on it.
    if (!permitted)
        hold.unlock();
}

void StartGuard::Start::started()
{
    // A second call, or a call after a refusal, does nothing.
    if (hold.owns_lock())
        hold.unlock();
}
} // namespace qlm
