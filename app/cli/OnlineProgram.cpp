#include "OnlineProgram.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "aDirectory.h"
#include "aFile.h"

std::string OnlineProgramPath() {
    char own[aFILE_MAX_PATH + 1];
    if (aDirectory_ExecutableFilePath(own, sizeof own) != aErrNone) return std::string();
    const std::string self = own;
    const std::string directory = self.substr(0, self.rfind('/'));
    for (const char* below : {UPDATER_LIBEXEC_FROM_BIN, UPDATER_LIBEXEC_IN_BUILD}) {
        const std::string path = directory + "/" + below + "/" UPDATER_ONLINE_PROGRAM;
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
