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
aErr aFile_Printf(aFile* file, const char* format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif
