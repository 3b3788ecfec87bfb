// Thread counts chosen from the work, the batch's default count, and the
// fork-join pool.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <utility>
#include <vector>

#include "threads.h"

TEST(Threads, CountFollowsTheWork) {
    struct Case {
        double work, min_per_thread;
        int max_threads, expected;
    } cases[] = {
        {0, 100, 8, 1},        // nothing to do
        {99, 100, 8, 1},       // less than one thread's worth
        {100, 100, 8, 1},      // one thread's worth
        {250, 100, 8, 2},      // two full shares
        {1e9, 100, 8, 8},      // capped by the limit
        {1e9, 100, 1, 1},      // one thread allowed
        {-5, 100, 8, 1},       // no work
        {500, 100, 0, 1},      // a bad limit still gives one thread
        // the regions' own thresholds: a 12 x 10 alpha grid (8 sections x 4
        // trajectories x 10 cells) stays on one thread, the growth example
        // (15 sections x 9 trajectories x 48 cells) takes two
        {8 * 4 * 10, threads::GROWTH_CELL_STEPS_PER_THREAD, 2, 1},
        {15 * 9 * 48, threads::GROWTH_CELL_STEPS_PER_THREAD, 2, 2},
        {48 * 48, threads::FLOW_NODES_PER_THREAD, 2, 1},     // 50 x 50 flow grid
        {198 * 198, threads::FLOW_NODES_PER_THREAD, 2, 1},   // 200 x 200
    };
    for (const Case& c : cases)
        EXPECT_EQ(threads::for_work(c.work, c.min_per_thread, c.max_threads), c.expected)
            << c.work << " / " << c.min_per_thread << " up to " << c.max_threads;
    threads::set_work_scale(0);
    EXPECT_EQ(threads::for_work(10, 100, 3), 3);
    EXPECT_EQ(threads::for_work(0, 100, 3), 1);
    threads::set_work_scale(1);
}

TEST(Threads, BatchDefault) {
    struct Case {
        int option;
        const char* env;
        bool shard;
        int cores, expected;
    } cases[] = {
        {0, nullptr, false, 4, 4},   // all cores
        {0, nullptr, true, 4, 1},    // a shard: one thread
        {3, nullptr, true, 4, 3},    // --threads wins
        {0, "2", true, 4, 2},        // so does OMP_NUM_THREADS
        {0, "6,2", false, 4, 6},     // its first level
        {5, "2", false, 4, 5},       // --threads before the environment
        {0, "", false, 4, 4},        // set but empty: ignored
        {0, "zero", true, 4, 1},     // unreadable: ignored
        {0, "0", false, 4, 4},       // not positive: ignored
        {0, nullptr, false, 0, 1},   // no core count known
    };
    for (const Case& c : cases)
        EXPECT_EQ(threads::batch_limit(c.option, c.env, c.shard, c.cores), c.expected)
            << c.option << " '" << (c.env ? c.env : "unset") << "' shard " << c.shard;
}

// Threads lent to worker processes leave the rest, never less than one
// (a serial build has one).
TEST(Threads, LentThreadsLeaveTheRest) {
#ifdef CCN_SERIAL
    constexpr bool serial = true;
#else
    constexpr bool serial = false;
#endif
    threads::set_limit(3);
    for (auto [lent, left] : {std::pair{0, 3}, {2, 1}, {5, 1}, {1, 2}, {0, 3}}) {
        threads::lend(lent);
        EXPECT_EQ(threads::limit(), serial ? 1 : left) << lent;
    }
    threads::set_limit(0);
}

TEST(Threads, LoopsVisitEveryIterationOnce) {
    for (int n : {1, 2, 3, 8})
        for (int len : {0, 1, 2, 7, 100}) {
            std::vector<std::atomic<int>> a(static_cast<std::size_t>(len)), b(static_cast<std::size_t>(len));
            std::atomic<int> bad_tid{0};
            threads::parallel_for(n, 0, len, [&](int i, int tid) {
                ++a[static_cast<std::size_t>(i)];
                if (tid < 0 || tid >= n) ++bad_tid;
            });
            threads::parallel_for_dynamic(n, 0, len, [&](int i, int tid) {
                ++b[static_cast<std::size_t>(i)];
                if (tid < 0 || tid >= n) ++bad_tid;
            });
            for (int i = 0; i < len; ++i) {
                EXPECT_EQ(a[static_cast<std::size_t>(i)], 1) << n << " threads, " << len << " iterations, i " << i;
                EXPECT_EQ(b[static_cast<std::size_t>(i)], 1) << n << " threads, " << len << " iterations, i " << i;
            }
            EXPECT_EQ(bad_tid, 0);
        }
}

TEST(Threads, RegionRunsEveryThreadAndPassesOnItsError) {
#ifndef CCN_SERIAL
    // many short regions in a row, as the flow model opens them, with the
    // thread count changing between them
    for (int rep = 0; rep < 200; ++rep) {
        const int n = 1 + rep % 4;
        std::vector<std::atomic<int>> seen(static_cast<std::size_t>(n));
        threads::run(n, [&](int tid) { ++seen[static_cast<std::size_t>(tid)]; });
        for (int t = 0; t < n; ++t) ASSERT_EQ(seen[static_cast<std::size_t>(t)], 1) << rep;
    }
#endif
    EXPECT_THROW(threads::run(2, [](int tid) {
                     if (tid == 1 || tid == 0) throw std::runtime_error("fault in a thread");
                 }),
                 std::runtime_error);
    // the pool works on after an error
    std::atomic<int> count{0};
    threads::run(3, [&](int) { ++count; });
    EXPECT_EQ(count, 3);
    // a region inside a region (the flow sweeps side by side open one) runs
    // every share of the inner one, in turn, and the pool is whole after it
    std::vector<std::atomic<int>> inner(2 * 3);
    threads::run(2, [&](int outer) {
        threads::run(3, [&](int tid) { ++inner[static_cast<std::size_t>(outer * 3 + tid)]; });
    });
    for (const auto& k : inner) EXPECT_EQ(k, 1);
    count = 0;
    threads::run(2, [&](int) { ++count; });
    EXPECT_EQ(count, 2);
}
