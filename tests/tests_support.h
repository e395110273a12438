#ifndef UPDATER_TESTS_SUPPORT_H
#define UPDATER_TESTS_SUPPORT_H

// Small helpers shared by the tests: scratch directories and running the
// real `updater` binary (or any program) with its output captured.

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A scratch directory under TMPDIR (default /tmp), removed with everything
// below it when the object goes away.
class TempDir {
   public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

   private:
    std::string path_;
};

struct RunResult {
    int status = -1;  // exit status, or -1 when killed or not started
    bool timedOut = false;
    std::string out;    // standard output
    std::string err;    // standard error
    long maxRssKb = 0;  // the child's peak resident set (getrusage's ru_maxrss)
};

struct RunOptions {
    std::map<std::string, std::string> env;  // added to (or replacing) the environment
    std::vector<std::string> unsetEnv;
    std::string workingDirectory;
    int timeoutMs = 30000;
    bool onPty = false;  // standard output and error on one pseudo-terminal
};

// Runs argv[0] with the arguments; returns when it exits or the time-out
// kills it. With onPty, both streams arrive in `out`.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// Path of the updater binary under test (from the UPDATER_BIN variable
// that CTest sets).
std::string updaterBinary();

// Runs the updater with the given arguments. The home directory comes from
// the user database first, so tests name their storage directory with -i.
RunResult runUpdater(const std::vector<std::string>& args, const RunOptions& options = {});

// Names the cases of a parameterised test after their `name` member, which
// holds letters, digits and '_' only:
// INSTANTIATE_TEST_SUITE_P(..., ::testing::ValuesIn(kCases), ByCaseName()).
struct ByCaseName {
    template <typename Info>
    std::string operator()(const Info& info) const {
        return info.param.name;
    }
};

// Polls `pred` every `sliceMs` until it holds or `timeoutMs` has passed on
// the monotonic clock; its last answer. For state with no event to wait on.
template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs, int sliceMs = 2) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
    }
    return true;
}

// Reads `fd` into `text` until `done(text)` holds, the other end closes or
// `timeoutMs` has passed; whether `done` held.
bool readUntil(int fd, std::string& text, const std::function<bool(const std::string&)>& done,
               int timeoutMs);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& contents);
// The names in a directory, "." and ".." left out.
std::set<std::string> dirEntries(const std::string& dir);
// The hidden temporary files of a store directory (".NAME.XXXX.part",
// ".NAME.XXXX.tmp"): what a finished or failed run must not leave.
std::set<std::string> temporaryFiles(const std::string& dir);

}  // namespace testing_support

#endif
