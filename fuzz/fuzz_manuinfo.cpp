// The manufacturing-line key reader on arbitrary lines, cut into the pieces
// of at most 511 characters that the carry-over reads: the key lies inside
// its line and holds no ':', and a carried key is always a prefix of it.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "custom/custom.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view all(reinterpret_cast<const char *>(data), size);
    while (!all.empty()) {
        size_t end = all.find('\n');
        end = end == std::string_view::npos ? all.size() : end + 1;
        if (end > 511) end = 511;
        std::string_view line = all.substr(0, end);
        all.remove_prefix(end);

        std::string_view key = UPDATE_ManuLineKey(line);
        if (!key.empty() && (key.data() < line.data() || key.data() + key.size() > line.data() + line.size())) abort();
        if (key.find(':') != std::string_view::npos) abort();
        if (const char *carried = UPDATE_CarriedKey(key)) {
            if (key.substr(0, strlen(carried)) != carried) abort();
        }
    }
    return 0;
}
