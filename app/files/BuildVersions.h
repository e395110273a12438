#ifndef UPDATER_BUILD_VERSIONS_H
#define UPDATER_BUILD_VERSIONS_H

#include <map>
#include <string>
#include <utility>
#include <vector>

using BuildMap = std::map<std::string, std::string>;  // build text -> version text
using BuildList = std::vector<std::pair<std::string, std::string>>;

// The three parts of "major.minor.patch"; empty unless there are exactly three.
std::vector<std::string> SplitTessaroidVersion(const std::string& version);

// The builds ordered newest version first. Versions that cannot be read
// come after every readable one; ties keep the order of the build text.
BuildList SortBuildsByVersion(const BuildMap& builds);

#endif
