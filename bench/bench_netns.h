// Benchmarks whose modules answer discovery or take connections on a veth
// address run inside a user and network namespace of their own: the
// program re-executes itself there (unshare -rn) with a veth pair whose
// near end has kHere, so that no request ever leaves the machine.
#ifndef TESSAROID_BENCH_NETNS_H
#define TESSAROID_BENCH_NETNS_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Tessaroid-C.h"

namespace benchnetns {

constexpr const char* kInsideEnv = "UPDATER_BENCH_IN_NETNS";
constexpr const char* kHere = "10.77.0.1";

inline bool inside() {
    return std::getenv(kInsideEnv) != nullptr;
}

// Re-executes this program inside a fresh namespace with the veth pair up;
// returns only when that cannot be done (the caller then runs here, and the
// benchmarks that need the namespace skip).
inline void reexecInside(int argc, char** argv) {
    if (inside()) return;
    const std::string setup =
        std::string("ip link set lo up && ip link add v0 type veth peer name v1 && ") +
        "ip addr add " + kHere + "/24 broadcast 10.77.0.255 dev v0 && " +
        "ip link set v1 up && ip link set v0 up && " +
        "timeout 5 sh -c 'until ip -o link show v0 | grep -q LOWER_UP; do sleep 0.02; done'" +
        " && exec \"$0\" \"$@\"";
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return;
    std::vector<char*> args = {const_cast<char*>("/usr/bin/unshare"),
                               const_cast<char*>("-rn"),
                               const_cast<char*>("sh"),
                               const_cast<char*>("-c"),
                               const_cast<char*>(setup.c_str()),
                               self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    setenv(kInsideEnv, "1", 1);
    execv(args[0], args.data());
    unsetenv(kInsideEnv);
    std::fprintf(stderr, "cannot enter a network namespace; namespace benchmarks skip\n");
}

// The whole main of such a program: into the namespace, the benchmarks,
// and the USB context let go at the end.
inline int runInside(int argc, char** argv) {
    reexecInside(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Tessaroid_libusb_exit();
    return 0;
}

}  // namespace benchnetns

#endif
