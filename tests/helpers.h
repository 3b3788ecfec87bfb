// Shared test support: fresh records for every case, a temporary working
// directory, small file helpers and a runner for the executable.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <unistd.h>

#include "GROW2CDF.h"
#include "console.h"
#include "flow_coupled.h"
#include "GROWCCN.h"
#include "inprun_growth.h"
#include "records.h"

namespace fs = std::filesystem;

// Runs in a fresh temporary directory with every record at its initial value.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_records();
        reset_cfdinit();
        reset_coupled_flow();
        reset_run_readers();
        set_growth_max_steps(500);
        set_growth_cell_step_cap(CELL_STEP_CAP);
        old_ = fs::current_path();
        char tmpl[] = "/tmp/ccntest.XXXXXX";
        const char* made = mkdtemp(tmpl);
        ASSERT_NE(made, nullptr) << "no scratch directory: " << std::strerror(errno);
        dir_ = made;
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_, old_;
};

inline void write_file(const std::string& name, const std::string& text) {
    std::ofstream f(name);
    f << text;
}

inline std::string read_file(const std::string& name) {
    std::ifstream f(name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::vector<std::string> split_lines(std::istream& in) {
    std::vector<std::string> v;
    std::string l;
    while (std::getline(in, l)) v.push_back(l);
    return v;
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::istringstream in(text);
    return split_lines(in);
}

inline std::vector<std::string> read_lines(const std::string& name) {
    std::ifstream f(name);
    return split_lines(f);
}

// Runs f with the console captured; `stopped` tells whether the program
// stopped, `msg` holds the stop message.
template <class F>
std::string capture_console(F f, bool* stopped = nullptr, std::string* msg = nullptr) {
    testing::internal::CaptureStdout();
    bool st = false;
    try {
        f();
    } catch (const ProgramStop& s) {
        st = true;
        if (msg) *msg = s.msg;
    }
    if (stopped) *stopped = st;
    return testing::internal::GetCapturedStdout();
}

// Operating conditions of the column in SI units (m3/s, Pa, K).
inline void set_column(double vfl, double presf, double rat, double tin, double tcold, double thot) {
    cprob1.vfl = vfl;
    cprob1.presf = presf;
    cprob1.rat = rat;
    cprob1.tins = cprob1.tina = tin;
    cprob1.tcold = tcold;
    cprob1.thot = thot;
}

struct ExeResult {
    std::string out, err;
    int status = -1;
};

// Runs the program in the current directory with the given standard input
// and command-line arguments; a run longer than timeout_s seconds is killed
// (status 124).
inline ExeResult run_exe(const std::string& input, const std::string& args = "", int timeout_s = 600) {
    write_file("stdin.txt", input);
    std::string cmd = "timeout " + std::to_string(timeout_s) + " " + std::string(CCNMODEL_EXE) + " " + args +
                      " < stdin.txt > stdout.txt 2> stderr.txt";
    int rc = std::system(cmd.c_str());
    ExeResult r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = read_file("stdout.txt");
    r.err = read_file("stderr.txt");
    fs::remove("stdin.txt");
    fs::remove("stdout.txt");
    fs::remove("stderr.txt");
    return r;
}

// A coarse chamber settings file (ni x nj nodes, defaults otherwise).
inline std::string settings_file(int ni, int nj, bool uvp = false, int maxit = 5000, bool parab = true) {
    std::ostringstream s;
    s << "CCN chamber settings\n-\n-\n-\nParabolic inlet profile\n" << (parab ? "T" : "F") << "\n"
      << "Sheath and sample saturation ratios\n0.8 0.3\nGrid\nni nj\n"
      << ni << " " << nj << "\nVelocity\nsolve u v p\n" << (uvp ? "T" : "F") << "\nT and C\nT T\nIterations\nmaxit\n"
      << maxit << "\nsormax\n1e-7\nRelaxation\nurfu urfp\n0.7 0.1\nurft urfc\n1.0 1.0\nSolvers\nu p\n1 1\nt c\n2 2\n";
    return s.str();
}

// A small file system for full-disk tests: a tmpfs of `size` (e.g. "64k")
// mounted on the folder `dir` while this lives. `why_not` is empty when it
// is mounted, else it says why it cannot be (the test then skips).
class SmallDisk {
public:
    SmallDisk(const std::string& dir, const char* size) : dir_(dir) {
        if (geteuid() != 0) {
            why_not = "mounting a small file system needs root";
            return;
        }
        std::filesystem::create_directory(dir_);
        if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
            why_not = "tmpfs cannot be mounted here";
    }
    ~SmallDisk() {
        if (why_not.empty()) umount(dir_.c_str());
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    // Fills the disk with the file `dir`/filler, page by page until no page fits.
    void fill() const {
        std::ofstream filler(dir_ + "/filler", std::ios::binary);
        const std::string page(4096, 'x');
        while (filler.write(page.data(), 4096) && filler.flush()) {
        }
    }
    std::string why_not;

private:
    std::string dir_;
};
