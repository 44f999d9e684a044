// Build options from a manifest file.
#include "pkgmanifest.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

constexpr PkgOption kBuildOptions[] = {
    {"output", true, true},     {"manifest", true, false},   {"board-id", true, true},   {"inner", true, true},
    {"field1", true, true},     {"pub", true, true},         {"compat", true, true},     {"no-compat", false, true},
    {"image", true, true},      {"name", true, true},        {"flash", true, true},      {"at", true, true},
    {"align", true, true},      {"slots", true, true},       {"crc-wrong", false, false}, {"crc-text", true, false},
    {"no-crc", false, false},   {"head-raw", true, false},   {"compat-raw", true, false}, {"count", true, false},
    {"entry", true, false},     {"truncate", true, false},   {"sign", true, true},       {"no-fit-check", false, true},
};

constexpr char kBlanks[] = " \t\r";

}  // namespace

const PkgOption *PKG_FindBuildOption(const std::string &name)
{
    for (const PkgOption &o : kBuildOptions)
        if (name == o.name) return &o;
    return nullptr;
}

int PKG_ReadManifest(const std::string &path, std::vector<PkgSetting> *pSettings, std::string *pErr)
{
    std::ifstream in(path);
    if (!in) {
        *pErr = path + ": " + strerror(errno);
        return -1;
    }
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        // Returns -1 so that a check can report and leave in one statement; n counts skipped lines
        // too, so it matches an editor's numbering.
        auto fail = [&](const std::string &why) {
            *pErr = path + ":" + std::to_string(n) + ": " + why;
            return -1;
        };
        size_t start = line.find_first_not_of(kBlanks);
        if (start == std::string::npos || line[start] == '#') continue;
        size_t keyEnd = line.find_first_of(kBlanks, start);
        std::string key = line.substr(start, keyEnd == std::string::npos ? std::string::npos : keyEnd - start);
        std::string value;
        if (keyEnd != std::string::npos) {
            size_t vStart = line.find_first_not_of(kBlanks, keyEnd);
            size_t vEnd = line.find_last_not_of(kBlanks);
            // For "image  kernel=uImage " the key ends at 5 and the value runs from 7 to the last
            // non-blank, giving "kernel=uImage"; blanks inside a value stay.
            if (vStart != std::string::npos) value = line.substr(vStart, vEnd - vStart + 1);
        }
        const PkgOption *o = PKG_FindBuildOption(key);
        if (!o) return fail("unknown option \"" + key + "\"");
        // This also bars "manifest" itself, so manifests cannot nest.
        if (!o->bManifest) return fail("\"" + key + "\" cannot stand in a manifest");
        if (o->bValue && value.empty()) return fail("\"" + key + "\" needs a value");
        if (!o->bValue && !value.empty()) return fail("\"" + key + "\" takes no value");
        // A path without a slash gets "./", never an empty dir, which Build takes as the mark of a
        // command line setting.
        pSettings->push_back({key, value, dir.empty() ? "./" : dir});
    }
    if (in.bad()) {
        *pErr = path + ": " + strerror(errno);
        return -1;
    }
    return 0;
}
