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

struct aFile {
    FILE* stream;
    int mode;
    uint16_t check; /* aFILE_CHECK while open */
};

namespace {

bool sValid(const aFile* file) {
    return file && file->check == aFILE_CHECK && file->stream;
}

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

bool aFile_Exists(const char* path) {
    if (!path || strnlen(path, aFILE_MAX_PATH + 1) > aFILE_MAX_PATH) return false;
    struct stat st;
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

aFile* aFile_Open(const char* path, int mode) {
    if (!sPathOk(path)) return NULL;
    const char* how = NULL;
    switch (mode) {
        case aFileModeRead:
            how = "rb";
            break;
        case aFileModeWrite:
            how = "wb";
            break;
        case aFileModeAppend:
            how = "a+b";
            break;
        default:
            return NULL;
    }
    aFile* file = static_cast<aFile*>(calloc(1, sizeof(aFile)));
    if (!file) return NULL;
    file->stream = fopen(path, how);
    if (!file->stream) {
        free(file);
        return NULL;
    }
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

aErr aFile_Read(aFile* file, void* buffer, size_t count, size_t* read) {
    if (!sValid(file) || !buffer) return aErrParam;
    if (!sCanRead(file)) return aErrMode;
    const size_t n = fread(buffer, 1, count, file->stream);
    if (read) *read = n;
    if (n == 0 && count != 0) return aErrEOF;
    return aErrNone;
}

aErr aFile_Write(aFile* file, const void* bytes, size_t count, size_t* written) {
    if (!sValid(file) || !bytes) return aErrParam;
    if (!sCanWrite(file)) return aErrMode;
    const size_t n = fwrite(bytes, 1, count, file->stream);
    if (written) *written = n;
    if (n == 0 && count != 0) return aErrIO;
    return aErrNone;
}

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
            n = write(fd, bytes, count);
        } while (n < 0 && errno == EINTR);
        // A short write leaves part of a line: no retry could make it whole.
        if (n < 0 || static_cast<size_t>(n) != count) err = aErrIO;
    }
    close(fd);  // releases the lock
    return err;
}
