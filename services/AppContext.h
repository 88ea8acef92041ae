#pragma once

#include "core/ApiClient.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "platform/PlatformLog.h"
#include "services/AuthManager.h"
#include "services/Catalog.h"
#include "services/InstallManager.h"
#include "services/SelfUpdate.h"

namespace qlm
{
// Builds every service in dependency order, owns them for the life of the application and
// destroys them in reverse, each stopping its own worker before the ones it uses go.
class AppContext
{
public:
    AppContext();
    ~AppContext();

    // Declaration order is construction order: each refers only to those above it.
    Settings settings;
    Log log;
    ScopedPlatformLog platformLog{log}; // the platform layer's lines go to the log
    ApiClient apiClient;
    AuthManager authManager;
    Catalog catalog;
    InstallManager installManager;
    SelfUpdate selfUpdate;

    JUCE_DECLARE_NON_COPYABLE (AppContext)
    JUCE_DECLARE_NON_MOVEABLE (AppContext)
};
} // namespace qlm
