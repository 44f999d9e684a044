// The hand-over of a checked package copy to the packaged tool.
#include "engine/handover.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "package/signature.h"
#include "platform.h"
#include "runtime/log.h"

static constexpr const char kLogUnit[] = "update";

namespace {

constexpr const char kVersion[] = "1";

std::string Hex(const unsigned char *p, size_t len)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * len);
    for (size_t i = 0; i < len; ++i) {
        text += kDigits[p[i] >> 4];
        text += kDigits[p[i] & 0xF];
    }
    return text;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool FromHex(std::string_view text, unsigned char *p, size_t len)
{
    if (text.size() != 2 * len) return false;
    for (size_t i = 0; i < len; ++i) {
        const int hi = HexDigit(text[2 * i]);
        const int lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        p[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

// The next blank-separated field of text.
std::string_view NextField(std::string_view &text)
{
    const size_t end = text.find(' ');
    std::string_view field = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return field;
}

bool ToNumber(std::string_view field, uint64_t *pullOut)
{
    if (field.empty() || field.size() > 20) return false;
    uint64_t v = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *pullOut = v;
    return true;
}

// The fields of a file's state the word carries, in its order.
struct FileFields {
    uint64_t aull[6];
};
FileFields FieldsOf(const struct stat &st)
{
    return {{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
             static_cast<uint64_t>(st.st_mode), static_cast<uint64_t>(st.st_mtim.tv_sec),
             static_cast<uint64_t>(st.st_mtim.tv_nsec)}};
}

}  // namespace

std::string UPDATE_HandOverText(const OpenedPackage &stPkg)
{
    if (!stPkg.copy || !stPkg.stBodyCrc.bCounted || !UPDATE_PackageCopyUnchanged(stPkg.copy)) return {};
    std::string text = kVersion;
    for (uint64_t v : FieldsOf(stPkg.copy.stKept).aull) text += " " + std::to_string(v);
    text += " " + std::to_string(stPkg.stBodyCrc.ulValue) + " ";
    if (stPkg.bSignVerified)
        text += Hex(reinterpret_cast<const unsigned char *>(&stPkg.stVerified), sizeof stPkg.stVerified);
    else
        text += "-";
    return text;
}

bool UPDATE_AcceptHandOver(std::string_view text, const struct stat &stNow, PackageDigest *pstDigest)
{
    if (NextField(text) != kVersion) return false;
    const FileFields now = FieldsOf(stNow);
    for (uint64_t v : now.aull) {
        uint64_t ullField = 0;
        if (!ToNumber(NextField(text), &ullField) || ullField != v) return false;
    }
    uint64_t ullCrc = 0;
    if (!ToNumber(NextField(text), &ullCrc) || ullCrc > UINT32_MAX) return false;
    const std::string_view sign = NextField(text);
    if (!text.empty() || sign.empty()) return false;
    crypto_sign_state stSign;
    const bool bSigned = sign != "-";
    if (bSigned && !FromHex(sign, reinterpret_cast<unsigned char *>(&stSign), sizeof stSign)) return false;
    // A signed package's trailer is its last bytes and signs all in front.
    const uint64_t ullSize = static_cast<uint64_t>(stNow.st_size);
    const uint64_t ullSignedLen = ullSize >= SIG_TRAILER_LEN ? ullSize - SIG_TRAILER_LEN : 0;
    pstDigest->Adopt(ullSize, static_cast<uint32_t>(ullCrc), bSigned ? &stSign : nullptr, ullSignedLen);
    return true;
}

bool UPDATE_TakeHandOver(const PackageCopy &stCopy, PackageDigest *pstDigest)
{
    const char *pszText = getenv(HANDOVER_VARIABLE);
    if (!pszText) return false;
    const std::string text = pszText;
    UPDATE_DropHandOver();
    struct stat st {};
    const bool bAccepted = fstat(stCopy.fd.get(), &st) == 0 && UPDATE_SameFileState(st, stCopy.stKept) &&
                           UPDATE_AcceptHandOver(text, st, pstDigest);
    if (bAccepted)
        UPDATE_LOG("the package copy was checked by the stage that started this one and is unchanged since");
    else
        UPDATE_LOG("the package copy is not the one the starting stage checked, or it changed: it is checked in full");
    return bAccepted;
}

void UPDATE_DropHandOver() { unsetenv(HANDOVER_VARIABLE); }

HandOverScope::HandOverScope(const OpenedPackage &stPkg)
{
    const std::string text = UPDATE_HandOverText(stPkg);
    if (!text.empty()) setenv(HANDOVER_VARIABLE, text.c_str(), 1);
}

HandOverScope::~HandOverScope() { unsetenv(HANDOVER_VARIABLE); }

UpdateResult UPDATE_CheckCopyUnchanged(const OpenedPackage &stPkg)
{
    if (!stPkg.copy || UPDATE_PackageCopyUnchanged(stPkg.copy)) return UPDATE_Success();
    UPDATE_LOG_NOTE("the package copy %s changed after it was checked: nothing more is written from it.",
                    platform::kTmpPackage);
    return UPDATE_Refused(UpdateError::Failed, "the package copy changed");
}
