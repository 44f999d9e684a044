// The update log, the echo and the update record.
#include "update_log.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "platform.h"
#include "runtime/exec.h"
#include "runtime/scoped_lock.h"
#include "runtime/shell.h"

FILE *pfLogFile = nullptr;

namespace {

// Serialises entries against each other and against opening and closing the
// log; pfLogFile is read and written only under it.
pthread_mutex_t g_logLock = PTHREAD_MUTEX_INITIALIZER;
// Whether the log is open, for a lock-free look before formatting an entry
// that would be dropped; kept in step with pfLogFile under the lock.
std::atomic<bool> g_bLogOpen{false};

// A message formatted once, on the stack when it fits, else on the heap.
class Message {
public:
    UPDATE_PRINTF(2, 0) Message(const char *pszFormat, va_list ap)
    {
        va_list copy;
        va_copy(copy, ap);
        int n = vsnprintf(local_, sizeof local_, pszFormat, copy);
        va_end(copy);
        if (n < 0) {
            local_[0] = '\0';
        } else if (static_cast<size_t>(n) >= sizeof local_) {
            heap_ = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
            if (heap_) vsnprintf(heap_, static_cast<size_t>(n) + 1, pszFormat, ap);
        }
    }
    ~Message() { free(heap_); }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
    const char *text() const { return heap_ ? heap_ : local_; }

private:
    char local_[1024];
    char *heap_ = nullptr;
};

void WriteEntry(const char *pszUnit, int iLine, const char *pszText)
{
    ScopedLock lock(g_logLock);
    if (!pfLogFile) return;
    time_t now = time(nullptr);
    struct tm tmNow;
    localtime_r(&now, &tmNow);
    char szDate[12];
    char szTime[12];
    // The modulo only tells the compiler the fields' ranges; real values pass unchanged.
    auto field = [](int v, unsigned limit) { return static_cast<unsigned>(v) % limit; };
    snprintf(szDate, sizeof szDate, "%.4u-%.2u-%.2u", field(tmNow.tm_year + 1900, 10000), field(tmNow.tm_mon + 1, 100),
             field(tmNow.tm_mday, 100));
    snprintf(szTime, sizeof szTime, "%.2u:%.2u:%.2u", field(tmNow.tm_hour, 100), field(tmNow.tm_min, 100),
             field(tmNow.tm_sec, 100));
    fprintf(pfLogFile, "%s %s[%s %d]%s\n", szDate, szTime, pszUnit, iLine, pszText);
    fflush(pfLogFile);
}

void EchoText(const char *pszText)
{
    // One write per message, so lines of the two threads never mix.
    flockfile(stdout);
    fputs(pszText, stdout);
    fputc('\n', stdout);
    fflush(stdout);
    funlockfile(stdout);
}

}  // namespace

void UPDATE_LogWrite(const char *pszUnit, int iLine, const char *pszFormat, ...)
{
    if (!g_bLogOpen.load(std::memory_order_relaxed)) return;  // saves the formatting; WriteEntry checks again
    va_list ap;
    va_start(ap, pszFormat);
    Message msg(pszFormat, ap);
    va_end(ap);
    WriteEntry(pszUnit, iLine, msg.text());
}

void UPDATE_LogEcho(const char *pszUnit, int iLine, const char *pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    Message msg(pszFormat, ap);
    va_end(ap);
    WriteEntry(pszUnit, iLine, msg.text());
    EchoText(msg.text());
}

void UPDATE_Echo(const char *pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    Message msg(pszFormat, ap);
    va_end(ap);
    EchoText(msg.text());
}

int UPDATE_OpenLog(const char *pszPath) { return UPDATE_OpenLogStream(fopen(pszPath, "a+")); }

int UPDATE_OpenLogStream(FILE *pf)
{
    ScopedLock lock(g_logLock);
    if (pfLogFile) fclose(pfLogFile);
    pfLogFile = pf;
    g_bLogOpen = pf != nullptr;
    return pf ? 0 : -1;
}

void UPDATE_CloseLog()
{
    ScopedLock lock(g_logLock);
    if (pfLogFile) fclose(pfLogFile);
    pfLogFile = nullptr;
    g_bLogOpen = false;
}

namespace {
FILE *g_pfRecord = nullptr;  // closed again by the next call if a run left it open
}

void UPDATE_WriteUpdateRecord(const char *pszPrevious, const char *pszUpgraded)
{
    if (g_pfRecord) {
        fclose(g_pfRecord);
        g_pfRecord = nullptr;
    }
    g_pfRecord = fopen(platform::kUpdateRecord, "w+");
    if (!g_pfRecord) {
        printf("Open recent update log file %s failed\n", platform::kUpdateRecord);
        fflush(stdout);
        return;
    }
    fprintf(g_pfRecord, "Previous Verion: %s\n", pszPrevious);
    fprintf(g_pfRecord, "Upgraded Verion: %s\n", pszUpgraded);
    fflush(g_pfRecord);
    char szCmd[128];
    if (UPDATE_FormatCmd(szCmd, sizeof szCmd, "date>>%s", platform::kUpdateRecord) >= 0) FUNC_System(szCmd);
    fclose(g_pfRecord);
    g_pfRecord = nullptr;
}
