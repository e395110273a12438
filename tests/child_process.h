// A program run as a child process with its standard output on a pipe (or
// with standard output and error on a pseudo-terminal), read line by line
// with deadlines; killed at the end if still running.
#ifndef TESSAROID_TESTS_CHILD_PROCESS_H
#define TESSAROID_TESTS_CHILD_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

class ChildProcess {
   public:
    // onTerminal: standard output and error on a pseudo-terminal, whose
    // line ends arrive as "\r\n". Read it steadily: a terminal holds
    // little, and a child with more to write waits.
    explicit ChildProcess(std::vector<std::string> argv, bool onTerminal = false) {
        // Everything the child needs is made before fork: a threaded parent
        // allows only async-signal-safe calls in the child.
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // No open or close in the child (see runProgram): the ends close at
        // exec.
        int out[2];
        if (onTerminal) {
            if (openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0) return;
            fcntl(out[0], F_SETFD, FD_CLOEXEC);
            fcntl(out[1], F_SETFD, FD_CLOEXEC);
        } else if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            if (onTerminal) dup2(out[1], 2);
            execv(args[0], args.data());
            _exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~ChildProcess() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next line of output whose start is `prefix`, within the time.
    bool readLine(const std::string& prefix, std::string* line, int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t nl;
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                output_ += l + "\n";
                if (l.rfind(prefix, 0) == 0) {
                    if (line) *line = l;
                    return true;
                }
            }
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count());
            if (left <= 0 || !fill(left)) return false;
        }
    }

    // Until `text` has come, anywhere in a line, within the time.
    bool readUntil(const std::string& text, int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if ((output_ + buffer_).find(text) != std::string::npos) return true;
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count());
            if (left <= 0 || !fill(left)) return false;
        }
    }

    // Waits for the exit; the raw wait status, or -1 on time-out.
    int wait(int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                while (fill(0)) {
                }
                output_ += buffer_;
                buffer_.clear();
                return status;
            }
            fill(20);
        }
        return -1;
    }

    void signal(int sig) {
        if (pid_ > 0 && !reaped_) kill(pid_, sig);
    }
    // Everything read so far.
    const std::string& output() const { return output_; }

   private:
    bool fill(int timeoutMs) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer_.append(chunk, size_t(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string buffer_;
    std::string output_;
};

}  // namespace testing_support

#endif
