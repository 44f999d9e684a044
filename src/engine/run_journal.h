// The update journal as one update run uses it: found and matched to the
// package before the decision, opened before the first erase, closed after
// the last read-back (runtime/journal.h keeps it on flash).
#pragma once

#include <cstdint>

#include "runtime/journal.h"
#include "update_types.h"
#include "version/decision.h"  // VersionHeadFields

enum class JournalRole {
    None,        // no journal for this package: the run decides as always
    Completing,  // the package's update was begun and not finished: this run completes it
    ParentsRun,  // opened by the first stage that started this packaged tool
};

struct RunJournal {
    JournalRole eRole = JournalRole::None;
    bool bOwned = false;        // opened by this run, which closes it
    UPDATE_JOURNAL_S stFound = {};  // the journal for the package, when there is one
    UPDATE_JOURNAL_S stPackage = {};  // the package of this run, as its head names it
};

// Reads the journal and matches it to the package's head fields; says on
// standard error and in the log what a journal for the package means for the
// run (a check-only run only reports it).
RunJournal UPDATE_FindRunJournal(const VersionHeadFields &stFields, bool bCheckOnly);
// A completing run takes on every kind of the journal.
void UPDATE_CompleteJournalKinds(const RunJournal &stJournal, UpdateRequest *pstReq);
// Before the run's first erase: records the package and the run's kinds,
// unless the first stage that started us has done so. A journal that cannot
// be written is reported and the run goes on.
void UPDATE_OpenRunJournal(RunJournal &stJournal, uint32_t ulKinds);
// After the last read-back: removes the journal this run opened. A run that
// wrote the config partition (ulKinds) rewrote the journal's file system
// with it (a run cut off after that step finds none) and may find it
// mounted read-only.
void UPDATE_CloseRunJournal(RunJournal &stJournal, uint32_t ulKinds);
