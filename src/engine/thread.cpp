// The update thread and its watch are not part of this build yet: each
// operation refuses plainly rather than pretend success.
#include "engine/thread.h"

#include "update_log.h"

static constexpr const char kLogUnit[] = "update";

int UPDATE_StartThread(UpdateThreadBody, const UpdateRequest *)
{
    UPDATE_LOG_ECHO("UPDATE_StartThread: not available in this build");
    return -1;
}

void *UPDATE_LoadUpdate(void *)
{
    UPDATE_LOG_ECHO("UPDATE_LoadUpdate: not available in this build");
    return nullptr;
}

int UPDATE_Watch()
{
    UPDATE_LOG_ECHO("UPDATE_Watch: not available in this build");
    return -1;
}

int UPDATE_Confirm() { return -1; }

int UPDATE_ReadAnswer(char *pszAnswer)
{
    pszAnswer[0] = '\0';
    return 0;
}

void UPDATE_UnlockFlash() { UPDATE_LOG_ECHO("UPDATE_UnlockFlash: not available in this build"); }

void UPDATE_ShowResult(const UpdateRequest *) { UPDATE_LOG_ECHO("UPDATE_ShowResult: not available in this build"); }
