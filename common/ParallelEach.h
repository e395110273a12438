// Runs one job per item on a small pool of threads. Each item is handled by
// exactly one job; results go into the item itself, so their order is the
// order of the items whatever the order the jobs end in.
#ifndef UPDATER_PARALLEL_EACH_H
#define UPDATER_PARALLEL_EACH_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

// Calls job(items[i]) for every item, at most `limit` at a time (at least
// one), and returns when all have returned. The calling thread takes its
// share of the items.
template <typename Item, typename Job>
void ParallelEach(std::vector<Item>& items, size_t limit, Job job) {
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i = next++; i < items.size(); i = next++) job(items[i]);
    };
    const size_t threads = std::min(std::max<size_t>(limit, 1), items.size());
    std::vector<std::thread> helpers;
    try {
        for (size_t t = 1; t < threads; ++t) helpers.emplace_back(worker);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: those there are take every item.
    }
    worker();
    for (std::thread& helper : helpers) helper.join();
}

#endif
