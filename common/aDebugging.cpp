/*
 * Gates printf-style diagnostics on two global variables: the switch must be on and the area must
 * share a bit with the level before anything is formatted.
 */
#include "aDebugging.h"

#include <stdarg.h>
#include <stdio.h>

bool aTessaroidDebuggingEnable = false;
uint32_t aTessaroidDebuggingLevel = 0;

bool aDebugging_IsOn(uint32_t area) {
    return aTessaroidDebuggingEnable && (aTessaroidDebuggingLevel & area) != 0;
}

void aDebugging_Printf(uint32_t area, const char* format, ...) {
    if (!aDebugging_IsOn(area) || !format) return;
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    fflush(stdout);
}
