#ifndef TESSAROID_AIPV4_H
#define TESSAROID_AIPV4_H

/* IPv4 addresses as 32-bit values in network byte order (0x0100007F is
 * 127.0.0.1 on a little-endian host), as in linkSpec.t.ip.ip_address: their
 * dotted text. The transports and discovery share these; the system calls
 * behind them stay in the platform layer. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room for the longest dotted text, "255.255.255.255", and its terminator. */
#define aIPV4_TEXT_SIZE 16

/* 127.0.0.1. */
uint32_t aIPv4_Loopback(void);

/* Dotted text of an address into buffer (cleared first). The buffer must
 * hold at least aIPV4_TEXT_SIZE bytes, else 0 is returned and nothing
 * written. Returns the length of the text, or 0 (buffer empty) when the
 * conversion fails. */
uint32_t aIPv4_ToText(uint32_t address, char* buffer, size_t length);

/* The address written as dotted text (four decimal numbers): true with
 * *address set; false, *address untouched, for anything else or a null
 * argument. */
bool aIPv4_FromText(const char* text, uint32_t* address);

#ifdef __cplusplus
}
#endif

#endif
