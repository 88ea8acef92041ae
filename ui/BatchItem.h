#pragma once

#include "services/Catalog.h"
#include "services/InstallManager.h"

namespace qlm
{
// One product of an Install All or Update All run, as the page saw it when it was ticked.
// The batch never uninstalls: the operation is Install or Update.
struct BatchItem
{
    Catalog::Entry entry;
    InstallManager::Operation operation = InstallManager::Operation::Install;
};
} // namespace qlm
