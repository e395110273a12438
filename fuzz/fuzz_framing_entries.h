#ifndef UPDATER_FUZZ_FRAMING_ENTRIES_H
#define UPDATER_FUZZ_FRAMING_ENTRIES_H

// Entry points of the serial framing fuzzers, shared with the replay test.
#include <cstddef>
#include <cstdint>

// The input as COBS-encoded bytes: both decoder forms agree, stay within the
// input's size, and what decodes survives encoding again. Aborts otherwise.
int FuzzCobsDecode(const uint8_t* data, size_t size);
// The input as bytes arriving on a framed serial line: every packet handed
// out is whole and well formed and reads back the same after being framed
// again. Aborts otherwise.
int FuzzCobsStream(const uint8_t* data, size_t size);

#endif
