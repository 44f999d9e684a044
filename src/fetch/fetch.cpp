// TFTP, FTP and local acquisition of the package, and the package head reader.
#include "fetch/fetch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <strings.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "fetch/http.h"
#include "package/crc.h"
#include "package/package.h"
#include "package/signature.h"
#include "package/stream_digest.h"
#include "package_format.h"
#include "platform.h"
#include "runtime/console.h"
#include "runtime/exec.h"
#include "runtime/fd.h"
#include "runtime/io.h"
#include "runtime/secrets.h"
#include "runtime/shell.h"
#include "runtime/signals.h"
#include "runtime/status_files.h"
#include "runtime/log.h"
#include "update_progress.h"
#include "update_types.h"

static constexpr const char kLogUnit[] = "update";

namespace {

constexpr int kLoadTries = 3;
constexpr size_t kHeadLen = PKG_VERSION_HEAD_LEN;
constexpr size_t kListLen = PKG_COMPATLIST_LEN;
constexpr int kTftpBlockSize = 8192;

const char *OrEmpty(const char *psz) { return psz ? psz : ""; }

// Quoting keeps a value one word for the shell, but the client tools still
// read a leading '-' in an operand as an option (their option parser
// permutes), which would let a value redirect the download. Such a value is
// never a server address or a package name.
bool IsSafeOperand(const char *psz) { return psz[0] != '-'; }

const PackageIntake *g_pstIntake = nullptr;

}  // namespace

void UPDATE_SetPackageIntake(const PackageIntake *pstIntake) { g_pstIntake = pstIntake; }
const PackageIntake *UPDATE_GetPackageIntake() { return g_pstIntake; }
const char *UPDATE_PackageTarget() { return g_pstIntake ? g_pstIntake->pszTarget : platform::kTmpPackage; }

int UPDATE_FormatFetchCmd(unsigned ulTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                          const char *pszRemotePath, const char *pszLocalPath, bool bMaskPassword, char *pszCmd,
                          size_t size)
{
    if (size > 0) pszCmd[0] = '\0';
    const char *remote = OrEmpty(pszRemote);
    const char *name = OrEmpty(pszRemotePath);
    const char *local = OrEmpty(pszLocalPath);
    if (!UPDATE_IsRemoteTrans(ulTransType)) return 1;
    if (!IsSafeOperand(remote)) {
        UPDATE_LOG_ECHO("invalid remote address: %s", remote);
        return -1;
    }

    const char *pszErrLog = UPDATE_ToolErrorLog();
    int len;
    if (ulTransType == TRANS_FTP) {
        if (!IsSafeOperand(name)) {
            UPDATE_LOG_NOTE("invalid file name: %s", name);
            return -1;
        }
        std::string password = bMaskPassword ? std::string(UPDATE_SECRET_MASK) : UPDATE_ShellWord(OrEmpty(pszPassword));
        len = UPDATE_FormatCmd(pszCmd, size, "mkdir -p %s; ftpget -u %s -p %s %s %s %s 2>>%s", platform::kTmpDir,
                               UPDATE_ShellWord(OrEmpty(pszUser)).c_str(), password.c_str(),
                               UPDATE_ShellWord(remote).c_str(), local, UPDATE_ShellWord(name).c_str(),
                               pszErrLog);
    } else {
        len = UPDATE_FormatCmd(pszCmd, size, "mkdir -p %s; tftp -g -r %s -l %s %s -b %d 2>>%s", platform::kTmpDir,
                               UPDATE_ShellWord(name).c_str(), local, UPDATE_ShellWord(remote).c_str(),
                               kTftpBlockSize, pszErrLog);
    }
    if (len < 0) {
        // A cut command line could fetch something else: refuse it whole.
        UPDATE_LOG_NOTE("load cmd too long, max %d", static_cast<int>(size) - 1);
        return -1;
    }
    return 0;
}

int UPDATE_FormatLoadCmd(unsigned ulTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                         const char *pszFileName, bool bMaskPassword, char *pszCmd, size_t size)
{
    return UPDATE_FormatFetchCmd(ulTransType, pszRemote, pszUser, pszPassword, pszFileName, UPDATE_PackageTarget(),
                                 bMaskPassword, pszCmd, size);
}

int UPDATE_GetLoadCmd(unsigned ulTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                      const char *pszFileName, const char *pszUrl, char *pszCmd)
{
    if (UPDATE_IsRemoteTrans(ulTransType)) {
        int iRet = UPDATE_FormatLoadCmd(ulTransType, pszRemote, pszUser, pszPassword, pszFileName, false, pszCmd,
                                        LOAD_CMD_LEN - 1);
        return iRet < 0 ? -1 : 0;
    }
    if (ulTransType == TRANS_CLOUD) {
        int iRet = UPDATE_HttpLoad(OrEmpty(pszUrl));
        if (iRet != 0) {
            UPDATE_LOG_ECHO("download version failed.");
            return iRet;
        }
    }
    return 0;
}

namespace {

// The progress file's share of a package transfer: the stretch below the
// hand-over to the image steps, so the value only ever rises.
constexpr uint32_t kTransferRateSpan = UPDATE_RATE_TRANSFER_END;
static_assert(kTransferRateSpan < UPDATE_RATE_HANDED_OVER, "a transfer reports below the image steps");
// Entries looked at for the announced length; a longer table is not waited for.
constexpr uint32_t kCountedEntries = 64;

// One read at an offset, whole or not at all.
bool ReadAt(int fd, void *pBuf, size_t len, off_t off)
{
    ssize_t n;
    do {
        n = pread(fd, pBuf, len, off);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(len);
}

// The package length its head announces: the end of the last image its table
// lists, read from the part that has arrived; 0 while that is not known.
int64_t AnnouncedPackageLength(const char *pszPath, int64_t llPresent)
{
    if (llPresent < static_cast<int64_t>(PKG_HEADER_LEN)) return 0;
    UniqueFd fd(open(pszPath, O_RDONLY | O_CLOEXEC));
    uint32_t ulCount = 0;
    if (!fd || !ReadAt(fd.get(), &ulCount, sizeof ulCount, PKG_COUNT_OFFSET)) return 0;
    int64_t llEnd = 0;
    for (uint32_t i = 0; i < std::min(ulCount, kCountedEntries); ++i) {
        const off_t off = PKG_TABLE_OFFSET + static_cast<off_t>(i) * static_cast<off_t>(sizeof(FileStruct));
        FileStruct st{};
        if (off + static_cast<off_t>(sizeof st) > llPresent) return 0;  // the table is not all here yet
        if (!ReadAt(fd.get(), &st, sizeof st, off)) return 0;
        llEnd = std::max<int64_t>(llEnd, static_cast<int64_t>(st.FileOffset) + st.FileLength);
    }
    return llEnd > static_cast<int64_t>(PKG_HEADER_LEN) ? llEnd : 0;
}

// What a running transfer shows: the in-place line on a terminal and, for
// the package, the progress file from the growing file against the length
// its head announces.
// The client writes the package itself: the digest follows the growing
// copy (the end of the last image the table lists is the signed length of a
// signed package).
struct TransferWatch {
    const char *pszLocalPath;
    bool bPackage;
    const PackageIntake *pstIntake;  // the run's copy, when the package goes there
    TransferMeter meter{"download"};
    int64_t llTotal = 0;
    uint32_t ulLastRate = UINT32_MAX;

    PackageDigest *Digest() const { return bPackage && pstIntake ? pstIntake->pstDigest : nullptr; }

    // Every attempt of the client writes the file from its first byte.
    void AttemptStarts()
    {
        if (PackageDigest *pstDigest = Digest()) pstDigest->Reset();
    }

    void Tick()
    {
        struct stat st {};
        const int64_t llNow = stat(pszLocalPath, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
        if (bPackage && llTotal == 0) llTotal = AnnouncedPackageLength(pszLocalPath, llNow);
        if (PackageDigest *pstDigest = Digest()) {
            if (llTotal > 0) pstDigest->ExpectSignedLength(static_cast<uint64_t>(llTotal));
            pstDigest->CatchUp(pstIntake->iCopyFd, static_cast<uint64_t>(llNow));
        }
        // The head announces the images' end; a signature trailer lies behind
        // it, so the whole file is the larger of the two.
        meter.Show(llNow, llTotal > 0 ? std::max(llTotal, llNow) : llTotal);
        if (!bPackage) return;
        const int64_t llDone = std::min(llNow, llTotal);
        const uint32_t ulRate = llTotal > 0 ? static_cast<uint32_t>(llDone * kTransferRateSpan / llTotal) : 0;
        // A transfer's value only rises: an attempt that starts the file
        // again does not take back what the run has shown.
        if (ulLastRate != UINT32_MAX && ulRate <= ulLastRate) return;
        UPDATE_SetRate(ulRate);
        ulLastRate = ulRate;
    }
    static void OnTick(void *pv) { static_cast<TransferWatch *>(pv)->Tick(); }
};

off_t LogSize()
{
    struct stat st {};
    return stat(platform::kUpdateLog, &st) == 0 ? st.st_size : 0;
}

// Our own log lines begin with their date; anything else that a run appended
// is the client's standard error.
bool IsOwnLogLine(std::string_view line)
{
    return line.size() >= 5 && line[0] >= '0' && line[0] <= '9' && line[4] == '-';
}

// The last line the client wrote to its error output (appended to the log
// since llBefore), or "" when it wrote none.
std::string ClientErrorSince(off_t llBefore)
{
    constexpr off_t kTail = 4096;
    UniqueFd fd(open(platform::kUpdateLog, O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    const off_t llEnd = lseek(fd.get(), 0, SEEK_END);
    if (llEnd <= llBefore) return {};
    const off_t llFrom = std::max(llBefore, llEnd - kTail);
    std::string text(static_cast<size_t>(llEnd - llFrom), '\0');
    if (!ReadAt(fd.get(), text.data(), text.size(), llFrom)) return {};
    std::string_view rest = text;
    std::string_view last;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (!line.empty() && !IsOwnLogLine(line)) last = line;
    }
    return std::string(last);
}

}  // namespace

bool UPDATE_RunTransfer(const char *pszCmd, const char *pszLocalPath, std::string *pReason, bool bWidening,
                        const char *pszWhat)
{
    static constexpr unsigned kWideningPauses[kLoadTries] = {1, 2, 0};
    const bool bPackage = strcmp(pszLocalPath, UPDATE_PackageTarget()) == 0;
    IncomingFile incoming(bPackage && g_pstIntake ? g_pstIntake->pszName : pszLocalPath);
    TransferWatch watch{pszLocalPath, bPackage, g_pstIntake};
    std::string reason;
    for (int i = 0; i < kLoadTries; ++i) {
        // A client waiting out its time-outs shows nothing for a long while:
        // each further attempt says which it is and why the one before failed.
        if (i > 0 && pszWhat) {
            // "tftp of Program.bin from SERVER" -> "tftp attempt 2 of 3: Program.bin from SERVER (...)"
            const std::string_view what = pszWhat;
            const size_t of = what.find(" of ");
            const std::string proto(what.substr(0, of));
            const std::string rest(of == std::string_view::npos ? std::string_view() : what.substr(of + 4));
            UPDATE_LOG_NOTE("%s attempt %d of %d: %s (attempt %d: %s)", proto.c_str(), i + 1, kLoadTries,
                            rest.c_str(), i, reason.c_str());
        }
        const off_t llLogBefore = LogSize();
        watch.AttemptStarts();
        const int iStatus = FUNC_SystemTransfer(pszCmd, TransferWatch::OnTick, &watch);
        if (iStatus == 0) {
            watch.Tick();
            return true;
        }
        watch.meter.End();
        reason = ClientErrorSince(llLogBefore);
        if (reason.empty()) reason = UPDATE_DescribeStatus(iStatus);
        if (pReason) *pReason = reason;
        sleep(bWidening ? kWideningPauses[i] : 1);
    }
    return false;
}

std::string UPDATE_DescribeTransfer(unsigned ulTransType, const char *pszRemote, const char *pszUser,
                                    const char *pszRemotePath)
{
    std::string text = ulTransType == TRANS_FTP ? "ftp" : "tftp";
    text += std::string(" of ") + OrEmpty(pszRemotePath) + " from " + OrEmpty(pszRemote);
    if (ulTransType == TRANS_FTP) text += std::string(" as user ") + OrEmpty(pszUser);
    return text;
}

int UPDATE_GetRemoteBinFile(unsigned ulTransType, const char *pszRemote, const char *pszUser,
                            const char *pszPassword, const char *pszFileName, const char *pszUrl)
{
    char szCmd[LOAD_CMD_LEN] = {};
    int iRet = UPDATE_GetLoadCmd(ulTransType, pszRemote, pszUser, pszPassword, pszFileName, pszUrl, szCmd);
    if (iRet != 0) {
        UPDATE_LOG_ECHO("Get remote bin file failed.");
        return iRet;
    }
    if (!UPDATE_IsRemoteTrans(ulTransType)) return 0;

    UPDATE_LOG_ECHO("loading Program.bin....");
    char szShown[FETCH_SHOWN_CMD_LEN] = {};
    UPDATE_FormatLoadCmd(ulTransType, pszRemote, pszUser, pszPassword, pszFileName, true, szShown, sizeof szShown);
    UPDATE_LOG("loading cmd: %s", szShown);

    std::string reason;
    const std::string what = UPDATE_DescribeTransfer(ulTransType, pszRemote, pszUser, pszFileName);
    // An FTP server that is restarting refuses the first connections: its
    // runs are spaced out as an HTTP download's are.
    if (UPDATE_RunTransfer(szCmd, UPDATE_PackageTarget(), &reason, ulTransType == TRANS_FTP, what.c_str())) {
        UPDATE_LOG_ECHO("done!");
        return 0;
    }
    UPDATE_LOG_ECHO("load bin file failed! please try again!");
    UPDATE_LOG_NOTE("%s failed %d times, last: %s", what.c_str(), kLoadTries, reason.c_str());
    return -1;
}

namespace {

// One read into a buffer, as much as the file gives; -1 on a read error.
ssize_t ReadOnce(int fd, char *pBuf, size_t len)
{
    ssize_t n;
    do {
        n = read(fd, pBuf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

void UPDATE_NoteOtherCase(const char *pszPath)
{
    std::string_view path = pszPath;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string_view::npos ? "." : std::string(path.substr(0, slash ? slash : 1));
    const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d) return;
    while (const dirent *e = readdir(d.get())) {
        if (strcasecmp(e->d_name, name.c_str()) != 0 || name == e->d_name) continue;
        UPDATE_LOG_NOTE("%s%s%s lies there: the name is case-sensitive, rename it %s", dir.c_str(),
                        dir.back() == '/' ? "" : "/", e->d_name, name.c_str());
        return;
    }
}

int UPDATE_GetPackageHead(unsigned ulTransType, const char *pszRemote, const char *pszUser,
                          const char *pszPassword, const char *pszFileName, const char *pszUrl, char *pszHead,
                          char *pszList)
{
    int iRet = UPDATE_GetRemoteBinFile(ulTransType, pszRemote, pszUser, pszPassword, pszFileName, pszUrl);
    if (iRet != 0) {
        UPDATE_LOG_ECHO("Get remote bin file failed.");
        return iRet;
    }

    const char *pszPackage = UPDATE_IsRemoteTrans(ulTransType) ? UPDATE_PackageTarget() : OrEmpty(pszFileName);
    const char *pszShown = UPDATE_IsRemoteTrans(ulTransType) ? platform::kTmpPackage : OrEmpty(pszFileName);
    return UPDATE_Ok(UPDATE_ReadPackageHead(pszPackage, pszShown, pszHead, pszList)) ? 0 : -1;
}

UpdateResult UPDATE_ReadPackageHead(const char *pszPackage, const char *pszShown, char *pszHead, char *pszList)
{
    UPDATE_LOG("open file:%s", pszShown);
    if (strcmp(pszShown, pszPackage) != 0) UPDATE_LOG("the run reads its copy through %s", pszPackage);
    UniqueFd fd(open(pszPackage, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        const int iErr = errno;
        UPDATE_LOG_ECHO("Get version failed (error %s)", strerror(iErr));
        UPDATE_LOG_NOTE("cannot open the package %s: %s", pszShown, strerror(iErr));
        if (iErr == ENOENT) UPDATE_NoteOtherCase(pszShown);
        return UPDATE_SystemFailure(iErr, "open the package");
    }
    if (ReadOnce(fd.get(), pszHead, kHeadLen) < 0 || ReadOnce(fd.get(), pszList, kListLen) < 0) {
        const int iErr = errno;
        UPDATE_LOG_ECHO("Read version file failed!");
        UPDATE_LOG_NOTE("cannot read the head of the package %s: %s", pszShown, strerror(iErr));
        return UPDATE_SystemFailure(iErr, "read the package head");
    }
    UPDATE_LOG("read head:%.*s, compatlist: %.*s", static_cast<int>(strnlen(pszHead, kHeadLen)), pszHead,
               static_cast<int>(strnlen(pszList, kListLen)), pszList);
    return UPDATE_Success();
}

namespace {

// The signed length the local file's trailer states, for the count of the
// copy (0 when it has none): the copy's own trailer decides in the end.
uint64_t SourceSignedLength(int iSource, uint64_t ullSize)
{
    unsigned char tail[SIG_TRAILER_LEN];
    if (ullSize < sizeof tail || !ReadAt(iSource, tail, sizeof tail, static_cast<off_t>(ullSize - sizeof tail)))
        return 0;
    SIG_TRAILER_S stTrailer{};
    return UPDATE_ParseSigTrailer(tail, sizeof tail, ullSize, &stTrailer) == SIG_OK ? stTrailer.ullSignedLen : 0;
}

}  // namespace

UpdateResult UPDATE_CopyLocalPackage(int iSource, const char *pszShown, const PackageIntake &stIntake)
{
    constexpr const char kWhat[] = "copy the package";
    struct stat st {};
    if (fstat(iSource, &st) != 0 || !S_ISREG(st.st_mode)) {
        UPDATE_LOG_NOTE("cannot copy the package %s: not a regular file", pszShown);
        return UPDATE_Refused(UpdateError::Failed, kWhat);
    }
    if (stIntake.pstDigest) {
        stIntake.pstDigest->Reset();
        stIntake.pstDigest->ExpectSignedLength(SourceSignedLength(iSource, static_cast<uint64_t>(st.st_size)));
    }
    auto buffer = PKG_AllocIoBuffer(PKG_IO_BLOCK);
    if (!buffer) {
        UPDATE_LOG_NOTE("cannot copy the package %s: no memory for the copy block", pszShown);
        return UPDATE_SystemFailure(ENOMEM, kWhat);
    }
    uint64_t ullAt = 0;
    for (;;) {
        ssize_t n = read(iSource, buffer.get(), PKG_IO_BLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int iErr = errno;
            UPDATE_LOG_NOTE("cannot copy the package %s: %s", pszShown, strerror(iErr));
            return UPDATE_SystemFailure(iErr, kWhat);
        }
        if (n == 0) break;
        if (UPDATE_WriteAll(stIntake.iCopyFd, buffer.get(), static_cast<size_t>(n)) != n) {
            const int iErr = errno;
            UPDATE_LOG_NOTE("cannot copy the package %s into memory: %s", pszShown, strerror(iErr));
            return UPDATE_SystemFailure(iErr, kWhat);
        }
        if (stIntake.pstDigest) stIntake.pstDigest->Feed(ullAt, buffer.get(), static_cast<size_t>(n));
        ullAt += static_cast<uint64_t>(n);
    }
    UPDATE_LOG("copied the package %s into the run's copy %s (%llu bytes)", pszShown, stIntake.pszTarget,
               static_cast<unsigned long long>(ullAt));
    return UPDATE_Success();
}
