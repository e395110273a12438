#ifndef TESSAROID_AFILE_H
#define TESSAROID_AFILE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

#define aFILE_MAX_PATH 4096
#define aDIR_PATH_SEP "/"

typedef enum { aFileModeRead = 0, aFileModeWrite = 1, aFileModeAppend = 2 } aFileMode;

/* Incomplete type: callers can only hold pointers to it, so its layout can change without touching
   them. */
typedef struct aFile aFile; /* opaque */

bool aFile_Exists(const char* path);
aFile* aFile_Open(const char* path, int mode);
aErr aFile_Close(aFile** file);
aErr aFile_Read(aFile* file, void* buffer, size_t count, size_t* read);
aErr aFile_Write(aFile* file, const void* bytes, size_t count, size_t* written);
/* origin: 0 start, 1 current, 2 end; the target must lie in [0, size]. */
aErr aFile_Seek(aFile* file, int32_t offset, int origin);
aErr aFile_GetSize(aFile* file, size_t* size);
aErr aFile_Delete(const char* path);
/* One line of at most size - 1 characters, newline kept. */
aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, size_t* length);
aErr aFile_SetUnbuffered(aFile* file);
aErr aFile_GetPosition(aFile* file, size_t* position);
/* Appends the bytes to the file at `path` (created with mode 0644 when
 * missing) in one write, under an exclusive advisory lock, so that lines
 * appended by several processes at once never mix. aErrIO when the file
 * cannot be opened, locked or written whole. */
aErr aFile_AppendWhole(const char* path, const void* bytes, size_t count);
/* Opens like aFile_Open but refuses a symbolic link as the last component
 * of the path (errno ELOOP): for files of a directory others may have
 * touched, where a link could point anywhere. */
aFile* aFile_OpenNoFollow(const char* path, int mode);
/* Creates a new file for writing, named "<directory>/<prefix>XXXXXX<suffix>"
 * with an unpredictable middle, created exclusively: a name already taken,
 * by a file or by a link, is never opened. Mode 0644. The file is held
 * under an exclusive advisory lock until it is closed (or its process
 * ends), which tells a leftover of a killed run from one being written.
 * The name goes to `path` (`size` bytes). NULL with errno set on failure. */
aFile* aFile_CreateTemporary(const char* directory, const char* prefix, const char* suffix,
                             char* path, size_t size);
/* Removes a regular file (not a link) that nobody holds the lock of
 * aFile_CreateTemporary on: what a run that was killed left behind. True
 * when it was removed; a file being written is never touched. */
bool aFile_RemoveAbandoned(const char* path);
/* Writes what is buffered and flushes the file to the disk. */
aErr aFile_Sync(aFile* file);
aErr aFile_Printf(aFile* file, const char* format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif
