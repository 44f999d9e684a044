// The version parser and comparison on arbitrary pairs of strings, each in
// a block of exactly its own size (so reading behind the NUL is caught) and
// in the 129-byte zero-filled buffers the decision uses.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "version/ver_cmp.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Quiet();
    return 0;
}

namespace {

void CheckParse(const char *psz)
{
    char value[VER_VALUE_LEN], type[VER_TYPE_LEN];
    int c = 0;
    int ok = VER_ParseVersion(psz, value, type, &c);
    if (ok != 0 && ok != 1) abort();
    if (ok == 1 && (strnlen(value, sizeof value) >= sizeof value || strnlen(type, sizeof type) >= sizeof type || (c != 0 && c != 1)))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    size_t cut = strnlen(text, size);
    std::string image(text, cut);
    std::string board = cut < size ? std::string(text + cut + 1, strnlen(text + cut + 1, size - cut - 1)) : "";

    char *exactImage = static_cast<char *>(malloc(image.size() + 1));
    char *exactBoard = static_cast<char *>(malloc(board.size() + 1));
    memcpy(exactImage, image.c_str(), image.size() + 1);
    memcpy(exactBoard, board.c_str(), board.size() + 1);
    CheckParse(exactImage);
    CheckParse(exactBoard);
    int r = VER_CompareVersion(exactImage, exactBoard);
    if (r < -1 || r > 1) abort();

    char img129[VER_TEXT_LEN] = {};
    char brd129[VER_TEXT_LEN] = {};
    memcpy(img129, image.data(), image.size() < 128 ? image.size() : 128);
    memcpy(brd129, board.data(), board.size() < 128 ? board.size() : 128);
    int r2 = VER_CompareVersion(img129, brd129);
    if (image.size() <= 128 && board.size() <= 128 && r2 != r) abort();
    // Neither string is modified.
    if (image != exactImage || board != exactBoard) abort();
    free(exactImage);
    free(exactBoard);
    return 0;
}
