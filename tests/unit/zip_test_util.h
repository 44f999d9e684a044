// A small zip writer for the customization tests: stored members with any
// name, Unix mode and compression method, so hostile archives can be made
// byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/package.h"

namespace ziptest {

struct Member {
    std::string name;
    std::string data;
    uint32_t mode = 0100644;  // Unix type and permissions
    uint16_t method = 0;      // 0 stored; anything else the data is taken as is
    std::string localName;    // when not empty, the local header names this instead
    bool bDeflated = false;   // data is a deflate stream of plainSize bytes with plainCrc
    uint32_t plainCrc = 0;
    uint32_t plainSize = 0;
};

inline void Put16(std::string &s, uint32_t v)
{
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
inline void Put32(std::string &s, uint32_t v)
{
    Put16(s, v & 0xffff);
    Put16(s, v >> 16);
}

// The archive; gap bytes are put between the members (hidden data).
inline std::string Build(const std::vector<Member> &members, const std::string &gap = "")
{
    std::string out, dir;
    for (const Member &m : members) {
        uint32_t crc = m.bDeflated ? m.plainCrc
                                   : UPDATE_Crc32(0, reinterpret_cast<const unsigned char *>(m.data.data()), m.data.size());
        uint32_t plainSize = m.bDeflated ? m.plainSize : static_cast<uint32_t>(m.data.size());
        uint32_t offset = static_cast<uint32_t>(out.size());
        const std::string &local = m.localName.empty() ? m.name : m.localName;
        // Version needed, flags, method, time, date, CRC and both sizes:
        // the same in the local header and the directory entry.
        auto putEntry = [&](std::string &s) {
            Put16(s, 20);
            Put16(s, 0);
            Put16(s, m.bDeflated ? 8 : m.method);
            Put16(s, 0);
            Put16(s, 0x21);
            Put32(s, crc);
            Put32(s, static_cast<uint32_t>(m.data.size()));
            Put32(s, plainSize);
        };
        Put32(out, 0x04034b50);
        putEntry(out);
        Put16(out, static_cast<uint32_t>(local.size()));
        Put16(out, 0);
        out += local + m.data + gap;

        Put32(dir, 0x02014b50);
        Put16(dir, 3 << 8 | 20);
        putEntry(dir);
        Put16(dir, static_cast<uint32_t>(m.name.size()));
        Put16(dir, 0);
        Put16(dir, 0);
        Put16(dir, 0);
        Put16(dir, 0);
        Put32(dir, m.mode << 16);
        Put32(dir, offset);
        dir += m.name;
    }
    uint32_t dirOffset = static_cast<uint32_t>(out.size());
    out += dir;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<uint32_t>(members.size()));
    Put16(out, static_cast<uint32_t>(members.size()));
    Put32(out, static_cast<uint32_t>(dir.size()));
    Put32(out, dirOffset);
    Put16(out, 0);
    return out;
}

inline Member Dir(const std::string &name) { return {name, "", 040755, 0, ""}; }
inline Member File(const std::string &name, const std::string &data) { return {name, data, 0100644, 0, ""}; }
inline Member Link(const std::string &name, const std::string &target) { return {name, target, 0120777, 0, ""}; }

}  // namespace ziptest
