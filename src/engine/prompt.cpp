// The operator prompt before a boot loader update, read in raw mode.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "engine/thread.h"
#include "runtime/signals.h"
#include "runtime/log.h"

static constexpr const char kLogUnit[] = "update";

namespace {

constexpr char kCarriageReturn = 13;
constexpr char kBackspace = 8;
constexpr char kEscape = 27;
constexpr char kInterrupt = 3;  // Ctrl-C, a plain byte in raw mode

char g_szAnswer[ANSWER_LEN];

void EchoRaw(const char *pszText)
{
    fputs(pszText, stdout);
    fflush(stdout);
}

// One character of standard input; false once it has ended or failed.
bool ReadChar(char *pc)
{
    for (;;) {
        ssize_t n = read(STDIN_FILENO, pc, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

}  // namespace

int UPDATE_ReadAnswer(char (&szAnswer)[ANSWER_LEN])
{
    size_t len = 0;
    bool bEscape = false;
    bool bBracket = false;
    char c;
    szAnswer[0] = '\0';
    while (ReadChar(&c)) {
        if (c == kCarriageReturn) {
            szAnswer[len] = '\0';
            return 0;
        }
        // The operator wants out: a "no" at once, whatever was typed before.
        if (c == kInterrupt) {
            szAnswer[0] = '\0';
            return 0;
        }
        if (c == kBackspace) {
            if (len > 0) {
                --len;
                EchoRaw("\b \b");
            }
        } else if (c == kEscape) {
            bEscape = true;
        } else if (c == '[') {
            if (bEscape) bBracket = true;
        } else if (c >= 'A' && c <= 'D' && bBracket) {
            bEscape = false;
            bBracket = false;
        } else if (c >= 32 && c <= 126) {
            // A full answer takes no more: what is not stored is not shown either.
            if (len < sizeof szAnswer - 1) {
                szAnswer[len++] = c;
                char szEcho[2] = {c, '\0'};
                EchoRaw(szEcho);
            }
        }
    }
    // The input ended before a carriage return: never taken as a yes.
    szAnswer[0] = '\0';
    return -1;
}

bool UPDATE_Confirm()
{
    struct termios stKept;
    memset(&stKept, 0, sizeof stKept);
    bool bKept = tcgetattr(STDIN_FILENO, &stKept) == 0;
    struct termios stWork = stKept;
    stWork.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);

    EchoRaw("\r\nplease make sure the device will not be powered off or rebooted while updating!");
    EchoRaw("\r\nplease confirm (y/n):");

    if (bKept) UPDATE_HoldTerminal(stKept);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &stWork) != 0) UPDATE_LOG("Set Attributes First Failed!");
    cfmakeraw(&stWork);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &stWork) != 0) UPDATE_LOG("Set Attributes Second Failed!");

    memset(g_szAnswer, 0, sizeof g_szAnswer);
    UPDATE_ReadAnswer(g_szAnswer);
    UPDATE_ReleaseTerminal();

    return strcmp(g_szAnswer, "yes") == 0 || strcmp(g_szAnswer, "y") == 0;
}
