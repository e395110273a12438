// Every committed framing fuzz input through the fuzzers' entry points.
#include "fuzz_corpus_replay.h"
#include "fuzz_framing_entries.h"

TEST(FramingFuzzReplay, CobsDecodeCorpus) {
    replayFuzzCorpus("fuzz_cobs_decode", FuzzCobsDecode);
}

TEST(FramingFuzzReplay, CobsStreamCorpus) {
    replayFuzzCorpus("fuzz_cobs_stream", FuzzCobsStream);
}
