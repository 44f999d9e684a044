// The member check of a customization archive, before unzip sees it.
//
// The archive unpacks into /tmp, where the applet host and the RAM copy of
// this tool live; a member with an absolute name, a ".." component or a link
// could replace either. Unzip programs differ in what they trust (the central
// directory or the local headers walked in order), so both must name the
// same members, laid out one after the other with nothing hidden between.
// Two names that lead to the same file ("oem//a", "oem/./a") are one member
// twice: unzip would stop and ask whether to replace it.
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "custom/custom.h"
#include "platform.h"
#include "runtime/fd.h"
#include "runtime/log.h"

static constexpr const char kLogUnit[] = "update";

namespace {

constexpr uint32_t SIG_LOCAL = 0x04034b50;
constexpr uint32_t SIG_CENTRAL = 0x02014b50;
constexpr uint32_t SIG_END = 0x06054b50;
constexpr uint32_t SIG_DESCRIPTOR = 0x08074b50;
constexpr size_t LOCAL_LEN = 30;
constexpr size_t CENTRAL_LEN = 46;
constexpr size_t END_LEN = 22;
constexpr size_t MAX_COMMENT = 0xffff;
constexpr uint16_t FLAG_DESCRIPTOR = 0x0008;

uint16_t Le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

class Archive {
public:
    explicit Archive(int fd) : fd_(fd)
    {
        struct stat st {};
        size_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    }
    uint64_t size() const { return size_; }
    bool Read(uint64_t off, void *p, size_t len) const
    {
        if (off > size_ || len > size_ - off) return false;
        return pread(fd_, p, len, static_cast<off_t>(off)) == static_cast<ssize_t>(len);
    }

private:
    int fd_;
    uint64_t size_ = 0;
};

bool Refuse(const char *pszWhy, std::string_view name = "")
{
    std::string text(name);
    UPDATE_LOG("custom archive refused: %s %s", pszWhy, text.c_str());
    return false;
}

// A name the unpack may create below its directory.
bool NameIsSafe(std::string_view name)
{
    if (name.empty()) return Refuse("empty member name");
    if (name.find('\0') != std::string_view::npos) return Refuse("member name with a NUL");
    if (name[0] == '/' || name[0] == '\\') return Refuse("absolute member name", name);
    // Some unzip programs read '\' as a separator too.
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return Refuse("member name with ..", name);
        start = end + 1;
    }
    return true;
}

// Unix file type in the upper half of the external attributes: only plain
// files and directories (or no type at all) are unpacked.
bool TypeIsSafe(uint32_t ulExternal, std::string_view name)
{
    unsigned mode = (ulExternal >> 16) & S_IFMT;
    if (mode == 0 || mode == S_IFREG || mode == S_IFDIR) return true;
    return Refuse(mode == S_IFLNK ? "link member" : "special file member", name);
}

// The file a name leads to: empty and "." components dropped, either
// separator read as '/'.
std::string NormalName(std::string_view name)
{
    std::string out;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        start = end + 1;
    }
    return out;
}

// The room a member takes once unpacked: whole pages of the RAM file system
// for its data, and one more for what the file system keeps about it.
constexpr uint64_t UNPACK_PAGE = 4096;
uint64_t RoomFor(uint32_t ulSize)
{
    return (static_cast<uint64_t>(ulSize) + UNPACK_PAGE - 1) / UNPACK_PAGE * UNPACK_PAGE + UNPACK_PAGE;
}

struct EndRecord {
    uint64_t ulPos;
    uint16_t usEntries;
    uint32_t ulDirSize;
    uint32_t ulDirOffset;
};

// The end record, which must close the file exactly (its comment included).
bool FindEnd(const Archive &a, EndRecord *pstEnd)
{
    if (a.size() < END_LEN) return Refuse("not a zip archive");
    // The record and its comment: at most END_LEN + MAX_COMMENT bytes, so the
    // archive's size fits a size_t whenever it is the smaller.
    const size_t tail = a.size() < END_LEN + MAX_COMMENT ? static_cast<size_t>(a.size()) : END_LEN + MAX_COMMENT;
    std::string buf(tail, '\0');
    if (!a.Read(a.size() - tail, buf.data(), tail)) return Refuse("unreadable archive");
    const auto *p = reinterpret_cast<const unsigned char *>(buf.data());
    for (size_t i = tail - END_LEN + 1; i-- > 0;) {
        if (Le32(p + i) != SIG_END) continue;
        const unsigned char *e = p + i;
        if (i + END_LEN + Le16(e + 20) != tail) continue;
        if (Le16(e + 4) != 0 || Le16(e + 6) != 0 || Le16(e + 8) != Le16(e + 10)) return Refuse("multi-part archive");
        pstEnd->ulPos = a.size() - tail + i;
        pstEnd->usEntries = Le16(e + 10);
        pstEnd->ulDirSize = Le32(e + 12);
        pstEnd->ulDirOffset = Le32(e + 16);
        if (pstEnd->usEntries == 0xffff || pstEnd->ulDirSize == 0xffffffff || pstEnd->ulDirOffset == 0xffffffff)
            return Refuse("zip64 archive");
        if (static_cast<uint64_t>(pstEnd->ulDirOffset) + pstEnd->ulDirSize != pstEnd->ulPos)
            return Refuse("central directory out of place");
        return true;
    }
    return Refuse("not a zip archive");
}

// One member: its central entry at *pulCentral, its local header where the
// previous member ended (*pulLocal). Both move on to the next member.
bool CheckMember(const Archive &a, uint64_t *pulCentral, uint64_t *pulLocal, std::set<std::string> *pNames,
                 uint64_t *pulUnpacked, std::vector<CustomMember> *pMembers)
{
    unsigned char c[CENTRAL_LEN];
    if (!a.Read(*pulCentral, c, sizeof c) || Le32(c) != SIG_CENTRAL) return Refuse("damaged central directory");
    uint16_t nameLen = Le16(c + 28);
    std::string name(nameLen, '\0');
    if (!a.Read(*pulCentral + CENTRAL_LEN, name.data(), nameLen)) return Refuse("damaged central directory");
    uint32_t ulCompressed = Le32(c + 20);
    if (ulCompressed == 0xffffffff || Le32(c + 24) == 0xffffffff || Le32(c + 42) == 0xffffffff)
        return Refuse("zip64 member", name);
    if (Le16(c + 34) != 0) return Refuse("multi-part archive");
    if (!NameIsSafe(name) || !TypeIsSafe(Le32(c + 38), name)) return false;
    // A second member of the same name makes unzip stop and ask.
    if (!pNames->insert(NormalName(name)).second) return Refuse("member twice", name);
    *pulUnpacked += RoomFor(Le32(c + 24));
    // unzip's pattern "oem/*" matches any name that begins so, '/' included.
    if (pMembers && std::string_view(name).substr(0, sizeof platform::kOemMembers - 1) == platform::kOemMembers) {
        const bool bDirectory = name.back() == '/' || name.back() == '\\';
        if (bDirectory && Le32(c + 24) != 0) return Refuse("directory member with data", name);
        pMembers->push_back({NormalName(name), Le32(c + 24), (Le32(c + 38) >> 16) & 07777u, bDirectory});
    }
    if (Le32(c + 42) != *pulLocal) return Refuse("hidden data before member", name);

    unsigned char l[LOCAL_LEN];
    if (!a.Read(*pulLocal, l, sizeof l) || Le32(l) != SIG_LOCAL) return Refuse("damaged local header", name);
    std::string localName(Le16(l + 26), '\0');
    if (!a.Read(*pulLocal + LOCAL_LEN, localName.data(), localName.size()) || localName != name)
        return Refuse("local header names another member", name);

    uint64_t end = *pulLocal + LOCAL_LEN + localName.size() + Le16(l + 28) + ulCompressed;
    if (Le16(l + 6) & FLAG_DESCRIPTOR) {
        unsigned char d[4];
        if (!a.Read(end, d, sizeof d)) return Refuse("damaged member", name);
        end += Le32(d) == SIG_DESCRIPTOR ? 16 : 12;
    }
    if (end > a.size()) return Refuse("damaged member", name);
    *pulLocal = end;
    *pulCentral += CENTRAL_LEN + nameLen + Le16(c + 30) + Le16(c + 32);
    return true;
}

}  // namespace

bool UPDATE_CheckCustomArchive(const char *pszArchive, uint64_t *pulUnpacked, std::vector<CustomMember> *pMembers)
{
    if (pMembers) pMembers->clear();
    UniqueFd fd(open(pszArchive, O_RDONLY | O_CLOEXEC));
    if (!fd) return Refuse("cannot open", pszArchive);
    Archive a(fd.get());
    EndRecord stEnd{};
    if (!FindEnd(a, &stEnd)) return false;
    uint64_t ulCentral = stEnd.ulDirOffset;
    uint64_t ulLocal = 0;
    std::set<std::string> names;
    uint64_t ulUnpacked = 0;
    for (unsigned i = 0; i < stEnd.usEntries; ++i)
        if (!CheckMember(a, &ulCentral, &ulLocal, &names, &ulUnpacked, pMembers)) return false;
    bool bOk = ulCentral == stEnd.ulPos ? true : Refuse("central directory size disagrees");
    bOk = bOk && (ulLocal == stEnd.ulDirOffset ? true : Refuse("hidden data before the central directory"));
    if (bOk && pulUnpacked) *pulUnpacked = ulUnpacked;
    return bOk;
}
