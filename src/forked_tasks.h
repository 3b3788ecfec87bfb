// Independent pieces of work run side by side in worker processes. The
// model keeps its state in process-wide records, so two fits cannot share
// one address space; a worker is a copy of the process forked once, which
// is sent each task as a few bytes (the state it starts from lies in memory
// shared with it) and sends back only numbers and console lines.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace forked {

// What one task gives back.
struct TaskResult {
    std::vector<double> reals;
    std::vector<long> ints;
    std::vector<std::string> lines;  // console lines, written by the caller in task order
};

using Handler = std::function<TaskResult(const std::string& task)>;

// Memory that this process and the workers forked after it both see.
class SharedMemory {
public:
    explicit SharedMemory(std::size_t n);
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    unsigned char* data() const { return p_; }
    std::size_t size() const { return n_; }

private:
    unsigned char* p_ = nullptr;
    std::size_t n_ = 0;
};

// Tasks handed to the workers one at a time as they fall idle, from a
// thread other than the one that owns the process's state. Called on the
// thread that serves them.
class TaskSource {
public:
    virtual ~TaskSource() = default;
    // The next task to send, with a tag (>= 0) that names it in done();
    // false when there is none now.
    virtual bool next(std::string& task, long& tag) = 0;
    // A task's answer, to be moved from; null when its worker failed.
    virtual void done(long tag, TaskResult* result) = 0;
    // Asked when no task is in flight and next() has none: true ends serve();
    // false waits for a wake() (more tasks, or `allowed` raised).
    virtual bool finished() = 0;
};

// `children` worker processes forked now, each on one thread, running
// `handler` on the tasks sent to it while this process waits. A task must
// set up all the state it depends on, so that its result is the same
// wherever it runs.
class Pool {
public:
    Pool(int children, Handler handler);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    // handler(tasks[i]) for every i, results in order: each idle worker is
    // sent the next task. A worker that fails (crash, short answer) has its
    // task run here and is not used again, so a result is never lost.
    std::vector<TaskResult> run(const std::vector<std::string>& tasks);
    // The same on the workers only, for a thread other than the one that
    // owns the process's state: no task runs here, a task no worker could
    // do (none left, or its worker failed) has no result. With `allowed`,
    // at most that many workers hold a task at once; another thread that
    // raises it calls wake() after.
    std::vector<std::optional<TaskResult>> run_on_workers(const std::vector<std::string>& tasks,
                                                          const std::atomic<int>* allowed = nullptr);
    // Sends `source`'s tasks to the idle workers (at most `allowed` at
    // once) and gives it their answers, until it is finished or no worker
    // is left (its tasks not sent stay with it).
    void serve(TaskSource& source, const std::atomic<int>* allowed = nullptr);
    // Makes a run_on_workers or serve waiting for answers look at `allowed`
    // and the source again.
    void wake();
    int live_workers() const;
    int workers() const { return static_cast<int>(workers_.size()); }

private:
    struct Worker {
        int pid = -1;
        int to = -1, from = -1;  // command and answer pipes
        bool live = false;
    };
    Handler handler_;
    std::vector<Worker> workers_;
    int wake_[2] = {-1, -1};  // a byte here ends run_on_workers' wait
};

// Runs handler(task) here with its console lines captured into the result.
TaskResult run_here(const Handler& handler, const std::string& task);

}  // namespace forked
