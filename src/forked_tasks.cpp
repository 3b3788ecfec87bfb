#include "forked_tasks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "console.h"
#include "threads.h"

#if defined(__unix__) || defined(__APPLE__)
#include <sys/wait.h>
#include <unistd.h>
#define CCN_HAVE_FORK 1
#endif

namespace forked {

namespace {
long g_forks = 0;

#ifdef CCN_HAVE_FORK
// Results travel as a byte stream: counts, then doubles and longs as their
// bytes (the same machine on both ends), then length-prefixed lines.
void put(std::string& b, const void* p, std::size_t n) { b.append(static_cast<const char*>(p), n); }
template <class T>
void put_value(std::string& b, T v) { put(b, &v, sizeof v); }

std::string encode(int index, const TaskResult& r) {
    std::string b;
    put_value<int>(b, index);
    put_value<std::size_t>(b, r.reals.size());
    for (double x : r.reals) put_value(b, x);
    put_value<std::size_t>(b, r.ints.size());
    for (long x : r.ints) put_value(b, x);
    put_value<std::size_t>(b, r.lines.size());
    for (const std::string& l : r.lines) {
        put_value<std::size_t>(b, l.size());
        b += l;
    }
    return b;
}

class Decoder {
public:
    explicit Decoder(const std::string& s) : s_(s) {}
    bool done() const { return pos_ == s_.size(); }
    template <class T>
    bool get(T& v) {
        if (s_.size() - pos_ < sizeof v) return false;
        std::memcpy(&v, s_.data() + pos_, sizeof v);
        pos_ += sizeof v;
        return true;
    }
    bool get_text(std::string& t, std::size_t n) {
        if (s_.size() - pos_ < n) return false;
        t.assign(s_, pos_, n);
        pos_ += n;
        return true;
    }
    // One task's result; false on a damaged or short stream.
    bool task(int& index, TaskResult& r) {
        std::size_t n = 0;
        if (!get(index) || !get(n) || n > s_.size()) return false;
        r.reals.resize(n);
        for (double& x : r.reals)
            if (!get(x)) return false;
        if (!get(n) || n > s_.size()) return false;
        r.ints.resize(n);
        for (long& x : r.ints)
            if (!get(x)) return false;
        if (!get(n) || n > s_.size()) return false;
        r.lines.resize(n);
        for (std::string& l : r.lines) {
            std::size_t len = 0;
            if (!get(len) || !get_text(l, len)) return false;
        }
        return true;
    }

private:
    const std::string& s_;
    std::size_t pos_ = 0;
};

bool write_all(int fd, const std::string& b) {
    std::size_t off = 0;
    while (off < b.size()) {
        ssize_t w = ::write(fd, b.data() + off, b.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += static_cast<std::size_t>(w);
    }
    return true;
}

std::string read_all(int fd) {
    std::string b;
    char buf[1 << 16];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        b.append(buf, static_cast<std::size_t>(r));
    }
    return b;
}

// The child's side: its share of the tasks, its answer, and an exit that
// flushes nothing of the parent's buffers.
[[noreturn]] void child(int w, int n, int workers, const std::function<TaskResult(int)>& task, int fd) {
    int status = 0;
    try {
        // the solver's messages of the copy go nowhere: the parent's file
        // holds its own work only
        solver_msgs = std::fopen("/dev/null", "w");
        std::string out;
        for (int i = w; i < n; i += workers) {
            std::vector<std::string> lines;
            console_capture = &lines;
            TaskResult r = task(i);
            console_capture = nullptr;
            r.lines.insert(r.lines.begin(), lines.begin(), lines.end());
            out += encode(i, r);
        }
        if (!write_all(fd, out)) status = 1;
    } catch (...) {
        status = 1;
    }
    ::close(fd);
    ::_exit(status);
}
#endif

TaskResult run_here(int i, const std::function<TaskResult(int)>& task) {
    std::vector<std::string> lines;
    std::vector<std::string>* outer = console_capture;
    console_capture = &lines;
    TaskResult r;
    try {
        r = task(i);
    } catch (...) {
        console_capture = outer;
        throw;
    }
    console_capture = outer;
    r.lines.insert(r.lines.begin(), lines.begin(), lines.end());
    return r;
}

}  // namespace

long forks_made() { return g_forks; }

std::vector<TaskResult> run(int n, int workers, const std::function<TaskResult(int)>& task) {
    std::vector<TaskResult> results(static_cast<std::size_t>(std::max(n, 0)));
    std::vector<bool> have(results.size(), false);
    workers = std::min(workers, n);
#ifdef CCN_HAVE_FORK
    if (workers >= 2) {
        std::cout.flush();
        std::fflush(nullptr);
        struct Child {
            pid_t pid;
            int fd;
        };
        std::vector<Child> kids;
        for (int w = 1; w < workers; ++w) {
            int p[2];
            if (::pipe(p) != 0) break;
            pid_t pid = ::fork();
            if (pid < 0) {
                ::close(p[0]);
                ::close(p[1]);
                break;
            }
            if (pid == 0) {
                ::close(p[0]);
                for (const Child& k : kids) ::close(k.fd);
                threads::set_limit(1);
                child(w, n, workers, task, p[1]);
            }
            ::close(p[1]);
            ++g_forks;
            kids.push_back({pid, p[0]});
        }
        // this process's share, on one thread while the children run
        const int limit = threads::limit();
        threads::set_limit(1);
        try {
            for (int i = 0; i < n; i += workers) {
                results[static_cast<std::size_t>(i)] = run_here(i, task);
                have[static_cast<std::size_t>(i)] = true;
            }
        } catch (...) {
            threads::set_limit(limit);
            for (const Child& k : kids) {
                ::close(k.fd);
                ::waitpid(k.pid, nullptr, 0);
            }
            throw;
        }
        threads::set_limit(limit);
        for (const Child& k : kids) {
            std::string b = read_all(k.fd);
            ::close(k.fd);
            int st = 0;
            while (::waitpid(k.pid, &st, 0) < 0 && errno == EINTR) {
            }
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) continue;  // its tasks run again below
            Decoder d(b);
            int idx = 0;
            TaskResult r;
            while (!d.done() && d.task(idx, r))
                if (idx >= 0 && idx < n) {
                    results[static_cast<std::size_t>(idx)] = std::move(r);
                    have[static_cast<std::size_t>(idx)] = true;
                    r = TaskResult{};
                }
        }
    }
#endif
    for (int i = 0; i < n; ++i)
        if (!have[static_cast<std::size_t>(i)]) results[static_cast<std::size_t>(i)] = run_here(i, task);
    return results;
}

}  // namespace forked
