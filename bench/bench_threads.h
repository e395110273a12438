// The threads of this process as /proc lists them: which ones something
// brought with it, and what they cost (CPU time, context switches).
#ifndef TESSAROID_BENCH_THREADS_H
#define TESSAROID_BENCH_THREADS_H

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace benchthreads {

inline std::set<std::string> Ids() {
    std::set<std::string> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(e->d_name);
        closedir(d);
    }
    return ids;
}

// The threads that are there now and were not before.
inline std::set<std::string> Since(const std::set<std::string>& before) {
    std::set<std::string> added;
    for (const std::string& id : Ids())
        if (!before.count(id)) added.insert(id);
    return added;
}

// The threads there now whose name begins with `prefix`.
inline std::set<std::string> Named(const std::string& prefix) {
    std::set<std::string> named;
    for (const std::string& id : Ids()) {
        std::ifstream comm("/proc/self/task/" + id + "/comm");
        std::string name;
        if (std::getline(comm, name) && name.compare(0, prefix.size(), prefix) == 0)
            named.insert(id);
    }
    return named;
}

// User and system CPU seconds those threads have used so far.
inline double CpuSeconds(const std::set<std::string>& threads) {
    double total = 0;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const std::string& id : threads) {
        std::ifstream stat("/proc/self/task/" + id + "/stat");
        const std::string all((std::istreambuf_iterator<char>(stat)), {});
        // utime and stime are fields 14 and 15, after the name in brackets.
        const size_t close = all.rfind(')');
        unsigned long utime = 0, stime = 0;
        if (close != std::string::npos &&
            std::sscanf(all.c_str() + close + 1,
                        " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                        &stime) == 2)
            total += static_cast<double>(utime + stime) / tick;
    }
    return total;
}

// Voluntary and involuntary context switches of those threads so far.
inline long Switches(const std::set<std::string>& threads) {
    long total = 0;
    for (const std::string& id : threads) {
        std::ifstream status("/proc/self/task/" + id + "/status");
        std::string line;
        while (std::getline(status, line)) {
            long n = 0;
            if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %ld", &n) == 1 ||
                std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %ld", &n) == 1)
                total += n;
        }
    }
    return total;
}

}  // namespace benchthreads

#endif
