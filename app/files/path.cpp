/*
 * Splits paths at their last separator as plain text, without asking the file system, and words
 * write failures.
 */
#include "path.h"

#include <cstring>

std::string PathLeaf(const std::string& path) {
    const size_t at = path.rfind(aDIR_PATH_SEP[0]);
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::string PathParent(const std::string& path) {
    const size_t at = path.rfind(aDIR_PATH_SEP[0]);
    return at == std::string::npos ? std::string() : path.substr(0, at);
}

std::string PathDirectory(const std::string& path) {
    const size_t slash = path.find_last_of(aDIR_PATH_SEP);
    if (slash == std::string::npos) return ".";
    // For a file directly under the root, substr would give an empty string, so the separator
    // itself is returned.
    return slash == 0 ? std::string(aDIR_PATH_SEP) : path.substr(0, slash);
}

std::string WriteFailure(const std::string& path, int error) {
    return "Cannot write " + path + ": " + strerror(error);
}
