/*
 * Hands each libFuzzer input to FuzzBrokerFrames and returns its result.
 */
#include "fuzz_broker_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzBrokerFrames(data, size);
}
