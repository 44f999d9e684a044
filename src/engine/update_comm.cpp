// Run planning is not part of this build yet: refuse plainly, so a run that
// gets this far fails instead of reporting an update that never happened.
#include "engine/dispatch.h"

#include "update_log.h"

static constexpr const char kLogUnit[] = "update_comm";

int UPDATE_UpdateAll(UPDATE_TASK_S *)
{
    UPDATE_LOG_ECHO("UPDATE_UpdateAll: not available in this build");
    return -1;
}
