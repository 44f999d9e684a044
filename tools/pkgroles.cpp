// Role names of the sub-image slots, resolved through the board profiles.
#include "pkgroles.h"

#include <cerrno>
#include <cstdlib>

const PkgRole kPkgRoles[11] = {
    {"uboot", PART_UBOOT, 0},
    {"config", PART_CONFIG, 0},
    {"kernel", PART_KERNEL, 0},
    {"program", PART_PROGRAM, 0},
    {"web", PART_ACTIVEX, 0},
    {"update", PART_PROGRAM, UPDATE_TOOL_SLOT_OFFSET},
    {"custom", PART_PROGRAM, CUSTOM_SLOT_OFFSET},
    {"slave-uboot", PART_SLAVE_UBOOT, 0},
    {"slave-kernel", PART_SLAVE_KERNEL, 0},
    {"slave-program", PART_SLAVE_PROGRAM, 0},
    {"tvconfig", PART_TVCONFIG, 0},
};

namespace {

// A board has a role when it names a device for the role's partition.
bool RoleSlot(const BoardProfile *pstBoard, const PkgRole &role, int32_t *pSlot)
{
    const PartitionRef &ref = pstBoard->partitions[role.partition];
    if (!ref.device) return false;
    *pSlot = ref.slot + role.programPlus;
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
