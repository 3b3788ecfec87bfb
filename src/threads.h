// Threads of the program: how many a batch may use, how many a piece of work
// is worth, and a small fork-join pool whose waiting threads spin only
// briefly and then sleep, so that processes sharing the cores lose no time
// to each other's idle threads.
#pragma once

#include <atomic>
#include <functional>

namespace threads {

// Threads a batch may use: the count set by set_limit (--threads), else the
// first number of OMP_NUM_THREADS, else the cores this process may run on.
// Always 1 in a serial build.
int limit();
// n >= 1 fixes the count; 0 returns to the default above.
void set_limit(int n);
// n threads of the count lent to worker processes that compute for this
// one (0: none back): limit() gives the rest, at least 1.
void lend(int n);
// A point where threads lent to other work may come back: the work that
// lent them sets what to do there (nullptr: nothing), and the long loops
// of this process call checkpoint() between their steps (the alpha search
// before every evaluation).
void set_checkpoint(void (*at_checkpoint)());
void checkpoint();
// Cores this process may run on (its affinity mask), at least 1.
int cores();
// The count a batch starts with: --threads N (0: not given), else the first
// number of OMP_NUM_THREADS (null: unset), else 1 for a shard (one of several
// processes sharing the cores), else all cores.
int batch_limit(int option, const char* omp_num_threads, bool shard, int cores);

// Threads worth starting for `work` units when each thread should have at
// least `min_per_thread` of them: between 1 and `max_threads`.
int for_work(double work, double min_per_thread, int max_threads);
// Scales every minimum work per thread (default 1); 0 threads every region
// that has work, so that tests see threads on small cases.
void set_work_scale(double s);

// Smallest work per thread of the regions below: a region shorter than a
// few milliseconds per thread (a CVODE cell step costs some 13 us) loses
// more to waking and waiting for its threads than it gains, badly so when
// other processes share the cores. The flow model's cheap node loops stay
// serial on every grid it allows.
constexpr double GROWTH_CELL_STEPS_PER_THREAD = 1500;  // (section, trajectory, cell) steps
constexpr double FLOW_NODES_PER_THREAD = 40000;        // nodes of a property update

// Runs body(tid) for tid = 0..n-1 on n threads (the caller is thread 0) and
// returns when all have finished; an exception of any of them is rethrown
// here (the first one). n <= 1 runs body(0) on the caller.
void run(int n, const std::function<void(int)>& body);

// Iterations lo..hi-1 in n contiguous blocks, one per thread.
template <class F>
void parallel_for(int n, int lo, int hi, F f) {
    if (n <= 1 || hi - lo < 2) {
        for (int i = lo; i < hi; ++i) f(i, 0);
        return;
    }
    run(n, [&](int tid) {
        const long len = hi - lo;
        const int b = lo + static_cast<int>(len * tid / n), e = lo + static_cast<int>(len * (tid + 1) / n);
        for (int i = b; i < e; ++i) f(i, tid);
    });
}

// Iterations lo..hi-1 handed out one at a time to whichever thread is free
// (for work of uneven cost).
template <class F>
void parallel_for_dynamic(int n, int lo, int hi, F f) {
    if (n <= 1 || hi - lo < 2) {
        for (int i = lo; i < hi; ++i) f(i, 0);
        return;
    }
    std::atomic<int> next{lo};
    run(n, [&](int tid) {
        for (int i = next.fetch_add(1, std::memory_order_relaxed); i < hi; i = next.fetch_add(1, std::memory_order_relaxed))
            f(i, tid);
    });
}

}  // namespace threads
