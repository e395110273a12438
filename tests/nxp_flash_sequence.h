#ifndef TESTS_NXP_FLASH_SEQUENCE_H
#define TESTS_NXP_FLASH_SEQUENCE_H

// The way the recovery drives NXPSerialClass to reprogram a whole LPC17xx
// flash, shared by the tests and the benchmark: unlock, prepare and erase
// every sector, echo off, then 4 KiB chunks staged in RAM and copied.

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "NXPSerial.h"

// Reproducible random bytes for images.
inline std::vector<uint8_t> nxpRandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

// Sets the word at 0x1C so the first eight vectors sum to zero, as the boot
// ROM wants and as other ISP tools would patch it.
inline void nxpSetVectorChecksum(std::vector<uint8_t>& image) {
    uint32_t sum = 0;
    for (int i = 0; i < 7; ++i) {
        uint32_t w;
        memcpy(&w, image.data() + 4 * i, 4);
        sum += w;
    }
    const uint32_t check = 0u - sum;
    memcpy(image.data() + 0x1C, &check, 4);
}

inline aErr nxpFlashImage(NXPSerialClass& nxp, const std::vector<uint8_t>& image,
                          uint32_t address) {
    aErr err;
    if ((err = nxp.Unlock()) != aErrNone) return err;
    if ((err = nxp.Prepare(0, 29)) != aErrNone) return err;
    if ((err = nxp.Erase(0, 29)) != aErrNone) return err;
    if ((err = nxp.SetEcho(false)) != aErrNone) return err;
    for (size_t position = 0; position < image.size();) {
        const uint32_t chunk =
            static_cast<uint32_t>(image.size() - position < 4096 ? image.size() - position : 4096);
        if ((err = nxp.Write(NXPSerialClass::WRITE_ADDRESS, chunk, image.data() + position)) !=
            aErrNone)
            return err;
        const uint32_t first = NXPSerialClass::SectorFromAddress(address);
        const uint32_t last = NXPSerialClass::SectorFromAddress(address + chunk - 1);
        if ((err = nxp.Prepare(first, last)) != aErrNone) return err;
        if ((err = nxp.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS,
                                   NXPSerialClass::CopyLength(chunk))) != aErrNone)
            return err;
        address += chunk;
        position += chunk;
    }
    return nxp.SetEcho(true);
}

#endif
