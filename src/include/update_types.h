// Records and constants shared by every subsystem of the update tool:
// the parsed command line and the update-kind bits.
#pragma once

#include <cstdint>

// Update-kind bits; bit i selects sub-image kind i of the package.
enum : uint32_t {
    UPDATE_TYPE_UIMAGE = 0x001,
    UPDATE_TYPE_PROGRAM = 0x002,
    UPDATE_TYPE_UBOOT = 0x004,
    UPDATE_TYPE_CONFIG = 0x008,
    UPDATE_TYPE_BOOTLOGO = 0x010,
    UPDATE_TYPE_ACTIVEX = 0x020,
    UPDATE_TYPE_UPDATE = 0x040,  // first-stage run: hand over to the packaged tool
    UPDATE_TYPE_OEM = 0x080,
    UPDATE_TYPE_SLAVE_UBOOT = 0x100,
    UPDATE_TYPE_SLAVE_KERNEL = 0x200,
    UPDATE_TYPE_SLAVE_PROGRAM = 0x400,
    UPDATE_TYPE_TVCONFIG = 0x800,
    UPDATE_TYPE_ALL = 0x0a3,
};
constexpr int UPDATE_KIND_COUNT = 12;

// Transfer types; 2 and 4 never come from the command line and are read
// like TRANS_LOCAL and TRANS_TFTP.
enum : uint16_t {
    TRANS_TFTP = 0,
    TRANS_FTP = 1,
    TRANS_LOCAL = 3,
    TRANS_CLOUD = 5,
};

enum : uint16_t {
    INFO_INNER_VERSION = 0,
    INFO_VERSION = 20,
    INFO_HELP = 30,
};

constexpr int UPDATE_REMOTE_LEN = 32;
constexpr int UPDATE_USER_LEN = 32;
constexpr int UPDATE_PASSWORD_LEN = 32;
constexpr int UPDATE_PATH_LEN = 512;
constexpr int UPDATE_URL_LEN = 256;
constexpr int UPDATE_TEXT_LEN = 512;  // unrecognised words, start line, szUpdatePara
// The words of a request as one text: the unrecognised words, szUpdatePara.
using RequestText = char[UPDATE_TEXT_LEN];

struct UpdateRequest {
    uint16_t UpdateType;
    uint16_t InfoType;
    uint16_t TransType;
    uint16_t ForceFlag;
    uint16_t RebootFlag;
    uint16_t DebugFlag;
    uint16_t PathFlag;
    uint16_t CheckFlag;
    uint16_t FixFlag;
    uint16_t FixValue;
    char Remote[UPDATE_REMOTE_LEN];
    char User[UPDATE_USER_LEN];
    char Password[UPDATE_PASSWORD_LEN];
    char Path[UPDATE_PATH_LEN];
    char Url[UPDATE_URL_LEN];
};

// A transfer type that is fetched by a client tool into /tmp/Program.bin.
constexpr bool UPDATE_IsRemoteTrans(unsigned trans) { return trans == 0 || trans == 1 || trans == 4; }
