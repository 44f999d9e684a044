// Vendor customization from the package: the archive's manufacturing
// information (with the device's own identity carried over), configuration
// information, boot logo and resources, each applied through a device tool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Unpacks and applies a customization archive: 0 once it is unpacked, the
// unpack's result when it cannot be. The unpack writes each member's bytes
// itself, counted against the sizes the room check took (unzip only inflates
// to a pipe), so an archive whose members inflate past their declared sizes
// can never fill /tmp: it fails, and what it wrote is removed.
int UPDATE_LoadCustom(const char *pszArchive);
int UPDATE_LoadManuInfo(const char *pszFile);
// Copies the file line by line, the identity lines replaced by the device's.
int UPDATE_AdaptManuInfo(const char *pszSource, const char *pszDest);
int UPDATE_LoadCfgInfo(const char *pszFile);
int UPDATE_LoadLogoFile(const char *pszName);
int UPDATE_LoadResFile(const char *pszName);

// --- Pieces of the above, for tests and fuzzing.

// The key of a manufacturing line: the text before its first ':' once
// leading ':' are skipped; a line without ':' is its own key.
std::string_view UPDATE_ManuLineKey(std::string_view line);
// The identity key a line key begins with (DEVICE_SERIAL_NUMBER, MAC_ADDRESS,
// BOARD_SERIAL_NUMBER, tested in that order), or nullptr.
const char *UPDATE_CarriedKey(std::string_view key);
// UPDATE_AdaptManuInfo reading the device's values from another listing.
int UPDATE_AdaptManuInfoWith(const char *pszSource, const char *pszDest, const char *pszNvram);

// Whether every member of the zip archive may be unpacked into the work
// directory: no absolute name, no ".." component, no link or other special
// file, no two names for one file, and local headers that agree with the
// central directory. false (with the reason logged) for anything else,
// including what cannot be read. On true, *pulUnpacked (when given) is the room
// the members take unpacked, by their sizes in the central directory.
// With pMembers, the members an unpack of "oem/" brings, in the order unzip
// gives them: each with the path it takes below the work directory.
struct CustomMember {
    std::string path;  // below the work directory, empty and "." parts dropped
    uint32_t ulSize;   // bytes, by the central directory
    unsigned mode;     // permission bits, 0 when the archive gives none
    bool bDirectory;
};
bool UPDATE_CheckCustomArchive(const char *pszArchive, uint64_t *pulUnpacked = nullptr,
                               std::vector<CustomMember> *pMembers = nullptr);
