// The update journal: which package a run is installing, kept on the config
// partition's file system (/var/runtime, which no image of an ordinary run
// rewrites) from before the run's first erase until its last read-back. A
// run cut off in between leaves it open, and the next run with the same
// package finishes the job instead of judging a half-written firmware by its
// version file.
//
// The journal is replaced whole: written to a temporary file, synced, renamed
// over the old one and the directory synced. A cut during the write leaves
// the old journal or the new one; a file that does not read back whole (its
// own checksum) counts as no journal, so nothing a cut leaves can block a run.
#pragma once

#include <cstdint>
#include <string>

#include "update_result.h"

constexpr int JOURNAL_TEXT_LEN = 129;  // the version texts of a package head, 128 characters
constexpr int JOURNAL_BOOT_ID_LEN = 40;

struct UPDATE_JOURNAL_S {
    char szPub[JOURNAL_TEXT_LEN];    // the package's PubVersion
    char szInner[JOURNAL_TEXT_LEN];  // its InnerVersion
    uint32_t ulCrcNum;               // its body CRC, as its head gives it
    uint32_t ulKinds;                // update-kind bits of the run, without the first-stage bit
    int32_t iOwnerPid;               // the process that opened it ...
    char szBootId[JOURNAL_BOOT_ID_LEN];  // ... in this boot of the recorder
};

enum class JournalState { None, Open, Unreadable };

// Reads the journal at pszPath into *pst; None when there is none,
// Unreadable (and *pst zeroed) when the file is not a whole journal.
JournalState JOURNAL_ReadAt(const char *pszPath, UPDATE_JOURNAL_S *pst);
// Replaces the journal at pszPath; a failure carries the errno.
UpdateResult JOURNAL_WriteAt(const char *pszPath, const UPDATE_JOURNAL_S &st);
// Removes it; success also when there was none, a failure carries the errno.
UpdateResult JOURNAL_ClearAt(const char *pszPath);

// The same on the recorder's journal file.
JournalState JOURNAL_Read(UPDATE_JOURNAL_S *pst);
UpdateResult JOURNAL_Write(const UPDATE_JOURNAL_S &st);
UpdateResult JOURNAL_Clear();

// Whether the journal names this package: the same PubVersion, InnerVersion
// and body CRC.
bool JOURNAL_SamePackage(const UPDATE_JOURNAL_S &st, const char *pszPub, const char *pszInner, uint32_t ulCrcNum);
// The running process in this boot, as a journal's owner.
void JOURNAL_SetOwnerSelf(UPDATE_JOURNAL_S *pst);
// Whether the journal was opened by the parent of this process in this boot
// (the first stage that started us as its packaged tool).
bool JOURNAL_OwnedByParent(const UPDATE_JOURNAL_S &st);
// "R1222P14 (inner version NEWINNER, body CRC 123: uImage, program, activex)".
std::string JOURNAL_Describe(const UPDATE_JOURNAL_S &st);

// The line "update -v" and "update -i" add on standard error while a journal
// is open (nothing when there is none).
void JOURNAL_ReportOpen();
