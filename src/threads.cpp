#include "threads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace threads {

namespace {
std::atomic<void (*)()> g_checkpoint{nullptr};
}  // namespace

void set_checkpoint(void (*at_checkpoint)()) { g_checkpoint = at_checkpoint; }
void checkpoint() {
    if (auto f = g_checkpoint.load()) f();
}

namespace {

int g_limit = 0;  // 0: default
std::atomic<int> g_lent{0};  // threads of the limit lent to worker processes
double g_work_scale = 1;

// Positive integer at the start of s (OMP_NUM_THREADS may be a list), else 0.
int leading_count(const char* s) {
    if (!s) return 0;
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (end == s || v < 1) return 0;
    return static_cast<int>(std::min(v, 4096L));
}

#ifndef CCN_SERIAL
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// How long a waiting thread keeps its core before it sleeps. Regions that
// follow each other within this time find their threads awake; a thread
// that waits longer gives its core to whoever else needs it.
// (CCN_SPIN_US changes it for the benchmark of its cost on an idle machine.)
#ifndef CCN_SPIN_US
#define CCN_SPIN_US 50
#endif
constexpr auto SPIN = std::chrono::microseconds(CCN_SPIN_US);

// Spins on `done` for at most SPIN; true if it became true.
template <class Pred>
bool spin_until(Pred done) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 1;; ++k) {
        if (done()) return true;
        cpu_relax();
        if ((k & 63) == 0 && std::chrono::steady_clock::now() - t0 > SPIN) return done();
    }
}

// Fork-join pool: workers 1..n-1 of every region; the caller is worker 0.
class Pool {
public:
    ~Pool() {
        {
            std::lock_guard<std::mutex> lk(m_);
            quit_ = true;
            generation_.fetch_add(1);
        }
        start_.notify_all();
        for (auto& t : workers_) t.join();
    }

    void run(int n, const std::function<void(int)>& body) {
        while (static_cast<int>(workers_.size()) < n - 1) {
            // a new worker waits for the generation after the current one,
            // however late its thread starts
            const int tid = static_cast<int>(workers_.size()) + 1;
            const unsigned seen = generation_.load(std::memory_order_acquire);
            workers_.emplace_back([this, tid, seen] { loop(tid, seen); });
        }
        job_ = &body;
        active_ = n;
        error_ = nullptr;
        remaining_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lk(m_);
            generation_.fetch_add(1, std::memory_order_release);
        }
        start_.notify_all();
        call(0);
        if (!spin_until([&] { return remaining_.load(std::memory_order_acquire) == 0; })) {
            std::unique_lock<std::mutex> lk(m_);
            done_.wait(lk, [&] { return remaining_.load(std::memory_order_acquire) == 0; });
        }
        job_ = nullptr;
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::vector<std::thread> workers_;
    std::mutex m_;
    std::condition_variable start_, done_;
    std::atomic<unsigned> generation_{0};
    std::atomic<int> remaining_{0};
    const std::function<void(int)>* job_ = nullptr;
    int active_ = 0;
    bool quit_ = false;
    std::exception_ptr error_;

    void call(int tid) {
        try {
            (*job_)(tid);
        } catch (...) {
            std::lock_guard<std::mutex> lk(m_);
            if (!error_) error_ = std::current_exception();
        }
    }

    void loop(int tid, unsigned seen) {
        for (;;) {
            auto fresh = [&] { return generation_.load(std::memory_order_acquire) != seen; };
            if (!spin_until(fresh)) {
                std::unique_lock<std::mutex> lk(m_);
                start_.wait(lk, fresh);
            }
            seen = generation_.load(std::memory_order_acquire);
            {
                std::lock_guard<std::mutex> lk(m_);
                if (quit_) return;
            }
            if (tid < active_) call(tid);
            if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard<std::mutex> lk(m_);
                done_.notify_one();
            }
        }
    }
};

Pool& pool() {
    static Pool p;
    return p;
}
#endif

}  // namespace

int cores() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

int limit() {
#ifdef CCN_SERIAL
    return 1;
#else
    const int n = g_limit > 0 ? g_limit : batch_limit(0, std::getenv("OMP_NUM_THREADS"), false, cores());
    return std::max(1, n - g_lent.load(std::memory_order_relaxed));
#endif
}

void set_limit(int n) { g_limit = std::max(n, 0); }
void lend(int n) { g_lent.store(std::max(n, 0), std::memory_order_relaxed); }

int batch_limit(int option, const char* omp_num_threads, bool shard, int ncores) {
    if (option > 0) return option;
    if (int n = leading_count(omp_num_threads)) return n;
    return shard ? 1 : std::max(ncores, 1);
}

void set_work_scale(double s) { g_work_scale = s; }

int for_work(double work, double min_per_thread, int max_threads) {
    if (!(work > 0) || max_threads <= 1) return 1;
    const double m = min_per_thread * g_work_scale;
    if (!(m > 0)) return max_threads;
    const double n = std::floor(work / m);
    return static_cast<int>(std::clamp(n, 1.0, static_cast<double>(max_threads)));
}

namespace {
#ifndef CCN_SERIAL
// True on a thread while it runs its share of a region.
thread_local bool in_region = false;
#endif

// The threads' shares one after the other on the calling thread.
void run_in_turn(int n, const std::function<void(int)>& body) {
    std::exception_ptr error;
    for (int tid = 0; tid < std::max(n, 1); ++tid) {
        try {
            body(tid);
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
}
}  // namespace

void run(int n, const std::function<void(int)>& body) {
#ifdef CCN_SERIAL
    run_in_turn(n, body);  // a serial build
#else
    if (n <= 1) {
        body(0);
    } else if (in_region) {
        // A region inside a region (the pool's threads are busy with the
        // outer one): its shares run in turn here.
        run_in_turn(n, body);
    } else {
        struct Region {  // the calling thread's share and its wait
            Region() { in_region = true; }
            ~Region() { in_region = false; }
        } here;
        pool().run(n, [&](int tid) {
            in_region = true;  // the pool's own threads are only ever in regions
            body(tid);
        });
    }
#endif
}

}  // namespace threads
