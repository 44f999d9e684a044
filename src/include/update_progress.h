// The percentages the tool reports with UPDATE_SetRate, named once. The step
// of each update kind carries its own value (KindStep::ulRateAfter in
// update_kinds.h); these are the others. A cloud download blends its own
// percentage into what the progress file shows.
#pragma once

#include <cstdint>

enum : uint32_t {
    UPDATE_RATE_DOWNLOADING = 0,    // nothing of the update yet: a running download blends in its own half
    UPDATE_RATE_LOAD_START = 5,     // "-debug": the load begins
    UPDATE_RATE_LOAD_READY = 10,    // "-debug": the daemons are stopped, the transfer starts
    UPDATE_RATE_TRANSFER_END = 19,  // a TFTP or FTP package transfer reports 0 up to this, as it arrives
    UPDATE_RATE_HANDED_OVER = 20,   // the packaged tool takes over the writing
    UPDATE_RATE_LOAD_FETCHED = 40,  // "-debug": the image is here, its write starts
    UPDATE_RATE_WRITTEN = 99,       // every image is written
    UPDATE_RATE_DONE = 100,         // the update succeeded: the watch may end, the device may reboot
    UPDATE_RATE_FAILED = 101,       // written by UPDATE_Fail
};
