// The customization archive's member check on arbitrary bytes: it reads
// inside the file only and answers 0 or -1.
#include <cstdlib>

#include "custom/custom.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::MemFile file(data, size);
    if (!file.ok()) return 0;
    int rc = UPDATE_CheckCustomArchive(file.path());
    if (rc != 0 && rc != -1) abort();
    return 0;
}
