/*
 * Routes text lines and whole files to their current destinations, and turns a checked write that
 * fails into a thrown ProgramStop. Output names pass through a staging map, so a group of files
 * can be built under temporary names and renamed together at the end. Console and log lines are
 * diverted by global pointers and flags, which callers set before the lines are produced. Checked
 * calls clear errno first, so the reason reported belongs to the failing call.
 */
#include "console.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

std::FILE* failed_log = nullptr;
std::FILE* solver_msgs = nullptr;
std::string failed_log_name;
RunLines* run_lines = nullptr;

void stop_program(const std::string& msg) { throw ProgramStop{msg}; }

void stop_write_failure(const std::string& name, int errno_value) {
    // Zero means that no system reason was recorded; strerror(0) would describe a success.
    std::string why = errno_value != 0 ? std::strerror(errno_value) : "write failed";
    throw ProgramStop{"Cannot write " + name + ": " + why + " - Abort.", EXIT_WRITE_FAILED};
}

// ------------------------------------------------------------ staging

namespace {
// final name -> temporary, while a step stages its outputs
bool staging = false;
// Filled on first use of a name; later writes to that name find the same temporary, so appended
// text accumulates there.
std::map<std::string, std::string> staged;
}  // namespace

void begin_staging() {
    // Discards temporaries left from an earlier staging that was not committed.
    abandon_staging();
    staging = true;
}

std::string staged_name(const std::string& name) {
    if (!staging) return name;
    auto it = staged.find(name);
    if (it == staged.end())
        it = staged.emplace(name, name + ".tmp-" + std::to_string(static_cast<long>(::getpid()))).first;
    return it->second;
}

void commit_staging() {
    staging = false;
    for (const auto& [name, tmp] : staged) {
        errno = 0;
        if (std::rename(tmp.c_str(), name.c_str()) != 0) {
            // Both copies are needed before abandon_staging: its remove calls may change errno,
            // and clearing the map destroys the key that `name` refers to.
            const int err = errno;
            const std::string failed = name;
            abandon_staging();  // (the stop leaves the loop)
            stop_write_failure(failed, err);
        }
    }
    staged.clear();
}

void abandon_staging() {
    for (const auto& f : staged) std::remove(f.second.c_str());
    staged.clear();
    staging = false;
}

void write_file_whole(const std::string& name, const std::string& text) {
    std::string tmp = name + ".XXXXXX";
    errno = 0;
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) stop_write_failure(name, errno);
    // the permissions a new file gets, or those of the file replaced
    struct stat st {};
    mode_t mode = 0;
    if (::stat(name.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives
        // mode 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    std::FILE* f = ::fdopen(fd, "w");
    // The chain stops at the first failure, leaving its errno for the next line. fsync comes
    // before the rename, so `name` is not switched to data still unwritten.
    bool ok = f != nullptr && ::fchmod(fd, mode) == 0 && std::fputs(text.c_str(), f) >= 0 &&
              std::fputc('\n', f) != EOF && std::fflush(f) == 0 && ::fsync(fd) == 0;
    int err = errno;
    // fclose also closes fd; only when fdopen failed must fd be closed directly.
    if (f ? std::fclose(f) != 0 : ::close(fd) != 0) {
        if (ok) err = errno;
        ok = false;
    }
    if (ok && std::rename(tmp.c_str(), name.c_str()) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        std::remove(tmp.c_str());
        stop_write_failure(name, err);
    }
}

void write_lines_checked(const std::string& final_name, const char* mode, const std::string& text) {
    const std::string name = staged_name(final_name);
    // Length before the call, to take back a partial write (a full disk).
    struct stat st {};
    // Mode "w" empties the file on opening, hence 0. An append to a 120-byte file that fails after
    // 30 more bytes is cut back to 120.
    off_t before = (mode[0] == 'a' && ::stat(name.c_str(), &st) == 0) ? st.st_size : 0;
    errno = 0;
    std::FILE* f = std::fopen(name.c_str(), mode);
    if (!f) stop_write_failure(final_name, errno);
    bool ok = std::fputs(text.c_str(), f) >= 0 && std::fputc('\n', f) != EOF && std::fflush(f) == 0;
    int err = errno;
    // fclose runs even after a failed write, but the earlier error is the one kept.
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        if (::truncate(name.c_str(), before) != 0) { /* the stop below reports the write failure */ }
        stop_write_failure(final_name, err);
    }
}

void close_checked(std::FILE*& f, const std::string& name) {
    if (!f) return;
    std::FILE* g = f;
    // Cleared before the close, since the stream is unusable even if fclose fails and the stop
    // must not leave a dangling pointer.
    f = nullptr;
    errno = 0;
    if (std::fclose(g) != 0) stop_write_failure(name, errno);
}

void open_failed_log(const std::string& name) {
    errno = 0;
    failed_log = std::fopen(staged_name(name).c_str(), "w");
    if (!failed_log) stop_write_failure(name, errno);
    // Keeps the final name for error messages, even when the stream was opened on a temporary.
    failed_log_name = name;
    log_line(listw({"A log file containing a list of failed runs"}));
}

void put_line_checked(std::FILE* f, const std::string& name, const std::string& line) {
    errno = 0;
    if (std::fputs(line.c_str(), f) < 0 || std::fputc('\n', f) == EOF || std::fflush(f) != 0)
        stop_write_failure(name, errno);
}

bool pauses_wait = true;
bool console_muted = false;

void pause_program() {
    if (!pauses_wait) return;
    // Brings pending console lines out before the notice, which goes to a different stream.
    std::cout.flush();
    std::cerr << "PAUSE: Press Enter to continue." << std::endl;
    std::string dummy;
    std::getline(std::cin, dummy);
    std::cerr << "Execution continues." << std::endl;
}

std::vector<std::string>* console_capture = nullptr;

void con(const std::string& line) {
    // Tested before the capture, so muted lines do not reach the list either.
    if (console_muted) return;
    if (console_capture) console_capture->push_back(line);
    else std::cout << line << '\n';
}

void conw(std::initializer_list<FArg> items) { con(listw(items)); }

void log_line(const std::string& line) {
    if (run_lines) {
        run_lines->log.push_back(line);
        return;
    }
    if (!failed_log) return;
    put_line_checked(failed_log, failed_log_name, line);
}

void solver_line(const std::string& line) {
    if (!solver_msgs) return;
    std::fputs(line.c_str(), solver_msgs);
    std::fputc('\n', solver_msgs);
}

void rewind_solver_msgs() {
    if (!solver_msgs) return;
    // Buffered text must go out before the cut; otherwise rewind would flush old lines into the
    // emptied file.
    std::fflush(solver_msgs);
    if (ftruncate(fileno(solver_msgs), 0) != 0) { /* keep writing from the start anyway */ }
    std::rewind(solver_msgs);
}
