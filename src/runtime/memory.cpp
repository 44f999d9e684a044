// The handler of a failed operator new.
#include "runtime/memory.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <unistd.h>

#include "runtime/log.h"

namespace {

constexpr const char kMessage[] = "update: out of memory\n";

void WriteRaw(int fd)
{
    // Best effort: nothing is left to report a failed write to.
    ssize_t n = write(fd, kMessage, sizeof kMessage - 1);
    (void)n;
}

}  // namespace

void UPDATE_OutOfMemory()
{
    // The log's formatter allocates: its stream is bypassed, and the line
    // goes after whatever the stream still buffers.
    WriteRaw(STDERR_FILENO);
    if (pfLogFile) WriteRaw(fileno(pfLogFile));
    abort();
}

void UPDATE_InstallOutOfMemoryHandler() { std::set_new_handler(UPDATE_OutOfMemory); }
