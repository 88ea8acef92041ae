#include "core/AppInfo.h"

namespace qlm
{
const char* AppInfo::defaultApiBase() noexcept { return QLM_DEFAULT_API_BASE; }
const char* AppInfo::supportContact() noexcept { return QLM_SUPPORT_CONTACT; }
} // namespace qlm
