// The build options of pkgtool, given as words or read from a manifest file
// kept in a release repository: one option a line, "OPTION VALUE".
#pragma once

#include <string>
#include <vector>

struct PkgOption {
    const char *name;  // long name without "--"
    bool bValue;       // takes a value
    bool bManifest;    // may stand in a manifest (the deliberately broken ones may not)
};

// One option as given: key, value, and for a manifest line the manifest's
// directory with a trailing '/', from which relative paths are taken.
struct PkgSetting {
    std::string key;
    std::string value;
    std::string dir;
};

const PkgOption *PKG_FindBuildOption(const std::string &name);

// Appends the manifest's settings; 0, or -1 with "FILE:LINE: reason".
//   # release R1205P01
//   output   Program.bin
//   compat   board-a
//   image    kernel=uImage
// Blank lines and lines whose first non-blank is '#' are skipped; the value
// is the rest of the line without the blanks around it.
int PKG_ReadManifest(const std::string &path, std::vector<PkgSetting> *pSettings, std::string *pErr);
