// The installed firmware's version information on standard output.
#pragma once

// ulMode: INFO_INNER_VERSION prints the inner version only, INFO_VERSION the
// whole block; other values print nothing.
void UPDATE_ShowVersion(unsigned ulMode);
