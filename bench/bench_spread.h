// The spread of a benchmark's repetitions beside Google Benchmark's mean,
// median and standard deviation: the lowest and the highest.
#ifndef TESSAROID_BENCH_SPREAD_H
#define TESSAROID_BENCH_SPREAD_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace benchspread {

inline double lowest(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

inline double highest(const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
}

// For Apply(): adds both statistics to a benchmark.
inline void withSpread(benchmark::internal::Benchmark* b) {
    b->ComputeStatistics("min", lowest)->ComputeStatistics("max", highest);
}

}  // namespace benchspread

#endif
