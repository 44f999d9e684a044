// Applying a customization archive: unpack below /tmp, then manufacturing
// information, configuration information, boot logo and resources, each one
// on its own (a failed piece does not stop the next).
#include "custom/custom.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "platform.h"
#include "runtime/exec.h"
#include "runtime/fd.h"
#include "runtime/io.h"
#include "runtime/shell.h"
#include "runtime/log.h"

static constexpr const char kLogUnit[] = "update";

namespace {

constexpr size_t MANU_LINE_LEN = 512;  // 511 characters and the NUL

struct CarriedKey {
    const char *pszName;
    size_t len;  // characters compared
};
constexpr CarriedKey kCarriedKeys[] = {
    {"DEVICE_SERIAL_NUMBER", 20},
    {"MAC_ADDRESS", 11},
    {"BOARD_SERIAL_NUMBER", 19},
};

bool Exists(const char *pszPath) { return access(pszPath, F_OK) == 0; }

std::string Join(const char *pszDir, const char *pszName) { return std::string(pszDir) + "/" + pszName; }

// Logs a command (log only) and runs it through the shell.
int RunLogged(const std::string &cmd)
{
    UPDATE_LOG("%s", cmd.c_str());
    return FUNC_System(cmd.c_str());
}

// A basic regular expression that matches the text literally.
std::string LiteralPattern(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (strchr(".[]*^$\\", c)) out += '\\';
        out += c;
    }
    return out;
}

// The device's own line for an identity key: the first line of the nvram
// listing that begins with the key, newline included. False when there is
// none or it cannot be read.
bool ReadNvramLine(const char *pszNvram, const char *pszKey, char *pszLine, size_t size)
{
    // The key reaches grep as one word, as a literal at the start of a line,
    // behind -e so it can never read as an option.
    if (strchr(pszKey, '\n')) return false;
    std::string cmd = "cat " + UPDATE_ShellWord(pszNvram) + " | grep -e " + UPDATE_ShellWord("^" + LiteralPattern(pszKey));
    if (UPDATE_ReadCmdLine(cmd.c_str(), pszLine, size) <= 0) return false;
    size_t n = strlen(pszLine);
    // A last line without its newline (or one cut at the buffer) must not
    // run into the next line of the file.
    if (pszLine[n - 1] != '\n') {
        if (n + 1 >= size) n = size - 2;
        pszLine[n] = '\n';
        pszLine[n + 1] = '\0';
    }
    return true;
}

// The unpacked archive must leave /tmp room for the rest of the update (the
// packed resources, the status files, the flash tools' own work).
constexpr uint64_t kTmpMargin = 1024 * 1024;

bool FitsInTmp(uint64_t ulUnpacked)
{
    struct statfs st {};
    if (statfs(platform::kTmpDir, &st) != 0) {
        UPDATE_LOG("custom archive refused: free space of %s unknown (%s)", platform::kTmpDir, strerror(errno));
        return false;
    }
    uint64_t ulFree = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
    if (ulUnpacked + kTmpMargin <= ulFree) return true;
    UPDATE_LOG("custom archive refused: it unpacks to %llu bytes, %s has %llu free (%llu kept in reserve)",
               static_cast<unsigned long long>(ulUnpacked), platform::kTmpDir,
               static_cast<unsigned long long>(ulFree), static_cast<unsigned long long>(kTmpMargin));
    return false;
}

// What an unpack made, in the order it made it; removed again unless kept.
class MadeFiles {
public:
    MadeFiles() = default;
    MadeFiles(const MadeFiles &) = delete;
    MadeFiles &operator=(const MadeFiles &) = delete;
    ~MadeFiles()
    {
        if (bKept_) return;
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            if (unlink(it->c_str()) != 0) rmdir(it->c_str());
    }
    void Add(std::string path) { made_.push_back(std::move(path)); }
    void Keep() { bKept_ = true; }

private:
    std::vector<std::string> made_;
    bool bKept_ = false;
};

// A directory at path: made (and noted) when missing; an existing one must
// be a directory itself, not a link to one.
bool MakeDirectory(const std::string &path, MadeFiles *pMade)
{
    if (mkdir(path.c_str(), 0755) == 0) {
        pMade->Add(path);
        return true;
    }
    struct stat st {};
    return errno == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directories leading to a member's path below the work directory.
bool MakeParents(const std::string &relative, MadeFiles *pMade)
{
    for (size_t pos = relative.find('/'); pos != std::string::npos; pos = relative.find('/', pos + 1))
        if (!MakeDirectory(Join(platform::kTmpDir, relative.substr(0, pos).c_str()), pMade)) return false;
    return true;
}

// Copies exactly ulSize bytes of the stream into fd; false when the stream
// ends first or the file takes no more.
bool CopyExactly(FILE *pIn, int fd, uint64_t ulSize)
{
    char buf[64 * 1024];
    while (ulSize > 0) {
        const size_t want = ulSize < sizeof buf ? static_cast<size_t>(ulSize) : sizeof buf;
        const size_t got = fread(buf, 1, want, pIn);
        if (got == 0) return false;
        if (UPDATE_WriteAll(fd, buf, got) != static_cast<ssize_t>(got)) return false;
        ulSize -= got;
    }
    return true;
}

// One member's bytes from unzip's output into its file.
bool UnpackMember(FILE *pIn, const CustomMember &m, MadeFiles *pMade)
{
    if (!MakeParents(m.path, pMade)) {
        UPDATE_LOG("custom archive: cannot make the directories of %s: %s", m.path.c_str(), strerror(errno));
        return false;
    }
    const std::string path = Join(platform::kTmpDir, m.path.c_str());
    if (m.bDirectory) return MakeDirectory(path, pMade);
    // A file already there is what unzip would stop and ask about.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     m.mode & 0777 ? m.mode & 0777 : 0644));
    if (!fd) {
        UPDATE_LOG("custom archive: cannot create %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    pMade->Add(path);
    if (CopyExactly(pIn, fd.get(), m.ulSize)) return true;
    UPDATE_LOG("custom archive: %s did not unpack to its %u bytes", m.path.c_str(), m.ulSize);
    return false;
}

// Unpacks the "oem/" members: unzip inflates them to a pipe, and each
// member's file gets exactly the bytes the central directory declares, so the
// unpack never writes more than the room check allowed. Output beyond the
// declared bytes, too little of it or a failed unzip fails the unpack, and
// what it made is removed. 0, unzip's result when unzip alone failed, or -1.
int UnpackOem(const char *pszArchive, const std::vector<CustomMember> &members)
{
    MadeFiles made;
    if (!MakeDirectory(platform::kOemDir, &made)) {
        UPDATE_LOG("custom archive: cannot make %s: %s", platform::kOemDir, strerror(errno));
        return -1;
    }
    // Whatever unzip would ask gets no answer but the end of its input,
    // never the operator's terminal.
    const std::string cmd = "unzip -p " + UPDATE_ShellWord(pszArchive) + " " +
                            UPDATE_ShellWord(std::string(platform::kOemMembers) + "*") + " </dev/null";
    UPDATE_LOG("%s .", cmd.c_str());
    CmdOutput out(cmd.c_str());
    if (!out) return -1;
    bool bWhole = true;
    for (const CustomMember &m : members)
        if (!(bWhole = UnpackMember(out.get(), m, &made))) break;
    if (bWhole && fgetc(out.get()) != EOF) {
        UPDATE_LOG("custom archive: its members unpack to more than the sizes they declare");
        bWhole = false;
    }
    const int iResult = out.Finish();  // unzip ends on the closed pipe if more was coming
    if (!bWhole) return -1;
    if (iResult != 0) return iResult;
    made.Keep();
    return 0;
}

}  // namespace

std::string_view UPDATE_ManuLineKey(std::string_view line)
{
    size_t start = line.find_first_not_of(':');
    if (start == std::string_view::npos) return {};
    line.remove_prefix(start);
    return line.substr(0, line.find(':'));
}

const char *UPDATE_CarriedKey(std::string_view key)
{
    for (const CarriedKey &k : kCarriedKeys)
        if (key.substr(0, k.len) == std::string_view(k.pszName, k.len)) return k.pszName;
    return nullptr;
}

int UPDATE_AdaptManuInfoWith(const char *pszSource, const char *pszDest, const char *pszNvram)
{
    UniqueFile src(fopen(pszSource, "re"));
    if (!src) {
        UPDATE_LOG_ECHO("Read MaunInfoFile: %s failed", pszSource);
        return -1;
    }
    FUNC_System(("rm -rf " + UPDATE_ShellWord(pszDest)).c_str());
    UniqueFd dst(open(pszDest, O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0777));
    if (!dst) {
        UPDATE_LOG_ECHO("Write MaunInfoFile: %s failed", pszDest);
        return -1;
    }
    char szLine[MANU_LINE_LEN];
    char szDevice[MANU_LINE_LEN];
    for (;;) {
        memset(szLine, 0, sizeof szLine);
        if (!fgets(szLine, sizeof szLine, src.get())) break;
        const char *pszOut = szLine;
        const char *pszKey = UPDATE_CarriedKey(UPDATE_ManuLineKey(szLine));
        if (pszKey && ReadNvramLine(pszNvram, pszKey, szDevice, sizeof szDevice)) pszOut = szDevice;
        size_t len = strlen(pszOut);
        if (UPDATE_WriteAll(dst.get(), pszOut, len) != static_cast<ssize_t>(len)) {
            UPDATE_LOG_ECHO("Write MaunInfoFile: %s failed", pszDest);
            return -1;
        }
    }
    return 0;
}

int UPDATE_AdaptManuInfo(const char *pszSource, const char *pszDest)
{
    return UPDATE_AdaptManuInfoWith(pszSource, pszDest, platform::kProcNvram);
}

int UPDATE_LoadManuInfo(const char *pszFile)
{
    UPDATE_LOG("UPDATE_LoadManuInfo file : %s.", pszFile);
    if (!Exists(pszFile)) return 0;
    int iRet = UPDATE_AdaptManuInfo(pszFile, platform::kManuInfoTmp);
    if (iRet != 0) {
        UPDATE_LOG("UPDATE_AdaptManuInfo file failed: %s.", pszFile);
        return iRet;
    }
    return RunLogged(std::string(platform::kLoadTools) + " " + UPDATE_ShellWord(platform::kManuInfoTmp) + " ManuInfo");
}

int UPDATE_LoadCfgInfo(const char *pszFile)
{
    if (!Exists(pszFile)) return 0;
    return RunLogged(std::string(platform::kLoadTools) + " " + UPDATE_ShellWord(pszFile) + " CfgInfo");
}

int UPDATE_LoadLogoFile(const char *pszName)
{
    std::string from = Join(platform::kOemDir, pszName);
    if (!Exists(from.c_str())) return 0;
    std::string mv = "mv " + UPDATE_ShellWord(from) + " " + platform::kTmpDir + "/";
    FUNC_System(mv.c_str());
    return RunLogged(std::string(platform::kFlashTool) + " w " + UPDATE_ShellWord(Join(platform::kTmpDir, pszName)));
}

int UPDATE_LoadResFile(const char *pszName)
{
    if (!Exists(Join(platform::kOemDir, pszName).c_str())) return 0;
    std::string pack = Join(platform::kTmpDir, platform::kResPackName);
    std::string tar = "cd " + UPDATE_ShellWord(platform::kOemDir) + ";tar zcvf " + UPDATE_ShellWord(pack) + " " +
                      UPDATE_ShellWord(pszName) + ";cd -";
    FUNC_System(tar.c_str());
    return RunLogged(std::string(platform::kFlashTool) + " w " + UPDATE_ShellWord(pack));
}

int UPDATE_LoadCustom(const char *pszArchive)
{
    // Only the archive's "oem/" members are unpacked: /tmp also holds the
    // applet host and the RAM copy of this tool, which the update runs next.
    uint64_t ulUnpacked = 0;
    std::vector<CustomMember> members;
    const bool bSound = UPDATE_CheckCustomArchive(pszArchive, &ulUnpacked, &members) && FitsInTmp(ulUnpacked);
    const int iRet = bSound ? UnpackOem(pszArchive, members) : -1;
    if (iRet != 0) {
        UPDATE_LOG("tar file %s failed.", pszArchive);
        return iRet;
    }
    if (UPDATE_LoadManuInfo(platform::kManuInfo) != 0) UPDATE_LOG("UPDATE_LoadManuInfo failed.");
    if (UPDATE_LoadCfgInfo(platform::kOemCfgInfo) != 0) UPDATE_LOG("UPDATE_LoadCfgInfo failed.");
    if (UPDATE_LoadLogoFile(platform::kBootLogoName) != 0)
        UPDATE_LOG("UPDATE_LoadLogoFile %s failed.", platform::kBootLogoName);
    if (UPDATE_LoadResFile(platform::kResName) != 0) UPDATE_LOG("UPDATE_LoadLogoFile %s failed.", platform::kResName);
    return 0;
}
