#ifndef TESSAROID_ADEBUGGING_H
#define TESSAROID_ADEBUGGING_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Library diagnostics to standard output. Off by default; the tool never
 * turns them on. A line is printed when the switch is on and the area's
 * bit is set in the level mask. */
extern bool aTessaroidDebuggingEnable;
extern uint32_t aTessaroidDebuggingLevel;

#define aDEBUG_LINK 0x1u       /* link engine, registry, Link object */
#define aDEBUG_ROUTING 0x2u    /* heartbeat back channel, routing, sending pipe */
#define aDEBUG_SERVER 0x4u     /* packet server */
#define aDEBUG_MULTICAST 0x8u  /* multicast transport */
#define aDEBUG_DISCOVERY 0x10u /* network discovery */
#define aDEBUG_CLIENT 0x20u    /* network client stream */
#define aDEBUG_MODULE 0x40u    /* Module object */
#define aDEBUG_BEACON 0x200u   /* discovery beacon, packet server streaming */
#define aDEBUG_USB 0x400u      /* USB device access */

/* True when lines of the area are to be printed. */
bool aDebugging_IsOn(uint32_t area);

/* printf-style line for the area, flushed at once; nothing when off. */
void aDebugging_Printf(uint32_t area, const char* format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif
