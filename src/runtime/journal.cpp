// The update journal on the config partition's file system.
//
// Its text, one field a line, closed by a checksum over every byte before it:
//     UPDATE-JOURNAL 1
//     PUB:R1222P14
//     INN:NEWINNER
//     CRC:3735928559
//     KINDS:0x0a3
//     OWNER:1234 9f1c...
//     SUM:0x1a2b3c4d
// Version texts are written with every byte outside '!'..'~' and '%' itself
// as %XX, so a line never breaks inside one.
#include "runtime/journal.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"
#include "runtime/fd.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "update_kinds.h"

static constexpr const char kLogUnit[] = "update";

namespace {

constexpr std::string_view kMagic = "UPDATE-JOURNAL 1\n";
constexpr size_t kMaxJournal = 2048;  // far above what the fields can take

// FNV-1a: finds a journal that is not whole; the rename, not this sum, keeps
// a cut from tearing one.
uint32_t Checksum(std::string_view text)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    return h;
}

void AppendEscaped(std::string &out, std::string_view text)
{
    for (unsigned char c : text) {
        if (c > ' ' && c <= '~' && c != '%') {
            out += static_cast<char>(c);
        } else {
            char sz[4];
            snprintf(sz, sizeof sz, "%%%02X", c);
            out += sz;
        }
    }
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// False when the text is not as AppendEscaped writes it or does not fit.
bool Unescape(std::string_view text, char *pszOut, size_t size)
{
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return false;
            int hi = HexDigit(text[i + 1]);
            int lo = HexDigit(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0' || n + 1 >= size) return false;
        pszOut[n++] = c;
    }
    pszOut[n] = '\0';
    return true;
}

std::string_view FieldText(const char *psz, size_t size) { return {psz, strnlen(psz, size)}; }

std::string Format(const UPDATE_JOURNAL_S &st)
{
    std::string text(kMagic);
    text += "PUB:";
    AppendEscaped(text, FieldText(st.szPub, sizeof st.szPub));
    text += "\nINN:";
    AppendEscaped(text, FieldText(st.szInner, sizeof st.szInner));
    char sz[96];
    snprintf(sz, sizeof sz, "\nCRC:%" PRIu32 "\nKINDS:0x%03" PRIx32 "\nOWNER:%" PRId32 " ", st.ulCrcNum, st.ulKinds,
             st.iOwnerPid);
    text += sz;
    AppendEscaped(text, FieldText(st.szBootId, sizeof st.szBootId));
    text += "\n";
    snprintf(sz, sizeof sz, "SUM:0x%08" PRIx32 "\n", Checksum(text));
    return text + sz;
}

// The next line of text (without its line end); false at the end or when the
// last line has no line end.
bool NextLine(std::string_view &rest, std::string_view &line)
{
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) return false;
    line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return true;
}

bool TakeField(std::string_view &rest, std::string_view key, std::string_view &value)
{
    std::string_view line;
    if (!NextLine(rest, line) || line.substr(0, key.size()) != key) return false;
    value = line.substr(key.size());
    return true;
}

bool ParseUnsigned(std::string_view text, int base, uint32_t *pul)
{
    char sz[24];
    if (text.empty() || text.size() >= sizeof sz) return false;
    UPDATE_CopyText(sz, text);
    char *pEnd = nullptr;
    errno = 0;
    unsigned long long v = strtoull(sz, &pEnd, base);
    if (errno != 0 || *pEnd != '\0' || v > UINT32_MAX || sz[0] == '-') return false;
    *pul = static_cast<uint32_t>(v);
    return true;
}

bool Parse(std::string_view text, UPDATE_JOURNAL_S *pst)
{
    const size_t sumAt = text.rfind("SUM:");
    if (text.substr(0, kMagic.size()) != kMagic || sumAt == std::string_view::npos) return false;
    std::string_view sumLine = text.substr(sumAt + 4);
    if (sumLine.empty() || sumLine.back() != '\n') return false;
    sumLine.remove_suffix(1);
    uint32_t ulSum = 0;
    if (!ParseUnsigned(sumLine, 16, &ulSum) || ulSum != Checksum(text.substr(0, sumAt))) return false;

    std::string_view rest = text.substr(kMagic.size(), sumAt - kMagic.size());
    std::string_view pub, inner, crc, kinds, owner;
    if (!TakeField(rest, "PUB:", pub) || !TakeField(rest, "INN:", inner) || !TakeField(rest, "CRC:", crc) ||
        !TakeField(rest, "KINDS:", kinds) || !TakeField(rest, "OWNER:", owner) || !rest.empty())
        return false;
    const size_t blank = owner.find(' ');
    uint32_t ulPid = 0;
    if (blank == std::string_view::npos || !ParseUnsigned(owner.substr(0, blank), 10, &ulPid) || ulPid > INT32_MAX)
        return false;
    pst->iOwnerPid = static_cast<int32_t>(ulPid);
    return Unescape(pub, pst->szPub, sizeof pst->szPub) && Unescape(inner, pst->szInner, sizeof pst->szInner) &&
           ParseUnsigned(crc, 10, &pst->ulCrcNum) && ParseUnsigned(kinds, 16, &pst->ulKinds) &&
           (owner.size() == blank + 1 || Unescape(owner.substr(blank + 1), pst->szBootId, sizeof pst->szBootId));
}

// The directory part of a path ("." when it has none).
std::string DirOf(const char *pszPath)
{
    std::string_view path(pszPath);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

// The rename or the removal only lasts once the directory is on the medium.
UpdateResult SyncDir(const char *pszPath)
{
    UniqueFd dir(open(DirOf(pszPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || fsync(dir.get()) != 0) return UPDATE_SystemFailure(errno, "sync the journal's directory");
    return UPDATE_Success();
}

void ReadBootId(char (&szBootId)[JOURNAL_BOOT_ID_LEN])
{
    szBootId[0] = '\0';
    UniqueFd fd(open(platform::kBootId, O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    char buf[JOURNAL_BOOT_ID_LEN] = {};
    ssize_t n = UPDATE_ReadFull(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return;
    std::string_view text(buf, static_cast<size_t>(n));
    UPDATE_CopyText(szBootId, text.substr(0, text.find('\n')));
}

std::string KindNames(uint32_t ulKinds)
{
    std::string names;
    for (int i = 0; i < UPDATE_KIND_COUNT; ++i) {
        if (!(ulKinds & (1u << i))) continue;
        if (!names.empty()) names += ", ";
        names += UPDATE_KindStepName(1u << i);
    }
    return names.empty() ? "no image" : names;
}

}  // namespace

JournalState JOURNAL_ReadAt(const char *pszPath, UPDATE_JOURNAL_S *pst)
{
    memset(pst, 0, sizeof *pst);
    UniqueFd fd(open(pszPath, O_RDONLY | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? JournalState::None : JournalState::Unreadable;
    char buf[kMaxJournal + 1];
    ssize_t n = UPDATE_ReadFull(fd.get(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) > kMaxJournal || !Parse(std::string_view(buf, static_cast<size_t>(n)), pst)) {
        memset(pst, 0, sizeof *pst);
        return JournalState::Unreadable;
    }
    return JournalState::Open;
}

UpdateResult JOURNAL_WriteAt(const char *pszPath, const UPDATE_JOURNAL_S &st)
{
    constexpr const char kWhat[] = "write the journal";
    const std::string text = Format(st);
    // Beside it, on the same file system, so the rename replaces it at once.
    const std::string temp = std::string(pszPath) + ".new";
    {
        UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd) return UPDATE_SystemFailure(errno, kWhat);
        if (UPDATE_WriteAll(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            fsync(fd.get()) != 0) {
            const int iErr = errno;
            unlink(temp.c_str());
            return UPDATE_SystemFailure(iErr, kWhat);
        }
    }
    if (rename(temp.c_str(), pszPath) != 0) {
        const int iErr = errno;
        unlink(temp.c_str());
        return UPDATE_SystemFailure(iErr, kWhat);
    }
    return SyncDir(pszPath);
}

UpdateResult JOURNAL_ClearAt(const char *pszPath)
{
    if (unlink(pszPath) != 0 && errno != ENOENT) return UPDATE_SystemFailure(errno, "remove the journal");
    return SyncDir(pszPath);
}

JournalState JOURNAL_Read(UPDATE_JOURNAL_S *pst) { return JOURNAL_ReadAt(platform::kJournalFile, pst); }
UpdateResult JOURNAL_Write(const UPDATE_JOURNAL_S &st) { return JOURNAL_WriteAt(platform::kJournalFile, st); }
UpdateResult JOURNAL_Clear() { return JOURNAL_ClearAt(platform::kJournalFile); }

bool JOURNAL_SamePackage(const UPDATE_JOURNAL_S &st, const char *pszPub, const char *pszInner, uint32_t ulCrcNum)
{
    return st.ulCrcNum == ulCrcNum && FieldText(st.szPub, sizeof st.szPub) == FieldText(pszPub, JOURNAL_TEXT_LEN) &&
           FieldText(st.szInner, sizeof st.szInner) == FieldText(pszInner, JOURNAL_TEXT_LEN);
}

void JOURNAL_SetOwnerSelf(UPDATE_JOURNAL_S *pst)
{
    pst->iOwnerPid = static_cast<int32_t>(getpid());
    ReadBootId(pst->szBootId);
}

bool JOURNAL_OwnedByParent(const UPDATE_JOURNAL_S &st)
{
    char szBootId[JOURNAL_BOOT_ID_LEN];
    ReadBootId(szBootId);
    return st.iOwnerPid == static_cast<int32_t>(getppid()) &&
           FieldText(st.szBootId, sizeof st.szBootId) == FieldText(szBootId, sizeof szBootId);
}

std::string JOURNAL_Describe(const UPDATE_JOURNAL_S &st)
{
    char szCrc[16];
    snprintf(szCrc, sizeof szCrc, "%" PRIu32, st.ulCrcNum);
    return std::string(FieldText(st.szPub, sizeof st.szPub)) + " (inner version " +
           std::string(FieldText(st.szInner, sizeof st.szInner)) + ", body CRC " + szCrc + ": " +
           KindNames(st.ulKinds) + ")";
}

void JOURNAL_ReportOpen()
{
    UPDATE_JOURNAL_S st;
    if (JOURNAL_Read(&st) != JournalState::Open) return;
    fprintf(stderr, "an update of %s was interrupted; the same update run again with that package completes it\n",
            JOURNAL_Describe(st).c_str());
    fflush(stderr);
}
