// Every committed BIRD and settings fuzz input through the fuzzers' entry points.
#include "fuzz_corpus_replay.h"
#include "fuzz_entries.h"

TEST(FuzzReplay, BirdFileCorpus) { replayFuzzCorpus("fuzz_birdfile", FuzzBirdFile); }

TEST(FuzzReplay, KeyValueCorpus) { replayFuzzCorpus("fuzz_keyvalue", FuzzKeyValue); }
