/* Which process holds a file: the open descriptors of every process in
 * /proc. */

#include <ctype.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "aProcess.h"

namespace {

/* True when a descriptor of the process is the file (device and inode). */
bool sHolds(long pid, const struct stat& file) {
    char fds[64];
    snprintf(fds, sizeof fds, "/proc/%ld/fd", pid);
    DIR* dir = opendir(fds);
    if (!dir) return false; /* gone, or not ours to look at */
    bool holds = false;
    for (struct dirent* e = readdir(dir); e && !holds; e = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        char fd[64 + sizeof e->d_name];
        snprintf(fd, sizeof fd, "%s/%s", fds, e->d_name);
        struct stat open;
        holds = stat(fd, &open) == 0 && open.st_dev == file.st_dev && open.st_ino == file.st_ino;
    }
    closedir(dir);
    return holds;
}

/* The process's command name, without its line end; empty when unreadable. */
void sCommandName(long pid, char* name, size_t size) {
    name[0] = '\0';
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    FILE* comm = fopen(path, "re");
    if (!comm) return;
    if (fgets(name, static_cast<int>(size), comm)) name[strcspn(name, "\n")] = '\0';
    fclose(comm);
}

}  // namespace

aErr aProcess_FindHolders(const char* path, aProcessHolder* holders, size_t capacity,
                          size_t* count) {
    if (!path || !holders || capacity == 0 || !count) return aErrParam;
    *count = 0;
    struct stat file;
    if (stat(path, &file) != 0) return aErrIO;
    DIR* proc = opendir("/proc");
    if (!proc) return aErrIO;
    const long self = static_cast<long>(getpid());
    for (struct dirent* e = readdir(proc); e && *count < capacity; e = readdir(proc)) {
        char* end = nullptr;
        const long id = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || id <= 0 || id == self) continue;
        if (!sHolds(id, file)) continue;
        aProcessHolder& holder = holders[(*count)++];
        holder.pid = static_cast<int32_t>(id);
        sCommandName(id, holder.name, sizeof holder.name);
    }
    closedir(proc);
    return *count ? aErrNone : aErrNotFound;
}
