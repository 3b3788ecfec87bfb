// Work run side by side in worker processes: results in task order and the
// same as run here, console lines in task order, and nothing lost when a
// worker dies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "console.h"
#include "forked_tasks.h"
#include "records.h"

namespace {

// A snapshot puts back every byte of the records: the pieces it kept, and
// the pieces that were zero when it was taken (it keeps none of those) and
// were written since.
TEST(Records, SnapshotPutsBackEveryByte) {
    reset_records();
    cgrid2.ni = 50;
    cvar2.t(3, 4) = 300.5;
    auto bytes = [] {
        std::vector<unsigned char> b(RecordsSnapshot::bytes());
        RecordsSnapshot::store_to(b.data());
        return b;
    };
    const std::vector<unsigned char> before = bytes();
    RecordsSnapshot snap;
    snap.save();
    cvar2.t(3, 4) = 1;            // a kept piece
    cvar2.c(250, 250) = 7;        // a zero piece, last of its array
    ccoef.su(120, 90) = -2;       // a zero piece inside an array
    iconopt.iconv = 5;            // the last record
    snap.restore();
    EXPECT_TRUE(bytes() == before);
    EXPECT_EQ(cvar2.t(3, 4), 300.5);
    EXPECT_EQ(cvar2.c(250, 250), 0.0);
    reset_records();
}

// A task "k": k squared, the process it ran in, and one console line. A
// task "die" in a worker ends that worker.
const pid_t kParent = ::getpid();
// Task "block" waits (up to 20 s) for task "one" to have run, and gives 1
// if it did.
const std::string kStarted = "/tmp/ccn_forked_started_" + std::to_string(::getpid());
const std::string kDone = "/tmp/ccn_forked_done_" + std::to_string(::getpid());
bool exists(const std::string& f) { return ::access(f.c_str(), F_OK) == 0; }
void touch(const std::string& f) { std::fclose(std::fopen(f.c_str(), "w")); }
forked::TaskResult square(const std::string& task) {
    if (task == "block") {
        touch(kStarted);
        int i = 0;
        for (; i < 4000 && !exists(kDone); ++i) ::usleep(5000);
        return {{}, {exists(kDone) ? 1 : 0, long(::getpid())}, {}};
    }
    if (task == "one") {
        touch(kDone);
        return {{1}, {1, long(::getpid())}, {}};
    }
    if (task == "die" && ::getpid() != kParent) ::_exit(7);
    const long k = task == "die" ? -1 : std::stol(task);
    con("task " + task);
    return {{double(k) * double(k)}, {k, long(::getpid())}, {}};
}

TEST(Forked, WorkersGiveTheResultsInTaskOrder) {
    forked::Pool pool(2, square);
    ASSERT_EQ(pool.live_workers(), 2);
    std::vector<std::string> tasks;
    for (int k = 0; k < 7; ++k) tasks.push_back(std::to_string(k));
    const auto rs = pool.run(tasks);
    ASSERT_EQ(rs.size(), tasks.size());
    std::set<long> pids;
    for (int k = 0; k < 7; ++k) {
        EXPECT_EQ(rs[k].reals.at(0), double(k * k));
        EXPECT_EQ(rs[k].ints.at(0), k);
        ASSERT_EQ(rs[k].lines.size(), 1u);
        EXPECT_EQ(rs[k].lines[0], "task " + std::to_string(k));
        pids.insert(rs[k].ints.at(1));
    }
    EXPECT_EQ(pids.size(), 2u);  // both workers worked
    EXPECT_EQ(pids.count(long(kParent)), 0u);
    // the pool serves again
    EXPECT_EQ(pool.run({"11", "12"}).at(1).reals.at(0), 144.0);
}

TEST(Forked, TasksOfAWorkerThatDiesRunHere) {
    forked::Pool pool(1, square);
    // the worker does task 0 and dies on task 1; the rest runs here
    const auto rs = pool.run({"2", "die", "4", "5"});
    ASSERT_EQ(rs.size(), 4u);
    EXPECT_EQ(rs[0].reals.at(0), 4.0);
    EXPECT_EQ(rs[1].ints.at(0), -1);  // run here, where "die" does not end the process
    EXPECT_EQ(rs[2].reals.at(0), 16.0);
    EXPECT_EQ(rs[3].reals.at(0), 25.0);
    EXPECT_EQ(rs[3].ints.at(1), long(kParent));
    EXPECT_EQ(pool.live_workers(), 0);
    EXPECT_EQ(pool.run({"3", "6"}).at(1).reals.at(0), 36.0);  // all here now
}

// On the workers only (for a thread that does not own the process's
// state): at most `allowed` workers hold a task, raising it from another
// thread takes effect while the first tasks run, and a task whose worker
// dies has no result instead of running here.
TEST(Forked, WorkersOnlyKeepTheirLimitAndNeverRunHere) {
    forked::Pool pool(2, square);
    std::atomic<int> allowed{1};
    auto pids_of = [](const std::vector<std::optional<forked::TaskResult>>& rs) {
        std::set<long> pids;
        for (const auto& r : rs)
            if (r) pids.insert(r->ints.at(1));
        return pids;
    };
    std::vector<std::string> tasks;
    for (int k = 0; k < 6; ++k) tasks.push_back(std::to_string(k));
    auto rs = pool.run_on_workers(tasks, &allowed);
    ASSERT_EQ(rs.size(), tasks.size());
    for (int k = 0; k < 6; ++k) {
        ASSERT_TRUE(rs[k].has_value()) << k;
        EXPECT_EQ(rs[k]->reals.at(0), double(k * k));
    }
    EXPECT_EQ(pids_of(rs).size(), 1u);  // one worker at a time: always the first idle one
    EXPECT_EQ(pids_of(rs).count(long(kParent)), 0u);
    // raised while the run waits on its one busy worker: the second worker
    // takes the next task at once (the first one's task waits for it)
    std::remove(kStarted.c_str());
    std::remove(kDone.c_str());
    std::thread raise([&] {
        while (!exists(kStarted)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        allowed = 2;
        pool.wake();
    });
    rs = pool.run_on_workers({"block", "one"}, &allowed);
    raise.join();
    ASSERT_TRUE(rs[0] && rs[1]);
    EXPECT_EQ(rs[0]->ints.at(0), 1);  // "one" ended "block"'s wait
    EXPECT_NE(rs[0]->ints.at(1), rs[1]->ints.at(1));
    std::remove(kStarted.c_str());
    std::remove(kDone.c_str());
    // a worker that dies: its task has no result, the others do, nothing here
    rs = pool.run_on_workers({"2", "die", "4"});
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_FALSE(rs[1].has_value());
    EXPECT_EQ(rs[0]->reals.at(0), 4.0);
    EXPECT_EQ(rs[2]->reals.at(0), 16.0);
    EXPECT_EQ(pids_of(rs).count(long(kParent)), 0u);
    EXPECT_EQ(pool.live_workers(), 1);
}

}  // namespace
