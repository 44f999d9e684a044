// The multi-call executable: every invocation runs the "update" entry, which
// dispatches to an applet when the first word names one.
#include "app/update.h"
#include "runtime/memory.h"
#include "update_error.h"

int main(int argc, char **argv)
{
    UPDATE_InstallOutOfMemoryHandler();
    return UPDATE_ExitStatus(UPDATE_Main(argc, argv));
}
