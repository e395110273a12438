#ifndef UPDATER_TESTS_FUZZ_CORPUS_REPLAY_H
#define UPDATER_TESTS_FUZZ_CORPUS_REPLAY_H

// Feeds every committed input of a fuzz target's corpus (seeds and inputs
// that once found a fault) through the fuzzer's entry point; an entry
// point aborts when an invariant breaks. FUZZ_CORPUS_DIR names fuzz/corpus.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

inline void replayFuzzCorpus(const std::string& target, int (*entry)(const uint8_t*, size_t)) {
    const std::string dir = std::string(FUZZ_CORPUS_DIR) + "/" + target;
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 5u) << "corpus of " << target << " is missing";
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in.good());
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        // A copy of exactly the input's size, so reads past it are caught by
        // the sanitizer builds.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + !bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        entry(exact.get(), bytes.size());
    }
}

#endif
