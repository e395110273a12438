#ifndef TESSAROID_ATIME_H
#define TESSAROID_ATIME_H

#include <stdint.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Millisecond tick count, truncated to 32 bits (wraps about every 49.7
 * days); 0 when the clock cannot be read. Compare two counts by unsigned
 * subtraction. The count follows a monotonic clock, so setting the system
 * time never moves it. */
uint32_t aTime_GetMSTicks(void);

/* Sleeps the given number of milliseconds (0 returns at once). */
aErr aTime_MSSleep(uint32_t milliseconds);

#ifdef __cplusplus
}
#endif

#endif
