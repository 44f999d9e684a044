// Shared pieces of the package and version tests: a scratch directory, the
// update log read back as messages, and packages made with the builder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "pkgbuild.h"
#include "runtime/log.h"

namespace pkgtest {

// Gives tests a temporary directory, whole-file reading and writing, a log that can be read back,
// and repeatable payloads for packages. A ScratchDir comes first because LogCapture puts its file
// there; declared in that order, the log is closed before the directory is removed. Bytes and
// Image make the parts of a description that Build writes out.
class ScratchDir {
public:
    ScratchDir()
    {
        char name[] = "/tmp/update-pkg-XXXXXX";
        // mkdtemp fills in the name in place, hence the writable array. On failure path_ stays
        // empty and the destructor removes nothing.
        if (mkdtemp(name)) path_ = name;
    }
    ~ScratchDir()
    {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            if (system(cmd.c_str()) != 0) {}
        }
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

inline std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteAll(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Opens the update log in a scratch file for the lifetime of the object.
class LogCapture {
public:
    explicit LogCapture(const ScratchDir &dir) : path_(dir / "update.log") { UPDATE_OpenLog(path_.c_str()); }
    ~LogCapture() { UPDATE_CloseLog(); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Each entry as "unit|message" (messages may span lines).
    std::vector<std::string> Entries() const;
    // Matches a whole entry, not a part of one, and reads the file again on each call.
    bool Has(const std::string &unitAndMessage) const
    {
        for (const std::string &e : Entries())
            if (e == unitAndMessage) return true;
        return false;
    }
    std::string Joined() const
    {
        std::string s;
        for (const std::string &e : Entries()) s += e + "\n";
        return s;
    }

private:
    std::string path_;
};

inline std::string Bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    // Seed 0 starts at 1, because a zero state would stay zero through the shifts below.
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

inline PkgImage Image(int32_t slot, std::string data, std::string name = "")
{
    PkgImage img;
    img.slot = slot;
    img.data = std::move(data);
    img.name = name;
    return img;
}

inline void Build(const PkgDescription &pkg, const std::string &path)
{
    std::string err;
    // A failure here leaves only Build; the calling test runs on.
    ASSERT_EQ(PKG_BuildPackage(pkg, path, &err), 0) << err;
}

}  // namespace pkgtest
