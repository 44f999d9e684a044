// Writing and reading upgrade packages on the host.
#include "pkgbuild.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package/crc.h"
#include "package/package.h"
#include "version/decision.h"

namespace {

// Packages of 2 GiB or more cannot be read on the recorder (signed 32-bit
// file positions).
constexpr uint64_t kMaxPackage = (uint64_t{1} << 31) - 1;
// Upper limit for the whole table, whether the slot count is given or derived. It also bounds the
// header buffer and the slot map that Layout grows to fit the highest slot.
constexpr uint32_t kMaxSlots = 1000000;
// The count of an inspected package comes from the file itself, so PKG_InspectPackage compares it
// with this limit before it allocates one FileStruct per entry.
constexpr uint32_t kMaxListedEntries = 100000;
// Decimal digits of the largest 32-bit value, 4294967295. The head is checked before the body CRC
// is known, so this longest case is assumed there.
constexpr size_t kMaxCrcDigits = 10;
// Marks the place in a raw version head where HeadText puts the crcSum text. Only the first
// occurrence is replaced.
constexpr char kCrcPlaceholder[] = "%CRC%";

std::string Fmt(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char *pszFormat, ...)
{
    // vsnprintf cuts longer text at 1023 characters and still ends it with a NUL, so a very long
    // path shortens a message but cannot overrun the buffer.
    char buf[1024];
    va_list ap;
    va_start(ap, pszFormat);
    vsnprintf(buf, sizeof buf, pszFormat, ap);
    va_end(ap);
    return buf;
}

// Returns -1 so that an int function can store the reason and leave in one statement. Functions
// that return bool compare the result with 0, which yields false.
int Fail(std::string *pErr, std::string text)
{
    if (pErr) *pErr = std::move(text);
    return -1;
}

bool HasByte(const std::string &s, char c) { return s.find(c) != std::string::npos; }

std::string BaseName(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An existing device, pipe or socket: renaming a finished file over it would
// put a regular file in its place (for root even /dev/null or /dev/stdout).
bool IsSpecialFile(const std::string &path)
{
    // stat follows symbolic links, so a link to a device counts as one. A path that does not exist
    // gives false and is treated as an ordinary new file; a directory also gives false and is left
    // for the later rename to refuse.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// Rounds up to the next multiple: with align 4, 4097 becomes 4100 and 4096 stays. The division
// means align need not be a power of two, but it must not be 0, which Layout checks first.
uint64_t AlignUp(uint64_t v, uint32_t align) { return (v + align - 1) / align * align; }

// An image with its size and offset settled. pImage points into the images of the PkgDescription,
// so that vector must stay unchanged while the placement is in use.
struct Placed {
    const PkgImage *pImage;
    uint64_t size;
    uint64_t offset;
    std::string name;
};

// write may take fewer bytes than offered, so the loop goes on from where it stopped. An
// interrupted call is repeated; a result of 0 counts as failure, otherwise the loop might never
// end.
bool WriteAll(int fd, const unsigned char *p, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Sequential writer that keeps the body CRC of every byte at or behind 4096.
class BodyWriter {
public:
    // The descriptor is borrowed: the caller closes it. Counting starts at 0, so the file must be
    // empty and positioned at its start.
    explicit BodyWriter(int fd) : fd_(fd) {}

    bool Write(const unsigned char *p, size_t len)
    {
        // Only the part of a chunk behind the header block enters the CRC. A 200-byte chunk
        // written at position 4000 skips 96 bytes and adds the remaining 104; a chunk that ends
        // inside the first 4096 bytes adds nothing.
        if (pos_ + len > PKG_HEADER_LEN) {
            size_t skip = pos_ < PKG_HEADER_LEN ? static_cast<size_t>(PKG_HEADER_LEN - pos_) : 0;
            crc_ = UPDATE_CrcCalc(p + skip, len - skip, crc_);
        }
        // The CRC has already moved on when the write fails, while pos_ has not. After a failure
        // the writer's values no longer belong together and must not be used.
        if (!WriteAll(fd_, p, len)) return false;
        pos_ += len;
        return true;
    }

    // Gaps go through Write as real bytes, because padding behind the header is part of the body
    // and has to enter the CRC like image data.
    bool Zeros(uint64_t len)
    {
        static const unsigned char kZero[65536] = {};
        while (len > 0) {
            size_t n = len < sizeof kZero ? static_cast<size_t>(len) : sizeof kZero;
            if (!Write(kZero, n)) return false;
            len -= n;
        }
        return true;
    }

    uint64_t pos() const { return pos_; }
    uint32_t crc() const { return crc_; }

private:
    int fd_;
    uint64_t pos_ = 0;
    // Start value of the running CRC. It is also the result when nothing is written behind the
    // header block, and crc() returns the running value without a final step.
    uint32_t crc_ = 0xFFFFFFFFu;
};

int CheckHeadFields(const PkgDescription &pkg, std::string *pErr)
{
    if (pkg.headRaw) {
        std::string raw = *pkg.headRaw;
        size_t at = raw.find(kCrcPlaceholder);
        // The placeholder has 5 characters and may grow to 10 digits, so its presence adds 5. A
        // raw head of 251 bytes with the placeholder is counted as 256 and just fits.
        size_t len = raw.size() + (at == std::string::npos ? 0 : kMaxCrcDigits - strlen(kCrcPlaceholder));
        if (len > PKG_VERSION_HEAD_LEN)
            return Fail(pErr, Fmt("raw version head of %zu bytes does not fit in %u", len, PKG_VERSION_HEAD_LEN));
        return 0;
    }
    struct Field {
        const char *what;
        const std::string &text;
        size_t max;
    } fields[] = {{"InnerVersion", pkg.inner, PKG_HEAD_INNER_CHARS},
                  {"field 1", pkg.field1, PKG_HEAD_UNUSED_CHARS},
                  {"PubVersion", pkg.pub, PKG_HEAD_PUB_CHARS}};
    for (const Field &f : fields) {
        if (f.text.size() > f.max)
            return Fail(pErr, Fmt("%s of %zu characters is longer than %zu", f.what, f.text.size(), f.max));
        // '$' separates the fields and NUL ends the text when it is read back, so either one
        // inside a field would shift or cut off what follows.
        if (HasByte(f.text, '$') || HasByte(f.text, '\0'))
            return Fail(pErr, Fmt("%s must not contain '$' or NUL", f.what));
    }
    // One character for the '$' in front of the CRC, plus the given text or the longest possible
    // number. With inner of 3, an empty field 1 and pub of 5 characters, the head is counted as
    // 3+1+0+1+5+11 = 21.
    size_t crcLen = pkg.bNoCrc ? 0 : 1 + (pkg.crcText ? pkg.crcText->size() : kMaxCrcDigits);
    size_t len = pkg.inner.size() + 1 + pkg.field1.size() + 1 + pkg.pub.size() + crcLen;
    if (len > PKG_VERSION_HEAD_LEN)
        return Fail(pErr, Fmt("version head of up to %zu characters does not fit in %u", len, PKG_VERSION_HEAD_LEN));
    return 0;
}

int MakeCompat(const PkgDescription &pkg, std::string *pList, std::string *pErr)
{
    // A raw list skips the name and count checks below and is held only to the space reserved for
    // it, which keeps it from running into the count field.
    if (pkg.compatRaw) {
        if (pkg.compatRaw->size() > PKG_COMPATLIST_LEN)
            return Fail(pErr, Fmt("raw compatibility list of %zu bytes does not fit in %u", pkg.compatRaw->size(),
                                  PKG_COMPATLIST_LEN));
        *pList = *pkg.compatRaw;
        return 0;
    }
    if (pkg.compat.size() > static_cast<size_t>(PKG_COMPAT_MAX_ENTRIES))
        return Fail(pErr, Fmt("%zu board types: the tool examines at most %d", pkg.compat.size(), PKG_COMPAT_MAX_ENTRIES));
    std::string list;
    for (const std::string &name : pkg.compat) {
        if (name.empty() || name.size() > static_cast<size_t>(PKG_COMPAT_NAME_CHARS))
            return Fail(pErr,
                        Fmt("board type \"%s\": names have 1 to %d characters", name.c_str(), PKG_COMPAT_NAME_CHARS));
        if (HasByte(name, '$') || HasByte(name, '\0'))
            return Fail(pErr, Fmt("board type \"%s\" must not contain '$' or NUL", name.c_str()));
        // The separator stands only between names: A and B give A$B. No names at all give an empty
        // list, which is accepted here and reported by PKG_PackageProblems.
        if (!list.empty()) list += '$';
        list += name;
    }
    if (list.size() > PKG_COMPATLIST_LEN)
        return Fail(pErr, Fmt("compatibility list of %zu bytes does not fit in %u", list.size(), PKG_COMPATLIST_LEN));
    *pList = list;
    return 0;
}

int ImageSize(const PkgImage &img, uint64_t *pSize, std::string *pErr)
{
    // In-memory bytes take precedence: when data is set, the path is not opened and serves at most
    // to supply the default name.
    if (img.data) {
        *pSize = img.data->size();
        return 0;
    }
    struct stat st;
    if (stat(img.path.c_str(), &st) != 0)
        return Fail(pErr, Fmt("image %s: %s", img.path.c_str(), strerror(errno)));
    // The table and the offsets are fixed before any image is read, so the size must be known in
    // advance. A pipe or device does not offer that through stat.
    if (!S_ISREG(st.st_mode)) return Fail(pErr, Fmt("image %s is not a regular file", img.path.c_str()));
    *pSize = static_cast<uint64_t>(st.st_size);
    return 0;
}

// Places every image, refusing what the tool could not use.
int Layout(const PkgDescription &pkg, uint32_t *pSlots, std::vector<Placed> *pPlaced, uint64_t *pHeaderEnd, std::string *pErr)
{
    if (pkg.align == 0) return Fail(pErr, "alignment must be at least 1");
    std::vector<bool> used;
    int64_t highest = -1;
    auto claim = [&](int64_t slot, const char *what) {
        if (slot >= static_cast<int64_t>(used.size())) used.resize(static_cast<size_t>(slot) + 1);
        if (used[static_cast<size_t>(slot)]) return Fail(pErr, Fmt("slot %" PRId64 " is given twice (%s)", slot, what));
        used[static_cast<size_t>(slot)] = true;
        highest = std::max(highest, slot);
        return 0;
    };
    for (const PkgImage &img : pkg.images) {
        if (img.slot < 0 || img.slot > PKG_MAX_KNOWN_SLOT)
            return Fail(pErr, Fmt("unknown slot %d (known slots are 0 to %d)", img.slot, PKG_MAX_KNOWN_SLOT));
        if (claim(img.slot, "image") != 0) return -1;
    }
    for (const PkgRawEntry &e : pkg.rawEntries) {
        if (e.slot >= kMaxSlots) return Fail(pErr, Fmt("raw entry slot %u is beyond %u", e.slot, kMaxSlots - 1));
        if (claim(e.slot, "raw entry") != 0) return -1;
        if (e.name.size() >= PKG_FILENAME_LEN)
            return Fail(pErr, Fmt("name of slot %u is longer than %u characters", e.slot, PKG_FILENAME_LEN - 1));
    }
    uint32_t slots = pkg.slots ? *pkg.slots : static_cast<uint32_t>(std::max<int64_t>(highest + 1, 1));
    if (slots == 0) return Fail(pErr, "a package has at least one table entry");
    if (slots > kMaxSlots) return Fail(pErr, Fmt("%u table entries: at most %u", slots, kMaxSlots));
    if (static_cast<int64_t>(slots) <= highest)
        return Fail(pErr, Fmt("%u table entries leave no room for slot %" PRId64, slots, highest));

    uint64_t tableEnd = uint64_t{PKG_TABLE_OFFSET} + uint64_t{slots} * sizeof(FileStruct);
    uint64_t headerEnd = std::max<uint64_t>(PKG_HEADER_LEN, tableEnd);

    std::vector<Placed> placed;
    uint64_t cursor = headerEnd;
    for (const PkgImage &img : pkg.images) {
        Placed p{&img, 0, 0, img.name ? *img.name : BaseName(img.path)};
        if (ImageSize(img, &p.size, pErr) != 0) return -1;
        if (p.name.size() >= PKG_FILENAME_LEN || HasByte(p.name, '\0'))
            return Fail(pErr, Fmt("name of slot %d is longer than %u characters", img.slot, PKG_FILENAME_LEN - 1));
        if (img.at) {
            // The table holds 32-bit offsets; an empty image is placed by hand
            // anywhere, so its offset is checked here, not by the size limit.
            if (*img.at > UINT32_MAX)
                return Fail(pErr, Fmt("image of slot %d at %" PRIu64 ": a table offset has 32 bits", img.slot, *img.at));
            p.offset = *img.at;
            if (p.offset < headerEnd && p.size > 0)
                return Fail(pErr, Fmt("image of slot %d at %" PRIu64 " overlaps the package header and table, which end at %" PRIu64,
                                      img.slot, p.offset, headerEnd));
            cursor = std::max(cursor, p.offset + p.size);
        }
        placed.push_back(p);
    }
    for (Placed &p : placed) {
        if (p.pImage->at) continue;
        p.offset = AlignUp(cursor, pkg.align);
        cursor = p.offset + p.size;
    }
    std::vector<const Placed *> order;
    for (const Placed &p : placed) order.push_back(&p);
    std::sort(order.begin(), order.end(), [](const Placed *a, const Placed *b) { return a->offset < b->offset; });
    const Placed *prev = nullptr;
    for (const Placed *p : order) {
        if (p->size == 0) continue;
        if (prev && p->offset < prev->offset + prev->size)
            return Fail(pErr, Fmt("images of slots %d and %d overlap", prev->pImage->slot, p->pImage->slot));
        if (p->offset + p->size > kMaxPackage)
            return Fail(pErr, Fmt("image of slot %d ends at %" PRIu64 ": packages of 2 GiB or more are not supported",
                                  p->pImage->slot, p->offset + p->size));
        prev = p;
    }
    *pSlots = slots;
    *pHeaderEnd = headerEnd;
    *pPlaced = std::move(placed);
    return 0;
}

// Writes the low byte first whatever the byte order of the host: 0x01020304 is stored as 04 03 02
// 01. PKG_InspectPackage puts the count together in the same order.
void PutLe32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

void PutEntry(unsigned char *pTable, uint32_t slot, const std::string &name, uint32_t length, uint32_t offset,
              uint32_t flash)
{
    FileStruct e{};
    // The entry starts zeroed and at most size minus one bytes are copied, so FileName always ends
    // in a NUL and the bytes behind the name are zero.
    memcpy(e.FileName, name.data(), std::min(name.size(), sizeof e.FileName - 1));
    e.FileLength = length;
    e.FileOffset = offset;
    e.FlashOffset = flash;
    memcpy(pTable + size_t{slot} * sizeof(FileStruct), &e, sizeof e);
}

bool CopyImage(BodyWriter &w, const Placed &p, unsigned char *pBuf, std::string *pErr)
{
    if (const std::optional<std::string> &data = p.pImage->data)
        return w.Write(reinterpret_cast<const unsigned char *>(data->data()), data->size());
    int fd = open(p.pImage->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(pErr, Fmt("image %s: %s", p.pImage->path.c_str(), strerror(errno))) == 0;
    uint64_t left = p.size;
    bool ok = true;
    while (ok && left > 0) {
        size_t want = left < PKG_IO_BLOCK ? static_cast<size_t>(left) : PKG_IO_BLOCK;
        ssize_t n = read(fd, pBuf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = Fail(pErr, Fmt("image %s changed while it was read", p.pImage->path.c_str())) == 0;
            break;
        }
        ok = w.Write(pBuf, static_cast<size_t>(n));
        if (!ok) *pErr = Fmt("write: %s", strerror(errno));
        left -= static_cast<uint64_t>(n);
    }
    close(fd);
    return ok;
}

std::string HeadText(const PkgDescription &pkg, uint32_t crc)
{
    // A given text wins over bCrcWrong. Flipping the lowest bit guarantees a value that differs
    // from the real one: 1000 becomes 1001, and 1001 becomes 1000.
    std::string crcText = pkg.crcText ? *pkg.crcText : std::to_string(pkg.bCrcWrong ? crc ^ 1u : crc);
    if (pkg.headRaw) {
        std::string raw = *pkg.headRaw;
        size_t at = raw.find(kCrcPlaceholder);
        if (at != std::string::npos) raw.replace(at, strlen(kCrcPlaceholder), crcText);
        return raw;
    }
    std::string head = pkg.inner + '$' + pkg.field1 + '$' + pkg.pub;
    if (!pkg.bNoCrc) head += '$' + crcText;
    return head;
}

// pwrite takes its own offset and does not depend on where the sequential writer stopped. A short
// write is treated as a failure, not continued.
int WriteAt(int fd, const std::string &bytes, off_t offset)
{
    return pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size()) ? 0 : -1;
}

}  // namespace

// Checks and places everything first, then streams header, table and images into a temporary file
// in offset order, fills in the version head from the resulting CRC, and finally renames. The
// steps cannot be swapped: the head needs the complete CRC, and the rename needs a finished,
// closed file.
int PKG_BuildPackage(const PkgDescription &pkg, const std::string &outPath, std::string *pErr, PkgBuilt *pBuilt)
{
    std::string compat;
    uint32_t slots = 0;
    uint64_t headerEnd = 0;
    std::vector<Placed> placed;
    // All three run before any output is created, so a refused description leaves no temporary
    // file behind.
    if (CheckHeadFields(pkg, pErr) != 0 || MakeCompat(pkg, &compat, pErr) != 0 ||
        Layout(pkg, &slots, &placed, &headerEnd, pErr) != 0)
        return -1;

    // The header block and the table; the version head is written last,
    // once the body CRC is known.
    std::vector<unsigned char> header(static_cast<size_t>(headerEnd), 0);
    memcpy(header.data() + PKG_COMPATLIST_OFFSET, compat.data(), compat.size());
    // An overriding count changes only this field. The table keeps the size worked out by Layout,
    // so the two can disagree on purpose.
    PutLe32(header.data() + PKG_COUNT_OFFSET, pkg.count ? *pkg.count : slots);
    unsigned char *pTable = header.data() + PKG_TABLE_OFFSET;
    for (const Placed &p : placed)
        PutEntry(pTable, static_cast<uint32_t>(p.pImage->slot), p.name, static_cast<uint32_t>(p.size),
                 static_cast<uint32_t>(p.offset), p.pImage->flash);
    // Layout has ensured that each slot lies inside the table and is not also used by an image, so
    // these writes stay in the buffer and replace nothing.
    for (const PkgRawEntry &e : pkg.rawEntries) PutEntry(pTable, e.slot, e.name, e.length, e.offset, e.flash);

    // Written beside the target and renamed over it once complete: a failed
    // build leaves an earlier package of the same name as it was, and an
    // output that names one of the inputs never truncates it before it is read.
    // The head goes in last, at offset 0, so the output must be a file.
    if (IsSpecialFile(outPath)) return Fail(pErr, Fmt("%s: not a regular file", outPath.c_str()));
    // mkostemp replaces the six X with a unique ending. Keeping the file in the target's directory
    // lets rename work within one file system.
    std::string tmpPath = outPath + ".XXXXXX";
    int fd = mkostemp(&tmpPath[0], O_CLOEXEC);
    if (fd < 0) return Fail(pErr, Fmt("%s: %s", outPath.c_str(), strerror(errno)));
    // mkostemp creates the file readable by its owner only. The umask can be read only by setting
    // it, so it is set and put back at once; a mask of 022 then gives the usual mode 0644. The
    // mask belongs to the whole process, so another thread creating a file in between would see 0.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    auto buf = PKG_AllocIoBuffer(PKG_IO_BLOCK);
    BodyWriter w(fd);
    // The version head is still zero at this point. Any part of a long table behind the header
    // block enters the CRC here, ahead of the images.
    bool ok = buf && w.Write(header.data(), header.size());
    if (!ok && pErr) *pErr = buf ? Fmt("write: %s", strerror(errno)) : "out of memory";

    std::vector<const Placed *> order;
    for (const Placed &p : placed) order.push_back(&p);
    // The writer only moves forward, so images go out by ascending offset and not by slot. An
    // empty image may share its offset with another one; the stable sort keeps such pairs in the
    // order of the description.
    std::stable_sort(order.begin(), order.end(), [](const Placed *a, const Placed *b) { return a->offset < b->offset; });
    for (const Placed *p : order) {
        if (!ok) break;
        if (p->offset > w.pos()) ok = w.Zeros(p->offset - w.pos());
        if (!ok) *pErr = Fmt("write: %s", strerror(errno));
        if (ok && p->size > 0) ok = CopyImage(w, *p, buf.get(), pErr);
    }
    if (ok) {
        std::string head = HeadText(pkg, w.crc());
        // A raw head is checked with room for ten digits, but a given crcText may be longer.
        // Cutting the result keeps it from running into the compatibility list.
        if (head.size() > PKG_VERSION_HEAD_LEN) head.resize(PKG_VERSION_HEAD_LEN);
        // The head lies within the first 4096 bytes, which the CRC leaves out, so writing it now
        // does not invalidate the number it contains.
        ok = WriteAt(fd, head, PKG_VERSION_HEAD_OFFSET) == 0;
        if (!ok) *pErr = Fmt("write: %s", strerror(errno));
    }
    // Cutting comes after the head is written, so crcSum and the reported bodyCrc still describe
    // the full body. A size beyond the current end extends the file with zeros instead.
    if (ok && pkg.truncate) {
        ok = ftruncate(fd, static_cast<off_t>(*pkg.truncate)) == 0;
        if (!ok) *pErr = Fmt("truncate: %s", strerror(errno));
    }
    // close can report a write error that was delayed until now, so it is checked before the
    // rename. The test of ok keeps an earlier reason from being replaced.
    if (close(fd) != 0 && ok) {
        ok = false;
        *pErr = Fmt("close: %s", strerror(errno));
    }
    if (ok && rename(tmpPath.c_str(), outPath.c_str()) != 0) {
        ok = false;
        *pErr = Fmt("%s: %s", outPath.c_str(), strerror(errno));
    }
    if (!ok) {
        unlink(tmpPath.c_str());
        return -1;
    }
    if (pBuilt) {
        pBuilt->size = pkg.truncate ? *pkg.truncate : w.pos();
        pBuilt->bodyCrc = w.crc();
        pBuilt->slots = slots;
        // Entries are appended in the order of the description, so the caller should pass a
        // PkgBuilt whose list is empty.
        for (const Placed &p : placed) pBuilt->images.push_back({p.pImage->slot, p.size});
    }
    return 0;
}

namespace {

// Gives one field more than there are separators and keeps empty ones: A$$B yields A, an empty
// field and B. Empty text yields a single empty field, which PKG_PackageProblems relies on to
// recognise an empty board list.
std::vector<std::string> SplitDollar(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('$', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// A field that fills its space completely has no NUL, so the search for one is bounded by the size
// of the field.
std::string FieldText(const unsigned char *p, size_t size)
{
    const char *c = reinterpret_cast<const char *>(p);
    return std::string(c, strnlen(c, size));
}

}  // namespace

int PKG_InspectPackage(const std::string &path, PkgInfo *pInfo, std::string *pErr)
{
    *pInfo = PkgInfo{};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(pErr, Fmt("%s: %s", path.c_str(), strerror(errno)));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return Fail(pErr, Fmt("%s: %s", path.c_str(), strerror(errno)));
    }
    pInfo->size = static_cast<uint64_t>(st.st_size);

    // Zeroed first, so that in a file shorter than the header the absent bytes read as empty text.
    unsigned char header[PKG_TABLE_OFFSET] = {};
    ssize_t got = pread(fd, header, sizeof header, 0);
    if (got < 0) {
        close(fd);
        return Fail(pErr, Fmt("%s: %s", path.c_str(), strerror(errno)));
    }
    pInfo->headText = FieldText(header + PKG_VERSION_HEAD_OFFSET, PKG_VERSION_HEAD_LEN);
    pInfo->headFields = SplitDollar(pInfo->headText);
    pInfo->compatText = FieldText(header + PKG_COMPATLIST_OFFSET, PKG_COMPATLIST_LEN);
    pInfo->compat = SplitDollar(pInfo->compatText);

    // crcSum exactly as the update decision reads it.
    char head[PKG_VERSION_HEAD_LEN];
    memcpy(head, header, sizeof head);
    VersionHeadFields fields;
    UPDATE_SplitVersionHead(head, &fields);
    // The CRC field is present only when the number of fields exceeds its index. Otherwise
    // bHaveCrcSum stays false, which tells a missing crcSum apart from one whose value is 0.
    if (fields.iFields > PKG_HEAD_CRC) {
        pInfo->bHaveCrcSum = true;
        pInfo->crcSum = UPDATE_ParseCrcSum(fields.szCrcSum);
    }

    // Like the recorder, a file that ends inside the count gives the count of
    // the bytes present.
    if (got > static_cast<ssize_t>(PKG_COUNT_OFFSET)) {
        pInfo->bHaveCount = true;
        pInfo->count = header[PKG_COUNT_OFFSET] | (uint32_t{header[PKG_COUNT_OFFSET + 1]} << 8) |
                       (uint32_t{header[PKG_COUNT_OFFSET + 2]} << 16) | (uint32_t{header[PKG_COUNT_OFFSET + 3]} << 24);
    }
    // Checked before the allocation below. With a larger count the entries stay empty and
    // bTableShown tells the caller why.
    if (pInfo->bHaveCount && pInfo->count > kMaxListedEntries) {
        pInfo->bTableShown = false;
    } else if (pInfo->bHaveCount) {
        // All entries start as zero and the loop fills in whatever the file holds. An entry cut by
        // the end of the file keeps the bytes that were present, and those behind it remain zero.
        pInfo->entries.assign(pInfo->count, FileStruct{});
        size_t bytes = size_t{pInfo->count} * sizeof(FileStruct);
        size_t done = 0;
        while (done < bytes) {
            ssize_t n = pread(fd, reinterpret_cast<char *>(pInfo->entries.data()) + done, bytes - done,
                              static_cast<off_t>(PKG_TABLE_OFFSET + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    // On failure the whole inspection fails, although *pInfo already holds the fields read so far.
    int rc = UPDATE_CountFileCrc(fd, &pInfo->bodyCrc);
    close(fd);
    if (rc != 0) return Fail(pErr, Fmt("%s: body crc could not be computed", path.c_str()));
    return 0;
}

std::string PKG_JsonString(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += Fmt("\\u%04x", c);
        }
    }
    return out + "\"";
}

std::vector<std::string> PKG_PackageProblems(const PkgInfo &info)
{
    std::vector<std::string> problems;
    if (info.size < PKG_HEADER_LEN)
        problems.push_back(Fmt("the file ends at %" PRIu64 " bytes, inside the %u-byte header", info.size, PKG_HEADER_LEN));
    if (!info.bHaveCrcSum)
        problems.push_back("the version head has no crcSum field");
    else if (info.crcSum != info.bodyCrc)
        problems.push_back(Fmt("body crc %u does not match crcSum %u", info.bodyCrc, info.crcSum));
    // An empty list text splits into exactly one empty name.
    if (info.compat.size() == 1 && info.compat[0].empty())
        problems.push_back("the compatibility list names no board type");
    // Without a count, or with a count of 0, there is no table to examine, so the remaining checks
    // are skipped. Problems found up to here are still returned.
    if (!info.bHaveCount) {
        problems.push_back(Fmt("no sub-image count: the file ends before offset %u", PKG_COUNT_OFFSET + 1));
        return problems;
    }
    if (info.count == 0) {
        problems.push_back("the sub-image count is 0");
        return problems;
    }
    // Computed in 64 bits, since a large count from the file times the entry size can exceed 32
    // bits.
    uint64_t tableEnd = uint64_t{PKG_TABLE_OFFSET} + uint64_t{info.count} * sizeof(FileStruct);
    if (tableEnd > info.size) {
        problems.push_back(Fmt("the sub-image table of %u entries ends at %" PRIu64 ", behind the end of the file",
                               info.count, tableEnd));
        // When the entries were read despite the short file, they are still examined one by one
        // below.
        if (!info.bTableShown) return problems;
    }
    // The recorder's own rule for every entry that carries data.
    for (size_t i = 0; i < info.entries.size(); ++i) {
        const FileStruct &e = info.entries[i];
        EntryFault fault = UPDATE_EntryFault(e, info.count, info.size);
        if (fault == ENTRY_SOUND) continue;
        uint64_t end = uint64_t{e.FileOffset} + e.FileLength;
        if (fault == ENTRY_PAST_END)
            problems.push_back(Fmt("slot %zu: its data ends at %" PRIu64 ", behind the end of the file", i, end));
        else
            problems.push_back(Fmt("slot %zu: its data at %u overlaps the header and table, which end at %" PRIu64, i,
                                   e.FileOffset, std::max<uint64_t>(PKG_HEADER_LEN, tableEnd)));
    }
    return problems;
}

int PKG_ExtractEntry(const std::string &pkgPath, const FileStruct &entry, const std::string &outPath, std::string *pErr)
{
    int fdIn = open(pkgPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fdIn < 0) return Fail(pErr, Fmt("%s: %s", pkgPath.c_str(), strerror(errno)));
    const bool bStdout = outPath == "-";  // standard output, streamed into like a pipe
    struct stat stIn;
    struct stat stOut;
    // Offset and length are 32-bit values whose sum may not fit in 32 bits, so the addition is
    // done in 64 bits.
    uint64_t end = uint64_t{entry.FileOffset} + entry.FileLength;
    std::string err;
    if (fstat(fdIn, &stIn) != 0) {
        err = Fmt("%s: %s", pkgPath.c_str(), strerror(errno));
    } else if (end > static_cast<uint64_t>(stIn.st_size)) {
        err = Fmt("its data ends at %" PRIu64 ", behind the end of the package (%" PRIu64 " bytes)", end,
                  static_cast<uint64_t>(stIn.st_size));
    } else if ((bStdout ? fstat(STDOUT_FILENO, &stOut) : stat(outPath.c_str(), &stOut)) == 0 &&
               stOut.st_dev == stIn.st_dev && stOut.st_ino == stIn.st_ino) {
        // Device and inode identify the file itself, so the package is recognised under another
        // name, through a link or as redirected standard output. Writing there would change or
        // replace the data being extracted.
        err = Fmt("%s is the package itself", bStdout ? "standard output" : outPath.c_str());
    }
    if (!err.empty()) {
        close(fdIn);
        return Fail(pErr, err);
    }
    // Complete or not at all: written beside the target, renamed into place.
    // A device or pipe (-o /dev/stdout) is streamed into as it is.
    const bool bDirect = bStdout || IsSpecialFile(outPath);
    std::string tmpPath = outPath + ".XXXXXX";
    // Standard output is duplicated so that the close at the end affects only the copy and the
    // caller can go on using the original. O_NOCTTY keeps a terminal given as output from becoming
    // the controlling terminal.
    int fdOut = bStdout   ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)
                : bDirect ? open(outPath.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY)
                          : mkostemp(&tmpPath[0], O_CLOEXEC);
    if (fdOut < 0) {
        close(fdIn);
        return Fail(pErr, Fmt("%s: %s", outPath.c_str(), strerror(errno)));
    }
    if (!bDirect) {
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fdOut, 0666 & ~mask);
    }
    auto buf = PKG_AllocIoBuffer(PKG_IO_BLOCK);
    bool ok = static_cast<bool>(buf);
    if (!ok) err = "out of memory";
    // An entry of length 0 skips the loop and still produces an empty output file.
    uint64_t pos = entry.FileOffset;
    while (ok && pos < end) {
        size_t want = end - pos < PKG_IO_BLOCK ? static_cast<size_t>(end - pos) : PKG_IO_BLOCK;
        ssize_t n = pread(fdIn, buf.get(), want, static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            err = n < 0 ? Fmt("read %s: %s", pkgPath.c_str(), strerror(errno)) : "the package got shorter while it was read";
        } else if (!WriteAll(fdOut, buf.get(), static_cast<size_t>(n))) {
            ok = false;
            err = Fmt("write %s: %s", bStdout ? "standard output" : outPath.c_str(), strerror(errno));
        }
        pos += n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    close(fdIn);
    if (close(fdOut) != 0 && ok) {
        ok = false;
        err = Fmt("close %s: %s", outPath.c_str(), strerror(errno));
    }
    if (ok && !bDirect && rename(tmpPath.c_str(), outPath.c_str()) != 0) {
        ok = false;
        err = Fmt("%s: %s", outPath.c_str(), strerror(errno));
    }
    if (!ok) {
        // Only the temporary file is removed. A direct output has none, and whatever was already
        // streamed into it cannot be taken back.
        if (!bDirect) unlink(tmpPath.c_str());
        return Fail(pErr, err);
    }
    return 0;
}
