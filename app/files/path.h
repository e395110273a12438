#ifndef UPDATER_PATH_H
#define UPDATER_PATH_H

#include <string>

#include "aFile.h"

// Joins pieces with aDIR_PATH_SEP, always adding the separator between two
// pieces (a piece that already ends or starts with "/" gives a doubled one).
inline std::string BuildPath(const std::string& first) {
    return first;
}

template <typename... Rest>
std::string BuildPath(const std::string& first, const std::string& second, const Rest&... rest) {
    return BuildPath(first + aDIR_PATH_SEP + second, rest...);
}

// The part of a path after its last separator (the whole path without one).
std::string PathLeaf(const std::string& path);
// The part of a path before its last separator (empty without one).
std::string PathParent(const std::string& path);
// The directory that holds a file: PathParent, or "." for a bare name.
std::string PathDirectory(const std::string& path);

// "Cannot write <path>: <the system's reason for errno>", the one wording
// of every failure to write a file.
std::string WriteFailure(const std::string& path, int error);

#endif
