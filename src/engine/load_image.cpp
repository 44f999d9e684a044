// The single-image load is not part of this build yet: it refuses plainly.
#include "engine/load_image.h"

#include "update_log.h"

static constexpr const char kLogUnit[] = "update";

int UPDATE_LoadImage(const UpdateRequest *)
{
    UPDATE_LOG_ECHO("UPDATE_LoadImage: not available in this build");
    return -1;
}
