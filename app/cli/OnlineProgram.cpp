#include "OnlineProgram.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// This program's own directory, empty when the system does not tell.
std::string sOwnDirectory() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return std::string();
    path[length] = '\0';
    char* slash = strrchr(path, '/');
    if (!slash) return std::string();
    *slash = '\0';
    return path;
}

}  // namespace

std::string OnlineProgramPath() {
    const std::string own = sOwnDirectory();
    if (own.empty()) return std::string();
    for (const char* below : {UPDATER_LIBEXEC_FROM_BIN, UPDATER_LIBEXEC_IN_BUILD}) {
        const std::string path = own + "/" + below + "/" UPDATER_ONLINE_PROGRAM;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return std::string();
}

std::string RunOnlineProgram(const char* const* argv) {
    const std::string path = OnlineProgramPath();
    if (path.empty())
        return "This command needs " UPDATER_ONLINE_PROGRAM
               ", which is not installed beside updater: reinstall the package";
    execv(path.c_str(), const_cast<char* const*>(argv));
    return "Could not run " + path + ": " + strerror(errno);
}
