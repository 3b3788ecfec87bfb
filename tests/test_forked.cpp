// Work run side by side in worker processes: results in task order and the
// same as run here, console lines in task order, and nothing lost when a
// worker dies.
#include <gtest/gtest.h>

#include <set>
#include <string>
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
forked::TaskResult square(const std::string& task) {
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

}  // namespace
