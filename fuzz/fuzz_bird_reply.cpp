// A build's reply read as it arrives, in pieces (see FuzzBirdReply).
#include "fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzBirdReply(data, size);
}
