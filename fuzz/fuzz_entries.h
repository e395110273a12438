#ifndef UPDATER_FUZZ_ENTRIES_H
#define UPDATER_FUZZ_ENTRIES_H

// Entry points shared by the libFuzzer targets and the replay test, so the
// suite runs every committed input through exactly what the fuzzers run.
#include <cstddef>
#include <cstdint>

// The input as a whole BIRD file and, separately, as an inflated body; every
// query and patch runs over the result. Aborts when a block leaves the buffer.
int FuzzBirdFile(const uint8_t* data, size_t size);
// The input as a signature block's body, as a whole BIRD file and as an
// inflated body: the parser reads only what it is given and the verdict
// agrees with the blocks. Aborts otherwise.
int FuzzSignature(const uint8_t* data, size_t size);
// The input as a settings file; entries that can be written must read back
// unchanged after a Save. Aborts otherwise.
int FuzzKeyValue(const uint8_t* data, size_t size);
// The input as update-server text for base64_decode: never reads or writes
// out of bounds, whatever it accepts has the length the padding implies,
// and bytes encoded and decoded again come back unchanged. Aborts otherwise.
int FuzzBase64(const uint8_t* data, size_t size);
// The input as the body of a build's reply, read as it arrives: cut into
// pieces at places the input's first byte picks, it gives the same state,
// first line and decoded bytes as read in one piece. Aborts otherwise.
int FuzzBirdReply(const uint8_t* data, size_t size);

#endif
