// The customization archive's member check on arbitrary bytes: it reads
// inside the file only and answers 0 or -1; an archive it passes lists
// members whose declared bytes fit in the room it counted, each below the
// work directory.
#include <cstdlib>
#include <string>
#include <vector>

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
    uint64_t ulRoom = 0;
    std::vector<CustomMember> members;
    if (!UPDATE_CheckCustomArchive(file.path(), &ulRoom, &members)) return 0;
    uint64_t ulDeclared = 0;
    for (const CustomMember &m : members) {
        ulDeclared += m.ulSize;
        if (m.path.empty() || m.path[0] == '/' || ("/" + m.path + "/").find("/../") != std::string::npos) abort();
    }
    if (ulDeclared > ulRoom) abort();
    return 0;
}
