/*
 * Hands each libFuzzer input straight to FuzzSignature and returns its result.
 */
#include "fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzSignature(data, size);
}
