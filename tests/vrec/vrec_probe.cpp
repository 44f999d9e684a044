// Runs pieces of the tool inside the virtual recorder for the scenarios in
// this directory.
//
//   vrec_probe probes             one line: yaffs2 jffs2 squashfs ubi count
//   vrec_probe kill-gc            UPDATE_KillJffs2Gc
//   vrec_probe nvram-set NAME VALUE   SetEnvToFlash
//   vrec_probe nvram-bad          an unknown request, to see it refused
//   vrec_probe env-need INNER PUB     UPDATE_NeedUpdateEnv on the device's files
//   vrec_probe env-rewrite PUB    UPDATE_UpdateEnv for a package public version
//   vrec_probe language           UPDATE_LoadLanguageCfg
//   vrec_probe custom ARCHIVE     UPDATE_LoadCustom
//   vrec_probe zip OUT NAME=FILE...   a zip archive of stored members (NAME/ a directory;
//                                 NAME~=FILE.gz a member deflated as the gzip file holds it;
//                                 NAME~N=FILE.gz the same, its size given as N bytes)
//   vrec_probe write-flash BOARD DEVICE IMAGE FILE_OFFSET LENGTH FLASH_OFFSET
//   vrec_probe write-file  BOARD DEVICE IMAGE FILE_OFFSET LENGTH FLASH_OFFSET
//                                 the package or file writer on board BOARD's profile
//   vrec_probe slave BOARD TYPE PACKAGE
//                                 the slave images of a run of TYPE from PACKAGE
//   vrec_probe load-image BOARD WORD...
//                                 the single-image load of the command line
//                                 "update WORD..." (without its reboot)
//   vrec_probe tamper PACKAGE OFFSET
//                                 flips the low bit of the byte at OFFSET and
//                                 makes crcSum match the body again
//   vrec_probe pty OUT COMMAND WORD...
//                                 COMMAND on a pseudo-terminal (standard input,
//                                 output and error), everything it shows copied
//                                 into OUT; the command's exit status
//   vrec_probe pages IMAGE DEVICE PAGE
//                                 each PAGE bytes of IMAGE against the device at
//                                 the same offset: "written N erased N torn N"
//                                 (a torn page is neither the image's nor erased)
// From env-need on they log to /var/log/update.log (the last four to
// $VREC_PROBE_LOG when it is set) and print their result as "rc=N".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "app/args.h"
#include "board.h"
#include "bootenv/update_nvram.h"
#include "custom/custom.h"
#include "custom/language.h"
#include "engine/load_image.h"
#include "engine/run_flash.h"
#include "engine/slave.h"
#include "engine/update_run.h"
#include "flash/board_tables.h"
#include "flash/flash_writer.h"
#include "flash/mtd_probe.h"
#include "package/package.h"
#include "platform.h"
#include "runtime/text.h"
#include "runtime/log.h"
#include "version/decision.h"
#include "zip_test_util.h"

namespace {

int NvramSet(const char *pszName, const char *pszValue)
{
    NVRAM_VALUE_S stValue{};
    UPDATE_CopyText(stValue.szName, pszName);
    UPDATE_CopyText(stValue.szValue, pszValue);
    return SetEnvToFlash(&stValue) == 0 ? 0 : 1;
}

uint32_t GzLe32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

// A gzip file as a deflated member: its deflate stream, and the CRC and size
// of the plain data from its trailer. False when it is no gzip file.
bool FromGzip(const std::string &name, const std::string &gz, ziptest::Member *pstMember)
{
    if (gz.size() < 18 || gz.compare(0, 3, "\x1f\x8b\x08") != 0) return false;
    const unsigned flags = static_cast<unsigned char>(gz[3]);
    size_t at = 10;
    if (flags & 4) at += 2 + (static_cast<unsigned char>(gz[at]) | static_cast<unsigned char>(gz[at + 1]) << 8);
    for (unsigned flag : {8u, 16u})
        if (flags & flag) at = gz.find('\0', at) + 1;
    if (flags & 2) at += 2;
    if (at == 0 || at > gz.size() - 8) return false;
    *pstMember = ziptest::File(name, gz.substr(at, gz.size() - 8 - at));
    pstMember->bDeflated = true;
    pstMember->plainCrc = GzLe32(gz, gz.size() - 8);
    pstMember->plainSize = GzLe32(gz, gz.size() - 4);
    return true;
}

int MakeZip(int argc, char **argv)
{
    std::vector<ziptest::Member> members;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            members.push_back(ziptest::Dir(arg));
            continue;
        }
        FILE *f = fopen(arg.c_str() + eq + 1, "rb");
        if (!f) return 1;
        std::string data;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
        fclose(f);
        // NAME~=FILE.gz: the gzip file's data, deflated as it is; NAME~N=
        // declares N bytes for it whatever it inflates to.
        const size_t tilde = arg.rfind('~', eq);
        if (tilde != std::string::npos) {
            ziptest::Member m;
            if (!FromGzip(arg.substr(0, tilde), data, &m)) return 1;
            if (tilde + 1 < eq) m.plainSize = static_cast<uint32_t>(strtoul(arg.substr(tilde + 1, eq - tilde - 1).c_str(), nullptr, 10));
            members.push_back(m);
            continue;
        }
        members.push_back(ziptest::File(arg.substr(0, eq), data));
    }
    FILE *out = fopen(argv[2], "wb");
    if (!out) return 1;
    std::string zip = ziptest::Build(members);
    bool ok = fwrite(zip.data(), 1, zip.size(), out) == zip.size();
    return fclose(out) == 0 && ok ? 0 : 1;
}

int Report(int rc)
{
    printf("rc=%d\n", rc);
    UPDATE_CloseLog();
    return 0;
}

uint32_t Number(const char *psz) { return static_cast<uint32_t>(strtoul(psz, nullptr, 0)); }

int SelectBoard(const char *pszId)
{
    if (UPDATE_SelectBoardId(static_cast<int32_t>(strtol(pszId, nullptr, 10)), &pstBoardProfile) != 0) {
        fprintf(stderr, "no board %s\n", pszId);
        return -1;
    }
    if (const char *log = getenv("VREC_PROBE_LOG")) UPDATE_OpenLog(log);
    return 0;
}

// write-flash / write-file BOARD DEVICE IMAGE FILE_OFFSET LENGTH FLASH_OFFSET
int Write(bool bPackage, char **argv)
{
    if (SelectBoard(argv[0]) != 0) return 2;
    auto writer = bPackage ? UPDATE_WriteFlash : UPDATE_WriteFlashFile;
    return Report(writer(argv[1], argv[2], pstBoardProfile->flashType, Number(argv[3]), Number(argv[4]),
                         Number(argv[5])));
}

// slave BOARD TYPE PACKAGE
int Slave(char **argv)
{
    if (SelectBoard(argv[0]) != 0) return 2;
    FileTablePtr table(UPDATE_GetFileStruct(argv[2]));
    if (!table) return 2;
    UpdateRun run;
    run.pstBoard = pstBoardProfile;
    UPDATE_TASK_S task{};
    task.ulUpdateType = Number(argv[1]);
    task.pszBinFile = argv[2];
    task.pstFileStruct = table.get();
    task.pstRun = &run;
    return Report(UPDATE_UpdateSlave(&task));
}

// load-image BOARD WORD...
int LoadImage(int argc, char **argv)
{
    if (SelectBoard(argv[0]) != 0) return 2;
    argv[0] = const_cast<char *>("update");
    UpdateRequest req{};
    char szUnknown[UPDATE_TEXT_LEN] = {};
    if (UPDATE_ParseArgs(argc, argv, &req, szUnknown) != 0 || req.DebugFlag != 1) {
        fprintf(stderr, "not a single-image load: %s\n", szUnknown);
        return 2;
    }
    return Report(UPDATE_LoadImage(&req));
}

// tamper PACKAGE OFFSET: a change the body CRC alone does not see.
int Tamper(const char *pszPath, const char *pszOffset)
{
    const off_t offset = static_cast<off_t>(strtoull(pszOffset, nullptr, 0));
    int fd = open(pszPath, O_RDWR);
    unsigned char byte = 0;
    if (fd < 0 || pread(fd, &byte, 1, offset) != 1) return 1;
    byte ^= 1;
    uint32_t crc = 0;
    char head[PKG_VERSION_HEAD_LEN + 1] = {};
    if (pwrite(fd, &byte, 1, offset) != 1 || UPDATE_CountFileCrc(fd, &crc) != 0 ||
        pread(fd, head, PKG_VERSION_HEAD_LEN, 0) != PKG_VERSION_HEAD_LEN)
        return 1;
    // crcSum is the fourth field; nothing follows it in the scenarios' packages.
    char *p = head;
    for (int i = 0; i < PKG_HEAD_CRC && p; ++i) p = strchr(p, '$') ? strchr(p, '$') + 1 : nullptr;
    if (!p) return 1;
    const size_t at = static_cast<size_t>(p - head);
    memset(p, 0, PKG_VERSION_HEAD_LEN - at);
    snprintf(p, PKG_VERSION_HEAD_LEN - at, "%u", crc);
    int rc = pwrite(fd, head, PKG_VERSION_HEAD_LEN, 0) == PKG_VERSION_HEAD_LEN ? 0 : 1;
    close(fd);
    return rc;
}

// What an operator's console sees, byte for byte.
int OnTerminal(const char *pszOut, char **argv)
{
    FILE *out = fopen(pszOut, "w");
    if (!out) return 2;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return 2;
    if (pid == 0) {
        execvp(argv[0], argv);
        _exit(127);
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once the last holder of the terminal is gone
        fwrite(buf, 1, static_cast<size_t>(n), out);
    }
    fclose(out);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// How far a write cut off by a power cut got, page by page.
int Pages(const char *pszImage, const char *pszDevice, const char *pszPage)
{
    const size_t page = Number(pszPage);
    FILE *img = fopen(pszImage, "rb");
    FILE *dev = fopen(pszDevice, "rb");
    if (!img || !dev || page == 0) return 2;
    std::vector<unsigned char> a(page), b(page), erased(page, 0xff);
    unsigned long written = 0, wiped = 0, torn = 0;
    while (fread(a.data(), 1, page, img) == page) {
        if (fread(b.data(), 1, page, dev) != page) return 2;
        if (a == b)
            ++written;
        else if (b == erased)
            ++wiped;
        else
            ++torn;
    }
    printf("written %lu erased %lu torn %lu\n", written, wiped, torn);
    fclose(img);
    fclose(dev);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], "pty") == 0) return OnTerminal(argv[2], argv + 3);
    if (argc == 2 && strcmp(argv[1], "probes") == 0) {
        printf("yaffs2=%d jffs2=%d squashfs=%d ubi=%d count=%d\n", UPDATE_RootfsIsYaffs2(), UPDATE_RootfsIsJffs2(),
               UPDATE_RootfsIsSquashfs(), UPDATE_ConfigOnUbi(), UPDATE_CountMtdDevices());
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "kill-gc") == 0) {
        UPDATE_KillJffs2Gc();
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "nvram-set") == 0) return NvramSet(argv[2], argv[3]);
    if (argc == 2 && strcmp(argv[1], "nvram-bad") == 0) {
        // A request the driver does not know.
        int fd = open(platform::kNvramDevice, O_RDWR);
        if (fd < 0 || ioctl(fd, 0x1234, nullptr) == 0) return 1;
        fprintf(stderr, "nvram request 0x1234: %s\n", strerror(errno));
        close(fd);
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "zip") == 0) return MakeZip(argc, argv);
    UPDATE_OpenLog(platform::kUpdateLog);
    if (argc == 4 && strcmp(argv[1], "env-need") == 0) {
        UPDATE_CopyText(szLocalInnerVersion, argv[2]);
        UPDATE_CopyText(szImagePubVersion, argv[3]);
        return Report(UPDATE_NeedUpdateEnv());
    }
    if (argc == 3 && strcmp(argv[1], "env-rewrite") == 0) {
        UPDATE_CopyText(szImagePubVersion, argv[2]);
        return Report(UPDATE_UpdateEnv());
    }
    if (argc == 2 && strcmp(argv[1], "language") == 0) {
        UPDATE_LoadLanguageCfg();
        return Report(0);
    }
    if (argc == 3 && strcmp(argv[1], "custom") == 0) return Report(UPDATE_LoadCustom(argv[2]));
    if (argc == 8 && strcmp(argv[1], "write-flash") == 0) return Write(true, argv + 2);
    if (argc == 8 && strcmp(argv[1], "write-file") == 0) return Write(false, argv + 2);
    if (argc == 5 && strcmp(argv[1], "slave") == 0) return Slave(argv + 2);
    if (argc >= 4 && strcmp(argv[1], "load-image") == 0) return LoadImage(argc - 2, argv + 2);
    if (argc == 5 && strcmp(argv[1], "pages") == 0) return Pages(argv[2], argv[3], argv[4]);
    if (argc == 4 && strcmp(argv[1], "tamper") == 0) return Tamper(argv[2], argv[3]);
    fprintf(stderr, "usage: vrec_probe probes | kill-gc | nvram-set NAME VALUE | nvram-bad | env-need INNER PUB |\n"
                    "       env-rewrite PUB | language | custom ARCHIVE | zip OUT NAME=FILE... |\n"
                    "       write-flash|write-file BOARD DEVICE IMAGE FILE_OFFSET LENGTH FLASH_OFFSET |\n"
                    "       slave BOARD TYPE PACKAGE | load-image BOARD WORD... | pty OUT COMMAND WORD...\n");
    return 2;
}
