// One update run: the board it runs on, the request, the opened package, the
// versions the decision left and the platform facts, built once by the
// update thread and passed down by reference to the checks, the dispatcher,
// the writers' planning, the environment step and the customization.
#pragma once

#include "board.h"
#include "engine/open_package.h"
#include "flash/mtd_probe.h"
#include "update_types.h"
#include "version/decision.h"

struct DISPATCH_OPS_S;

struct UpdateRun {
    const BoardProfile *pstBoard = nullptr;
    const UpdateRequest *pstRequest = nullptr;
    OpenedPackage package;
    DecidedVersions stVersions = {};
    // The environment gets new checksums around the boot loader write.
    bool bRewriteEnv = false;
    // Read on first use, through the dispatcher's probe, and kept.
    bool bFactsRead = false;
    PLATFORM_FACTS_S stFacts = {};
    // What the run's steps call to touch the device (engine/dispatch.h);
    // nullptr: the real ones. A test hands in its own here.
    const DISPATCH_OPS_S *pstDeviceOps = nullptr;
};

// The run's platform facts: read once, at the first call, however many
// runs, checks and writes follow.
const PLATFORM_FACTS_S &UPDATE_RunFacts(UpdateRun &stRun);
