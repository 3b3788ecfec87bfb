/*
 * Spreads tasks over forked worker processes and gathers the results through pipes. Pool's
 * constructor forks the workers, which stay in worker_loop and answer one message at a time until
 * their command pipe closes. In the parent, run passes its tasks through run_on_workers to serve,
 * which sends them out, polls for answers and reports to the source by tag. A task whose worker
 * failed comes back without a result, and run does it in this process. Workers see the parent's
 * memory as it stood at the fork, except for a SharedMemory mapped before it.
 */
#include "forked_tasks.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "console.h"
#include "threads.h"

namespace forked {

namespace {
// Messages travel as byte streams: lengths, then doubles and longs as their
// bytes (the same machine on both ends), then length-prefixed texts.
template <class T>
void put(std::string& b, T v) {
    b.append(reinterpret_cast<const char*>(&v), sizeof v);
}
void put_text(std::string& b, const std::string& t) {
    put<std::size_t>(b, t.size());
    b += t;
}

// Walks a message from front to back. It holds a reference, so the string must outlive it. pos_
// never passes the end, which keeps the unsigned difference size minus pos_ from wrapping; a value
// that does not fit yields false.
class Reader {
public:
    explicit Reader(const std::string& s) : s_(s) {}
    template <class T>
    bool get(T& v) {
        if (s_.size() - pos_ < sizeof v) return false;
        std::memcpy(&v, s_.data() + pos_, sizeof v);
        pos_ += sizeof v;
        return true;
    }
    bool get_text(std::string& t) {
        std::size_t n = 0;
        if (!get(n) || s_.size() - pos_ < n) return false;
        t.assign(s_, pos_, n);
        pos_ += n;
        return true;
    }

private:
    const std::string& s_;
    std::size_t pos_ = 0;
};

void encode(std::string& b, const TaskResult& r) {
    // Counts are put explicitly as std::size_t because decode reads that type; order and widths
    // must match on both sides. With 8-byte sizes, longs and doubles, two reals, one int and no
    // lines take 8 + 16 + 8 + 8 + 8 = 48 bytes.
    put<std::size_t>(b, r.reals.size());
    for (double x : r.reals) put(b, x);
    put<std::size_t>(b, r.ints.size());
    for (long x : r.ints) put(b, x);
    put<std::size_t>(b, r.lines.size());
    for (const std::string& l : r.lines) put_text(b, l);
}

bool decode(Reader& rd, TaskResult& r) {
    std::size_t n = 0;
    // The count is checked before the resize, so a garbled one cannot request a huge allocation.
    // 1048576 entries pass; one more makes the whole message fail.
    if (!rd.get(n) || n > (1u << 20)) return false;
    r.reals.resize(n);
    for (double& x : r.reals)
        if (!rd.get(x)) return false;
    if (!rd.get(n) || n > (1u << 20)) return false;
    r.ints.resize(n);
    for (long& x : r.ints)
        if (!rd.get(x)) return false;
    if (!rd.get(n) || n > (1u << 20)) return false;
    r.lines.resize(n);
    for (std::string& l : r.lines)
        if (!rd.get_text(l)) return false;
    return true;
}

// A message on a pipe: its length, then its bytes. A write to a worker that
// has died must fail with EPIPE, not end this process by SIGPIPE: the
// signal is blocked meanwhile and a pending one taken back.
bool write_message(int fd, const std::string& body) {
    std::string b;
    put<std::size_t>(b, body.size());
    b += body;
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    bool ok = true;
    // A pipe may accept only part of the buffer, so off advances by what was written and the rest
    // follows.
    for (std::size_t off = 0; off < b.size();) {
        ssize_t w = ::write(fd, b.data() + off, b.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        off += static_cast<std::size_t>(w);
    }
    if (!ok) {
        // With a zero timeout this returns at once when no SIGPIPE is pending, as after another
        // kind of error. It has to run before the old mask is restored, which would deliver the
        // signal.
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

// End of file counts as failure even after some bytes have arrived, so a message cut short is
// never taken as whole.
bool read_exact(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool read_message(int fd, std::string& body) {
    std::size_t n = 0;
    if (!read_exact(fd, reinterpret_cast<char*>(&n), sizeof n) || n > (std::size_t{1} << 30)) return false;
    body.resize(n);
    return read_exact(fd, body.data(), n);
}

// The worker's loop: a task in, its result out, until the command pipe
// closes.
[[noreturn]] void worker_loop(const Handler& handler, int in, int out) {
    threads::set_limit(1);
    // the solver's messages of a worker go nowhere: the file holds this
    // process's own work only
    solver_msgs = std::fopen("/dev/null", "w");
    failed_log = nullptr;
    run_lines = nullptr;
    for (std::string task; read_message(in, task);) {
        std::string answer;
        try {
            // An exception from the handler ends the worker without an answer; the parent then
            // finds the pipe closed and hands the task back. _exit skips the exit handlers and
            // stdio buffers inherited from the parent.
            encode(answer, run_here(handler, task));
        } catch (...) {
            ::_exit(1);
        }
        if (!write_message(out, answer)) ::_exit(1);
    }
    ::_exit(0);
}
}  // namespace

SharedMemory::SharedMemory(std::size_t n) : n_(n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("cannot map shared memory");
    p_ = static_cast<unsigned char*>(p);
}

SharedMemory::~SharedMemory() {
    if (p_) ::munmap(p_, n_);
}

TaskResult run_here(const Handler& handler, const std::string& task) {
    std::vector<std::string> lines;
    std::vector<std::string>* outer = console_capture;
    // Console lines are collected here while the handler runs and end up ahead of the lines it
    // returns itself. The previous target is put back on both ways out, so calls can nest.
    console_capture = &lines;
    TaskResult r;
    try {
        r = handler(task);
    } catch (...) {
        console_capture = outer;
        throw;
    }
    console_capture = outer;
    r.lines.insert(r.lines.begin(), lines.begin(), lines.end());
    return r;
}

Pool::Pool(int children, Handler handler) : handler_(std::move(handler)) {
    // Output still buffered at the fork would be copied into each child and could appear twice.
    std::cout.flush();
    std::fflush(nullptr);
    for (int c = 0; c < children; ++c) {
        int to[2], from[2];
        if (::pipe(to) != 0) break;
        if (::pipe(from) != 0) {
            ::close(to[0]);
            ::close(to[1]);
            break;
        }
        pid_t pid = ::fork();
        if (pid < 0) {
            for (int fd : {to[0], to[1], from[0], from[1]}) ::close(fd);
            break;
        }
        if (pid == 0) {
#ifdef __linux__
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // no worker outlives the program
#endif
            ::close(to[1]);
            ::close(from[0]);
            // A later child inherits the pipe ends of the earlier workers. If it kept a command
            // pipe's write end open, that worker would never see end of file and the destructor
            // would wait for it forever.
            for (const Worker& w : workers_) ::close(w.to), ::close(w.from);
            worker_loop(handler_, to[0], from[1]);
        }
        ::close(to[0]);
        ::close(from[1]);
        workers_.push_back({static_cast<int>(pid), to[1], from[0], true});
    }
    if (::pipe(wake_) == 0) {
        // Non-blocking at both ends: wake must not stall on a full pipe, and the draining loop in
        // serve must stop once the pipe is empty.
        for (int fd : wake_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    } else {
        wake_[0] = wake_[1] = -1;
    }
}

Pool::~Pool() {
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
    // Closing the command pipe is what ends a worker's loop, so it comes before waitpid. Failed
    // workers are included, since serve leaves their descriptors open and does not reap them.
    for (Worker& w : workers_) {
        ::close(w.to);
        ::close(w.from);
        int st = 0;
        while (::waitpid(w.pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
}

int Pool::live_workers() const {
    int n = 0;
    for (const Worker& w : workers_) n += w.live ? 1 : 0;
    return n;
}

void Pool::wake() {
    if (wake_[1] >= 0) {
        const char b = 1;
        [[maybe_unused]] ssize_t w = ::write(wake_[1], &b, 1);  // full pipe: a wake is pending anyway
    }
}

void Pool::serve(TaskSource& source, const std::atomic<int>* allowed) {
    // One task at a time to each idle worker, the next as soon as one
    // answers: tasks of unequal cost keep every worker busy to the end.
    std::vector<long> busy(workers_.size(), -1);  // tag of the task in flight per worker (tags are >= 0)
    int in_flight = 0;
    // Retires a worker and returns its task, if it had one, to the source with a null result. The
    // task is not sent to another worker from here.
    auto fail = [&](std::size_t w) {
        workers_[w].live = false;
        if (busy[w] >= 0) {
            --in_flight;
            source.done(std::exchange(busy[w], -1), nullptr);
        }
    };
    for (;;) {
        for (std::size_t w = 0; w < workers_.size(); ++w) {
            if (!workers_[w].live || busy[w] >= 0) continue;
            // The limit is read anew before each task, so it can change during the run. Zero still
            // lets one task through, and lowering it does not recall tasks already sent.
            if (allowed && in_flight >= std::max(1, allowed->load())) break;
            std::string task;
            long tag = 0;
            if (!source.next(task, tag)) break;
            busy[w] = tag;
            ++in_flight;
            if (!write_message(workers_[w].to, task)) fail(w);
        }
        std::vector<pollfd> fds;
        std::vector<std::size_t> of;
        for (std::size_t w = 0; w < workers_.size(); ++w)
            if (busy[w] >= 0) fds.push_back({workers_[w].from, POLLIN, 0}), of.push_back(w);
        // With nothing in flight, the loop goes on only if a wake can still bring work: a worker
        // lives, the wake pipe exists and the source is not finished.
        if (fds.empty() && (live_workers() == 0 || wake_[0] < 0 || source.finished())) break;
        // The wake descriptor goes last so that fds[k] and of[k] keep describing the same worker.
        if (wake_[0] >= 0) fds.push_back({wake_[0], POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            for (std::size_t w : of) fail(w);
            continue;
        }
        for (std::size_t k = 0; k < of.size(); ++k) {
            // Any event counts, not just POLLIN: a hang-up from a dead worker leads to a failed
            // read and so to fail.
            if (fds[k].revents == 0) continue;
            const std::size_t w = of[k];
            std::string answer;
            TaskResult r;
            bool ok = read_message(workers_[w].from, answer);
            Reader rd(answer);
            if (ok && decode(rd, r)) {
                --in_flight;
                source.done(std::exchange(busy[w], -1), &r);
            } else {
                fail(w);
            }
        }
        if (fds.size() > of.size() && fds.back().revents != 0) {
            char b[64];
            // Many wakes collapse into one pass; the source is then asked again at the top of the
            // loop.
            while (::read(wake_[0], b, sizeof b) > 0) {
            }
        }
    }
}

std::vector<std::optional<TaskResult>> Pool::run_on_workers(const std::vector<std::string>& tasks,
                                                            const std::atomic<int>* allowed) {
    // the tasks in order; finished once each is sent (a task no worker
    // could take keeps no result)
    struct InOrder : TaskSource {
        const std::vector<std::string>& tasks;
        std::vector<std::optional<TaskResult>> results;
        std::size_t sent = 0;
        explicit InOrder(const std::vector<std::string>& t) : tasks(t), results(t.size()) {}
        bool next(std::string& task, long& tag) override {
            if (sent == tasks.size()) return false;
            tag = static_cast<long>(sent);
            // sent advances whether or not the task succeeds, so each task is offered once. The
            // tag is its index, which keeps results in task order whatever order the answers come
            // in.
            task = tasks[sent++];
            return true;
        }
        void done(long tag, TaskResult* r) override {
            if (r) results[static_cast<std::size_t>(tag)] = std::move(*r);
        }
        bool finished() override { return sent == tasks.size(); }
    } source(tasks);
    serve(source, allowed);
    return std::move(source.results);
}

std::vector<TaskResult> Pool::run(const std::vector<std::string>& tasks) {
    // If the third of five tasks loses its worker, done[2] is empty and tasks[2] runs below. An
    // exception from the handler there reaches the caller.
    std::vector<std::optional<TaskResult>> done = run_on_workers(tasks);
    std::vector<TaskResult> results(tasks.size());
    // what no worker did (none left, or theirs failed) runs here, on this
    // process's threads
    for (std::size_t i = 0; i < tasks.size(); ++i)
        results[i] = done[i] ? std::move(*done[i]) : run_here(handler_, tasks[i]);
    return results;
}

}  // namespace forked
