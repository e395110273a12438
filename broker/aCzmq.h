#ifndef TESSAROID_ACZMQ_H
#define TESSAROID_ACZMQ_H

/* CZMQ's process-wide set-up, made once before the library's first CZMQ
 * call.
 *
 * Left to itself, CZMQ installs SIGINT and SIGTERM handlers on first use
 * that only set a flag (zsys_interrupted), so Ctrl+C would no longer end a
 * program that uses the device library. aCzmq_Prepare turns that off, so
 * the signals keep the dispositions the program gave them (by default they
 * end the process). Every library path into CZMQ calls it first (beacon
 * interface setting, beacons, interface list, and the broker). Handlers a
 * program installs itself (sigaction, signal) are left alone. A program
 * that wants CZMQ's own handling calls zsys_handler_set after the library's
 * first use: calling aCzmq_Prepare later would take it back. */

#ifdef __cplusplus
extern "C" {
#endif

/* Idempotent and thread-safe. */
void aCzmq_Prepare(void);

#ifdef __cplusplus
}
#endif

#endif
