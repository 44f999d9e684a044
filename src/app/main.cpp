// The multi-call executable: every invocation runs the "update" entry, which
// dispatches to an applet when the first word names one.
#include "app/update.h"

int main(int argc, char **argv) { return UPDATE_Main(argc, argv); }
