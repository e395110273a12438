// base64_decode over arbitrary server text (see FuzzBase64).
#include "fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzBase64(data, size);
}
