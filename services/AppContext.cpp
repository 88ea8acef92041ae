/*
 * Constructs each service in the header's declared order, then logs the API base in use and any
 * text from settings.apiBaseRefusal().
 */
#include "services/AppContext.h"

namespace qlm
{
AppContext::AppContext()
    : log (Settings::logsDirectory(), "qlm.log"),
      apiClient (settings, log),
      authManager (apiClient, settings, log),
      catalog (apiClient, log, Settings::cacheDirectory()),
      installManager (apiClient, catalog, settings, log),
      selfUpdate (apiClient, log)
{
    log.write (Log::Info, "app",
               "API base " + apiClient.baseUrl() + (settings.isApiBaseOverridden() ? " (overridden)" : ""));

    // Written as a warning only when the refusal text is not empty.
    if (const auto refusal = settings.apiBaseRefusal(); refusal.isNotEmpty())
        log.write (Log::Warning, "app", refusal);
}

AppContext::~AppContext() = default;
} // namespace qlm
