// Worker threads and the setting that limits them.
#include "engine/core/workers.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace tavrel {

namespace {

constexpr int kDefaultMinRows = 1 << 18;
// More threads than this gain nothing on the merges and the sums.
constexpr int kMaxThreads = 256;

std::atomic<int> chosenThreads{0};   // 0: the default
std::atomic<int> chosenMinRows{0};   // 0: the default

int DefaultThreads() {
    // Read once: the environment of a running process is not for threads
    // to re-read.
    static const int threads = [] {
        if (const char* s = std::getenv("ZORBIX_THREADS")) {
            char* end = nullptr;
            long n = std::strtol(s, &end, 10);
            if (end != s && *end == 0 && n > 0) return int(n < kMaxThreads ? n : kMaxThreads);
        }
        unsigned hw = std::thread::hardware_concurrency();
        return hw == 0 ? 1 : int(hw < unsigned(kMaxThreads) ? hw : kMaxThreads);
    }();
    return threads;
}

}  // namespace

int WorkerThreads() {
    int n = chosenThreads.load(std::memory_order_relaxed);
    return n > 0 ? n : DefaultThreads();
}

void SetWorkerThreads(int n) {
    chosenThreads.store(n <= 0 ? 0 : (n < kMaxThreads ? n : kMaxThreads), std::memory_order_relaxed);
}

int ParallelMinRows() {
    int n = chosenMinRows.load(std::memory_order_relaxed);
    return n > 0 ? n : kDefaultMinRows;
}

void SetParallelMinRows(int rows) { chosenMinRows.store(rows <= 0 ? 0 : rows, std::memory_order_relaxed); }

int ThreadsFor(int64_t rows) {
    if (rows < ParallelMinRows()) return 1;
    int n = WorkerThreads();
    return rows < n ? int(rows < 1 ? 1 : rows) : n;
}

void RunParts(int parts, void (*task)(void* ctx, int part), void* ctx) {
    if (parts <= 1) {
        if (parts == 1) task(ctx, 0);
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(size_t(parts - 1));
    for (int i = 1; i < parts; ++i) {
        try {
            threads.emplace_back(task, ctx, i);
        } catch (...) {
            // No thread to be had: this one does the part itself.
            task(ctx, i);
        }
    }
    task(ctx, 0);
    for (std::thread& t : threads) t.join();
}

}  // namespace tavrel
