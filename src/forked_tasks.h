// Independent pieces of work run side by side in forked copies of the
// process. The model keeps its state in process-wide records, so two fits
// cannot share one address space; a forked copy starts from the records as
// they are and sends back only its numbers and its console lines.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace forked {

// What one task gives back.
struct TaskResult {
    std::vector<double> reals;
    std::vector<long> ints;
    std::vector<std::string> lines;  // console lines, written by the caller in task order
};

// Runs task(i) for i = 0..n-1 and returns their results in order. With
// workers <= 1 (or fewer than two tasks) every task runs here, in order.
// Otherwise the tasks are dealt round-robin to `workers` processes: this one
// and workers - 1 forked children, every process on one thread. A task must
// set up all the state it depends on (restore a snapshot), so that its
// result is the same wherever it runs. A child that fails (crash, short
// answer) has its tasks run again here, so a result is never lost.
std::vector<TaskResult> run(int n, int workers, const std::function<TaskResult(int)>& task);

// Processes forked by run() so far (tests).
long forks_made();

}  // namespace forked
