/*
 * Each accessor returns the macro of its name from the build settings, so the values are fixed at
 * compile time.
 */
#include "core/AppInfo.h"

namespace qlm
{
const char* AppInfo::defaultApiBase() noexcept { return QLM_DEFAULT_API_BASE; }
const char* AppInfo::supportContact() noexcept { return QLM_SUPPORT_CONTACT; }
const char* AppInfo::accountSiteName() noexcept { return QLM_ACCOUNT_SITE_NAME; }
const char* AppInfo::accountWebBase() noexcept { return QLM_ACCOUNT_WEB_BASE; }
} // namespace qlm
