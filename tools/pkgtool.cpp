// pkgtool: builds and shows upgrade packages ("Program.bin") on the host.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pkgbuild.h"

namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  pkgtool build -o FILE [options]     write a package\n"
    "  pkgtool show [--json] FILE          print a package and whether its body CRC matches\n"
    "\n"
    "build options:\n"
    "  --inner TEXT          InnerVersion, version head field 0 (at most 128 characters)\n"
    "  --field1 TEXT         version head field 1 (at most 32 characters)\n"
    "  --pub TEXT            PubVersion, version head field 2 (at most 128 characters)\n"
    "  --compat NAME         a board type of the compatibility list (repeatable; 1-19 characters, at most 64)\n"
    "  --image SLOT=FILE     sub-image data from FILE at SLOT (0-14), streamed\n"
    "  --name SLOT=TEXT      FileName of the entry (default: the file's base name)\n"
    "  --flash SLOT=OFFSET   FlashOffset of the entry (default 0)\n"
    "  --at SLOT=OFFSET      FileOffset of the image (default: behind the header, table and earlier images)\n"
    "  --align N             alignment of the offsets the builder chooses (default 4)\n"
    "  --slots N             number of table entries (default: highest slot + 1)\n"
    "deliberately broken packages (for tests):\n"
    "  --crc-wrong           write a crcSum that does not match the body\n"
    "  --crc-text TEXT       write TEXT as version head field 3 instead of the computed crcSum\n"
    "  --no-crc              write a version head of three fields\n"
    "  --head-raw TEXT       the whole version head as given (\\xHH escapes; %CRC% becomes the crcSum)\n"
    "  --compat-raw TEXT     the whole compatibility list as given (\\xHH escapes)\n"
    "  --count N             write N as the sub-image count\n"
    "  --entry SLOT=LEN,OFF[,FLASH[,NAME]]  a table entry as given, with no data and no checks\n"
    "  --truncate N          cut the finished file to N bytes\n"
    "numbers are decimal or 0x hexadecimal.\n";

[[noreturn]] void Die(const std::string &text)
{
    fprintf(stderr, "pkgtool: %s\n", text.c_str());
    exit(1);
}

[[noreturn]] void Usage(const std::string &text)
{
    fprintf(stderr, "pkgtool: %s\n%s", text.c_str(), kUsage);
    exit(2);
}

uint64_t Number(const std::string &text, uint64_t max, const char *what)
{
    if (text.empty() || text[0] == '-' || text[0] == '+') Usage(std::string("bad ") + what + ": \"" + text + "\"");
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max) Usage(std::string("bad ") + what + ": \"" + text + "\"");
    return v;
}

// "SLOT=VALUE"
std::pair<int32_t, std::string> SlotValue(const std::string &arg, const char *opt)
{
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) Usage(std::string(opt) + " wants SLOT=VALUE, not \"" + arg + "\"");
    uint64_t slot = Number(arg.substr(0, eq), 0x7fffffff, "slot");
    return {static_cast<int32_t>(slot), arg.substr(eq + 1)};
}

std::string Unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && isxdigit(static_cast<unsigned char>(text[i + 2])) &&
                   isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(strtoul(text.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

PkgImage &ImageAt(PkgDescription &pkg, int32_t slot)
{
    for (PkgImage &img : pkg.images)
        if (img.slot == slot) return img;
    pkg.images.push_back(PkgImage{});
    pkg.images.back().slot = slot;
    return pkg.images.back();
}

int Build(int argc, char **argv)
{
    PkgDescription pkg;
    std::string out;
    for (int i = 0; i < argc; ++i) {
        std::string opt = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Usage(opt + " needs a value");
            return argv[++i];
        };
        if (opt == "-o") out = value();
        else if (opt == "--inner") pkg.inner = value();
        else if (opt == "--field1") pkg.field1 = value();
        else if (opt == "--pub") pkg.pub = value();
        else if (opt == "--compat") pkg.compat.push_back(value());
        else if (opt == "--image") {
            auto [slot, path] = SlotValue(value(), "--image");
            PkgImage &img = ImageAt(pkg, slot);
            if (!img.path.empty()) Die("slot " + std::to_string(slot) + " has two images");
            img.path = path;
        } else if (opt == "--name") {
            auto [slot, name] = SlotValue(value(), "--name");
            ImageAt(pkg, slot).name = name;
        } else if (opt == "--flash") {
            auto [slot, v] = SlotValue(value(), "--flash");
            ImageAt(pkg, slot).flash = static_cast<uint32_t>(Number(v, UINT32_MAX, "flash offset"));
        } else if (opt == "--at") {
            auto [slot, v] = SlotValue(value(), "--at");
            ImageAt(pkg, slot).at = Number(v, UINT32_MAX, "file offset");
        } else if (opt == "--align") pkg.align = static_cast<uint32_t>(Number(value(), 1u << 24, "alignment"));
        else if (opt == "--slots") pkg.slots = static_cast<uint32_t>(Number(value(), UINT32_MAX, "slot count"));
        else if (opt == "--crc-wrong") pkg.bCrcWrong = true;
        else if (opt == "--crc-text") pkg.crcText = value();
        else if (opt == "--no-crc") pkg.bNoCrc = true;
        else if (opt == "--head-raw") pkg.headRaw = Unescape(value());
        else if (opt == "--compat-raw") pkg.compatRaw = Unescape(value());
        else if (opt == "--count") pkg.count = static_cast<uint32_t>(Number(value(), UINT32_MAX, "count"));
        else if (opt == "--truncate") pkg.truncate = Number(value(), INT64_MAX, "size");
        else if (opt == "--entry") {
            auto [slot, v] = SlotValue(value(), "--entry");
            PkgRawEntry e;
            e.slot = static_cast<uint32_t>(slot);
            std::string parts[4];
            int n = 0;
            size_t start = 0;
            while (n < 4) {
                size_t comma = n < 3 ? v.find(',', start) : std::string::npos;
                parts[n++] = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            if (n < 2) Usage("--entry wants SLOT=LEN,OFF[,FLASH[,NAME]]");
            e.length = static_cast<uint32_t>(Number(parts[0], UINT32_MAX, "length"));
            e.offset = static_cast<uint32_t>(Number(parts[1], UINT32_MAX, "offset"));
            if (n > 2) e.flash = static_cast<uint32_t>(Number(parts[2], UINT32_MAX, "flash offset"));
            if (n > 3) e.name = parts[3];
            pkg.rawEntries.push_back(e);
        } else Usage("unknown build option \"" + opt + "\"");
    }
    if (out.empty()) Usage("build needs -o FILE");
    for (const PkgImage &img : pkg.images)
        if (img.path.empty()) Die("slot " + std::to_string(img.slot) + " has --name/--flash/--at but no --image");
    if (pkg.bNoCrc && (pkg.crcText || pkg.bCrcWrong)) Usage("--no-crc excludes --crc-text and --crc-wrong");
    std::string err;
    if (PKG_BuildPackage(pkg, out, &err) != 0) Die(err);
    return 0;
}

void ShowText(const std::string &path, const PkgInfo &info)
{
    auto json = [](const std::string &s) { return PKG_JsonString(s); };
    printf("%s: %" PRIu64 " bytes\n", path.c_str(), info.size);
    printf("version head: %s\n", json(info.headText).c_str());
    static const char *const kFieldNames[] = {"InnerVersion", "field 1", "PubVersion", "crcSum"};
    for (size_t i = 0; i < info.headFields.size() && i < 4; ++i)
        printf("  %-13s %s\n", kFieldNames[i], json(info.headFields[i]).c_str());
    if (info.headFields.size() > 4) printf("  (%zu further fields, ignored)\n", info.headFields.size() - 4);
    printf("compatibility list: %zu names\n", info.compat.size());
    for (size_t i = 0; i < info.compat.size(); ++i)
        printf("  %s%s\n", json(info.compat[i]).c_str(), i >= static_cast<size_t>(PKG_COMPAT_MAX_ENTRIES) ? " (not examined)" : "");
    if (!info.bHaveCount) {
        printf("sub-image count: none (file ends before offset %u)\n", PKG_TABLE_OFFSET);
    } else if (!info.bTableShown) {
        printf("sub-image count: %u (too many to list)\n", info.count);
    } else {
        printf("sub-image count: %u\n", info.count);
        printf("  %-5s %-10s %-10s %-10s %s\n", "slot", "length", "offset", "flash", "name");
        for (size_t i = 0; i < info.entries.size(); ++i) {
            const FileStruct &e = info.entries[i];
            std::string name(e.FileName, strnlen(e.FileName, sizeof e.FileName));
            printf("  %-5zu %-10u 0x%08x 0x%08x %s\n", i, e.FileLength, e.FileOffset, e.FlashOffset, json(name).c_str());
        }
    }
    if (info.bHaveCrcSum)
        printf("body crc: %u (0x%08x), crcSum %u: %s\n", info.bodyCrc, info.bodyCrc, info.crcSum,
               info.bodyCrc == info.crcSum ? "match" : "MISMATCH");
    else
        printf("body crc: %u (0x%08x), no crcSum in the version head\n", info.bodyCrc, info.bodyCrc);
}

void ShowJson(const std::string &path, const PkgInfo &info)
{
    auto list = [](const std::vector<std::string> &v) {
        std::string s = "[";
        for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + PKG_JsonString(v[i]);
        return s + "]";
    };
    printf("{\n  \"file\": %s,\n  \"size\": %" PRIu64 ",\n", PKG_JsonString(path).c_str(), info.size);
    printf("  \"head\": %s,\n  \"headFields\": %s,\n", PKG_JsonString(info.headText).c_str(), list(info.headFields).c_str());
    auto field = [&](size_t i) { return i < info.headFields.size() ? PKG_JsonString(info.headFields[i]) : std::string("null"); };
    printf("  \"inner\": %s,\n  \"pub\": %s,\n  \"crcSumText\": %s,\n", field(0).c_str(), field(2).c_str(), field(3).c_str());
    printf("  \"crcSum\": %s,\n", info.bHaveCrcSum ? std::to_string(info.crcSum).c_str() : "null");
    printf("  \"compat\": %s,\n", list(info.compat).c_str());
    printf("  \"count\": %s,\n", info.bHaveCount ? std::to_string(info.count).c_str() : "null");
    printf("  \"entries\": ");
    if (!info.bTableShown) {
        printf("null,\n");
    } else {
        printf("[");
        for (size_t i = 0; i < info.entries.size(); ++i) {
            const FileStruct &e = info.entries[i];
            std::string name(e.FileName, strnlen(e.FileName, sizeof e.FileName));
            printf("%s\n    {\"slot\": %zu, \"name\": %s, \"length\": %u, \"offset\": %u, \"flash\": %u}", i ? "," : "", i,
                   PKG_JsonString(name).c_str(), e.FileLength, e.FileOffset, e.FlashOffset);
        }
        printf("%s],\n", info.entries.empty() ? "" : "\n  ");
    }
    printf("  \"bodyCrc\": %u,\n", info.bodyCrc);
    printf("  \"crcMatch\": %s\n}\n", info.bHaveCrcSum && info.crcSum == info.bodyCrc ? "true" : "false");
}

int Show(int argc, char **argv)
{
    bool bJson = false;
    std::string path;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--json") bJson = true;
        else if (!a.empty() && a[0] == '-') Usage("unknown show option \"" + a + "\"");
        else if (path.empty()) path = a;
        else Usage("show takes one file");
    }
    if (path.empty()) Usage("show needs a file");
    PkgInfo info;
    std::string err;
    if (PKG_InspectPackage(path, &info, &err) != 0) Die(err);
    if (bJson)
        ShowJson(path, info);
    else
        ShowText(path, info);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) Usage("no command");
    std::string cmd = argv[1];
    if (cmd == "build") return Build(argc - 2, argv + 2);
    if (cmd == "show") return Show(argc - 2, argv + 2);
    if (cmd == "-h" || cmd == "--help") {
        fputs(kUsage, stdout);
        return 0;
    }
    Usage("unknown command \"" + cmd + "\"");
}
