// The version-head split, the compatibility-list split and the update
// decision on arbitrary head and list bytes. Input: 256 head bytes, 1792
// list bytes, then the board type, a NUL, the installed PubVersion, a NUL,
// and one byte whose low bit is the force flag.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "package_format.h"
#include "version/decision.h"

namespace {

std::string g_board, g_pub;

int ReadVersion(DevInfoText &szPub, DevInfoText &, DevInfoText &szInn, DevInfoDate &, DevInfoTime &)
{
    snprintf(szPub, sizeof szPub, "%s", g_pub.c_str());
    snprintf(szInn, sizeof szInn, "INN");
    return 0;
}

int BoardType(DevInfoText &szBoard)
{
    snprintf(szBoard, sizeof szBoard, "%s", g_board.c_str());
    return 0;
}

std::string Take(const uint8_t *&p, const uint8_t *end)
{
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(p, 0, static_cast<size_t>(end - p)));
    const uint8_t *stop = nul ? nul : end;
    std::string s(reinterpret_cast<const char *>(p), static_cast<size_t>(stop - p));
    p = nul ? nul + 1 : end;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Heap blocks of exactly the field sizes: any read behind them is caught.
    char *head = static_cast<char *>(calloc(1, PKG_VERSION_HEAD_LEN));
    char *list = static_cast<char *>(calloc(1, PKG_COMPATLIST_LEN));
    size_t n = size < PKG_VERSION_HEAD_LEN ? size : PKG_VERSION_HEAD_LEN;
    memcpy(head, data, n);
    size_t m = size > n ? size - n : 0;
    if (m > PKG_COMPATLIST_LEN) m = PKG_COMPATLIST_LEN;
    memcpy(list, data + n, m);
    const uint8_t *p = data + n + m;
    const uint8_t *end = data + size;
    g_board = Take(p, end);
    g_pub = Take(p, end);
    unsigned force = p < end ? (*p & 1u) : 0;

    static constexpr DecisionSources kSources = {ReadVersion, BoardType};
    uint32_t crc = 0;
    int rc = UPDATE_ErrorCode(UPDATE_CheckUpdateValidWith(&kSources, force, head, list, &crc));
    if (rc != 0 && rc != -2 && rc != -3) abort();
    // The head now reads as its field 0, terminated within its bytes.
    if (strnlen(head, PKG_VERSION_HEAD_LEN) > static_cast<size_t>(PKG_HEAD_INNER_CHARS)) abort();
    if (strnlen(szImagePubVersion, sizeof szImagePubVersion) >= sizeof szImagePubVersion) abort();
    if (force && rc == -2) abort();  // forced runs are refused only for the board
    free(head);
    free(list);
    return 0;
}
