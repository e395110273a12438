#ifndef TESSAROID_ADIRECTORY_H
#define TESSAROID_ADIRECTORY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "aError.h"
#include "aFile.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aDirectoryListData {
    const char* path; /* the entry's full path */
    uint32_t size;
    bool isDirectory;
} aDirectoryListData;

/* Return true to go on listing, false to stop. */
typedef bool (*aDirectoryListProc)(const aDirectoryListData* entry, void* context);

bool aDirectory_Exists(const char* path);
/* Creates every missing directory of path, parents first. */
aErr aDirectory_Ensure(const char* path, mode_t mode);
aErr aDirectory_List(const char* path, aDirectoryListProc callback, void* context);
aErr aDirectory_Delete(const char* path);
aErr aDirectory_DeleteTree(const char* path);
aErr aDirectory_CWD(char* buffer, size_t size);
aErr aDirectory_ExecutableFilePath(char* buffer, size_t size);
/* Home directory from the user database, else HOME; empty when neither. */
aErr aDirectory_GetHomeDirectory(char* buffer, size_t size);
aErr aDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second);
/* Joins first and up to 9 more pieces (list ended by NULL) with "/". */
aErr aDirectory_BuildPath(char* buffer, size_t size, const char* first, ...);

#ifdef __cplusplus
}
#endif

#endif
