// The update journal of one run.
#include "engine/run_journal.h"

#include <cerrno>
#include <cstring>

#include "package/package.h"
#include "package_format.h"
#include "platform.h"
#include "runtime/log.h"
#include "runtime/text.h"

static constexpr const char kLogUnit[] = "update";

namespace {

UPDATE_JOURNAL_S PackageOf(const VersionHeadFields &stFields)
{
    UPDATE_JOURNAL_S st = {};
    UPDATE_CopyText(st.szPub, stFields.szPub);
    UPDATE_CopyText(st.szInner, stFields.szInner);
    // A head without the field leaves the run's CRC value at 0, and so here.
    if (stFields.iFields > PKG_HEAD_CRC) st.ulCrcNum = UPDATE_ParseCrcSum(stFields.szCrcSum);
    return st;
}

}  // namespace

RunJournal UPDATE_FindRunJournal(const VersionHeadFields &stFields, bool bCheckOnly)
{
    RunJournal journal;
    journal.stPackage = PackageOf(stFields);
    UPDATE_JOURNAL_S &st = journal.stFound;
    switch (JOURNAL_Read(&st)) {
    case JournalState::None: return journal;
    case JournalState::Unreadable:
        UPDATE_LOG_NOTE("the update journal %s is not whole (cut off while it was written?): taken as none",
                        platform::kJournalFile);
        return journal;
    case JournalState::Open: break;
    }
    const std::string text = JOURNAL_Describe(st);
    if (!JOURNAL_SamePackage(st, journal.stPackage.szPub, journal.stPackage.szInner, journal.stPackage.ulCrcNum)) {
        UPDATE_LOG("update journal open for another package, %s: this run decides as always", text.c_str());
        return journal;
    }
    if (JOURNAL_OwnedByParent(st)) {
        UPDATE_LOG("update journal of %s opened by the first stage that started this tool", text.c_str());
        journal.eRole = JournalRole::ParentsRun;
        return journal;
    }
    journal.eRole = JournalRole::Completing;
    if (bCheckOnly)
        UPDATE_LOG_NOTE("the update of %s was interrupted; a run with this package completes it", text.c_str());
    else
        UPDATE_LOG_NOTE("completing the interrupted update of %s", text.c_str());
    return journal;
}

void UPDATE_CompleteJournalKinds(const RunJournal &stJournal, UpdateRequest *pstReq)
{
    if (stJournal.eRole != JournalRole::Completing) return;
    pstReq->UpdateType = static_cast<uint16_t>(pstReq->UpdateType | (stJournal.stFound.ulKinds & ~UPDATE_TYPE_UPDATE));
}

void UPDATE_OpenRunJournal(RunJournal &stJournal, uint32_t ulKinds)
{
    if (stJournal.eRole == JournalRole::ParentsRun) return;
    UPDATE_JOURNAL_S st = stJournal.stPackage;
    st.ulKinds = ulKinds & ~static_cast<uint32_t>(UPDATE_TYPE_UPDATE);
    // Our own packaged tool knows this journal by its owner: this process.
    JOURNAL_SetOwnerSelf(&st);
    const UpdateResult stWritten = JOURNAL_Write(st);
    if (!UPDATE_Ok(stWritten)) {
        UPDATE_LOG_NOTE("the update journal %s cannot be written (%s): a run cut off from now on is repeated only "
                        "with -force",
                        platform::kJournalFile, strerror(stWritten.lDetail));
        return;
    }
    UPDATE_LOG("update journal opened: %s", JOURNAL_Describe(st).c_str());
    stJournal.bOwned = true;
}

void UPDATE_CloseRunJournal(RunJournal &stJournal, uint32_t ulKinds)
{
    if (!stJournal.bOwned) return;
    stJournal.bOwned = false;
    const UpdateResult stCleared = JOURNAL_Clear();
    if (!UPDATE_Ok(stCleared)) {
        const int err = stCleared.lDetail;
        // The config write erased the file system the journal was on and
        // left it mounted read-only: the journal went with it.
        if ((ulKinds & UPDATE_TYPE_CONFIG) && err == EROFS) {
            UPDATE_LOG("update journal went with the config partition's file system");
            return;
        }
        UPDATE_LOG_NOTE("the update journal %s cannot be removed (%s): a run with this package would repeat the "
                        "update",
                        platform::kJournalFile, strerror(err));
        return;
    }
    UPDATE_LOG("update journal closed");
}
