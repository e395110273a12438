/*
 * Directory helpers over POSIX calls: testing, creating, listing and deleting directories, looking
 * up the working directory, home and running executable, and assembling paths. Listing and tree
 * deletion build entry paths through aDirectory_JoinPath, a thin front for aDirectory_BuildPath,
 * and skip entries whose path does not fit. Text results go into the caller's buffer; path
 * building reports an overrun, while the home and executable lookups cut the text to fit.
 */
#include <dirent.h>
#include <errno.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "aDirectory.h"

namespace {

// Counts first as well, so aDirectory_BuildPath accepts at most nine pieces after it.
const size_t kMaxPieces = 10;

bool sIsDotEntry(const char* name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Cuts silently to size - 1 characters: with size 4, "/home" becomes "/ho". size must be at least
// 1, or size - 1 wraps around.
void sCopyCut(char* buffer, size_t size, const char* text) {
    const size_t n = strnlen(text, size - 1);
    memcpy(buffer, text, n);
    buffer[n] = '\0';
}

bool sOverlaps(const char* buffer, size_t size, const char* piece) {
    return piece >= buffer && piece < buffer + size;
}

}  // namespace

bool aDirectory_Exists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates missing parents too. For "/a/b" the loop ends a prefix at i = 2 ("/a") and at i = 4
// ("/a/b"); directories made before a failure stay.
aErr aDirectory_Ensure(const char* path, mode_t mode) {
    if (!path || path[0] == '\0') return aErrParam;
    const std::string full(path);
    /* Visit every prefix that ends before a separator, then the whole path. */
    for (size_t i = 1; i <= full.size(); ++i) {
        if (i < full.size() && full[i] != '/') continue;
        const std::string prefix = full.substr(0, i);
        if (prefix.empty() || prefix.back() == '/' || aDirectory_Exists(prefix.c_str())) continue;
        // EEXIST is tolerated because another process may create the directory after the check
        // above.
        if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return aErrPermission;
        if (!aDirectory_Exists(prefix.c_str())) { /* EEXIST, but a file */
            errno = ENOTDIR;
            return aErrPermission;
        }
    }
    return aErrNone;
}

aErr aDirectory_List(const char* path, aDirectoryListProc callback, void* context) {
    if (!path || !callback) return aErrParam;
    DIR* dir = opendir(path);
    if (!dir) return aErrNotFound;
    char entryPath[aFILE_MAX_PATH + 1];
    while (struct dirent* entry = readdir(dir)) {
        if (aDirectory_JoinPath(entryPath, sizeof(entryPath), path, entry->d_name) != aErrNone)
            continue;
        struct stat st;
        if (stat(entryPath, &st) != 0) continue;
        aDirectoryListData data;
        data.path = entryPath;
        data.size = static_cast<uint32_t>(st.st_size);
        data.isDirectory = S_ISDIR(st.st_mode);
        if (!callback(&data, context)) break;
    }
    closedir(dir);
    return aErrNone;
}

aErr aDirectory_Delete(const char* path) {
    if (!path || rmdir(path) != 0) return aErrUnknown;
    return aErrNone;
}

// Failures inside the tree are not returned directly: whatever is left makes the final rmdir fail,
// which gives aErrUnknown.
aErr aDirectory_DeleteTree(const char* path) {
    if (!path) return aErrUnknown;
    DIR* dir = opendir(path);
    if (dir) {
        // One buffer per recursion level: path may point into the caller's entryPath, and
        // aDirectory_JoinPath refuses a piece that starts inside its output.
        char entryPath[aFILE_MAX_PATH + 1];
        while (struct dirent* entry = readdir(dir)) {
            if (sIsDotEntry(entry->d_name)) continue;
            if (aDirectory_JoinPath(entryPath, sizeof(entryPath), path, entry->d_name) != aErrNone)
                continue;
            struct stat st;
            // lstat, so that a link to a directory is itself unlinked and its target is not
            // entered.
            if (lstat(entryPath, &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                aDirectory_DeleteTree(entryPath);
            } else if (unlink(entryPath) != 0) {
                perror("aDirectory_DeleteTree");
                printf("---error unlink-ing file [%s]\n", entryPath);
                break;
            }
        }
        closedir(dir);
    }
    return aDirectory_Delete(path);
}

aErr aDirectory_CWD(char* buffer, size_t size) {
    if (!buffer || size == 0 || !getcwd(buffer, size)) return aErrParam;
    return aErrNone;
}

aErr aDirectory_ExecutableFilePath(char* buffer, size_t size) {
    if (!buffer || size == 0) return aErrParam;
    char target[aFILE_MAX_PATH + 1];
    const ssize_t n = readlink("/proc/self/exe", target, sizeof(target) - 1);
    if (n < 0) return aErrRead;
    target[n] = '\0';
    sCopyCut(buffer, size, target);
    return aErrNone;
}

// The password entry of the real user comes first, HOME second. With neither, the result is
// aErrNone and an empty buffer, so callers must check the text as well.
aErr aDirectory_GetHomeDirectory(char* buffer, size_t size) {
    if (!buffer || size == 0) return aErrParam;
    buffer[0] = '\0';
    struct passwd entry;
    struct passwd* found = NULL;
    char scratch[4096];
    if (getpwuid_r(getuid(), &entry, scratch, sizeof(scratch), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] != '\0') {
        sCopyCut(buffer, size, found->pw_dir);
        return aErrNone;
    }
    const char* home = getenv("HOME");
    if (home) sCopyCut(buffer, size, home);
    return aErrNone;
}

aErr aDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second) {
    // The cast matters: a bare NULL may be passed as an integer, while va_arg reads a const char*
    // to find the end.
    return aDirectory_BuildPath(buffer, size, first, second, static_cast<const char*>(NULL));
}

aErr aDirectory_BuildPath(char* buffer, size_t size, const char* first, ...) {
    if (!buffer || size == 0 || !first) return aErrParam;

    const char* pieces[kMaxPieces];
    size_t count = 0;
    va_list args;
    va_start(args, first);
    for (const char* piece = va_arg(args, const char*); piece; piece = va_arg(args, const char*)) {
        if (count == kMaxPieces - 1) {
            va_end(args);
            return aErrParam;
        }
        pieces[count++] = piece;
    }
    va_end(args);

    if (sOverlaps(buffer, size, first)) return aErrParam;
    for (size_t i = 0; i < count; ++i)
        if (sOverlaps(buffer, size, pieces[i])) return aErrParam;

    const size_t firstLength = strlen(first);
    if (firstLength >= size - 1) return aErrOverrun;
    memcpy(buffer, first, firstLength + 1);
    size_t length = firstLength;

    for (size_t i = 0; i < count; ++i) {
        const char* piece = pieces[i];
        // With size 10 and "/tmp", room is 5, then 4 after the separator: "abc" fits, "abcd" gives
        // aErrOverrun. One byte beyond the terminator thus stays unused.
        size_t room = size - length - 1;
        const bool needSeparator = !(length > 0 && buffer[length - 1] == '/') && piece[0] != '/';
        if (room > 1 && needSeparator) {
            buffer[length++] = '/';
            buffer[length] = '\0';
            room--;
        }
        const size_t pieceLength = strlen(piece);
        if (pieceLength >= room) return aErrOverrun;
        memcpy(buffer + length, piece, pieceLength + 1);
        length += pieceLength;
    }
    return aErrNone;
}
