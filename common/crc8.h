#ifndef TESSAROID_CRC8_H
#define TESSAROID_CRC8_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CRC-8/MAXIM (Dallas 1-Wire): reflected polynomial 0x8C, initial value 0,
 * no final XOR. */
uint8_t crc8_update(uint8_t crc, uint8_t byte);
/* CRC of the bytes, starting from 0. */
uint8_t crc8_create(const uint8_t* bytes, size_t length);
/* True when the CRC of the bytes equals expected. */
bool crc8_check(const uint8_t* bytes, size_t length, uint8_t expected);

#ifdef __cplusplus
}
#endif

#endif
