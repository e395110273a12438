#include "tests_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "aDirectory.h"

namespace testing_support {

// An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so it gets a writable,
// terminated copy of the pattern, and the finished path is read back from that copy.
TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/upd-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    aDirectory_DeleteTree(path_.c_str());
}

namespace {

// Device locks of this test program and the programs it runs: tests of
// different programs use the same serial numbers for different simulated
// devices at once, which must not exclude each other.
struct OwnLockDirectory {
    OwnLockDirectory() {
        if (getenv("TESSAROID_LOCK_DIR")) return;
        dir = std::make_unique<TempDir>();
        setenv("TESSAROID_LOCK_DIR", dir->path().c_str(), 1);
    }
    std::unique_ptr<TempDir> dir;
};
const OwnLockDirectory sOwnLockDirectory;

// Does one read for a descriptor that poll has reported. End of file or a lasting error clears
// open, which ends polling for this stream. A pseudo-terminal master on Linux reports EIO instead
// of end of file once the child's side is closed, and that ends it too.
void sDrain(int fd, std::string& into, bool& open) {
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n > 0)
        into.append(chunk, static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        open = false;
}

// Runs only in the forked child and leaves by exec or _exit, so the parent's exit handlers and
// buffered output are not run a second time. Names are unset before others are set, so a name in
// both lists ends up set. Status 126 means the working directory could not be entered, 127 that
// exec failed.
[[noreturn]] void sExecChild(const std::vector<std::string>& argv, const RunOptions& options) {
    for (const auto& name : options.unsetEnv) unsetenv(name.c_str());
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0)
        _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, and a relative argv[0] is resolved after the chdir above.
    execv(args[0], args.data());
    _exit(127);
}

}  // namespace

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
    RunResult result;
    if (argv.empty()) return result;

    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    int master = -1;
    pid_t pid;
    if (options.onPty) {
        struct winsize size = {};
        size.ws_col = 120;
        size.ws_row = 40;
        pid = forkpty(&master, nullptr, nullptr, &size);
        if (pid == 0) sExecChild(argv, options);
    } else {
        // The child only duplicates descriptors before exec: under
        // umockdev's preload open and close take a lock that another
        // thread may have held at the fork, which would hang the child for
        // good. What is not duplicated closes at exec.
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return result;
        const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid = fork();
        if (pid == 0) {
            dup2(devnull, 0);
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
            sExecChild(argv, options);
        }
        if (devnull >= 0) close(devnull);
        close(outPipe[1]);
        close(errPipe[1]);
    }
    if (pid < 0) return result;

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
    bool outOpen = true, errOpen = !options.onPty;
    const int outFd = options.onPty ? master : outPipe[0];
    while (outOpen || errOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        struct pollfd fds[2];
        nfds_t count = 0;
        if (outOpen) fds[count++] = {outFd, POLLIN, 0};
        if (errOpen) fds[count++] = {errPipe[0], POLLIN, 0};
        if (poll(fds, count, static_cast<int>(left)) <= 0) continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (fds[i].fd == outFd)
                sDrain(outFd, result.out, outOpen);
            else
                sDrain(errPipe[0], result.err, errOpen);
        }
    }
    int status = 0;
    struct rusage usage = {};
    wait4(pid, &status, 0, &usage);
    result.maxRssKb = usage.ru_maxrss;
    if (options.onPty) {
        close(master);
    } else {
        close(outPipe[0]);
        close(errPipe[0]);
    }
    result.status = (!result.timedOut && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string updaterBinary() {
    const char* bin = getenv("UPDATER_BIN");
    return bin ? bin : "updater";
}

RunResult runUpdater(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argv{updaterBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, options);
}

// Text already in the buffer is tested first, so this may return true without reading. Bytes that
// arrive behind the match stay in text. Each wait is capped at 200 ms: with 500 ms to go and no
// input, the waits are about 200, 200 and 100.
bool readUntil(int fd, std::string& text, const std::function<bool(const std::string&)>& done,
               int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done(text)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        char chunk[1024];
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return done(text);
        text.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

std::set<std::string> dirEntries(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
    names.erase(".");
    names.erase("..");
    return names;
}

std::set<std::string> temporaryFiles(const std::string& dir) {
    std::set<std::string> found;
    for (const std::string& name : dirEntries(dir)) {
        const auto ends = [&name](const std::string& tail) {
            return name.size() > tail.size() &&
                   name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (name[0] == '.' && (ends(".part") || ends(".tmp"))) found.insert(name);
    }
    return found;
}

}  // namespace testing_support
