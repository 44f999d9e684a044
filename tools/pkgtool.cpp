// pkgtool: builds, checks, shows and takes apart upgrade packages
// ("Program.bin") on the host.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "app/args.h"
#include "pkgbuild.h"
#include "pkgmanifest.h"
#include "pkgroles.h"
#include "pkgsign.h"
#include "pkgverify.h"

namespace {

// Turns the command line into one of seven commands on an upgrade package or a signing key, and
// the outcome into an exit status. main first rewrites "--opt=value" as two words, then picks the
// command from a table and hands it the remaining words. The commands parse those words, resolve
// role names through the profile of the chosen board where slots matter, and leave most work on
// package bytes to the PKG_ functions. g_pszCommand is the shared state: main sets it before a
// command runs, and Usage reads it for its hint. Errors do not travel back up: Die and Usage print
// and exit.
constexpr char kMainHelp[] =
    "usage: pkgtool COMMAND [options]\n"
    "\n"
    "commands:\n"
    "  build    write a package from image files (or a manifest file)\n"
    "  verify   check a package: sound, lists a board, newer than an installed version\n"
    "  show     print a package's head, compatibility list, table and body CRC\n"
    "  extract  copy one sub-image out of a package\n"
    "  keygen   write a signing key pair (NAME.key secret, NAME.pub public)\n"
    "  sign     sign a package (trailer and crcSum) or, with --detached, a raw image\n"
    "  help     this text; 'pkgtool help COMMAND' for a command, 'pkgtool help roles' for the slots\n"
    "\n"
    "  pkgtool --version   prints the version\n"
    "Options take their value as --opt VALUE or --opt=VALUE; -o - writes to standard output.\n"
    "Exit status: 0 success, 1 a refused or broken package, 2 a usage error;\n"
    "verify adds 3 (board not listed), 4 (not newer than the installed version)\n"
    "and 5 (not signed by one of the --trust keys).\n";

// Printed after Help has replaced {default}, {board} and {roles}; a new placeholder has to be
// added there as well. The text holds %CRC%, so it goes out through fputs and must not be used as
// a printf format.
constexpr char kBuildHelp[] =
    "usage: pkgtool build -o FILE [options]\n"
    "       pkgtool build --manifest FILE [options]\n"
    "\n"
    "Writes a package and prints one line: its path, size, crcSum and images.\n"
    "\n"
    "  -o, --output FILE     the package to write (replaced only once complete; - for standard output)\n"
    "  --manifest FILE       read options from FILE: one per line, \"OPTION VALUE\" with the\n"
    "                        option's long name without \"--\"; '#' starts a comment line;\n"
    "                        relative paths are taken from FILE's directory\n"
    "  --board-id N          board profile the role names are resolved through (0-9, default {default})\n"
    "  --inner TEXT          InnerVersion, version head field 0 (at most 128 characters)\n"
    "  --field1 TEXT         version head field 1 (at most 32 characters)\n"
    "  --pub TEXT            PubVersion, version head field 2 (at most 128 characters)\n"
    "  --compat NAME         a board type of the compatibility list (repeatable; 1-19 characters, at most 64)\n"
    "  --no-compat           write an empty compatibility list on purpose (no recorder takes it)\n"
    "  --image SLOT=FILE     sub-image data from FILE, streamed; SLOT is a role or a number (0-14)\n"
    "  --name SLOT=TEXT      FileName of the entry (default: the file's base name)\n"
    "  --flash SLOT=OFFSET   FlashOffset of the entry (default 0; on a NOR board the start of the\n"
    "                        role's partition)\n"
    "  --at SLOT=OFFSET      FileOffset of the image (default: behind the header, table and earlier images)\n"
    "  --align N             alignment of the offsets the builder chooses (default 4)\n"
    "  --slots N             number of table entries (default: highest slot + 1)\n"
    "  --sign NAME.key       sign the package with this secret key ('pkgtool help sign')\n"
    "  --no-fit-check        write images that do not fit their role's partition on board N\n"
    "                        (refused otherwise: NOR, NAND and UBI boards alike; a NOR image must\n"
    "                        also lie inside its partition at its FlashOffset)\n"
    "\n"
    "roles on board {board}: {roles}\n"
    "('pkgtool help roles' lists every board)\n"
    "\n"
    "deliberately broken packages (for tests; not in a manifest):\n"
    "  --crc-wrong           write a crcSum that does not match the body\n"
    "  --crc-text TEXT       write TEXT as version head field 3 instead of the computed crcSum\n"
    "  --no-crc              write a version head of three fields\n"
    "  --head-raw TEXT       the whole version head as given (\\xHH escapes; %CRC% becomes the crcSum)\n"
    "  --compat-raw TEXT     the whole compatibility list as given (\\xHH escapes)\n"
    "  --count N             write N as the sub-image count\n"
    "  --entry SLOT=LEN,OFF[,FLASH[,NAME]]  a table entry as given, with no data and no checks\n"
    "  --truncate N          cut the finished file to N bytes\n"
    "numbers are decimal or 0x hexadecimal.\n";

// Scripts depend on the exit codes listed here, so they have to stay in step with the PKG_STATUS_
// values that Verify returns.
constexpr char kVerifyHelp[] =
    "usage: pkgtool verify PACKAGE [--board TYPE] [--installed VERSIONFILE] [--board-id N] [--trust NAME.pub]...\n"
    "                      [--json]\n"
    "\n"
    "Checks a package the way the recorder does, with the recorder's own code:\n"
    "  always            the file holds the whole header, the table and every image (each in\n"
    "                    the body, behind the table), the compatibility list names a board,\n"
    "                    crcSum matches the body CRC, and each image fits its partition in the\n"
    "                    flash layout of board N (default {default}; a NOR image's FlashOffset\n"
    "                    inside its role's partition). Bad blocks cannot be known here: the\n"
    "                    recorder checks its good blocks before it erases\n"
    "  --board TYPE      the board type (as in /proc/board_type) is in the compatibility list\n"
    "  --installed FILE  a recorder with this version file (/program/.version) and board type\n"
    "                    would take the package without -force; needs --board. The reason the\n"
    "                    recorder would log is printed.\n"
    "  --trust NAME.pub  the package is signed by one of these public keys (repeatable), as a\n"
    "                    recorder with them in its trust directory requires\n"
    "  --json            the findings as one JSON object\n"
    "\n"
    "Exit status, the gravest finding:\n"
    "  0  sound (and listed, and newer, as far as asked)\n"
    "  1  broken or unreadable\n"
    "  2  usage error\n"
    "  3  the board type is not in the compatibility list\n"
    "  4  the recorder would refuse it without -force (not newer, or no version file)\n"
    "  5  not signed by one of the --trust keys (graver than 3 and 4, not than 1)\n";

constexpr char kKeygenHelp[] =
    "usage: pkgtool keygen -o NAME\n"
    "\n"
    "Writes a new Ed25519 key pair: NAME.key, the secret key (mode 0600; keep it offline),\n"
    "and NAME.pub, the public key a recorder trusts in /program/update-keys/. Neither file\n"
    "may exist yet. Prints the key identifier.\n";

// Has no placeholders and is printed as it stands, like the keygen text. A {default} added here
// would reach the user unreplaced, because neither Sign nor HelpCommand passes this text through
// Help.
constexpr char kSignHelp[] =
    "usage: pkgtool sign PACKAGE --key NAME.key [-o OUT]\n"
    "       pkgtool sign --detached IMAGE --key NAME.key\n"
    "\n"
    "Signs a sound package: appends the signature trailer (or replaces the one it carries) and\n"
    "rewrites crcSum; the result goes to OUT (default: the package itself) and appears complete\n"
    "or not at all. With --detached, writes IMAGE.sig, the signature of a raw image that\n"
    "'update -debug' loads on a recorder with trusted keys; the image's file name is signed too.\n"
    "Prints the key identifier. Exit status 0, 1 when refused, 2 for a usage error.\n";

constexpr char kShowHelp[] =
    "usage: pkgtool show PACKAGE [--json] [--board-id N]\n"
    "\n"
    "Prints the version head, the compatibility list, the sub-image table (with the slots'\n"
    "roles on board N, default {default}) and the body CRC, and what is broken. Exit status 0 for a\n"
    "sound package, 1 for a broken or unreadable one, 2 for a usage error.\n";

constexpr char kExtractHelp[] =
    "usage: pkgtool extract PACKAGE ROLE|SLOT -o FILE [--board-id N]\n"
    "\n"
    "Copies the sub-image's data byte for byte into FILE (streamed; FILE appears complete or\n"
    "not at all; -o - writes to standard output). ROLE is resolved through board N (default {default}): {roles}.\n"
    "Exit status 0, 1 when the package does not carry the sub-image or its data lies behind\n"
    "the end of the file, 2 for a usage error.\n";

// Null before a command is chosen, while help runs, and once build has met --help.
const char *g_pszCommand = nullptr;  // for "Try 'pkgtool COMMAND --help'"

// Ends the program with the status for a refused or broken package; Usage is the counterpart for a
// wrong command line. Since neither returns, callers write the check and carry on without an else
// branch.
[[noreturn]] void Die(const std::string &text)
{
    fprintf(stderr, "pkgtool: %s\n", text.c_str());
    exit(PKG_STATUS_BROKEN);
}

// With g_pszCommand "build" the hint reads 'pkgtool build --help'; with null both inserted pieces
// are empty and it reads 'pkgtool --help'.
[[noreturn]] void Usage(const std::string &text)
{
    fprintf(stderr, "pkgtool: %s\nTry 'pkgtool %s%s--help'.\n", text.c_str(), g_pszCommand ? g_pszCommand : "",
            g_pszCommand ? " " : "");
    exit(PKG_STATUS_USAGE);
}

// Reads a whole number of at most max or ends with a usage error. Callers choose max to suit their
// target type, for instance UINT32_MAX, so that the cast after the call cannot cut bits off.
uint64_t Number(const std::string &text, uint64_t max, const char *what)
{
    // strtoull accepts a sign and would turn "-1" into 18446744073709551615, so a leading sign is
    // refused up front. Empty text is caught here too, because strtoull gives 0 for it and leaves
    // end at the terminator, which would pass as a valid number.
    if (text.empty() || text[0] == '-' || text[0] == '+') Usage(std::string("bad ") + what + ": \"" + text + "\"");
    char *end = nullptr;
    // Overflow shows in errno, which strtoull does not clear on success, hence the reset. The test
    // on *end below refuses trailing text such as "12k".
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max) Usage(std::string("bad ") + what + ": \"" + text + "\"");
    return v;
}

// A board number with its profile. SelectBoard returns one whose profile is not null, and the
// functions below pass that pointer on without testing it; a Board made without SelectBoard would
// break this rule.
struct Board {
    int32_t id = BOARD_ID_ACTIVE;
    const BoardProfile *pstProfile = nullptr;
};

Board SelectBoard(const std::string &text)
{
    Board b;
    // Empty text keeps BOARD_ID_ACTIVE, so callers pass an option's string straight on whether or
    // not the option was given.
    if (!text.empty()) b.id = static_cast<int32_t>(Number(text, 0x7fffffff, "board id"));
    b.pstProfile = PKG_BoardProfile(b.id);
    if (!b.pstProfile) Usage("no board " + text + " (boards are 0 to 9)");
    return b;
}

// A help text with the build's board, a board and its roles filled in.
std::string Help(const char *pszText, const Board &board)
{
    std::string text = pszText;
    auto fill = [&](const std::string &key, const std::string &value) {
        // The search resumes behind the inserted value, so a value that contained its own key
        // could not make this loop run for ever.
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    };
    fill("{default}", std::to_string(BOARD_ID_ACTIVE));
    fill("{board}", std::to_string(board.id));
    fill("{roles}", PKG_RoleList(board.pstProfile));
    return text;
}

// Turns a role or a number into a slot, or exits as a usage error with the reason from
// PKG_ParseSlot. A number is not compared with any table here; Extract does that against the
// package it has read.
int32_t Slot(const Board &board, const std::string &text)
{
    int32_t slot = 0;
    std::string err;
    if (PKG_ParseSlot(board.pstProfile, board.id, text, &slot, &err) != 0) Usage(err);
    return slot;
}

// "SLOT=VALUE", SLOT a role or a number.
std::pair<int32_t, std::string> SlotValue(const Board &board, const std::string &arg, const std::string &opt)
{
    size_t eq = arg.find('=');
    // The first '=' is the divider, so the value may hold more of them: "kernel=a=b.img" gives the
    // slot of kernel and the value "a=b.img". An empty value passes, an empty SLOT does not.
    if (eq == std::string::npos || eq == 0) Usage(opt + " wants SLOT=VALUE, not \"" + arg + "\"");
    return {Slot(board, arg.substr(0, eq)), arg.substr(eq + 1)};
}

// Replaces a doubled backslash by one and \xHH by that byte, so that raw fields can hold bytes a
// command line cannot carry, zero among them. Whatever does not form an escape is copied as it
// stands: \x4 at the end of the text remains three characters.
std::string Unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The doubled backslash is tested first and both characters are consumed, so \\x41 yields
        // the four characters \x41 and not the letter A.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && isxdigit(static_cast<unsigned char>(text[i + 2])) &&
                   isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            // In a\x41 the escape starts at i = 1, and i + 3 = 4 is the last index of the five
            // characters, so the digits 41 are read and 'A' is appended. Moving i by 3 lets the
            // loop go on behind the second digit.
            out += static_cast<char>(strtoul(text.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Finds the slot's description or adds an empty one, so that --name, --flash and --at may stand
// before or after the --image of the same slot. The reference points into pkg.images and may
// dangle once another slot is added, so it must not be kept across a second call.
PkgImage &ImageAt(PkgDescription &pkg, int32_t slot)
{
    for (PkgImage &img : pkg.images)
        if (img.slot == slot) return img;
    pkg.images.push_back(PkgImage{});
    pkg.images.back().slot = slot;
    return pkg.images.back();
}

// Splits LEN,OFF[,FLASH[,NAME]] at the first three commas. For "3=100,0x200,0,a,b" the parts are
// 100, 0x200, 0 and "a,b": the fourth part takes the rest, so a name may contain commas.
PkgRawEntry RawEntry(const Board &board, const std::string &arg)
{
    auto [slot, v] = SlotValue(board, arg, "--entry");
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
    // An empty part still counts towards n, but Number refuses it: "3=100," has two parts and ends
    // as a bad offset, not with this message.
    if (n < 2) Usage("--entry wants SLOT=LEN,OFF[,FLASH[,NAME]]");
    e.length = static_cast<uint32_t>(Number(parts[0], UINT32_MAX, "length"));
    e.offset = static_cast<uint32_t>(Number(parts[1], UINT32_MAX, "offset"));
    // Parts that were left out keep the defaults of PkgRawEntry.
    if (n > 2) e.flash = static_cast<uint32_t>(Number(parts[2], UINT32_MAX, "flash offset"));
    if (n > 3) e.name = parts[3];
    return e;
}

// "-o -": the one file a command writes goes to standard output.
constexpr const char kStandardOutput[] = "-";

// A file of our own in $TMPDIR (or /tmp), removed with the owner.
class TempFile {
public:
    TempFile()
    {
        const char *dir = getenv("TMPDIR");
        path_ = std::string(dir && dir[0] ? dir : "/tmp") + "/pkgtool.XXXXXX";
        // mkostemp replaces the six X in path_ itself, so the member holds the real name
        // afterwards. The descriptor is closed again below, as the later steps work with the file
        // by its path.
        int fd = mkostemp(&path_[0], O_CLOEXEC);
        if (fd < 0) {
            // The empty path is how ok() reports the failure, and it keeps the destructor from
            // unlinking a name that was not created here.
            path_.clear();
            return;
        }
        close(fd);
    }
    ~TempFile()
    {
        if (!path_.empty()) unlink(path_.c_str());
    }
    // A copy would unlink the file when it goes away, while the original still uses it.
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

int CopyToStandardOutput(const std::string &path, std::string *pErr)
{
    FILE *in = fopen(path.c_str(), "rbe");
    if (!in) {
        *pErr = path + ": " + strerror(errno);
        return -1;
    }
    // The package is streamed through 64 KiB, so memory use does not grow with its size.
    std::vector<char> buf(64 * 1024);
    size_t n;
    bool ok = true;
    while (ok && (n = fread(buf.data(), 1, buf.size(), in)) > 0) ok = fwrite(buf.data(), 1, n, stdout) == n;
    // fwrite may have done no more than fill the buffer; the flush brings an error such as a full
    // disk to light before success is reported. ferror is needed because fread returns 0 for a
    // read error as well as for the end of the file.
    ok = ok && !ferror(in) && fflush(stdout) == 0;
    fclose(in);
    if (!ok) *pErr = std::string("standard output: ") + strerror(errno);
    return ok ? 0 : -1;
}

// The build options as words and manifest lines, in the order given.
std::vector<PkgSetting> BuildSettings(int argc, char **argv)
{
    // Settings of a manifest are spliced in at the place where --manifest stands. Build keeps the
    // last value of a single-valued option, so one after --manifest overrides the file and one
    // before it is overridden, while compat names from both add up.
    std::vector<PkgSetting> settings;
    for (int i = 0; i < argc; ++i) {
        std::string opt = argv[i];
        // Help drops whatever was collected and returns a single "help" setting, which Build looks
        // for in its first pass. The words before it have been checked by then, so an unknown
        // option ahead of --help still ends as a usage error.
        if (opt == "-h" || opt == "--help") {
            g_pszCommand = nullptr;
            return {{"help", "", ""}};
        }
        if (opt == "-o") opt = "--output";
        if (opt.compare(0, 2, "--") != 0) Usage("unexpected word \"" + opt + "\"");
        // Without the dashes the key has the same form as in a manifest line, which lets Build
        // treat both sources alike.
        std::string key = opt.substr(2);
        const PkgOption *o = PKG_FindBuildOption(key);
        if (!o) Usage("unknown build option \"" + opt + "\"");
        std::string value;
        if (o->bValue) {
            if (i + 1 >= argc) Usage(opt + " needs a value");
            // The next word is taken whatever it looks like, even if it begins with "--".
            // Advancing i here keeps the loop from reading it as an option.
            value = argv[++i];
        }
        if (key == "manifest") {
            std::string err;
            if (PKG_ReadManifest(value, &settings, &err) != 0) Usage(err);
        } else {
            // The empty dir marks a setting from the command line; Build then leaves its paths
            // relative to the working directory.
            settings.push_back({key, value, ""});
        }
    }
    return settings;
}

// For images in slots 2 and 0 of a board whose roles there are config and uboot, this gives
// "Program.bin: 4096 bytes, crcSum 7, 2 images: 0 uboot, 2 config". A slot without a role is shown
// by its number alone.
std::string Summary(const std::string &path, const PkgBuilt &built, const Board &board)
{
    std::string text = path + ": " + std::to_string(built.size) + " bytes, crcSum " + std::to_string(built.bodyCrc) +
                       ", " + std::to_string(built.images.size()) + (built.images.size() == 1 ? " image" : " images");
    // The copy is what gets sorted: built is const, and its images need not be in slot order.
    std::vector<PkgBuilt::Image> images = built.images;
    std::sort(images.begin(), images.end(), [](const auto &a, const auto &b) { return a.slot < b.slot; });
    for (size_t i = 0; i < images.size(); ++i) {
        std::string roles = PKG_SlotRoles(board.pstProfile, images[i].slot);
        text += (i ? ", " : ": ") + std::to_string(images[i].slot) + (roles.empty() ? "" : " " + roles);
    }
    return text;
}

// On a NOR board the writer puts an image at its FlashOffset in the whole
// chip: without --flash it goes to the start of its role's partition.
void PlaceNorImages(const Board &board, const std::set<int32_t> &flashGiven, PkgDescription *pPkg)
{
    // Entries given with --entry are kept in rawEntries, so neither this loop nor CheckImagesFit
    // touches them.
    for (PkgImage &img : pPkg->images) {
        const int part = PKG_SlotPartRole(board.pstProfile, img.slot);
        uint32_t ulStart = 0;
        // An image without a partition role, or any image on a board that is not NOR, keeps the
        // offset it has.
        if (part < 0 || !PKG_NorFlashOffset(board.id, part, &ulStart)) continue;
        // The set is needed because an explicit --flash of 0 looks the same in img.flash as the
        // default; without it the user's 0 would be replaced by the partition start. This has to
        // happen before CheckImagesFit, which tests the offset chosen here.
        if (!flashGiven.count(img.slot)) img.flash = ulStart;
    }
}

// Every image the board's writer puts into a partition must fit it (on a NOR
// board, at its FlashOffset): a recorder would refuse the package after
// fetching it, so the build refuses it first.
void CheckImagesFit(const Board &board, const PkgDescription &pkg)
{
    for (const PkgImage &img : pkg.images) {
        const int part = PKG_SlotPartRole(board.pstProfile, img.slot);
        // A slot that holds no partition's image has no size to be compared with.
        if (part < 0) continue;
        struct stat st {};
        // Data held in memory takes precedence over the path. A file that stat cannot examine
        // counts as 0 bytes, so this check does not report it as missing.
        uint64_t size = img.data                                ? img.data->size()
                        : stat(img.path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size)
                                                                : 0;
        // Skipping also protects the cast below: 0x100000010 bytes would be cut to 0x10 and seem
        // to fit.
        if (size > UINT32_MAX) continue;  // the builder refuses it by its size
        std::string misfit = PKG_LayoutMisfit(board.id, part, static_cast<uint32_t>(size), img.flash);
        if (!misfit.empty())
            Die("slot " + std::to_string(img.slot) + " (" + PKG_SlotRoles(board.pstProfile, img.slot) + "): " + misfit +
                " on board " + std::to_string(board.id) + " (--no-fit-check writes it anyway)");
    }
}

int Build(int argc, char **argv)
{
    std::vector<PkgSetting> settings = BuildSettings(argc, argv);
    std::string boardText;
    // A first pass finds the board, because --image and the other options with a SLOT may name
    // roles that depend on it and may stand before --board-id. If the option is repeated, the last
    // one counts.
    for (const PkgSetting &s : settings) {
        if (s.key == "help") {
            fputs(Help(kBuildHelp, SelectBoard(boardText)).c_str(), stdout);
            return 0;
        }
        if (s.key == "board-id") boardText = s.value;
    }
    Board board = SelectBoard(boardText);

    PkgDescription pkg;
    std::string out;
    std::string signKey;
    bool bNoCompat = false;
    bool bNoFitCheck = false;
    std::set<int32_t> flashGiven;
    // The second pass applies the settings in the order given. A later single value replaces an
    // earlier one, while compat names, raw entries and the options of different slots collect.
    for (const PkgSetting &s : settings) {
        // A manifest's relative paths are taken from its directory.
        auto path = [&](const std::string &p) { return s.dir.empty() || (!p.empty() && p[0] == '/') ? p : s.dir + p; };
        const std::string &k = s.key;
        const std::string &v = s.value;
        if (k == "output") out = path(v);
        else if (k == "board-id") continue;
        else if (k == "inner") pkg.inner = v;
        else if (k == "field1") pkg.field1 = v;
        else if (k == "pub") pkg.pub = v;
        else if (k == "compat") pkg.compat.push_back(v);
        else if (k == "no-compat") bNoCompat = true;
        else if (k == "no-fit-check") bNoFitCheck = true;
        else if (k == "image") {
            auto [slot, file] = SlotValue(board, v, "--image");
            PkgImage &img = ImageAt(pkg, slot);
            // A path that is already set means a second --image for the slot. One entry can
            // describe one image, so the build stops here and does not let the later file win
            // silently.
            if (!img.path.empty()) Die("slot " + std::to_string(slot) + " has two images");
            img.path = path(file);
        } else if (k == "name") {
            auto [slot, name] = SlotValue(board, v, "--name");
            ImageAt(pkg, slot).name = name;
        } else if (k == "flash") {
            auto [slot, off] = SlotValue(board, v, "--flash");
            ImageAt(pkg, slot).flash = static_cast<uint32_t>(Number(off, UINT32_MAX, "flash offset"));
            flashGiven.insert(slot);
        } else if (k == "at") {
            auto [slot, off] = SlotValue(board, v, "--at");
            // The table prints and stores FileOffset as a 32-bit number, so a larger offset could
            // not be represented.
            ImageAt(pkg, slot).at = Number(off, UINT32_MAX, "file offset");
        } else if (k == "align") pkg.align = static_cast<uint32_t>(Number(v, 1u << 24, "alignment"));
        else if (k == "slots") pkg.slots = static_cast<uint32_t>(Number(v, UINT32_MAX, "slot count"));
        else if (k == "crc-wrong") pkg.bCrcWrong = true;
        else if (k == "crc-text") pkg.crcText = v;
        else if (k == "no-crc") pkg.bNoCrc = true;
        else if (k == "head-raw") pkg.headRaw = Unescape(v);
        else if (k == "compat-raw") pkg.compatRaw = Unescape(v);
        else if (k == "count") pkg.count = static_cast<uint32_t>(Number(v, UINT32_MAX, "count"));
        else if (k == "truncate") pkg.truncate = Number(v, INT64_MAX, "size");
        else if (k == "entry") pkg.rawEntries.push_back(RawEntry(board, v));
        else if (k == "sign") signKey = path(v);
    }
    if (out.empty()) Usage("build needs -o FILE");
    // --name, --flash and --at create a description through ImageAt, so a mistyped slot leaves one
    // without a path, which shows only after the whole list has been read. The check has to
    // precede the fit check, which would count the empty path as 0 bytes.
    for (const PkgImage &img : pkg.images)
        if (img.path.empty()) Die("slot " + std::to_string(img.slot) + " has --name/--flash/--at but no --image");
    PlaceNorImages(board, flashGiven, &pkg);
    if (!bNoFitCheck) CheckImagesFit(board, pkg);
    // Both excluded options are about head field 3, the one that --no-crc leaves out, so there
    // would be nothing for them to change.
    if (pkg.bNoCrc && (pkg.crcText || pkg.bCrcWrong)) Usage("--no-crc excludes --crc-text and --crc-wrong");
    if (bNoCompat && (!pkg.compat.empty() || pkg.compatRaw)) Usage("--no-compat excludes --compat and --compat-raw");
    if (pkg.compat.empty() && !pkg.compatRaw && !bNoCompat)
        Die("no --compat board type: no recorder would take the package (--no-compat writes it so on purpose)");
    std::string err;
    PkgBuilt built;
    // "-o -": the package is made in a file (the head goes in last) and then
    // streamed; the summary goes to standard error, out of the way.
    const bool bToStdout = out == kStandardOutput;
    TempFile tmp;
    // Has to stay directly behind the constructor, because the message is made from the errno that
    // mkostemp left; a call in between could overwrite it.
    if (bToStdout && !tmp.ok()) Die(std::string("temporary file: ") + strerror(errno));
    // From here on the build and sign steps use target alone, so they need not know whether the
    // package ends in a file or on standard output.
    const std::string target = bToStdout ? tmp.path() : out;
    std::string keyId;
    if (signKey.empty()) {
        if (PKG_BuildPackage(pkg, target, &err, &built) != 0) Die(err);
    } else {
        // Built beside the output and signed into place: the output path
        // never holds the package unsigned.
        const std::string unsignedPath = target + ".unsigned";
        int rc = PKG_BuildPackage(pkg, unsignedPath, &err, &built);
        // Signing is tried only after a successful build, and rc then carries the result of
        // whichever step came last.
        if (rc == 0) rc = PKG_SignPackage(unsignedPath, signKey, target, &keyId, &err);
        // Comes before rc is looked at, so that the unsigned file goes away when the build or the
        // signing failed. The reason is already in err by then.
        unlink(unsignedPath.c_str());
        if (rc != 0) Die(err);
        // Signing adds a trailer and rewrites crcSum, so the size and CRC in built still describe
        // the unsigned file. Reading the result back supplies the values for the summary; the
        // image list stays as the builder reported it.
        PkgInfo info;
        if (PKG_InspectPackage(target, &info, &err) != 0) Die(err);
        built.size = info.size;
        built.bodyCrc = info.bodyCrc;
    }
    const std::string summary =
        Summary(bToStdout ? "standard output" : out, built, board) + (keyId.empty() ? "" : ", signed by key " + keyId);
    if (bToStdout) {
        if (CopyToStandardOutput(tmp.path(), &err) != 0) Die(err);
        fprintf(stderr, "%s\n", summary.c_str());
    } else {
        printf("%s\n", summary.c_str());
    }
    return 0;
}

// FileName is a fixed array that a name may fill to the last byte without a terminator, so the
// length is bounded by the array size.
std::string EntryName(const FileStruct &e) { return std::string(e.FileName, strnlen(e.FileName, sizeof e.FileName)); }

// The SHA-256 of a slot's data for release notes; empty for an empty slot or
// data the file does not hold.
std::string ImageSha256(const std::string &path, const PkgInfo &info, size_t slot)
{
    const FileStruct &e = info.entries[slot];
    // The offset is widened before the addition: 0xfffffff0 plus length 0x20 is 0x100000010 and is
    // found to lie past the end, whereas a 32-bit sum would wrap to 0x10 and pass.
    if (e.FileLength == 0 || uint64_t{e.FileOffset} + e.FileLength > info.size) return "";
    return PKG_Sha256(path, e.FileOffset, e.FileLength);
}

// Says what the trailer looks like, not whether a key vouches for it: SIG_OK from
// PKG_ReadSignature means well-formed. For another status the key identifier is appended if one
// could be read.
std::string SignatureText(const PkgSignature &sig)
{
    if (sig.status == SIG_OK)
        return "signed by key " + sig.keyId + " (" + std::to_string(sig.signedLen) + " bytes signed)";
    if (sig.status == SIG_ABSENT) return "none";
    return std::string(UPDATE_SigReason(sig.status)) + (sig.keyId.empty() ? "" : " (key " + sig.keyId + ")");
}

// signed is true just for a well-formed trailer. keyId may be set while signed is false, so a
// reader of the JSON must not take the identifier alone as a sign of a usable signature.
std::string SignatureJson(const PkgSignature &sig)
{
    return "{\"signed\": " + std::string(sig.status == SIG_OK ? "true" : "false") +
           ", \"keyId\": " + (sig.keyId.empty() ? "null" : PKG_JsonString(sig.keyId)) +
           ", \"signedLength\": " + (sig.status == SIG_OK ? std::to_string(sig.signedLen) : "null") +
           ", \"text\": " + PKG_JsonString(SignatureText(sig)) + "}";
}

void ShowText(const std::string &path, const PkgInfo &info, const std::vector<std::string> &problems, const Board &board)
{
    // Text taken from the package is printed as JSON strings, so a quote or a control character in
    // a name appears escaped and does not break up the lines of the listing.
    auto json = [](const std::string &s) { return PKG_JsonString(s); };
    printf("%s: %" PRIu64 " bytes\n", path.c_str(), info.size);
    printf("version head: %s\n", json(info.headText).c_str());
    static const char *const kFieldNames[] = {"InnerVersion", "field 1", "PubVersion", "crcSum"};
    // Both limits matter: a broken head may have fewer than four fields, and one with more must
    // not run past the end of kFieldNames.
    for (size_t i = 0; i < info.headFields.size() && i < 4; ++i)
        printf("  %-13s %s\n", kFieldNames[i], json(info.headFields[i]).c_str());
    if (info.headFields.size() > 4) printf("  (%zu further fields, ignored)\n", info.headFields.size() - 4);
    printf("compatibility list: %zu names\n", info.compat.size());
    for (size_t i = 0; i < info.compat.size(); ++i)
        printf("  %s%s\n", json(info.compat[i]).c_str(), i >= static_cast<size_t>(PKG_COMPAT_MAX_ENTRIES) ? " (not examined)" : "");
    // Three cases are kept apart: the file ends before the count, the count is too large for a
    // listing, or the table was read. In the last one the index of an entry is its slot number.
    if (!info.bHaveCount) {
        printf("sub-image count: none (file ends at or before offset %u)\n", PKG_COUNT_OFFSET);
    } else if (!info.bTableShown) {
        printf("sub-image count: %u (too many to list)\n", info.count);
    } else {
        printf("sub-image count: %u (roles on board %d)\n", info.count, board.id);
        printf("  %-5s %-13s %-10s %-10s %-10s %s\n", "slot", "role", "length", "offset", "flash", "name");
        for (size_t i = 0; i < info.entries.size(); ++i) {
            const FileStruct &e = info.entries[i];
            std::string roles = PKG_SlotRoles(board.pstProfile, static_cast<int32_t>(i));
            printf("  %-5zu %-13s %-10u 0x%08x 0x%08x %s\n", i, roles.empty() ? "-" : roles.c_str(), e.FileLength,
                   e.FileOffset, e.FlashOffset, json(EntryName(e)).c_str());
        }
    }
    // The two numbers have different sources: bodyCrc is worked out from the file, crcSum is what
    // the version head claims. Without a crcSum there is nothing to compare, so the computed value
    // is shown without a verdict.
    if (info.bHaveCrcSum)
        printf("body crc: %u (0x%08x), crcSum %u: %s\n", info.bodyCrc, info.bodyCrc, info.crcSum,
               info.bodyCrc == info.crcSum ? "match" : "MISMATCH");
    else
        printf("body crc: %u (0x%08x), no crcSum in the version head\n", info.bodyCrc, info.bodyCrc);
    printf("signature: %s\n", SignatureText(PKG_ReadSignature(path)).c_str());
    bool bHashes = false;
    for (size_t i = 0; i < info.entries.size(); ++i) {
        std::string hash = ImageSha256(path, info, i);
        // An empty hash means an empty slot or data that could not be read whole. The heading
        // waits for the first real hash, so a package without one gets no empty section.
        if (hash.empty()) continue;
        if (!bHashes) printf("sha-256 of the images:\n");
        bHashes = true;
        std::string roles = PKG_SlotRoles(board.pstProfile, static_cast<int32_t>(i));
        printf("  %-5zu %-13s %s\n", i, roles.empty() ? "-" : roles.c_str(), hash.c_str());
    }
    for (const std::string &p : problems) printf("broken: %s\n", p.c_str());
}

std::string JsonList(const std::vector<std::string> &v)
{
    std::string s = "[";
    // The separator goes in front of each item but the first, so an empty vector gives "[]".
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + PKG_JsonString(v[i]);
    return s + "]";
}

// The object is written piece by piece, and "problems" closes it without a comma; a new member has
// to go before that line and bring its own. The strings behind the .c_str() calls are temporaries
// that live until the end of their printf, so the pointers must not be stored for later use.
void ShowJson(const std::string &path, const PkgInfo &info, const std::vector<std::string> &problems, const Board &board)
{
    printf("{\n  \"file\": %s,\n  \"size\": %" PRIu64 ",\n", PKG_JsonString(path).c_str(), info.size);
    printf("  \"head\": %s,\n  \"headFields\": %s,\n", PKG_JsonString(info.headText).c_str(), JsonList(info.headFields).c_str());
    // A field the head lacks becomes null, which a reader can tell from an empty one. crcSumText
    // is field 3 as written, whereas crcSum below is a number and present only if bHaveCrcSum is
    // set.
    auto field = [&](size_t i) { return i < info.headFields.size() ? PKG_JsonString(info.headFields[i]) : std::string("null"); };
    printf("  \"inner\": %s,\n  \"pub\": %s,\n  \"crcSumText\": %s,\n", field(0).c_str(), field(2).c_str(), field(3).c_str());
    printf("  \"crcSum\": %s,\n", info.bHaveCrcSum ? std::to_string(info.crcSum).c_str() : "null");
    printf("  \"compat\": %s,\n", JsonList(info.compat).c_str());
    printf("  \"count\": %s,\n", info.bHaveCount ? std::to_string(info.count).c_str() : "null");
    printf("  \"board\": %d,\n  \"entries\": ", board.id);
    // null says that the table was not read; a table that was read but has no entries is written
    // as an empty list.
    if (!info.bTableShown) {
        printf("null,\n");
    } else {
        printf("[");
        for (size_t i = 0; i < info.entries.size(); ++i) {
            const FileStruct &e = info.entries[i];
            std::string roles = PKG_SlotRoles(board.pstProfile, static_cast<int32_t>(i));
            std::string hash = ImageSha256(path, info, i);
            // The comma is put in front of the second and later entries, so nothing has to be
            // taken back after the last one.
            printf("%s\n    {\"slot\": %zu, \"role\": %s, \"name\": %s, \"length\": %u, \"offset\": %u, \"flash\": %u, "
                   "\"sha256\": %s}",
                   i ? "," : "", i, roles.empty() ? "null" : PKG_JsonString(roles).c_str(),
                   PKG_JsonString(EntryName(e)).c_str(), e.FileLength, e.FileOffset, e.FlashOffset,
                   hash.empty() ? "null" : PKG_JsonString(hash).c_str());
        }
        printf("%s],\n", info.entries.empty() ? "" : "\n  ");
    }
    printf("  \"bodyCrc\": %u,\n", info.bodyCrc);
    // Also false when the head has no crcSum; the crcSum member is null in that case, which tells
    // the two apart.
    printf("  \"crcMatch\": %s,\n", info.bHaveCrcSum && info.crcSum == info.bodyCrc ? "true" : "false");
    printf("  \"signature\": %s,\n", SignatureJson(PKG_ReadSignature(path)).c_str());
    printf("  \"problems\": %s\n}\n", JsonList(problems).c_str());
}

// The words of show, verify and extract: one package, then the options.
struct CommandWords {
    // The first word that is not an option. ParseWords ends in Usage when there is none, so the
    // commands need not test for it.
    std::string path;
    // The words after the package: extract allows one, its role or slot, while show and verify
    // allow none.
    std::vector<std::string> operands;
    bool bJson = false;
    std::string board;      // --board
    std::string installed;  // --installed
    std::string boardId;    // --board-id
    std::string out;        // -o
    std::vector<std::string> trust;  // --trust
};

// The common parser of show, verify and extract. pszOptions lists the options the command takes
// and maxOperands says how many words may follow the package; options and words may be mixed in
// any order.
CommandWords ParseWords(int argc, char **argv, const char *pszOptions, size_t maxOperands, const char *pszHelp)
{
    CommandWords w;
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string *field) {
            // The list is searched for the option with a blank on both sides, so whole words
            // match: in " --json --board-id " the option --board is not found although --board-id
            // begins with it. A list must therefore keep its leading and trailing blank.
            if (!strstr(pszOptions, (" " + a + " ").c_str())) Usage("unknown " + std::string(g_pszCommand) + " option \"" + a + "\"");
            if (i + 1 >= argc) Usage(a + " needs a value");
            *field = argv[++i];
        };
        // Help ends the program during the scan, so it works without a package, provided no
        // earlier word was refused.
        if (a == "-h" || a == "--help") {
            fputs(pszHelp, stdout);
            exit(0);
        } else if (a == "--json" && strstr(pszOptions, " --json ")) {
            w.bJson = true;
        } else if (a == "--board") {
            value(&w.board);
        } else if (a == "--installed") {
            value(&w.installed);
        } else if (a == "--board-id") {
            value(&w.boardId);
        } else if (a == "-o") {
            value(&w.out);
        } else if (a == "--trust") {
            // The element must exist before value can fill it. If the word is missing, value ends
            // the program, so CheckTrust does not see an element without a path given for it.
            w.trust.emplace_back();
            value(&w.trust.back());
        } else if (!a.empty() && a[0] == '-') {
            // --json also lands here for extract, whose list does not name it.
            Usage("unknown " + std::string(g_pszCommand) + " option \"" + a + "\"");
        } else {
            words.push_back(a);
        }
    }
    if (words.empty()) Usage(std::string(g_pszCommand) + " needs a package");
    // With maxOperands 0 and the words "a" and "b", the size 2 exceeds 1 and words[1], "b", is the
    // one reported.
    if (words.size() > 1 + maxOperands) Usage("unexpected word \"" + words[1 + maxOperands] + "\"");
    w.path = words[0];
    w.operands.assign(words.begin() + 1, words.end());
    return w;
}

int Show(int argc, char **argv)
{
    // Made before the words are read, because ParseWords prints it itself. It therefore describes
    // the board of this build, whatever --board-id says; verify and extract do the same.
    std::string help = Help(kShowHelp, SelectBoard(""));
    CommandWords w = ParseWords(argc, argv, " --json --board-id ", 0, help.c_str());
    Board board = SelectBoard(w.boardId);
    PkgInfo info;
    std::string err;
    if (PKG_InspectPackage(w.path, &info, &err) != 0) Die(err);
    std::vector<std::string> problems = PKG_PackageProblems(info);
    if (w.bJson)
        ShowJson(w.path, info, problems, board);
    else
        ShowText(w.path, info, problems, board);
    // Problems do not stop the output: a package that can be inspected is shown in full, and the
    // finding goes into the exit status.
    return problems.empty() ? PKG_STATUS_OK : PKG_STATUS_BROKEN;
}

// Whether the package carries a signature, for verify: "signed by key ID
// 1a2b3c4d5e6f7081" or "unsigned" (or what is wrong with its trailer). Which
// recorders take it is --trust's question.
std::string SignedText(const PkgSignature &sig)
{
    // A shorter wording than SignatureText, which show uses and which adds the number of signed
    // bytes.
    if (sig.status == SIG_OK) return "signed by key ID " + sig.keyId;
    if (sig.status == SIG_ABSENT) return "unsigned";
    return std::string(UPDATE_SigReason(sig.status)) + (sig.keyId.empty() ? "" : " (key ID " + sig.keyId + ")");
}

struct SigVerdict {
    // status starts as SIG_OK, so it means nothing until this is true; code that reads a verdict
    // has to test bChecked first.
    bool bChecked = false;
    SigStatus status = SIG_OK;
    std::string keyId;
};

// The recorder's signature check with the given public keys in its trust
// directory; not checked without --trust.
SigVerdict CheckTrust(const std::string &path, const std::vector<std::string> &keys)
{
    SigVerdict sig;
    // Without keys there is nothing to check against, and bChecked stays false, which Verify
    // reports as null or not at all.
    if (keys.empty()) return sig;
    SIG_KEYRING_S ring;
    std::string err;
    // A key file that cannot be loaded is a mistake on the command line and not in the package, so
    // it ends as a usage error and not as a missing signature.
    if (PKG_LoadKeys(keys, &ring, &err) != 0) Usage(err);
    unsigned char id[SIG_KEY_ID_LEN];
    sig.bChecked = true;
    sig.status = UPDATE_VerifyPackageFile(path.c_str(), &ring, id);
    static constexpr unsigned char kNone[SIG_KEY_ID_LEN] = {};
    if (memcmp(id, kNone, sizeof id) != 0) {
        char text[SIG_KEY_ID_TEXT_LEN];
        UPDATE_SigKeyIdText(id, text);
        sig.keyId = text;
    }
    return sig;
}

// Gathers its findings first and prints them afterwards: PKG_Verify judges soundness, board and
// version, PKG_ReadSignature tells what the trailer says, and CheckTrust compares it with the
// given keys. v.status carries the gravest finding to the exit status, so changes to it have to be
// made before either kind of output starts.
int Verify(int argc, char **argv)
{
    std::string help = Help(kVerifyHelp, SelectBoard(""));
    CommandWords w = ParseWords(argc, argv, " --json --board --installed --board-id --trust ", 0, help.c_str());
    if (!w.installed.empty() && w.board.empty()) Usage("--installed needs --board TYPE (the recorder checks both)");
    Board board = SelectBoard(w.boardId);
    PkgInfo info;
    PkgVerdict v;
    std::string err;
    if (PKG_Verify(w.path, board.id, w.board.empty() ? nullptr : w.board.c_str(), w.installed.empty() ? nullptr : w.installed.c_str(),
                   &info, &v, &err) != 0) {
        // With --json a package that cannot be read still yields an object, so a script can parse
        // the output in this case too. It has fewer members than the one below: signature, board,
        // installed and trust are absent.
        if (!w.bJson) Die(err);
        printf("{\n  \"file\": %s,\n  \"sound\": false,\n  \"problems\": [%s],\n  \"status\": %d\n}\n",
               PKG_JsonString(w.path).c_str(), PKG_JsonString(err).c_str(), PKG_STATUS_BROKEN);
        return PKG_STATUS_BROKEN;
    }
    const std::string &reason = v.reason;
    const PkgSignature carried = PKG_ReadSignature(w.path);
    SigVerdict sig = CheckTrust(w.path, w.trust);
    // Status 1 stays, while 0, 3 and 4 give way to 5. A package that neither lists the board nor
    // carries a signature by a given key thus ends with 5, and the board finding is still printed.
    if (sig.bChecked && sig.status != SIG_OK && v.status != PKG_STATUS_BROKEN) v.status = PKG_STATUS_UNSIGNED;
    // The version decision alone does not make the recorder take a package
    // it would refuse as broken, too large or not signed by a trusted key.
    const bool bTakes = v.iDecision == 0 && v.problems.empty() && (!sig.bChecked || sig.status == SIG_OK);
    if (w.bJson) {
        printf("{\n  \"file\": %s,\n  \"sound\": %s,\n  \"problems\": %s,\n", PKG_JsonString(w.path).c_str(),
               v.problems.empty() ? "true" : "false", JsonList(v.problems).c_str());
        // badBlocksKnown is fixed at false, since bad blocks belong to the single device's flash,
        // which a check on the host does not see.
        printf("  \"layout\": {\"boardId\": %d, \"badBlocksKnown\": false},\n", v.boardId);
        printf("  \"signature\": {\"signed\": %s, \"keyId\": %s, \"text\": %s},\n",
               carried.status == SIG_OK ? "true" : "false",
               carried.keyId.empty() ? "null" : PKG_JsonString(carried.keyId).c_str(),
               PKG_JsonString(SignedText(carried)).c_str());
        // For board, installed and trust, null means that the question was not asked, which
        // differs from a false inside the object.
        if (v.bBoardChecked)
            printf("  \"board\": {\"type\": %s, \"listed\": %s},\n", PKG_JsonString(w.board).c_str(), v.bListed ? "true" : "false");
        else
            printf("  \"board\": null,\n");
        // accepted follows bTakes and not iDecision, so a newer package that is broken or fails
        // the trust check shows decision 0 together with accepted false.
        if (v.bInstalledChecked)
            printf("  \"installed\": {\"file\": %s, \"pub\": %s, \"decision\": %d, \"accepted\": %s, \"reason\": %s, "
                   "\"format\": %s, \"log\": %s},\n",
                   PKG_JsonString(w.installed).c_str(), PKG_JsonString(v.installedPub).c_str(), v.iDecision,
                   bTakes ? "true" : "false", v.iDecision == 0 ? "null" : PKG_JsonString(reason).c_str(),
                   v.installedFormat.empty() ? "null" : PKG_JsonString(v.installedFormat).c_str(),
                   JsonList(v.log).c_str());
        else
            printf("  \"installed\": null,\n");
        if (sig.bChecked)
            printf("  \"trust\": {\"trusted\": %s, \"keyId\": %s, \"reason\": %s},\n", sig.status == SIG_OK ? "true" : "false",
                   sig.keyId.empty() ? "null" : PKG_JsonString(sig.keyId).c_str(),
                   PKG_JsonString(UPDATE_SigReason(sig.status)).c_str());
        else
            printf("  \"trust\": null,\n");
        printf("  \"status\": %d\n}\n", v.status);
        // The JSON output ends here, so a finding added to the text below needs its own member
        // above.
        return v.status;
    }
    if (v.problems.empty()) {
        printf("%s: sound (crcSum %u matches the body)\n", w.path.c_str(), info.crcSum);
    } else {
        for (const std::string &p : v.problems) printf("%s: broken: %s\n", w.path.c_str(), p.c_str());
    }
    printf("images checked against the flash layout of board %d; bad blocks are not known here (the recorder "
           "checks its good blocks before it erases)\n",
           v.boardId);
    printf("signature: %s\n", SignedText(carried).c_str());
    if (v.bBoardChecked) printf("board %s: %s\n", w.board.c_str(), v.bListed ? "listed" : "not listed");
    if (v.bInstalledChecked) {
        // A head with too few fields has no PubVersion, so the size is tested before the index is
        // used and empty text stands in for it.
        const char *pszPub = info.headFields.size() > PKG_HEAD_PUB ? info.headFields[PKG_HEAD_PUB].c_str() : "";
        if (bTakes)
            printf("installed %s: the recorder takes the package (PubVersion %s is newer)\n", v.installedPub.c_str(),
                   pszPub);
        else if (v.iDecision == 0)
            printf("installed %s: PubVersion %s is newer, but the recorder refuses the broken package\n",
                   v.installedPub.c_str(), pszPub);
        else
            printf("installed %s: the recorder refuses the package: %s\n", v.installedPub.c_str(), reason.c_str());
        // The recorder calls a version file it cannot compare "not newer";
        // the release engineer needs to hear that the file is at fault.
        if (!v.installedFormat.empty()) printf("installed: wrong version file format: %s\n", v.installedFormat.c_str());
    }
    if (sig.bChecked) {
        if (sig.status == SIG_OK)
            printf("trust: signed by trusted key %s\n", sig.keyId.c_str());
        else
            printf("trust: a recorder with these keys refuses the package: %s (key %s)\n", UPDATE_SigReason(sig.status),
                   sig.keyId.empty() ? "none" : sig.keyId.c_str());
    }
    return v.status;
}

int Extract(int argc, char **argv)
{
    std::string help = Help(kExtractHelp, SelectBoard(""));
    CommandWords w = ParseWords(argc, argv, " --board-id -o ", 1, help.c_str());
    if (w.operands.empty()) Usage("extract needs a role or slot after the package");
    if (w.out.empty()) Usage("extract needs -o FILE");
    Board board = SelectBoard(w.boardId);
    const std::string &what = w.operands[0];
    int32_t slot = Slot(board, what);
    PkgInfo info;
    std::string err;
    if (PKG_InspectPackage(w.path, &info, &err) != 0) Die(err);
    // No count, a table that was not read, and a slot behind the last entry all end here. They
    // have to be ruled out before entries is indexed below.
    if (!info.bHaveCount || !info.bTableShown || static_cast<uint32_t>(slot) >= info.entries.size())
        Die(w.path + ": slot " + std::to_string(slot) + " is not in the sub-image table (" +
            std::to_string(info.bHaveCount ? info.count : 0) + " entries)");
    const FileStruct &e = info.entries[static_cast<size_t>(slot)];
    // For these two members a length of 0 means the package does not carry them.
    if (e.FileLength == 0 && (what == "update" || what == "custom"))
        Die(w.path + ": the package carries no " + what + " image (slot " + std::to_string(slot) + " has length 0)");
    // An empty slot given by number, or by a role other than those two, gets this far with length
    // 0, because the test above compares the word as it was typed.
    if (PKG_ExtractEntry(w.path, e, w.out, &err) != 0) Die(w.path + ": slot " + std::to_string(slot) + ": " + err);
    return 0;
}

int Keygen(int argc, char **argv)
{
    std::string name;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            fputs(kKeygenHelp, stdout);
            return 0;
        }
        // The loop knows just help and -o; a repeated -o replaces the earlier name.
        if (a != "-o") Usage("unexpected word \"" + a + "\"");
        if (i + 1 >= argc) Usage("-o needs a value");
        name = argv[++i];
    }
    // The name is a stem and not a file: "-o release" stands for release.key and release.pub.
    if (name.empty()) Usage("keygen needs -o NAME");
    std::string keyId, err;
    if (PKG_KeyGen(name, &keyId, &err) != 0) Die(err);
    printf("%s.key (secret), %s.pub: key %s\n", name.c_str(), name.c_str(), keyId.c_str());
    return 0;
}

int Sign(int argc, char **argv)
{
    std::string file, key, out;
    bool bDetached = false;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        // The lambda holds i by reference and moves it on to the value, so the loop does not read
        // that word again as an option or a file.
        auto value = [&](std::string *field) {
            if (i + 1 >= argc) Usage(a + " needs a value");
            *field = argv[++i];
        };
        if (a == "-h" || a == "--help") {
            fputs(kSignHelp, stdout);
            return 0;
        } else if (a == "--key") {
            value(&key);
        } else if (a == "-o") {
            value(&out);
        } else if (a == "--detached") {
            bDetached = true;
        } else if (!a.empty() && a[0] == '-') {
            Usage("unknown sign option \"" + a + "\"");
        } else if (file.empty()) {
            // The first plain word is the package or image; a second one is refused, so one call
            // signs one file.
            file = a;
        } else {
            Usage("unexpected word \"" + a + "\"");
        }
    }
    if (file.empty()) Usage(bDetached ? "sign --detached needs an image" : "sign needs a package");
    if (key.empty()) Usage("sign needs --key NAME.key");
    // The name of a detached signature is derived from the image, so an -o would have no effect;
    // it is refused and not silently dropped.
    if (bDetached && !out.empty()) Usage("sign --detached writes IMAGE.sig; -o does not apply");
    std::string keyId, err;
    if (bDetached) {
        if (PKG_SignImage(file, key, &keyId, &err) != 0) Die(err);
        printf("%s%s: signed by key %s\n", file.c_str(), SIG_DETACHED_SUFFIX, keyId.c_str());
        return 0;
    }
    // Without -o the package is signed in place. That relies on PKG_SignPackage accepting its
    // input as the output path.
    if (out.empty()) out = file;
    if (PKG_SignPackage(file, key, out, &keyId, &err) != 0) Die(err);
    PkgInfo info;
    // The file is read back because signing changes its size and crcSum. A failure here gives
    // status 1 although the output has been written.
    if (PKG_InspectPackage(out, &info, &err) != 0) Die(err);
    printf("%s: %llu bytes, crcSum %u, signed by key %s\n", out.c_str(), static_cast<unsigned long long>(info.size),
           info.bodyCrc, keyId.c_str());
    return 0;
}

int HelpCommand(int argc, char **argv)
{
    Board board = SelectBoard("");
    // argv is null when main calls this for -h or --help, so argc has to be tested before argv is
    // touched.
    std::string topic = argc > 0 ? argv[0] : "";
    if (argc > 1) Usage("unexpected word \"" + std::string(argv[1]) + "\"");
    if (topic.empty() || topic == "-h" || topic == "--help") {
        fputs(kMainHelp, stdout);
    } else if (topic == "build") {
        fputs(Help(kBuildHelp, board).c_str(), stdout);
    } else if (topic == "verify") {
        fputs(Help(kVerifyHelp, board).c_str(), stdout);
    } else if (topic == "show") {
        fputs(Help(kShowHelp, board).c_str(), stdout);
    } else if (topic == "extract") {
        fputs(Help(kExtractHelp, board).c_str(), stdout);
    } else if (topic == "keygen") {
        fputs(kKeygenHelp, stdout);
    } else if (topic == "sign") {
        fputs(kSignHelp, stdout);
    } else if (topic == "roles") {
        printf("Slots of the roles on each board (--board-id N; this build's board is %d):\n", BOARD_ID_ACTIVE);
        // Walks the ids that SelectBoard names in its message; an id without a profile is passed
        // over.
        for (int32_t id = 0; id <= 9; ++id) {
            const BoardProfile *p = PKG_BoardProfile(id);
            if (p) printf("  board %d: %s\n", id, PKG_RoleList(p).c_str());
        }
    } else {
        Usage("no help for \"" + topic + "\" (commands: build, verify, show, extract, keygen, sign; or roles)");
    }
    return 0;
}

}  // namespace

// Options that take the next word as their value in any command; a word
// after one of them is a value, never split below.
bool TakesValue(const std::string &word)
{
    // Tested by itself, because "-o" does not begin with "--" and the next line would turn it
    // down.
    if (word == "-o") return true;
    if (word.compare(0, 2, "--") != 0) return false;
    const PkgOption *o = PKG_FindBuildOption(word.substr(2));
    // The options of build come from their own table, while those of the other commands are listed
    // here by hand. A new one that takes a value has to be added, or a value such as "--a=b"
    // behind it would be split in two.
    return (o && o->bValue) || word == "--board" || word == "--installed" || word == "--board-id" ||
           word == "--trust" || word == "--key";
}

// "--opt=value" as the two words "--opt value", for every command and every
// option, before the commands read their words.
std::vector<char *> SplitOptionValues(int argc, char **argv, std::vector<std::string> *pStore)
{
    // words keeps pointers into these strings, so the vector must not reallocate once the first
    // pointer is taken; moving the strings could leave the pointers dangling. One word adds at
    // most two strings, hence twice argc.
    pStore->reserve(static_cast<size_t>(argc) * 2);
    std::vector<char *> words;
    bool bValueNext = false;
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        const size_t eq = word.find('=');
        // "--image=3=a.bin" is cut at the first '=' into "--image" and "3=a.bin". eq > 2 demands a
        // name behind the dashes. A word that is the value of the option before it stays whole,
        // even if it looks like "--x=y".
        if (!bValueNext && word.compare(0, 2, "--") == 0 && eq != std::string::npos && eq > 2) {
            pStore->push_back(word.substr(0, eq));
            words.push_back(pStore->back().data());
            pStore->push_back(word.substr(eq + 1));
            words.push_back(pStore->back().data());
            // The value came along with its option, so the following word is looked at as an
            // option again.
            bValueNext = false;
            continue;
        }
        words.push_back(argv[i]);
        // A word that was itself a value does not announce another one: in "-o -o a" the second -o
        // is the value, and "a" is an ordinary word.
        bValueNext = !bValueNext && TakesValue(word);
    }
    // Keeps the convention that argv ends with a null pointer. main leaves this element out of
    // argc.
    words.push_back(nullptr);
    return words;
}

int main(int argc, char **argv)
{
    // Owns the split words that argv points into from here on, so it has to live until the command
    // has returned.
    std::vector<std::string> store;
    std::vector<char *> words = SplitOptionValues(argc, argv, &store);
    argc = static_cast<int>(words.size()) - 1;
    argv = words.data();
    if (argc < 2) Usage("no command (build, verify, show, extract, keygen, sign or help)");
    std::string cmd = argv[1];
    if (cmd == "--version" || cmd == "-V") {
        printf("pkgtool %s (packages for update %s)\n", UPDATE_TOOL_VERSION, UPDATE_TOOL_VERSION);
        return 0;
    }
    if (cmd == "-h" || cmd == "--help") return HelpCommand(0, nullptr);
    static const struct {
        const char *name;
        int (*run)(int, char **);
    } kCommands[] = {{"build", Build}, {"verify", Verify}, {"show", Show}, {"extract", Extract},
                     {"keygen", Keygen}, {"sign", Sign}, {"help", HelpCommand}};
    for (const auto &c : kCommands) {
        if (cmd != c.name) continue;
        // Set before the command runs, since its first word may already end in Usage. For help it
        // stays null, so the hint is 'pkgtool --help' and not 'pkgtool help --help'.
        g_pszCommand = c.run == HelpCommand ? nullptr : c.name;
        // The program name and the command are taken off, so index 0 in a command is the first
        // word after its own name.
        return c.run(argc - 2, argv + 2);
    }
    // Usage does not return, so no exit status has to be chosen here.
    Usage("unknown command \"" + cmd + "\" (build, verify, show, extract, keygen, sign or help)");
}
