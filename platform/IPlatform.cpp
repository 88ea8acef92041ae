/*
 * Builds the one platform implementation this program has, the Windows one.
 */
#include "platform/IPlatform.h"

#include "platform/WindowsPlatform.h"

namespace qlm
{
std::unique_ptr<IPlatform> IPlatform::create()
{
    return std::make_unique<WindowsPlatform>();
}
} // namespace qlm
