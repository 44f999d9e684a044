// The upgrade package "Program.bin": one definition of its layout, shared by
// the tool and the host package builder.
#pragma once

#include <cstddef>
#include <cstdint>

// Entries are read as they lie in the file: little-endian, like the recorder.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the package layout is little-endian");

constexpr uint32_t PKG_VERSION_HEAD_OFFSET = 0;
constexpr uint32_t PKG_VERSION_HEAD_LEN = 256;
constexpr uint32_t PKG_COMPATLIST_OFFSET = 256;
constexpr uint32_t PKG_COMPATLIST_LEN = 1792;
constexpr uint32_t PKG_COUNT_OFFSET = 2048;
constexpr uint32_t PKG_TABLE_OFFSET = 2052;
constexpr uint32_t PKG_HEADER_LEN = 4096;  // the body (CRC-covered) starts here
constexpr uint32_t PKG_FILENAME_LEN = 128;

// Version head fields, separated by '$', and the characters of each that
// count (the NUL not included).
enum : int { PKG_HEAD_INNER = 0, PKG_HEAD_UNUSED = 1, PKG_HEAD_PUB = 2, PKG_HEAD_CRC = 3 };
constexpr int PKG_HEAD_INNER_CHARS = 128;
constexpr int PKG_HEAD_UNUSED_CHARS = 32;
constexpr int PKG_HEAD_PUB_CHARS = 128;
constexpr int PKG_HEAD_CRC_CHARS = 16;
constexpr int PKG_COMPAT_NAME_CHARS = 19;  // of a board type, compared
constexpr int PKG_COMPAT_MAX_ENTRIES = 64;

#pragma pack(push, 1)
struct FileStruct {
    char FileName[PKG_FILENAME_LEN];
    uint32_t FileLength;
    uint32_t FileOffset;
    uint32_t FlashOffset;
    uint32_t Reserved;
};

struct PackageHeader {
    char szVersionHead[PKG_VERSION_HEAD_LEN];
    char szCompatList[PKG_COMPATLIST_LEN];
    uint32_t ulCount;
    FileStruct astFiles[14];  // further entries run on into the body
    char reserved[PKG_HEADER_LEN - PKG_TABLE_OFFSET - 14 * sizeof(FileStruct)];
};
#pragma pack(pop)
static_assert(sizeof(FileStruct) == 144, "FileStruct is 144 bytes on disk");
static_assert(sizeof(PackageHeader) == PKG_HEADER_LEN, "PackageHeader is 4096 bytes");
