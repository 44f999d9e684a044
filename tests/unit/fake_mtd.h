// A simulated MTD flash behind the MTD layer's operations table. It keeps the
// rules real chips keep, so code that breaks them fails here as it would on
// the recorder:
//   - erase takes whole erase blocks inside the device, erases them in order
//     and stops at a bad one (-EIO), as the kernel does;
//   - NAND takes whole pages, each once between two erases; a second write
//     to a page is refused (-EIO);
//   - NOR writes can only clear bits: data written over unerased bytes reads
//     back as the AND of old and new;
//   - nothing is written into a bad block, and a driver without a bad-block
//     table answers -EOPNOTSUPP when asked.
// Devices are named by path; a path that names none opens as usual, and its
// descriptor is handed to the kernel's operations.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/mtd.h"

namespace fakemtd {

struct Device {
    uint8_t type = MTD_TYPE_NAND;
    uint32_t eraseSize = 0x20000;
    uint32_t pageSize = 2048;  // NAND only
    uint32_t oobSize = 64;     // NAND only
    std::string data;          // the device's bytes from heldFrom on, to its end
    // A device too large to hold in memory keeps only its bytes from here on
    // (a multiple of eraseSize); a touch below them is refused with -EFAULT.
    uint64_t heldFrom = 0;
    std::set<uint64_t> bad;    // offsets of bad erase blocks
    bool badBlockTable = true;
    // Planted faults, counted per device from 1; 0 never.
    int failErase = 0;     // the n-th erase request fails with -EIO
    int failWrite = 0;     // the n-th write call fails with -EIO
    int corruptWrite = 0;  // the n-th write call lands with one bit flipped
    int unlockResult = 0;  // what MEMUNLOCK answers
    // What happened.
    int erases = 0;                    // erase requests
    int writes = 0;                    // write calls
    std::vector<uint64_t> erased;      // erase blocks erased, in order
    std::vector<std::pair<uint64_t, uint64_t>> unlocked;  // unlock ranges
    std::vector<bool> pageWritten;     // NAND: written since its last erase
};

// A NAND device of size bytes, erased; a NOR device likewise. Its bytes are
// held in memory, so its size is a size_t.
Device Nand(size_t size, uint32_t eraseSize = 0x20000, uint32_t pageSize = 2048);
Device Nor(size_t size, uint32_t eraseSize = 0x10000);

// Installs the simulated flash for its lifetime; the kernel's operations
// come back afterwards.
class Flash {
public:
    Flash();
    ~Flash();
    Flash(const Flash &) = delete;
    Flash &operator=(const Flash &) = delete;

    // Adds (or replaces) the device at path.
    Device &Add(const std::string &path, Device device);
    Device &At(const std::string &path);

private:
    std::map<std::string, Device> devices_;
};

}  // namespace fakemtd
