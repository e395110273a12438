// What a stream that a stop can wake (aStream_Wake) must do, checked on a
// stream whose far end stays silent: a wake-up ends exactly one wait,
// whether it comes while the reader sleeps or just before it goes to sleep.
#ifndef TESSAROID_TESTS_STREAM_WAKE_CHECKS_H
#define TESSAROID_TESTS_STREAM_WAKE_CHECKS_H

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "aStream.h"

namespace wakechecks {

// Far longer than the test waits: a wait that ends with aErrNotReady was
// not woken.
constexpr uint32_t kUnwokenWaitMs = 20000;

// The scheduler state of a thread of this process ('S': asleep in a call).
inline char ThreadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

inline void ExpectWakeEndsOneWait(aStream* stream) {
    ASSERT_TRUE(aStream_CanWake(stream));
    EXPECT_EQ(aStream_Await(stream, 0), aErrNotReady);

    // Given before the wait (a stop just before the reader sleeps): the
    // next wait ends at once, and only that one.
    ASSERT_EQ(aStream_Wake(stream), aErrNone);
    ASSERT_EQ(aStream_Wake(stream), aErrNone);
    EXPECT_EQ(aStream_Await(stream, kUnwokenWaitMs), aErrNone);
    EXPECT_EQ(aStream_Await(stream, 0), aErrNotReady);

    // Given while the reader sleeps in the wait.
    std::atomic<pid_t> sleeper{0};
    std::atomic<int> result{-1};
    std::thread reader([&] {
        sleeper = gettid();
        result = aStream_Await(stream, kUnwokenWaitMs);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((sleeper == 0 || ThreadState(sleeper) != 'S') &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(aStream_Wake(stream), aErrNone);
    reader.join();
    EXPECT_EQ(result, aErrNone);
    EXPECT_EQ(aStream_Await(stream, 0), aErrNotReady);
}

}  // namespace wakechecks

#endif
