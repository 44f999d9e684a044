// Role names of the sub-image slots, resolved through the board profiles.
#include "pkgroles.h"

#include <cerrno>
#include <cstdlib>

#include "update_kinds.h"

const PkgRole kPkgRoles[11] = {
    {UPDATE_TYPE_UBOOT, "uboot"},
    {UPDATE_TYPE_CONFIG, "config"},
    {UPDATE_TYPE_UIMAGE, "kernel"},
    {UPDATE_TYPE_PROGRAM, "program"},
    {UPDATE_TYPE_ACTIVEX, "web"},
    {UPDATE_TYPE_UPDATE, "update"},
    {UPDATE_TYPE_OEM, "custom"},
    {UPDATE_TYPE_SLAVE_UBOOT, "slave-uboot"},
    {UPDATE_TYPE_SLAVE_KERNEL, "slave-kernel"},
    {UPDATE_TYPE_SLAVE_PROGRAM, "slave-program"},
    {UPDATE_TYPE_TVCONFIG, "tvconfig"},
};

namespace {

// A board has a role when it names a device for the role's partition (for
// the update tool and the customization archive: for the program's).
bool RoleSlot(const BoardProfile *pstBoard, const PkgRole &role, int32_t *pSlot)
{
    const UpdateKind *pstKind = UPDATE_FindKind(role.ulKind);
    if (!pstKind) return false;
    int behindProgram = role.ulKind == UPDATE_TYPE_UPDATE ? UPDATE_TOOL_SLOT_OFFSET
                        : role.ulKind == UPDATE_TYPE_OEM  ? CUSTOM_SLOT_OFFSET
                                                          : 0;
    int part = pstKind->partRole != UPDATE_KIND_NO_PART ? pstKind->partRole : behindProgram ? PART_PROGRAM : -1;
    if (part < 0) return false;
    const PartitionRef &ref = pstBoard->partitions[part];
    if (!ref.device) return false;
    *pSlot = ref.slot + behindProgram;
    return true;
}

}  // namespace

const BoardProfile *PKG_BoardProfile(int32_t id) { return UPDATE_GetBoardProfile(id); }

int PKG_RoleSlot(const BoardProfile *pstBoard, std::string_view name, int32_t *pSlot)
{
    for (const PkgRole &role : kPkgRoles) {
        if (name != role.name) continue;
        return RoleSlot(pstBoard, role, pSlot) ? 0 : -2;
    }
    return -1;
}

int PKG_ParseSlot(const BoardProfile *pstBoard, int32_t boardId, std::string_view text, int32_t *pSlot,
                  std::string *pErr)
{
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        std::string s(text);
        char *end = nullptr;
        errno = 0;
        unsigned long v = strtoul(s.c_str(), &end, 0);
        if (errno != 0 || *end != '\0' || v > 0x7fffffff) {
            *pErr = "bad slot \"" + s + "\"";
            return -1;
        }
        *pSlot = static_cast<int32_t>(v);
        return 0;
    }
    int rc = PKG_RoleSlot(pstBoard, text, pSlot);
    if (rc == -1) *pErr = "unknown role \"" + std::string(text) + "\" (roles: " + PKG_RoleList(pstBoard) + ")";
    if (rc == -2) *pErr = "board " + std::to_string(boardId) + " has no " + std::string(text) + " partition";
    return rc;
}

std::string PKG_SlotRoles(const BoardProfile *pstBoard, int32_t slot)
{
    std::string out;
    for (const PkgRole &role : kPkgRoles) {
        int32_t s = 0;
        if (!RoleSlot(pstBoard, role, &s) || s != slot) continue;
        if (!out.empty()) out += '/';
        out += role.name;
    }
    return out;
}

std::string PKG_RoleList(const BoardProfile *pstBoard)
{
    std::string out;
    for (const PkgRole &role : kPkgRoles) {
        int32_t s = 0;
        if (!RoleSlot(pstBoard, role, &s)) continue;
        if (!out.empty()) out += ", ";
        out += std::string(role.name) + " " + std::to_string(s);
    }
    return out;
}
