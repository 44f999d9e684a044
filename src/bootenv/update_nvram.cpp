// The environment rewrite is not part of this build yet. The decision asks
// for the rewrite and the rewrite refuses, so a boot loader update stops here
// instead of going on with checksums nobody brought up to date.
#include "bootenv/update_nvram.h"

#include "update_log.h"

static constexpr const char kLogUnit[] = "update_nvram";

int UPDATE_NeedUpdateEnv()
{
    UPDATE_LOG_ECHO("UPDATE_NeedUpdateEnv: not available in this build");
    return 1;
}

int UPDATE_UpdateEnv()
{
    UPDATE_LOG_ECHO("UPDATE_UpdateEnv: not available in this build");
    return -1;
}

int SetEnvToFlash(const NVRAM_VALUE_S *)
{
    UPDATE_LOG_ECHO("SetEnvToFlash: not available in this build");
    return -1;
}
