// What the operator at a terminal sees besides the messages: one line that
// moves in place while a transfer runs, and the step of the run a flash
// applet is working on, both on standard error. Without a terminal on
// standard output and standard error nothing of it is printed, so logs and
// callers that read the output see what they always saw.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>
#include <vector>

// Whether standard output and standard error are a terminal (asked once per
// process).
bool UPDATE_ConsoleIsTerminal();

// The step this process runs, or runs in as the process that started it
// named it ("[2/4] program"); nullptr outside a step.
const char *UPDATE_StepLabel();
// The environment for a program started now: this process's own, and while a
// flash step runs, the step's label for the applets in it. The process
// environment itself is never changed (the other thread may be reading it).
std::vector<char *> UPDATE_ChildEnvironment();
// The run's flash steps, counted: after UPDATE_PlanSteps (n), each
// UPDATE_EnterStep (name) sets the label "[i/n] name"; UPDATE_EndSteps clears
// it. Nothing of it happens without a terminal.
void UPDATE_PlanSteps(int iCount);
void UPDATE_EnterStep(std::string_view name);
void UPDATE_EndSteps();
// On a terminal, a step's action as a line of its own, for the device
// programs that show no step: "[2/4] program: write".
void UPDATE_AnnounceStepAction(const char *pszAction);
// On a terminal inside a step: "\r[2/4] program: erase 51 %" in place of an
// applet's own progress text; false when the applet shows its own.
bool UPDATE_ShowStepProgress(const char *pszAction, unsigned uPercent);
// The same at 100 %, and the line ended; false when the applet shows its own.
bool UPDATE_EndStepProgress(const char *pszAction);

// The in-place line of one transfer: bytes, the total when known, the rate.
class TransferMeter {
public:
    explicit TransferMeter(const char *pszWhat);
    ~TransferMeter();
    TransferMeter(const TransferMeter &) = delete;
    TransferMeter &operator=(const TransferMeter &) = delete;
    // llTotal <= 0: not known. Redrawn at most a few times a second.
    void Show(int64_t llDone, int64_t llTotal);
    // Ends the line (if one was drawn) so the next message starts on its own.
    void End();

private:
    const char *pszWhat_;
    timespec start_{};
    timespec last_{};
    int64_t llDone_ = 0;
    int64_t llTotal_ = 0;
    int64_t llDrawnDone_ = -1;  // the byte count the line shows
    bool bDrawn_ = false;
    void Draw(const timespec &now);
};

// On a terminal, text as the in-place line (ended by the next message or
// UPDATE_ConsoleBreakLine); nothing without one.
void UPDATE_ShowInPlace(const char *pszText);

// A message is about to be printed: end an in-place line first, so the
// message starts a line of its own (the next redraw starts a new one).
void UPDATE_ConsoleBreakLine();

// The text of the in-place line (for the meter and its tests).
void UPDATE_FormatTransferLine(char *pszBuf, size_t size, const char *pszWhat, int64_t llDone, int64_t llTotal,
                               double dSeconds);
