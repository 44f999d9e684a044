// Customization and language configuration are not part of this build yet:
// both refuse plainly, and the dispatcher goes on without them.
#include "custom/custom.h"

#include "update_log.h"

static constexpr const char kLogUnit[] = "update";

int UPDATE_LoadCustom(const char *pszArchive)
{
    UPDATE_LOG_ECHO("UPDATE_LoadCustom %s: not available in this build", pszArchive);
    return -1;
}

void UPDATE_LoadLanguageCfg() { UPDATE_LOG("UPDATE_LoadLanguageCfg: not available in this build"); }
