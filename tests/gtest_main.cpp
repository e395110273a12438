// The main of every test program. A program that skipped cases exits 77,
// which CTest reports as skipped, but only when nothing failed: a failing
// case, or a sanitizer's report at exit, still fails the program. (Matching
// GoogleTest's "SKIPPED" line instead took a failure printed beside it for
// a skip.)
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    // A program whose skipped cases run in a process of its own (inside a
    // network namespace it starts, which checks that none is skipped
    // there) has not skipped anything.
    const bool elsewhere = std::getenv("UPDATER_SKIPS_RUN_ELSEWHERE") != nullptr;
    if (failed == 0 && !elsewhere && testing::UnitTest::GetInstance()->skipped_test_count() > 0)
        return 77;
    return failed;
}
