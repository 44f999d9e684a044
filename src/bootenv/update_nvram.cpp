// The boot loader environment rewrite, its decision, and the nvram setter.
//
// The two environment copies are rewritten one after the other: erase, write
// and read back one copy, and only once it reads back right the other. At
// every moment one copy holds complete data with a valid checksum, so a power
// cut or a failing flash during the rewrite never leaves the boot loader
// without an environment. A copy whose erase, write or read back fails gets
// its original bytes back before the failure is returned.
//
// An update that writes the boot loader splits the rewrite around that
// write: before it, one copy stays valid at the size the installed boot
// loader reads (the environment where it can), the other gets the new
// checksum; after the boot loader reads back, the kept copy follows. So
// either boot loader finds a copy it can read whenever the power goes, and a
// copy already valid at the new size is never rewritten again.
//
// Only a copy that passes its checksum at one of the two sizes the boot
// loaders use is stamped with the new one: a copy an earlier run left erased
// or torn would otherwise pass the check with no environment in it, and the
// boot loader would prefer it over the intact one. Such a copy is rebuilt
// from the other before anything else is touched; with neither intact,
// nothing is written.
#include "bootenv/update_nvram.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

#include "runtime/devinfo.h"
#include "package/package.h"
#include "platform.h"
#include "runtime/exec.h"
#include "runtime/fd.h"
#include "runtime/io.h"
#include "runtime/mtd.h"
#include "runtime/signals.h"
#include "runtime/log.h"
#include "update_result.h"
#include "version/decision.h"

static constexpr const char kLogUnit[] = "update_nvram";

namespace {

constexpr unsigned long NVRAM_SET_REQUEST = 0x00040615;
static_assert(sizeof(NVRAM_VALUE_S) == 1088, "the nvram driver copies 1088 bytes");
static_assert(sizeof(FLASH_ERASE_INFO_S) == 8, "the layout of MEMERASE's erase_info_user");

// Firmware baselines whose environment may need new checksums, and board
// types that never do.
constexpr const char *kBaselines[] = {"QTMPK715L042D09", "WTMPK715L038D21"};
constexpr size_t BASELINE_CHARS = 15;
constexpr const char *kExemptBoards[] = {"KTB-Q710-W24x32-C", "KTB-Q710-W24x64-C"};
constexpr size_t BOARD_CHARS = 19;

// Two characters of a text from position pos, compared with a two-character
// text byte by byte up to a NUL; the text ends at its NUL, so positions
// behind it read as NUL.
int CompareTwoAt(std::string_view text, size_t pos, const char *pszTwo)
{
    for (size_t i = 0; i < 2; ++i) {
        unsigned char c = pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0;
        unsigned char w = static_cast<unsigned char>(pszTwo[i]);
        if (c != w) return c < w ? -1 : 1;
        if (c == 0) return 0;
    }
    return 0;
}

std::string_view TextOf(const char *psz, size_t size) { return {psz, strnlen(psz, size)}; }

// Version number at positions 3-4, patch number at 6-7.
bool ImageAtLeast2215(const char *pszImagePub)
{
    std::string_view pub = TextOf(pszImagePub, sizeof szImagePubVersion);
    int vv = CompareTwoAt(pub, 3, "22");
    return vv > 0 || (vv == 0 && CompareTwoAt(pub, 6, "15") >= 0);
}

// --- One environment copy.

struct EnvCopy {
    const char *pszRole;  // "Env" or "BakEnv", the prefix of its messages
    const char *pszPath;
    MTD_DEVICE_S dev;
    unsigned char *pBuf;       // what the partition holds; later the new copy
    uint32_t ulRead;           // bytes read of the first S (a short read is no failure)
    uint32_t ulHeld;           // bytes read in all, for the checksum at either size
    unsigned char aucOldCrc[4];  // bytes 0-3 as read, for the write-back
    bool bRebuilt;             // holds the other copy's data: nothing of its own to put back
};

// Whether the device holds exactly len bytes of p at off.
bool ReadsBack(const MTD_DEVICE_S &dev, uint32_t off, const unsigned char *p, size_t len)
{
    return MTD_CompareBuffer(dev, off, p, len) == 0;
}

// MEMERASE of the range: 0 or its negative errno value.
int EraseRange(const MTD_DEVICE_S &dev, const FLASH_ERASE_INFO_S &stRange)
{
    return MTD_Erase(dev, stRange.start, stRange.length);
}

// A device operation's negative errno value as the step's failure.
UpdateResult DeviceFailure(int iRet, const char *pszWhat) { return UPDATE_SystemFailure(-iRet, pszWhat); }

// A read back that failed: the read's errno, or the tool's finding that the
// bytes differ.
UpdateResult ReadBackFailure(int iCompare, const char *pszWhat)
{
    return iCompare < 0 ? DeviceFailure(iCompare, pszWhat) : UPDATE_Refused(UpdateError::Failed, pszWhat);
}

// Puts the bytes read at the start back into the copy, erase block by erase
// block: blocks that still read as before are left alone, bad blocks are
// skipped (the flash allows nothing there). 0 when every block that can hold
// data holds its original bytes again.
int RestoreCopy(EnvCopy &c)
{
    memcpy(c.pBuf, c.aucOldCrc, sizeof c.aucOldCrc);
    MTD_INFO_S stInfo{};
    uint32_t ulBlock = MTD_GetInfo(c.dev, &stInfo) == 0 ? stInfo.ulEraseSize : 0;
    if (ulBlock == 0 || ulBlock > c.ulRead) ulBlock = c.ulRead;
    int iRet = 0;
    unsigned uRewritten = 0;
    for (uint32_t off = 0; off < c.ulRead; off += ulBlock) {
        uint32_t len = c.ulRead - off < ulBlock ? c.ulRead - off : ulBlock;
        if (ReadsBack(c.dev, off, c.pBuf + off, len)) continue;
        if (MTD_IsBadBlock(c.dev, off) == 1) continue;
        bool bOk = len == ulBlock && EraseRange(c.dev, {off, ulBlock}) == 0 &&
                   MTD_Write(c.dev, off, c.pBuf + off, len) == 0 && ReadsBack(c.dev, off, c.pBuf + off, len);
        if (!bOk) {
            UPDATE_LOG_NOTE("%s Failed to write back its original bytes at 0x%x", c.pszRole, off);
            iRet = -1;
        } else {
            ++uRewritten;
        }
    }
    if (uRewritten) UPDATE_LOG("%s original bytes written back into %u erase blocks", c.pszRole, uRewritten);
    return iRet;
}

UpdateResult OpenCopy(EnvCopy &c, const MTD_OPS_S &stMtd)
{
    c.dev = MTD_Open(stMtd, c.pszPath, O_RDWR | O_SYNC);
    if (c.dev.fd) return UPDATE_Success();
    UPDATE_LOG_ECHO("Failed to open %s", c.pszPath);
    return DeviceFailure(c.dev.fd.get(), "open an environment copy");
}

UpdateResult ReadCopy(EnvCopy &c, uint32_t ulSize)
{
    ssize_t n = MTD_ReadSome(c.dev, 0, c.pBuf, ulSize);
    if (n < 0) {
        UPDATE_LOG_ECHO("%s Failed to read flash", c.pszRole);
        return DeviceFailure(static_cast<int>(n), "read an environment copy");
    }
    c.ulRead = static_cast<uint32_t>(n);
    c.ulHeld = c.ulRead;
    memcpy(c.aucOldCrc, c.pBuf, sizeof c.aucOldCrc);
    // The rest of the larger size only serves the checksum test; a block
    // that cannot be read there just means the copy cannot be valid at it.
    if (c.ulRead == ulSize && ulSize < ENV_BUFFER_LEN) {
        ssize_t more = MTD_ReadSome(c.dev, ulSize, c.pBuf + ulSize, ENV_BUFFER_LEN - ulSize);
        if (more > 0) c.ulHeld += static_cast<uint32_t>(more);
    }
    return UPDATE_Success();
}

uint32_t Le32At(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool PassesAt(const EnvCopy &c, uint32_t ulSize)
{
    return c.ulHeld >= ulSize && Le32At(c.pBuf) == UPDATE_Crc32(0, c.pBuf + 4, ulSize - 4);
}

// What a copy is to the boot loaders: valid at the size S of the rewrite
// (the one the package's boot loader reads), valid only at the other size
// (the installed boot loader's), or valid at neither (erased or torn).
enum class EnvFit { AtTarget, AtOther, Broken };

EnvFit FitOf(const EnvCopy &c, uint32_t ulSize)
{
    if (PassesAt(c, ulSize)) return EnvFit::AtTarget;
    for (uint32_t ulOther : {ENV_SIZE_SMALL, ENV_SIZE_LARGE})
        if (ulOther != ulSize && PassesAt(c, ulOther)) return EnvFit::AtOther;
    return EnvFit::Broken;
}

void StoreCrc(unsigned char *pBuf, uint32_t ulSize)
{
    uint32_t crc = UPDATE_Crc32(0, pBuf + 4, ulSize - 4);
    for (int i = 0; i < 4; ++i) pBuf[i] = static_cast<unsigned char>(crc >> (8 * i));
}

// Erase, write and read back one copy; on a failure after the erase the
// original bytes go back first. The failure carries the device's errno, or
// is the tool's finding when the copy reads back different.
UpdateResult RewriteCopy(EnvCopy &c, FLASH_ERASE_INFO_S *pstErase, uint32_t ulSize)
{
    pstErase->start = 0;
    pstErase->length = ulSize;
    // A rebuilt copy had nothing worth putting back; the other one is intact.
    auto fail = [&](const UpdateResult &stFailure) {
        if (!c.bRebuilt) RestoreCopy(c);
        return stFailure;
    };
    int iRet = EraseRange(c.dev, *pstErase);
    if (iRet != 0) {
        // The request's result as the message has always shown it.
        UPDATE_LOG_ECHO("%s Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d", c.pszRole, pstErase->start,
                        pstErase->length, -1);
        return fail(DeviceFailure(iRet, "erase an environment copy"));
    }
    StoreCrc(c.pBuf, ulSize);
    iRet = MTD_Write(c.dev, 0, c.pBuf, ulSize);
    if (iRet != 0) {
        UPDATE_LOG_ECHO("Failed to wirte bakenv");
        return fail(DeviceFailure(iRet, "write an environment copy"));
    }
    iRet = MTD_CompareBuffer(c.dev, 0, c.pBuf, ulSize);
    if (iRet != 0) {
        UPDATE_LOG_NOTE("%s Failed to verify flash", c.pszRole);
        return fail(ReadBackFailure(iRet, "read an environment copy back"));
    }
    return UPDATE_Success();
}

// Which copies a phase of the rewrite stamps, and in what order; a failure
// (nothing written) when neither copy is intact.
//
// Before the boot loader is written, one copy valid at the installed boot
// loader's size (the primary where it can be) is kept as it is; every other
// copy gets the new checksum, so the package's boot loader finds one too.
// After it, the kept copy follows. A copy already valid at S is never
// rewritten again, so a run after an interrupted one, or the packaged tool
// after its first stage, repeats nothing. A copy valid at neither size takes
// the other's data and goes first: an intact copy is only erased once its
// twin reads back right.
UpdateResult PlanPhase(EnvCopy (&copies)[2], uint32_t ulSize, EnvPhase ePhase, EnvCopy *(&order)[2], int *piCount)
{
    const EnvFit aeFit[2] = {FitOf(copies[0], ulSize), FitOf(copies[1], ulSize)};
    *piCount = 0;
    if (aeFit[0] == EnvFit::Broken && aeFit[1] == EnvFit::Broken) {
        UPDATE_LOG_NOTE("Env and BakEnv both fail their checksum at 0x%x and 0x%x bytes: no intact environment "
                        "to keep, nothing rewritten",
                        ENV_SIZE_SMALL, ENV_SIZE_LARGE);
        return UPDATE_Refused(UpdateError::Failed, "find an intact environment copy");
    }
    const int iKeep = aeFit[0] == EnvFit::AtOther ? 0 : aeFit[1] == EnvFit::AtOther ? 1 : -1;
    // Nothing the installed boot loader could read is left to keep: the
    // copies wait for the boot loader.
    if (ePhase == EnvPhase::BeforeBootLoader && iKeep < 0) return UPDATE_Success();
    for (bool bBrokenPass : {true, false}) {
        for (int i : {1, 0}) {
            if (aeFit[i] == EnvFit::AtTarget || (aeFit[i] == EnvFit::Broken) != bBrokenPass) continue;
            if (ePhase == EnvPhase::BeforeBootLoader && i == iKeep) continue;
            if (bBrokenPass) {
                EnvCopy &broken = copies[i];
                const EnvCopy &intact = copies[1 - i];
                UPDATE_LOG_NOTE("%s fails its checksum at 0x%x and 0x%x bytes: rebuilt from %s", broken.pszRole,
                                ENV_SIZE_SMALL, ENV_SIZE_LARGE, intact.pszRole);
                memcpy(broken.pBuf, intact.pBuf, ulSize);
                broken.bRebuilt = true;
            }
            order[(*piCount)++] = &copies[i];
        }
    }
    return UPDATE_Success();
}

int ReadProcText(int (*pfnRead)(DevInfoText &), DevInfoText &szBuf) { return pfnRead ? pfnRead(szBuf) : -1; }

}  // namespace

uint32_t UPDATE_EnvSize(const char *pszImagePub)
{
    return ImageAtLeast2215(pszImagePub) ? ENV_SIZE_SMALL : ENV_SIZE_LARGE;
}

int UPDATE_NeedUpdateEnvWith(const EnvDecisionSources *pstSources, const char *pszLocalInner, const char *pszImagePub)
{
    char szUboot[DEVINFO_TEXT_LEN] = {};
    char szBoard[DEVINFO_TEXT_LEN] = "Unknown";
    ReadProcText(pstSources->pfnGetUbootVersion, szUboot);
    ReadProcText(pstSources->pfnGetBoardType, szBoard);

    bool bBaseline = false;
    for (const char *pszBase : kBaselines) bBaseline = bBaseline || strncmp(pszLocalInner, pszBase, BASELINE_CHARS) == 0;
    if (!bBaseline) return 0;
    for (const char *pszBoard : kExemptBoards)
        if (strncmp(szBoard, pszBoard, BOARD_CHARS) == 0) return 0;

    if (!ImageAtLeast2215(pszImagePub)) {
        UPDATE_LOG_ECHO("Image need to update env");
        return 1;
    }
    if (CompareTwoAt(TextOf(szUboot, sizeof szUboot), 2, "58") < 0) {
        UPDATE_LOG_ECHO("Local need to update env");
        return 1;
    }
    return 0;
}

int UPDATE_NeedUpdateEnvFor(const char *pszLocalInner, const char *pszImagePub)
{
    const EnvDecisionSources stDevice = {UPDATE_GetUbootVersion, UPDATE_GetBoardType};
    return UPDATE_NeedUpdateEnvWith(&stDevice, pszLocalInner, pszImagePub);
}

int UPDATE_NeedUpdateEnv() { return UPDATE_NeedUpdateEnvFor(szLocalInnerVersion, szImagePubVersion); }

namespace {

// Both copies opened and read for a phase of size ulSize, or the failure
// after saying why not.
struct EnvPair {
    UniqueMalloc<unsigned char> env = UPDATE_ZeroAlloc(ENV_BUFFER_LEN);
    UniqueMalloc<unsigned char> bak = UPDATE_ZeroAlloc(ENV_BUFFER_LEN);
    UniqueMalloc<FLASH_ERASE_INFO_S> erase = UPDATE_ZeroAlloc<FLASH_ERASE_INFO_S>(sizeof(FLASH_ERASE_INFO_S));
    EnvCopy copies[2] = {};
};

UpdateResult LoadPair(EnvPair &pair, const ENV_TARGET_S *pstTarget, uint32_t ulSize)
{
    if (ulSize < 4 || ulSize > ENV_BUFFER_LEN) return UPDATE_Refused(UpdateError::Failed, "size the environment");
    const UpdateResult stNoMemory = UPDATE_SystemFailure(ENOMEM, "allocate the environment buffers");
    if (!pair.env) {
        UPDATE_LOG_ECHO("malloc environment failed.");
        return stNoMemory;
    }
    if (!pair.bak) {
        UPDATE_LOG_ECHO("malloc environment_bak failed.");
        return stNoMemory;
    }
    if (!pair.erase) {
        UPDATE_LOG_ECHO("malloc FLASH_ERASE_INFO_S failed.");
        return stNoMemory;
    }
    pair.copies[0] = {"Env", pstTarget->pszEnv, MTD_DEVICE_S(), pair.env.get(), 0, 0, {}, false};
    pair.copies[1] = {"BakEnv", pstTarget->pszBakEnv, MTD_DEVICE_S(), pair.bak.get(), 0, 0, {}, false};
    for (EnvCopy &c : pair.copies) {
        const UpdateResult stOpened = OpenCopy(c, *pstTarget->pstMtd);
        if (!UPDATE_Ok(stOpened)) return stOpened;
    }
    for (EnvCopy &c : pair.copies) {
        const UpdateResult stRead = ReadCopy(c, ulSize);
        if (!UPDATE_Ok(stRead)) return stRead;
    }
    return UPDATE_Success();
}

}  // namespace

UpdateResult UPDATE_RewriteEnvPhaseOn(const ENV_TARGET_S *pstTarget, uint32_t ulSize, EnvPhase ePhase,
                                      unsigned *puStamped)
{
    if (puStamped) *puStamped = 0;
    EnvPair pair;
    const UpdateResult stLoaded = LoadPair(pair, pstTarget, ulSize);
    if (!UPDATE_Ok(stLoaded)) return stLoaded;
    EnvCopy *order[2] = {};
    int iCount = 0;
    const UpdateResult stPlanned = PlanPhase(pair.copies, ulSize, ePhase, order, &iCount);
    if (!UPDATE_Ok(stPlanned)) return stPlanned;
    for (int i = 0; i < iCount; ++i) {
        const UpdateResult stRewritten = RewriteCopy(*order[i], pair.erase.get(), ulSize);
        if (!UPDATE_Ok(stRewritten)) return stRewritten;
        // A rebuilt copy was of no use to either boot loader before.
        if (puStamped && !order[i]->bRebuilt) *puStamped |= 1u << (order[i] == &pair.copies[1]);
    }
    return UPDATE_Success();
}

UpdateResult UPDATE_RevertEnvPhaseOn(const ENV_TARGET_S *pstTarget, uint32_t ulSize, unsigned uStamped)
{
    const uint32_t ulOld = ulSize == ENV_SIZE_SMALL ? ENV_SIZE_LARGE : ENV_SIZE_SMALL;
    if (uStamped == 0) return UPDATE_Success();
    EnvPair pair;
    const UpdateResult stLoaded = LoadPair(pair, pstTarget, ulOld);
    if (!UPDATE_Ok(stLoaded)) return stLoaded;
    // Both stamped copies are tried; the first failure is the answer.
    UpdateResult stFirst = UPDATE_Success();
    for (int i : {0, 1}) {
        if (!(uStamped & (1u << i)) || FitOf(pair.copies[i], ulOld) == EnvFit::AtTarget) continue;
        UPDATE_LOG_NOTE("%s gets its checksum over 0x%x bytes back", pair.copies[i].pszRole, ulOld);
        const UpdateResult stRewritten = RewriteCopy(pair.copies[i], pair.erase.get(), ulOld);
        if (UPDATE_Ok(stFirst)) stFirst = stRewritten;
    }
    return stFirst;
}

UpdateResult UPDATE_UpdateEnvOn(const ENV_TARGET_S *pstTarget, uint32_t ulSize)
{
    const UpdateResult stBefore = UPDATE_RewriteEnvPhaseOn(pstTarget, ulSize, EnvPhase::BeforeBootLoader, nullptr);
    if (!UPDATE_Ok(stBefore)) return stBefore;
    return UPDATE_RewriteEnvPhaseOn(pstTarget, ulSize, EnvPhase::AfterBootLoader, nullptr);
}

namespace {

ENV_TARGET_S EnvTarget(const MTD_OPS_S &stMtd) { return {platform::kEnvDevice, platform::kBackEnvDevice, &stMtd}; }

}  // namespace

UpdateResult UPDATE_RewriteEnvPhase(const MTD_OPS_S &stMtd, const char *pszImagePub, EnvPhase ePhase,
                                    unsigned *puStamped)
{
    UPDATE_HoldEndSignals();  // a phase is done whole before the run may end
    const ENV_TARGET_S stTarget = EnvTarget(stMtd);
    return UPDATE_RewriteEnvPhaseOn(&stTarget, UPDATE_EnvSize(pszImagePub), ePhase, puStamped);
}

UpdateResult UPDATE_RevertEnvPhase(const MTD_OPS_S &stMtd, const char *pszImagePub, unsigned uStamped)
{
    const ENV_TARGET_S stTarget = EnvTarget(stMtd);
    return UPDATE_RevertEnvPhaseOn(&stTarget, UPDATE_EnvSize(pszImagePub), uStamped);
}

int UPDATE_UpdateEnv()
{
    UPDATE_HoldEndSignals();  // the rewrite is done whole before the run may end
    const ENV_TARGET_S stTarget = EnvTarget(kMtdKernelOps);
    const UpdateResult stRewritten = UPDATE_UpdateEnvOn(&stTarget, UPDATE_EnvSize(szImagePubVersion));
    if (!UPDATE_Ok(stRewritten))
        UPDATE_LOG("the environment rewrite failed: %s", UPDATE_DescribeResult(stRewritten).c_str());
    return UPDATE_ResultCode(stRewritten);
}

UpdateResult UPDATE_SetNvramOn(const char *pszDevice, const NVRAM_VALUE_S *pstValue)
{
    UniqueFd fd(open(pszDevice, O_RDWR | O_CLOEXEC));
    if (!fd) {
        const int iErrno = errno;
        printf("open %s failed in %s at line %d\n", pszDevice, "SetEnvToFlash", __LINE__);
        fflush(stdout);
        return UPDATE_SystemFailure(iErrno, "open the nvram device");
    }
    // The driver reads the record only; the request takes a plain pointer.
    if (ioctl(fd.get(), NVRAM_SET_REQUEST, const_cast<NVRAM_VALUE_S *>(pstValue)) != 0) {
        const int iErrno = errno;
        printf("Failed to set nvram value(%.*s) of %.*s, errno(%s)\n", static_cast<int>(sizeof pstValue->szValue),
               pstValue->szValue, static_cast<int>(sizeof pstValue->szName), pstValue->szName, strerror(iErrno));
        fflush(stdout);
        return UPDATE_SystemFailure(iErrno, "set an nvram value");
    }
    return UPDATE_Success();
}

int SetEnvToFlash(const NVRAM_VALUE_S *pstValue)
{
    const UpdateResult stSet = UPDATE_SetNvramOn(platform::kNvramDevice, pstValue);
    if (!UPDATE_Ok(stSet)) UPDATE_LOG("the nvram value was not set: %s", UPDATE_DescribeResult(stSet).c_str());
    return UPDATE_ResultCode(stSet);
}
