// The virtual recorder's flash maps (vrec/boards/N.conf) against the board
// tables the tool is built with: same partitions, and every device the
// profile names lands on the partition of that role.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "flash/board_tables.h"

namespace {

// One flash partition, used both for a row read from a conf file and for a present entry of the
// board table, so the two lists can be compared field by field.
struct VrecPart {
    std::string name;
    uint32_t offset;
    uint32_t size;
};

// The sizes stay 0 when the conf file lacks their keys.
struct VrecBoard {
    uint32_t chipSize = 0;
    uint32_t eraseSize = 0;
    std::vector<VrecPart> parts;  // /dev/mtd1, /dev/mtd2, ...
};

// Returns the text behind the first '=' without its surrounding quotes: X="0x20000" gives 0x20000.
// A line without '=' comes back whole, as npos + 1 is 0.
std::string Value(const std::string &line)
{
    std::string v = line.substr(line.find('=') + 1);
    if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

// Reads line by line in two states: key lines first, then the rows of the layout. A file that does
// not open is a non-fatal failure here, and the caller goes on with an empty board.
VrecBoard LoadBoard(int id)
{
    VrecBoard board;
    std::ifstream in(std::string(UPDATE_SOURCE_DIR) + "/vrec/boards/" + std::to_string(id) + ".conf");
    EXPECT_TRUE(in) << "no vrec board " << id;
    std::string line;
    bool inLayout = false;
    while (std::getline(in, line)) {
        if (inLayout) {
            // A quote alone on its line ends the layout and the whole read, so the chip and erase
            // sizes must stand before the layout.
            if (line == "\"") break;
            std::istringstream fields(line);
            std::string name, off, size;
            fields >> name >> off >> size;
            // Base 0 takes hexadecimal with 0x as well as decimal. A blank or short row makes
            // stoul throw.
            board.parts.push_back({name, static_cast<uint32_t>(std::stoul(off, nullptr, 0)),
                                   static_cast<uint32_t>(std::stoul(size, nullptr, 0))});
        } else if (line.rfind("VREC_CHIP_SIZE=", 0) == 0) {
            board.chipSize = static_cast<uint32_t>(std::stoul(Value(line), nullptr, 0));
        } else if (line.rfind("VREC_ERASE_SIZE=", 0) == 0) {
            board.eraseSize = static_cast<uint32_t>(std::stoul(Value(line), nullptr, 0));
        } else if (line == "VREC_LAYOUT=\"") {
            inLayout = true;
        }
    }
    return board;
}

// The parameter is the board id, which names the conf file and selects the built-in tables.
class VrecBoards : public testing::TestWithParam<int> {};

TEST_P(VrecBoards, FlashMapMatchesTheBoardTables)
{
    const int id = GetParam();
    const FlashLayout *layout = UPDATE_GetFlashLayout(id);
    ASSERT_NE(layout, nullptr);
    VrecBoard board = LoadBoard(id);
    EXPECT_EQ(board.chipSize, layout->parts[0].size);
    EXPECT_EQ(board.eraseSize, layout->parts[0].eraseSize);

    // Present map positions after the whole chip, in order, are mtd1, mtd2, ...
    std::vector<VrecPart> expected;
    for (int pos = 1; pos < FLASH_LAYOUT_ENTRIES; ++pos) {
        const FlashPartition &p = layout->parts[pos];
        // An absent entry takes no mtd number, so later ones move up: with positions 1, 2 and 4
        // present, position 4 is mtd3.
        if (p.size == 0) continue;
        // The length is bounded because a name that fills its field need not end in a zero byte.
        expected.push_back({std::string(p.name, strnlen(p.name, FLASH_PART_NAME_LEN)), p.offset, p.size});
    }
    // Fatal, because the loop below indexes both lists by the expected count.
    ASSERT_EQ(board.parts.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(board.parts[i].name, expected[i].name) << "mtd" << i + 1;
        EXPECT_EQ(board.parts[i].offset, expected[i].offset) << expected[i].name;
        EXPECT_EQ(board.parts[i].size, expected[i].size) << expected[i].name;
    }
}

TEST_P(VrecBoards, ProfileDevicesAreThePartitionsOfTheirRoles)
{
    const int id = GetParam();
    const BoardProfile *profile = UPDATE_GetBoardProfile(id);
    ASSERT_NE(profile, nullptr);
    VrecBoard board = LoadBoard(id);
    // Looks the device up in the conf file's list: /dev/mtd4 gives parts[3]. Another kind of
    // device, mtd0 or a number beyond the list gives "?", which equals no role name and so fails
    // the comparison.
    auto nameOf = [&](const char *device) -> std::string {
        std::string dev = device;
        if (dev.rfind("/dev/mtd", 0) != 0) return "?";
        size_t n = std::stoul(dev.substr(8));
        return n >= 1 && n <= board.parts.size() ? board.parts[n - 1].name : "?";
    };
    const std::map<int, const char *> roles = {
        {PART_UBOOT, "uboot"},         {PART_CONFIG, "config"},           {PART_KERNEL, "kernel"},
        {PART_PROGRAM, "program"},     {PART_ACTIVEX, "ActiveX"},         {PART_SLAVE_UBOOT, "uboot_slave"},
        {PART_SLAVE_KERNEL, "kernel_slave"}, {PART_SLAVE_PROGRAM, "program_slave"},
    };
    for (const auto &[role, name] : roles) {
        const char *device = UPDATE_PartDevice(profile, role);
        // A role the board has no device for is skipped, so one role table serves the three
        // boards.
        if (device) {
            EXPECT_EQ(nameOf(device), name) << device;
        }
    }
    // The boot loader environment and its backup.
    EXPECT_EQ(nameOf("/dev/mtd2"), "env");
    EXPECT_EQ(nameOf("/dev/mtd7"), "backenv");
}

INSTANTIATE_TEST_SUITE_P(Boards, VrecBoards, testing::Values(3, 7, 8));

}  // namespace
