// Every committed BIRD, signature, settings and base64 fuzz input through the fuzzers' entry
// points.
#include "fuzz_corpus_replay.h"
#include "fuzz_entries.h"

TEST(FuzzReplay, BirdFileCorpus) {
    replayFuzzCorpus("fuzz_birdfile", FuzzBirdFile);
}

TEST(FuzzReplay, SignatureCorpus) {
    replayFuzzCorpus("fuzz_signature", FuzzSignature);
}

TEST(FuzzReplay, KeyValueCorpus) {
    replayFuzzCorpus("fuzz_keyvalue", FuzzKeyValue);
}

TEST(FuzzReplay, Base64Corpus) {
    replayFuzzCorpus("fuzz_base64", FuzzBase64);
}

TEST(FuzzReplay, BirdReplyCorpus) {
    replayFuzzCorpus("fuzz_bird_reply", FuzzBirdReply);
}

namespace {

// Whether a tests/*fuzz_replay.cpp file replays the target's corpus.
bool sReplayed(const std::string& target) {
    const std::string testsDir = std::string(FUZZ_CORPUS_DIR) + "/../../tests";
    const std::string call = "replayFuzzCorpus(\"" + target + "\"";
    bool found = false;
    if (DIR* d = opendir(testsDir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            const std::string suffix = "fuzz_replay.cpp";
            if (name.size() < suffix.size() ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            std::ifstream in(testsDir + "/" + name);
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            found = found || text.find(call) != std::string::npos;
        }
        closedir(d);
    }
    return found;
}

}  // namespace

// A fuzz target without committed seeds starts from nothing and its inputs
// never reach the suite: every fuzz/fuzz_<name>.cpp has fuzz/corpus/fuzz_<name>/
// and a replay test.
TEST(FuzzReplay, EveryFuzzTargetHasSeeds) {
    const std::string fuzzDir = std::string(FUZZ_CORPUS_DIR) + "/..";
    std::vector<std::string> targets;
    if (DIR* d = opendir(fuzzDir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("fuzz_", 0) == 0 && name.size() > 4 &&
                name.compare(name.size() - 4, 4, ".cpp") == 0 && name != "fuzz_entries.cpp")
                targets.push_back(name.substr(0, name.size() - 4));
        }
        closedir(d);
    }
    EXPECT_GE(targets.size(), 5u);
    for (const std::string& target : targets) {
        size_t seeds = 0;
        if (DIR* d = opendir((std::string(FUZZ_CORPUS_DIR) + "/" + target).c_str())) {
            while (dirent* e = readdir(d)) seeds += e->d_name[0] != '.';
            closedir(d);
        }
        EXPECT_GE(seeds, 5u) << target;
        // ...and some replay test feeds them through the target's entry.
        EXPECT_TRUE(sReplayed(target)) << target << " has no replay test in tests/";
    }
}
