/*
 * Files behind an aFile handle that wraps a stdio stream, plus path-level operations that need no
 * handle. Openers return a heap-allocated handle stamped with aFILE_CHECK; the handle functions
 * test the stamp, and the mode where data moves, before touching the stream, and aFile_Close frees
 * the handle. A temporary file carries an flock while it is open: aFile_CreateTemporary takes it,
 * and aFile_RemoveAbandoned deletes a file only when it can take the same lock. aFile_AppendWhole
 * uses a blocking flock to keep appends apart.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "aFile.h"

#define aFILE_CHECK 0xFEED

// Owned by the caller from opening to aFile_Close. check is set last, when the stream is ready, so
// a half-built handle does not pass sValid.
struct aFile {
    FILE* stream;
    int mode;
    uint16_t check; /* aFILE_CHECK while open */
};

namespace {

bool sValid(const aFile* file) {
    return file && file->check == aFILE_CHECK && file->stream;
}

// Append counts as readable as well as writable because it opens as "a+b".
bool sCanRead(const aFile* file) {
    return file->mode == aFileModeRead || file->mode == aFileModeAppend;
}

bool sCanWrite(const aFile* file) {
    return file->mode == aFileModeWrite || file->mode == aFileModeAppend;
}

bool sPathOk(const char* path) {
    return path && path[0] != '\0' && strnlen(path, aFILE_MAX_PATH + 1) <= aFILE_MAX_PATH;
}

}  // namespace

// True for whatever is not a directory, devices and pipes included; a link is judged by its
// target.
bool aFile_Exists(const char* path) {
    if (!path || strnlen(path, aFILE_MAX_PATH + 1) > aFILE_MAX_PATH) return false;
    struct stat st;
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

namespace {

/* The stdio mode and open(2) flags of an aFileMode; false for none. */
bool sModeFlags(int mode, const char** how, int* flags) {
    switch (mode) {
        case aFileModeRead:
            *how = "rb";
            *flags = O_RDONLY;
            return true;
        case aFileModeWrite:
            *how = "wb";
            *flags = O_WRONLY | O_CREAT | O_TRUNC;
            return true;
        case aFileModeAppend:
            *how = "a+b";
            *flags = O_RDWR | O_CREAT | O_APPEND;
            return true;
        default:
            return false;
    }
}

// Takes over fd: on failure it is closed here, so callers must not close it again. errno is saved
// because close and free may change it.
aFile* sWrap(int fd, const char* how, int mode) {
    aFile* file = static_cast<aFile*>(calloc(1, sizeof(aFile)));
    if (!file) {
        close(fd);
        errno = ENOMEM;
        return NULL;
    }
    file->stream = fdopen(fd, how);
    if (!file->stream) {
        const int saved = errno;
        close(fd);
        free(file);
        errno = saved;
        return NULL;
    }
    file->mode = mode;
    file->check = aFILE_CHECK;
    return file;
}

// 62 characters, none a separator or a dot, so the random part cannot change the directory. sizeof
// also counts the terminator, hence the - 1 where it is used: a noise byte of 65 gives 65 % 62 =
// 3, the letter D.
const char kNameCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

aFile* aFile_OpenNoFollow(const char* path, int mode) {
    const char* how = NULL;
    int flags = 0;
    if (!sPathOk(path) || !sModeFlags(mode, &how, &flags)) {
        errno = EINVAL;
        return NULL;
    }
    const int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return NULL;
    return sWrap(fd, how, mode);
}

// Leaves the chosen name in path and returns a handle open for writing, whose lock lasts until it
// is closed. A taken name or a lost race costs one of 100 attempts; after the last, errno is
// EEXIST.
aFile* aFile_CreateTemporary(const char* directory, const char* prefix, const char* suffix,
                             char* path, size_t size) {
    if (!directory || !prefix || !suffix || !path || size == 0) {
        errno = EINVAL;
        return NULL;
    }
    const size_t kRandom = 12;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char middle[kRandom + 1];
        unsigned char noise[kRandom];
        /* /dev/urandom through getentropy: nothing another user can guess. */
        if (getentropy(noise, sizeof(noise)) != 0) return NULL;
        for (size_t i = 0; i < kRandom; ++i)
            middle[i] = kNameCharacters[noise[i] % (sizeof(kNameCharacters) - 1)];
        middle[kRandom] = '\0';
        const int n = snprintf(path, size, "%s/%s%s%s", directory, prefix, middle, suffix);
        if (n < 0 || static_cast<size_t>(n) >= size || static_cast<size_t>(n) > aFILE_MAX_PATH) {
            errno = ENAMETOOLONG;
            return NULL;
        }
        // O_EXCL makes the call fail if the name exists in whatever form, so an existing file is
        // not opened or truncated.
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return NULL;
        }
        /* Between the creation and the lock, another run's clean-up may
         * have taken the new file for a leftover (and removed it): then
         * the lock is busy or the name no longer leads here; start over
         * with another name. */
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int saved = errno;
            close(fd);
            if (saved == EWOULDBLOCK) continue;
            unlink(path);
            errno = saved;
            return NULL;
        }
        struct stat opened, named;
        if (fstat(fd, &opened) != 0 || lstat(path, &named) != 0 || opened.st_ino != named.st_ino ||
            opened.st_dev != named.st_dev) {
            close(fd);
            continue;
        }
        return sWrap(fd, "wb", aFileModeWrite);
    }
    errno = EEXIST;
    return NULL;
}

bool aFile_RemoveAbandoned(const char* path) {
    if (!sPathOk(path)) return false;
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG
    // test then rejects it.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    /* Removed while this lock is held, and only if the name still leads
     * to the locked file: a writer that creates a file between an unlocked
     * check and the removal would otherwise lose its file to this one
     * (aFile_CreateTemporary starts over when its lock is busy or its name
     * is gone). */
    struct stat opened, named;
    // The order counts: the lock comes before lstat, since a name compared without the lock could
    // change hands before unlink.
    const bool removed = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                         flock(fd, LOCK_EX | LOCK_NB) == 0 && lstat(path, &named) == 0 &&
                         opened.st_ino == named.st_ino && opened.st_dev == named.st_dev &&
                         unlink(path) == 0;
    close(fd);
    return removed;
}

aErr aFile_Sync(aFile* file) {
    if (!sValid(file)) return aErrParam;
    // fsync sees only what the kernel holds, so the stdio buffer must be flushed first.
    if (fflush(file->stream) != 0) return aErrIO;
    return fsync(fileno(file->stream)) == 0 ? aErrNone : aErrIO;
}

aFile* aFile_Open(const char* path, int mode) {
    if (!sPathOk(path)) return NULL;
    const char* how = NULL;
    int flags = 0;
    if (!sModeFlags(mode, &how, &flags)) return NULL;
    aFile* file = static_cast<aFile*>(calloc(1, sizeof(aFile)));
    if (!file) return NULL;
    file->stream = fopen(path, how);
    if (!file->stream) {
        free(file);
        return NULL;
    }
    // Writes land at the end in this mode anyway; the seek makes aFile_GetPosition and a first
    // read start there too.
    if (mode == aFileModeAppend && fseek(file->stream, 0, SEEK_END) != 0) {
        fclose(file->stream);
        free(file);
        return NULL;
    }
    file->mode = mode;
    file->check = aFILE_CHECK;
    return file;
}

aErr aFile_Close(aFile** file) {
    if (!file) return aErrParam;
    aFile* f = *file;
    *file = NULL;
    if (!sValid(f)) return aErrParam;
    fclose(f->stream);
    f->stream = NULL;
    f->check = 0;
    free(f);
    return aErrNone;
}

// A short read is a success, with the count in read; aErrEOF means that no byte came at all.
// Asking for zero bytes gives aErrNone.
aErr aFile_Read(aFile* file, void* buffer, size_t count, size_t* read) {
    if (!sValid(file) || !buffer) return aErrParam;
    if (!sCanRead(file)) return aErrMode;
    const size_t n = fread(buffer, 1, count, file->stream);
    if (read) *read = n;
    if (n == 0 && count != 0) return aErrEOF;
    return aErrNone;
}

// Bytes may stay in the stdio buffer, so aErrNone does not mean they are on disk; aFile_Sync sees
// to that. A partial count shows only in written.
aErr aFile_Write(aFile* file, const void* bytes, size_t count, size_t* written) {
    if (!sValid(file) || !bytes) return aErrParam;
    if (!sCanWrite(file)) return aErrMode;
    const size_t n = fwrite(bytes, 1, count, file->stream);
    if (written) *written = n;
    if (n == 0 && count != 0) return aErrIO;
    return aErrNone;
}

// Measures by seeking to the end and back, so the position is unchanged on success. Written bytes
// still in the buffer count, because fseek flushes them.
aErr aFile_GetSize(aFile* file, size_t* size) {
    if (!sValid(file)) return aErrParam;
    if (!size) return aErrParam;
    *size = 0;
    const long here = ftell(file->stream);
    if (here < 0 || fseek(file->stream, 0, SEEK_END) != 0) return aErrIO;
    const long end = ftell(file->stream);
    if (end < 0 || fseek(file->stream, here, SEEK_SET) != 0) return aErrIO;
    *size = static_cast<size_t>(end);
    return aErrNone;
}

// Targets run from 0 to the size, both included, so a seek cannot extend the file. With 100 bytes,
// origin 2 and offset -10 give 90, while offset 1 gives 101 and aErrRange.
aErr aFile_Seek(aFile* file, int32_t offset, int origin) {
    if (!sValid(file)) return aErrParam;
    size_t size = 0;
    const long here = ftell(file->stream);
    if (here < 0 || aFile_GetSize(file, &size) != aErrNone) return aErrIO;
    long long base;
    switch (origin) {
        case 0:
            base = 0;
            break;
        case 1:
            base = here;
            break;
        case 2:
            base = static_cast<long long>(size);
            break;
        default:
            return aErrParam;
    }
    const long long target = base + offset;
    if (target < 0 || target > static_cast<long long>(size)) return aErrRange;
    if (fseek(file->stream, static_cast<long>(target), SEEK_SET) != 0) return aErrIO;
    return aErrNone;
}

aErr aFile_Delete(const char* path) {
    if (!path) return aErrParam;
    if (strnlen(path, aFILE_MAX_PATH + 1) > aFILE_MAX_PATH) return aErrFileNameLength;
    if (unlink(path) == 0) return aErrNone;
    switch (errno) {
        case ENOENT:
            return aErrNotFound;
        case EACCES:
        case EPERM:
            return aErrPermission;
        default:
            return aErrIO;
    }
}

// Keeps the newline. With size 5, "abc" and its newline fit, while "abcd" and its newline return
// "abcd" with aErrOverrun, and the next call reads the remaining newline.
aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, size_t* length) {
    if (!sValid(file) || !buffer || size == 0) return aErrParam;
    if (length) *length = 0;
    if (size < 2) {
        buffer[0] = '\0';
        return aErrParam; /* no room for even one character */
    }
    buffer[0] = '\0';
    if (!sCanRead(file)) return aErrMode;
    if (!fgets(buffer, static_cast<int>(size), file->stream)) {
        buffer[0] = '\0';
        return ferror(file->stream) ? aErrIO : aErrEOF;
    }
    const size_t n = strlen(buffer);
    if (length) *length = n;
    // size is at least 2 here, so n - 1 is a valid index whenever the first test holds.
    if (n == size - 1 && buffer[n - 1] != '\n') return aErrOverrun;
    return aErrNone;
}

aErr aFile_SetUnbuffered(aFile* file) {
    if (!sValid(file)) return aErrParam;
    if (!sCanWrite(file)) return aErrMode;
    return setvbuf(file->stream, NULL, _IONBF, 0) == 0 ? aErrNone : aErrMode;
}

aErr aFile_GetPosition(aFile* file, size_t* position) {
    if (!sValid(file)) return aErrParam;
    const long here = ftell(file->stream);
    if (here < 0) return aErrIO;
    if (position) *position = static_cast<size_t>(here);
    return aErrNone;
}

aErr aFile_Printf(aFile* file, const char* format, ...) {
    if (!sValid(file) || !format) return aErrParam;
    if (!sCanWrite(file)) return aErrMode;
    va_list args;
    va_start(args, format);
    const int n = vfprintf(file->stream, format, args);
    va_end(args);
    return n < 0 ? aErrIO : aErrNone;
}

// Works without an aFile so that the bytes go out in one write call, at the end of the file
// through O_APPEND. The lock is advisory: it holds back only those that also use flock.
aErr aFile_AppendWhole(const char* path, const void* bytes, size_t count) {
    if (!sPathOk(path) || (!bytes && count != 0)) return aErrParam;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return aErrIO;
    int locked;
    do {
        locked = flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    aErr err = locked == 0 ? aErrNone : aErrIO;
    if (err == aErrNone) {
        ssize_t n;
        do {
            // EINTR means that nothing was written, so repeating the call cannot duplicate bytes.
            n = write(fd, bytes, count);
        } while (n < 0 && errno == EINTR);
        // A short write leaves part of a line: no retry could make it whole.
        if (n < 0 || static_cast<size_t>(n) != count) err = aErrIO;
    }
    close(fd);  // releases the lock
    return err;
}
