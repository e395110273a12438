// Threads, mutexes, the millisecond clock and the library debugging switches.

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "aDebugging.h"
#include "aMutex.h"
#include "aProcess.h"
#include "aThread.h"
#include "aTime.h"
#include "child_process.h"
#include "tests_support.h"

namespace {

// Milliseconds of the given clock, cut to 32 bits. The multiplication is done in 64 bits and only
// the sum is truncated, so the value wraps cleanly about every 49.7 days. For example, 5 s and
// 250000000 ns give 5250.
uint32_t msOf(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// Signed distance from b to a that stays right across the wrap: a = 5 and b = 0xFFFFFFFB give 10,
// where a plain comparison would call a the smaller. It holds as long as the two are less than
// 2^31 ms apart.
int32_t diff(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b);
}

}  // namespace

TEST(aTime, TicksFollowTheMonotonicClockNotTheWallClock) {
    const uint32_t before = msOf(CLOCK_MONOTONIC);
    // The tick is read between two readings of the monotonic clock and must lie between them, so
    // no tolerance for a slow machine is needed.
    const uint32_t ticks = aTime_GetMSTicks();
    const uint32_t after = msOf(CLOCK_MONOTONIC);
    EXPECT_GE(diff(ticks, before), 0);
    EXPECT_LE(diff(ticks, after), 0);

    // The wall clock reads a value far from the monotonic one (epoch vs
    // boot); ticks taken from it would land there instead.
    const uint32_t wall = msOf(CLOCK_REALTIME);
    if (std::abs(static_cast<long long>(diff(wall, after))) < 60000)
        GTEST_SKIP() << "wall and monotonic clocks happen to agree modulo 2^32 ms";
    // Ticks close to the monotonic clock must be as far from the wall clock as that clock is. The
    // values are widened to long long before abs because the smallest int32_t has no positive
    // counterpart.
    EXPECT_GT(std::abs(static_cast<long long>(diff(wall, ticks))), 60000);
}

TEST(aTime, SleepLastsAtLeastTheRequestedTime) {
    // Zero must return without an error, and 1005 needs both a whole-second part and a remainder
    // when it is split into seconds and nanoseconds.
    struct Case {
        uint32_t ms;
    } cases[] = {{0}, {1}, {30}, {1005} /* longer than one second */};
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const uint32_t ticksStart = aTime_GetMSTicks();
        EXPECT_EQ(aTime_MSSleep(c.ms), aErrNone);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(c.ms)) << c.ms;
        // The sleep is also measured with the library's own ticks. The unsigned subtraction gives
        // the right span even if the counter wraps during the sleep.
        EXPECT_GE(aTime_GetMSTicks() - ticksStart, c.ms) << c.ms;
    }
}

namespace {
// An empty handler is needed: the default action of SIGUSR1 ends the process, and an ignored
// signal would not interrupt the sleep at all.
void sIgnoreSignal(int) {}
}  // namespace

TEST(aTime, SleepResumesAfterASignal) {
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = sIgnoreSignal;  // no SA_RESTART: the sleep sees EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    std::atomic<bool> sleeping{false};
    std::atomic<bool> woke{false};
    // A plain variable is enough because it is read only after the join, which orders the
    // sleeper's write before the read.
    std::chrono::steady_clock::duration took{};
    std::thread sleeper([&] {
        // Set just before the sleep starts, so the first signal may arrive too early. The others
        // follow 20 ms apart, well inside the 300 ms.
        sleeping = true;
        const auto start = std::chrono::steady_clock::now();
        aTime_MSSleep(300);
        took = std::chrono::steady_clock::now() - start;
        woke = true;
    });
    while (!sleeping) std::this_thread::yield();
    // Interrupt it several times while it sleeps.
    for (int i = 0; i < 5 && !woke; ++i) {
        // Aimed at the sleeping thread, since a signal sent to the whole process could be taken by
        // another thread. The thread has not been joined yet, so its handle is still valid.
        pthread_kill(sleeper.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sleeper.join();
    // The old handler comes back only after the join, when no more signals are sent to the
    // sleeper.
    sigaction(SIGUSR1, &previous, nullptr);
    // A sleep that gave up at the first interruption would have measured far less than the full
    // time.
    EXPECT_GE(took, std::chrono::milliseconds(300));
}

TEST(aMutex, NamesUpTo255Characters) {
    // 255 characters is the longest name accepted, and 256 is refused instead of being cut short.
    // A null name is allowed and reads back as an empty string, which is why its row has "" as the
    // expected name.
    struct Case {
        const char* label;
        std::string name;
        bool isNull;
        bool created;
    } cases[] = {
        {"null name", "", true, true},
        {"empty", "", false, true},
        {"short", "link registry", false, true},
        {"255", std::string(255, 'n'), false, true},
        {"256", std::string(256, 'n'), false, false},
    };
    for (const Case& c : cases) {
        aMutex* mutex = aMutex_Create(c.isNull ? nullptr : c.name.c_str());
        EXPECT_EQ(mutex != nullptr, c.created) << c.label;
        // A refused name leaves no record to query or destroy.
        if (!mutex) continue;
        EXPECT_EQ(std::string(aMutex_Identifier(mutex)), c.name) << c.label;
        EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone) << c.label;
        EXPECT_EQ(mutex, nullptr) << c.label;
    }
}

TEST(aMutex, NullRecordsAreRefused) {
    aMutex* none = nullptr;
    EXPECT_EQ(aMutex_Lock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_TryLock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_Unlock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aMutex_Destroy(&none), aErrParam);
    // The name of a null record is an empty string and not null, so callers can print it without a
    // check.
    EXPECT_STREQ(aMutex_Identifier(nullptr), "");
}

TEST(aMutex, TryLockSeesAHolderInAnotherThread) {
    aMutex* mutex = aMutex_Create("probe");
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(aMutex_Lock(mutex), aErrNone);
    // Starts with the value that would fail the check, so the test cannot pass unless the thread
    // really stored its result.
    aErr whileHeld = aErrNone;
    // The attempt is made from a second thread because a try by the holder itself would test
    // relocking instead. Joining at once makes the plain variable readable here.
    std::thread([&] { whileHeld = aMutex_TryLock(mutex); }).join();
    EXPECT_EQ(whileHeld, aErrBusy);
    ASSERT_EQ(aMutex_Unlock(mutex), aErrNone);
    aErr afterRelease = aErrUnknown;
    std::thread([&] {
        afterRelease = aMutex_TryLock(mutex);
        // The lock must be given back by the thread that took it; otherwise the destroy at the end
        // would find the mutex held.
        if (afterRelease == aErrNone) aMutex_Unlock(mutex);
    }).join();
    EXPECT_EQ(afterRelease, aErrNone);
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
}

TEST(aMutex, DestroyRefusesALockedMutexAndKeepsIt) {
    aMutex* mutex = aMutex_Create("held");
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(aMutex_Lock(mutex), aErrNone);
    // A copy of the pointer, to show that the refused destroy neither cleared nor replaced the
    // caller's handle.
    aMutex* alias = mutex;
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrBusy);
    ASSERT_EQ(mutex, alias);  // record kept, still usable
    EXPECT_STREQ(aMutex_Identifier(mutex), "held");
    EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
    EXPECT_EQ(mutex, nullptr);
}

TEST(aMutex, ExcludesConcurrentIncrements) {
    aMutex* mutex = aMutex_Create(nullptr);
    ASSERT_NE(mutex, nullptr);
    long counter = 0;  // deliberately not atomic
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::thread threads[kThreads];
    for (auto& t : threads)
        t = std::thread([&] {
            for (int i = 0; i < kRounds; ++i) {
                aMutex_Lock(mutex);
                // Read, add and store are separate steps, so two threads inside at once could lose
                // an update and leave the total short of 4 * 20000 = 80000.
                counter = counter + 1;
                aMutex_Unlock(mutex);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, long(kThreads) * kRounds);
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
}

namespace {
// Passed by address to the thread. output is a plain int, which works because the test reads it
// only after the destroy has waited for the procedure.
struct Work {
    std::atomic<bool> finished{false};
    int input = 0;
    int output = 0;
};

void* sWork(void* argument) {
    Work* work = static_cast<Work*>(argument);
    // The delay makes a destroy that did not wait visible: finished would still be false and
    // output still 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    work->output = work->input * 2;
    work->finished = true;
    return nullptr;
}
}  // namespace

TEST(aThread, DestroyWaitsForTheProcedureToReturn) {
    Work work;
    work.input = 21;
    aThread* thread = aThread_Create(sWork, &work);
    ASSERT_NE(thread, nullptr);
    // The wait also protects work, which lives on this test's stack and must outlive the procedure
    // that writes to it.
    EXPECT_EQ(aThread_Destroy(&thread), aErrNone);
    EXPECT_EQ(thread, nullptr);
    EXPECT_TRUE(work.finished);
    EXPECT_EQ(work.output, 42);
}

TEST(aThread, InvalidArgumentsAreRefused) {
    EXPECT_EQ(aThread_Create(nullptr, nullptr), nullptr);
    aThread* none = nullptr;
    EXPECT_EQ(aThread_Destroy(&none), aErrParam);
    EXPECT_EQ(aThread_Destroy(nullptr), aErrParam);
}

TEST(aDebugging, PrintsOnlyWhenSwitchedOnForTheArea) {
    // The switches must be off at the start. They are globals shared by the whole process, which
    // is why the test resets both at its end.
    EXPECT_FALSE(aTessaroidDebuggingEnable);
    EXPECT_EQ(aTessaroidDebuggingLevel, 0u);
    // Printing needs the main switch and the area's bit in the level. All bits set with the switch
    // off print nothing, and link plus client bits let client lines through but not USB lines.
    struct Case {
        bool enable;
        uint32_t level;
        uint32_t area;
        bool printed;
    } cases[] = {
        {false, 0xFFFFFFFFu, aDEBUG_USB, false},
        {true, 0, aDEBUG_USB, false},
        {true, aDEBUG_LINK | aDEBUG_CLIENT, aDEBUG_USB, false},
        {true, aDEBUG_LINK | aDEBUG_CLIENT, aDEBUG_CLIENT, true},
        {true, aDEBUG_USB, aDEBUG_USB, true},
    };
    for (const Case& c : cases) {
        aTessaroidDebuggingEnable = c.enable;
        aTessaroidDebuggingLevel = c.level;
        // Capture has to start before the call, or the line would go to the real output and out
        // would be empty.
        testing::internal::CaptureStdout();
        aDebugging_Printf(c.area, "line %d\n", 7);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.printed ? "line 7\n" : "") << c.level << "/" << c.area;
    }
    aTessaroidDebuggingEnable = false;
    aTessaroidDebuggingLevel = 0;
}

// The holders of a file are found by what it is, not by its name: a
// process that has it open is named with its pid under another name of the
// file too; this process itself never counts, nor does a file nobody has
// open.
TEST(aProcess, FindsTheProgramsThatHoldAFile) {
    testing_support::TempDir dir;
    const std::string held = dir.file("held");
    const std::string alias = dir.file("alias");
    const std::string free = dir.file("free");
    for (const std::string& path : {held, free}) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        fclose(f);
    }
    // A hard link gives the same file a second name, so a search that compared paths would miss
    // the holder under the alias.
    ASSERT_EQ(link(held.c_str(), alias.c_str()), 0);
    testing_support::ChildProcess holder(
        {"/bin/sh", "-c", "exec 3<\"$0\"; echo held; exec sleep 60", held});
    // The shell opens the file as descriptor 3 before it prints, so this line proves the file is
    // held. $0 is the path given after the script, and both the descriptor and the pid survive the
    // exec.
    ASSERT_TRUE(holder.readLine("held", nullptr, 10000));
    // The shell has said so before it becomes sleep: the name is looked for
    // once the exec is done.
    const std::string comm = "/proc/" + std::to_string(holder.pid()) + "/comm";
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
            // The file is opened again on each try so that the current name is read.
            std::ifstream in(comm);
            std::string name;
            return std::getline(in, name) && name == "sleep";
        },
        10000))
        << "the holder did not become sleep";
    // Makes this process the only holder of the second file, the case in which the search must
    // report nobody.
    FILE* own = fopen(free.c_str(), "r");
    ASSERT_NE(own, nullptr);

    for (const std::string& path : {held, alias}) {
        aProcessHolder found[4];
        size_t count = 0;
        ASSERT_EQ(aProcess_FindHolders(path.c_str(), found, 4, &count), aErrNone) << path;
        ASSERT_EQ(count, 1u) << path;
        EXPECT_EQ(found[0].pid, holder.pid()) << path;
        EXPECT_STREQ(found[0].name, "sleep") << path;
    }
    aProcessHolder found[4];
    // Starts at a value other than zero so that the check below proves the call resets it even
    // when nothing is found.
    size_t count = 7;
    EXPECT_EQ(aProcess_FindHolders(free.c_str(), found, 4, &count), aErrNotFound)
        << "only this process has it open";
    EXPECT_EQ(count, 0u);
    fclose(own);
    // A file that does not exist is an I/O error, kept apart from aErrNotFound, which means that
    // the file exists but no other process holds it.
    EXPECT_EQ(aProcess_FindHolders(dir.file("missing").c_str(), found, 4, &count), aErrIO);
    EXPECT_EQ(aProcess_FindHolders(held.c_str(), found, 0, &count), aErrParam);
    EXPECT_EQ(aProcess_FindHolders(held.c_str(), nullptr, 4, &count), aErrParam);
}
