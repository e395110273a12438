/*
 * Splits a path at its last separator; a trailing separator gives an empty leaf, not the
 * directory's name.
 */
#include "path.h"

std::string PathLeaf(const std::string& path) {
    const size_t at = path.rfind(aDIR_PATH_SEP[0]);
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::string PathParent(const std::string& path) {
    const size_t at = path.rfind(aDIR_PATH_SEP[0]);
    return at == std::string::npos ? std::string() : path.substr(0, at);
}
