// The way out for a command line this tool does not understand: the request
// goes to the update tool of the package.
#include "app/relocate_update.h"

#include "update_log.h"

static constexpr const char kLogUnit[] = "update_comm";

int RelocateUpdate(const UpdateRequest *, const char *pszUnknown)
{
    UPDATE_LOG_ECHO("RelocateUpdate: not available in this build (unrecognised words: %s)", pszUnknown);
    return -1;
}
