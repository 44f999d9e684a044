// What the tool does when memory runs out. Its buffers are allocated
// explicitly and checked (a failure is that step's failure); what grows
// inside std::string and std::vector cannot fail softly in a build without
// exceptions, and ends the process through the handler below.
#pragma once

// Installs UPDATE_OutOfMemory as the handler of a failed operator new.
void UPDATE_InstallOutOfMemoryHandler();
// Says "update: out of memory" on standard error and in the update log,
// without allocating, and aborts.
[[noreturn]] void UPDATE_OutOfMemory();
