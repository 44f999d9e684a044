#include "engine/run_flash.h"

#include "bootenv/update_nvram.h"
#include "flash/board_tables.h"
#include "runtime/text.h"

namespace {

int SyncMmap()
{
    NVRAM_VALUE_S stValue{};
    UPDATE_CopyText(stValue.szName, "sync_mmap");
    UPDATE_CopyText(stValue.szValue, "1");
    return SetEnvToFlash(&stValue);
}

}  // namespace

const FLASH_OPS_S &UPDATE_RunFlashOps()
{
    static const FLASH_OPS_S stOps = UPDATE_FlashOps(SyncMmap);
    return stOps;
}

int32_t UPDATE_WriteFlashForRun(const BoardProfile *pstProfile, const FLASH_ROOT_S &stRoot, const char *pszDevice,
                                const char *pszImagePath, uint32_t ulFlashType, uint32_t ulFileOffset,
                                uint32_t ulLength, uint32_t ulFlashOffset)
{
    return UPDATE_WriteFlashOn(pstProfile, stRoot, pszDevice, pszImagePath, ulFlashType, ulFileOffset, ulLength,
                               ulFlashOffset, UPDATE_RunFlashOps());
}

int32_t UPDATE_WriteFlash(const char *pszDevice, const char *pszImagePath, uint32_t ulFlashType,
                          uint32_t ulFileOffset, uint32_t ulLength, uint32_t ulFlashOffset)
{
    // Its interface takes no profile: the board is read here, once.
    return UPDATE_WriteFlashForRun(pstBoardProfile, UPDATE_ProbeFlashRoot(), pszDevice, pszImagePath, ulFlashType,
                                   ulFileOffset, ulLength, ulFlashOffset);
}

int32_t UPDATE_WriteFlashFile(const char *pszDevice, const char *pszImagePath, uint32_t ulFlashType,
                              uint32_t ulFileOffset, uint32_t ulLength, uint32_t ulFlashOffset)
{
    // Its interface takes no profile: the board is read here, once.
    return UPDATE_WriteFlashFileOn(pstBoardProfile, pszDevice, pszImagePath, ulFlashType, ulFileOffset, ulLength,
                                   ulFlashOffset, UPDATE_RunFlashOps());
}
