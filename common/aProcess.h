#ifndef TESSAROID_APROCESS_H
#define TESSAROID_APROCESS_H

#include <stddef.h>
#include <stdint.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A process that has a file open. */
typedef struct aProcessHolder {
    int32_t pid;
    char name[32]; /* its command name; empty when it cannot be read */
} aProcessHolder;

/* The processes other than this one that have the file at `path` open (a
 * device node, typically), compared by device and inode so that another
 * name of the same file counts; in the order the system lists them, at
 * most `capacity`, their number in `*count`. A process whose open files
 * this user may not read is passed over. aErrNone with at least one;
 * aErrNotFound with none; aErrIO when `path` cannot be looked at or the
 * system lists no processes; aErrParam for a null argument or a zero
 * capacity. */
aErr aProcess_FindHolders(const char* path, aProcessHolder* holders, size_t capacity,
                          size_t* count);

#ifdef __cplusplus
}
#endif

#endif
