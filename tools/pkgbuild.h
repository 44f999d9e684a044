// Host side of the upgrade package: writing a "Program.bin" from image files
// and header fields, and reading one back for display. The layout and the
// body CRC are the tool's own (package_format.h, UPDATE_CrcCalc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package_format.h"

// Known sub-image slots: 0 to 14 (bootloader ... TV configuration).
constexpr int32_t PKG_MAX_KNOWN_SLOT = 14;

struct PkgImage {
    int32_t slot = -1;
    std::string path;                 // streamed from this file ...
    std::optional<std::string> data;  // ... or these bytes
    std::optional<std::string> name;  // FileName; the file's base name by default
    uint32_t flash = 0;               // FlashOffset
    std::optional<uint64_t> at;       // FileOffset; the next free place by default
};

// An entry written as given, with no data behind it and no checks.
struct PkgRawEntry {
    uint32_t slot = 0;
    uint32_t length = 0;
    uint32_t offset = 0;
    uint32_t flash = 0;
    std::string name;
};

struct PkgDescription {
    std::string inner;                // version head field 0
    std::string field1;               // field 1
    std::string pub;                  // field 2
    std::vector<std::string> compat;  // board type names
    std::vector<PkgImage> images;
    std::vector<PkgRawEntry> rawEntries;
    std::optional<uint32_t> slots;    // table entries; highest slot used + 1 by default
    uint32_t align = 4;               // of image offsets placed by the builder

    // Deliberately broken packages, for tests.
    bool bCrcWrong = false;               // crcSum off by one bit
    bool bNoCrc = false;                  // three fields only
    std::optional<std::string> crcText;   // field 3 as given
    std::optional<std::string> headRaw;   // the whole 256-byte version head as given
    std::optional<std::string> compatRaw; // the whole 1792-byte list as given
    std::optional<uint32_t> count;        // sub-image count written at 2048
    std::optional<uint64_t> truncate;     // cut the finished file to this size
};

// What a build wrote.
struct PkgBuilt {
    uint64_t size = 0;
    uint32_t bodyCrc = 0;  // the crcSum of a sound package
    uint32_t slots = 0;    // table entries
    struct Image {
        int32_t slot;
        uint64_t size;
    };
    std::vector<Image> images;
};

// 0, or -1 with the reason in *pErr. The output is written in one pass into a
// file beside it and renamed into place when complete; a refused or failed
// build leaves the output path as it was. A device or pipe is refused.
int PKG_BuildPackage(const PkgDescription &pkg, const std::string &outPath, std::string *pErr, PkgBuilt *pBuilt = nullptr);

struct PkgInfo {
    uint64_t size = 0;
    std::string headText;                 // the head up to its first NUL (at most 256)
    std::vector<std::string> headFields;  // split at '$'
    std::string compatText;               // the list up to its first NUL (at most 1792)
    std::vector<std::string> compat;      // split at '$'
    bool bHaveCount = false;
    uint32_t count = 0;
    std::vector<FileStruct> entries;      // as the tool loads them (cut-off entries zero)
    bool bTableShown = true;              // false when the count is too large to list
    bool bHaveCrcSum = false;
    uint32_t crcSum = 0;                  // field 3 as the tool reads it
    uint32_t bodyCrc = 0;
};

int PKG_InspectPackage(const std::string &path, PkgInfo *pInfo, std::string *pErr);
// The text as a JSON string literal; bytes outside printable ASCII escaped.
std::string PKG_JsonString(const std::string &text);

// What keeps the recorder from using the package as it lies: a cut file, a
// missing or wrong crcSum, an empty compatibility list, a table or data behind
// the end of the file. Empty for a sound package.
std::vector<std::string> PKG_PackageProblems(const PkgInfo &info);

// Copies the entry's data byte for byte into outPath, streamed; data that
// reaches behind the end of the package is refused. A file output appears
// complete or not at all; a device or pipe is written into directly.
int PKG_ExtractEntry(const std::string &pkgPath, const FileStruct &entry, const std::string &outPath, std::string *pErr);
