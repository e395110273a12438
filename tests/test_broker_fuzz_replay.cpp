// Every committed packet server fuzz input through the fuzzer's entry point.
#include "fuzz_broker_entries.h"
#include "fuzz_corpus_replay.h"

TEST(BrokerFuzzReplay, ClientFramesCorpus) {
    replayFuzzCorpus("fuzz_broker_frames", FuzzBrokerFrames);
}
