// The uncertainty interval of a fitted alpha (DAVGERR=), end to end on a
// coarse column: observations made in growth mode at a known alpha.
#include "helpers.h"

#include "alpha_budget.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <iterator>
#include <map>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const char* kRun = " 0.5 1000 0.4 10 298.15 298.15 1 1 1 ";  // Q P SS SAR Tin Tmin, counts (growth adds one)

struct Growth {
    double ccn, davg, sig;
};

class AlphaInterval : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        write_file("settings.inp", settings_file(20, 16));
    }
    // Growth run at alpha: CCN (cm-3), DAVG and SIG (um) from the result line.
    Growth grow(double alpha) {
        std::ostringstream r;
        r.precision(10);
        r << "h\n1" << kRun << "1 0.6 " << alpha << " 100 100\n";
        write_file("g.ion", r.str());
        write_file("GrowthModelInputs.dat", "");
        EXPECT_EQ(run_exe("", "g.ion").status, 0);
        auto res = read_lines("g.res");
        EXPECT_EQ(res.size(), 2u);
        return {std::stod(res.at(1).substr(95, 15)), std::stod(res.at(1).substr(110, 15)),
                std::stod(res.at(1).substr(125, 15))};
    }
    // Alpha run fitting the observation `o`, with the given options.
    ExeResult fit(const Growth& o, const std::string& options) {
        std::ostringstream r;
        r.precision(10);
        r << "h\n1" << kRun << "0.6 100 100 " << o.ccn << " " << o.davg << " " << o.sig << "\n";
        write_file("a.inp", r.str());
        write_file("GrowthModelInputs.dat", options);
        return run_exe("", "a.inp");
    }
    struct Line {
        double alpha, lo, hi;
        int flag_lo, flag_hi;
        double sens, davgo, e;
    };
    Line interval_line() {
        auto l = read_lines("a.alu");
        EXPECT_EQ(l.size(), 2u);
        EXPECT_EQ(l.at(0), " RunID, Alpha, Alpha_lo, Alpha_hi, Flag_lo, Flag_hi, dlnDAVG/dlnAlpha, DAVGo (um), DAVGerr");
        std::istringstream s(l.at(1));
        int id = 0;
        Line x{};
        s >> id >> x.alpha >> x.lo >> x.hi >> x.flag_lo >> x.flag_hi >> x.sens >> x.davgo >> x.e;
        EXPECT_EQ(id, 1);
        return x;
    }
};

TEST_F(AlphaInterval, ContainsTheTrueAlphaAndItsEndsMeetTheTargets) {
    const double truth = 0.35, e = 0.01;
    Growth o = grow(truth);
    ASSERT_GT(o.davg, 1.0);
    ExeResult r = fit(o, "DAVGERR=0.01\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Relative uncertainty of observed DAVG (alpha interval): 0.01")) << r.out;
    Line x = interval_line();
    EXPECT_EQ(x.flag_lo, 0);
    EXPECT_EQ(x.flag_hi, 0);
    EXPECT_LT(x.lo, truth);
    EXPECT_GT(x.hi, truth);
    EXPECT_LT(x.lo, x.alpha);
    EXPECT_GT(x.hi, x.alpha);
    EXPECT_LT(x.hi / x.lo, 2.0);  // narrow where the diameter responds
    EXPECT_GT(x.sens, 0.0);
    EXPECT_NEAR(x.davgo, o.davg, 1e-4);
    EXPECT_EQ(x.e, e);
    // the sensitivity explains the width: ln(hi/lo) ~ 2 e / s
    EXPECT_NEAR(std::log(x.hi / x.lo), 2 * e / x.sens, 0.3 * 2 * e / x.sens);
    // Growth runs at the ends predict diameters 1 -+ e times that at the fit.
    // (The alpha search computes its particle-free field at the looser
    // bracketing tolerance, which shifts all its diameters by some 0.2 %
    // against growth runs; the ratio is free of that shift.)
    double at_fit = grow(x.alpha).davg;
    EXPECT_NEAR(grow(x.lo).davg / at_fit, 1 - e, 2e-4);
    EXPECT_NEAR(grow(x.hi).davg / at_fit, 1 + e, 2e-4);
}

TEST_F(AlphaInterval, UpperBoundIsOpenNearAlphaOne) {
    Growth o = grow(1.0);
    ASSERT_EQ(fit(o, "DAVGERR=0.01\nALPHAMX=1.2\n").status, 0);
    Line x = interval_line();
    EXPECT_EQ(x.flag_hi, 1);
    EXPECT_EQ(x.hi, 1.2);
    EXPECT_EQ(x.flag_lo, 0);
    EXPECT_LT(x.lo, 1.0);
}

// e = 0 is the program without the option, byte for byte.
TEST_F(AlphaInterval, ZeroLeavesEveryOutputAlone) {
    Growth o = grow(0.35);
    ExeResult without = fit(o, "OPTDATA=1\n");
    std::string res = read_file("a.res"), log = read_file("a.log"), it = read_file("iodat.tmp");
    ExeResult zero = fit(o, "OPTDATA=1\nDAVGERR=0\n");
    EXPECT_EQ(read_file("a.res"), res);
    EXPECT_EQ(read_file("a.log"), log);
    EXPECT_EQ(read_file("iodat.tmp"), it);
    EXPECT_FALSE(fs::exists("a.alu"));
    auto drop_time = [](std::string s) { return s.substr(0, s.find(" Total time")); };
    // the options count differs by the extra key only
    std::string w = drop_time(without.out), z = drop_time(zero.out);
    EXPECT_TRUE(has(w, "Options loaded ( 1 )"));
    EXPECT_TRUE(has(z, "Options loaded ( 2 )"));
    w.replace(w.find("Options loaded ( 1 )"), 20, "Options loaded ( 2 )");
    EXPECT_EQ(z, w);
}

// ONESIDE=T: each line says what its range bounds. A side is open at the
// search range's limit, or where beyond the found bound the diameter moves
// by less than the observation's uncertainty (checked against growth runs
// at the bound and at the limit); the fit and its bounds stay as they were.
TEST_F(AlphaInterval, OneSidedWhereTheDiameterIsFlat) {
    const struct {
        double truth, e;
        const char* extra;
        int flag_lo, flag_hi, bounded;
    } cases[] = {
        {0.05, 0.01, "", 0, 0, 0},               // the diameter answers alpha: both bounds
        {0.35, 0.015, "", 0, 0, 1},              // a bound found, the diameter flat beyond it
        {0.35, 0.03, "", 0, 1, 1},               // the upper bound at the range's limit
        {0.35, 0.03, "ALPHAMN=0.3\n", 1, 1, 3},  // both at their limits: no bound
    };
    for (const auto& c : cases) {
        const Growth o = grow(c.truth);
        const std::string keys = "DAVGERR=" + std::to_string(c.e) + "\n" + c.extra;
        ASSERT_EQ(fit(o, keys).status, 0);
        const Line plain = interval_line();
        const std::string res = read_file("a.res");
        ASSERT_EQ(fit(o, keys + "ONESIDE=T\n").status, 0);
        EXPECT_EQ(read_file("a.res"), res) << c.truth << " " << c.e;
        auto l = read_lines("a.alu");
        ASSERT_EQ(l.size(), 2u);
        EXPECT_EQ(l[0], " RunID, Alpha, Alpha_lo, Alpha_hi, Flag_lo, Flag_hi, dlnDAVG/dlnAlpha, DAVGo (um), DAVGerr "
                        "Bounded");
        std::istringstream s(l[1]);
        int id = 0, bounded = -1;
        Line x{};
        s >> id >> x.alpha >> x.lo >> x.hi >> x.flag_lo >> x.flag_hi >> x.sens >> x.davgo >> x.e >> bounded;
        EXPECT_EQ(x.lo, plain.lo);
        EXPECT_EQ(x.hi, plain.hi);
        EXPECT_EQ(x.flag_lo, c.flag_lo) << c.truth << " " << c.e;
        EXPECT_EQ(x.flag_hi, c.flag_hi) << c.truth << " " << c.e;
        EXPECT_EQ(bounded, c.bounded) << c.truth << " " << c.e << " " << l[1];
        if (c.flag_hi == 0) {
            // beyond a found upper bound the diameter moves by as much as
            // the observation's uncertainty, or less where it is flat
            const double moved = grow(1.5).davg - grow(x.hi).davg;
            EXPECT_EQ(moved < c.e * o.davg, c.bounded == 1) << moved << " " << c.e * o.davg;
        }
    }
}

TEST_F(AlphaInterval, BadValuesAreInterpretationErrors) {
    Growth o{80, 5.0, 0.1};
    for (const char* v : {"-0.01", "abc", "nan", "inf"}) {
        ExeResult r = fit(o, std::string("DAVGERR=") + v + "\n");
        EXPECT_EQ(r.status, 1) << v;
        EXPECT_TRUE(has(r.out, "IO error when interpreting line  1")) << v << r.out;
    }
}

// ------------------------------------------------------------ alpha budget

class AlphaBudget : public AlphaInterval {
protected:
    struct BLine {
        std::string source;
        double e, alpha, lo, hi;
        int flag_lo, flag_hi;
        double sens;
    };
    // The lines of a.alb by source, every one of run `id`.
    std::map<std::string, BLine> budget(int id_expected = 1) {
        auto l = read_lines("a.alb");
        EXPECT_GE(l.size(), 2u);
        EXPECT_EQ(l.at(0), "RunID Source RelErr Alpha Alpha_lo Alpha_hi Flag_lo Flag_hi Sensitivity");
        std::map<std::string, BLine> m;
        for (std::size_t i = 1; i < l.size(); ++i) {
            std::istringstream s(l[i]);
            int id = 0;
            BLine b{};
            s >> id >> b.source >> b.e >> b.alpha >> b.lo >> b.hi >> b.flag_lo >> b.flag_hi >> b.sens;
            EXPECT_EQ(id, id_expected);
            m[b.source] = b;
        }
        return m;
    }
    // A bound equals plain fit b within the search's final bracket (0.1 %)
    // and the printed digits.
    static bool near_fit(double a, double b) { return std::fabs(a - b) <= 2e-3 * b + 2e-4; }
    // The plain fit (alpha of the result line) of the observation with the
    // run's supersaturation and observed diameter scaled.
    double plain_fit(const Growth& o, double ss_factor, double davg_factor) {
        std::ostringstream r;
        r.precision(12);
        r << "h\n1 0.5 1000 " << 0.4 * ss_factor << " 10 298.15 298.15 1 1 1 0.6 100 100 " << o.ccn << " "
          << o.davg * davg_factor << " " << o.sig << "\n";
        write_file("p.inp", r.str());
        write_file("GrowthModelInputs.dat", "");
        EXPECT_EQ(run_exe("", "p.inp").status, 0);
        auto res = read_lines("p.res");
        EXPECT_EQ(res.size(), 2u);
        std::istringstream s(res.at(1));
        std::vector<double> v;
        for (double x; s >> x;) v.push_back(x);
        return v.at(16);  // RunID So Sref Sp Tmax Tmin Tin P Q SAR CCNo CCNp DAVGo DAVGp SIGo SIGp Alpha
    }
};

// A run given by its hot-end wall temperature has the supersaturation that
// temperature gives at the fit moved (an earlier version took a field the
// refit had not computed yet, and every such bound failed): its SS bounds
// are found, and lie where those of the same run given by that
// supersaturation lie.
TEST_F(AlphaBudget, ARunGivenByItsWallTemperatureHasItsSupersaturationBounds) {
    // (tight fields: the two records' fits then agree to the bounds' digits)
    Growth o = grow(0.3);
    ASSERT_EQ(fit(o, "FITTOL=1e-6\nSSERR=0.05\n").status, 0);
    const std::vector<std::string> res = read_lines("a.res");
    ASSERT_EQ(res.size(), 2u);
    std::istringstream s(res.at(1));
    std::vector<double> v;
    for (double x; s >> x;) v.push_back(x);
    const double tmax = v.at(4);
    const BLine by_ss = budget().at("SS");
    std::ostringstream r;
    r.precision(12);
    r << "h\n1 0.5 1000 " << tmax << " 10 298.15 298.15 1 1 1 0.6 100 100 " << o.ccn << " " << o.davg << " " << o.sig
      << "\n";
    write_file("a.inp", r.str());
    ASSERT_EQ(run_exe("", "a.inp").status, 0);
    const BLine by_t = budget().at("SS");
    EXPECT_EQ(by_t.flag_lo, by_ss.flag_lo);
    EXPECT_EQ(by_t.flag_hi, by_ss.flag_hi);
    EXPECT_EQ(by_t.flag_lo, 0);
    EXPECT_LT(by_t.lo, by_t.alpha);
    EXPECT_GT(by_t.hi, by_t.alpha);
    EXPECT_NEAR(by_t.lo, by_ss.lo, 0.005 * by_ss.lo);
    EXPECT_NEAR(by_t.hi, by_ss.hi, 0.005 * by_ss.hi);
}

// Per-run uncertainties in PREFIX.unc beside the run file: each listed run
// takes its own, a run not listed the options' (here none: no interval); a
// larger uncertainty of the diameter gives a wider interval; one and two
// threads (budgets beside the next search) write the same files; a bad file
// stops with its line.
TEST_F(AlphaBudget, PerRunUncertaintiesFromTheSideFile) {
    Growth o = grow(0.3);
    std::ostringstream r;
    r.precision(10);
    // (the supersaturations differ, so that a run written with another's
    // state shows: run 2's interval is computed while run 1's budget is in
    // flight)
    for (int id = 1; id <= 3; ++id)
        r << (id == 1 ? "h\n" : "") << id << " 0.5 1000 " << (id == 2 ? 0.41 : 0.4) << " 10 298.15 298.15 1 1 1 "
          << "0.6 100 100 " << o.ccn << " " << o.davg << " " << o.sig << "\n";
    write_file("a.inp", r.str());
    write_file("a.unc", "RunID DAVGERR SSERR QERR PERR DPERR KAPERR\n3 0.01 0 0 0 0 0\n1 0.04 0.02 - - - -\n"
                        "2 0.01 0 0 0 0 0\n");
    write_file("GrowthModelInputs.dat", "FASTGRW=T\n");
    auto outputs = [&](const char* threads) {
        ExeResult x = run_exe("", std::string("--independent --threads ") + threads + " a.inp");
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_TRUE(has(x.out, "Relative uncertainties of the alpha budget per run (a.unc): 3")) << x.out;
        return read_file("a.res") + read_file("a.alu") + read_file("a.alb");
    };
    const std::string one = outputs("1");
    EXPECT_EQ(outputs("2"), one);
    const auto alu = read_lines("a.alu");
    ASSERT_EQ(alu.size(), 4u);
    std::vector<std::vector<double>> v;
    for (std::size_t k = 1; k < alu.size(); ++k) {
        std::istringstream s(alu[k]);
        std::vector<double> x;
        for (double d; s >> d;) x.push_back(d);
        v.push_back(x);
    }
    EXPECT_EQ(v[0][0], 1);
    EXPECT_EQ(v[2][0], 3);
    EXPECT_EQ(v[0][8], 0.04);
    EXPECT_EQ(v[2][8], 0.01);
    EXPECT_GT(std::log(v[0][3] / v[0][2]), 2 * std::log(v[2][3] / v[2][2]));
    const auto alb = read_lines("a.alb");
    ASSERT_EQ(alb.size(), 4u);  // run 1: DAVG, SS, ALL
    EXPECT_TRUE(has(alb[2], "     1     SS  0.0200")) << alb[2];
    // bad files stop at their line; the header is never read as values
    struct BadUnc {
        const char* text;
        const char* stop;  // the STOP message's part; nullptr: read
    } files[] = {
        {"h\n1 0.01 0 0 0 0\n", "line 2: a run number and six"},
        {"h\n1 0.01 0 0 0 0 0\n1 0.02 0 0 0 0 0\n", "line 3: run 1 listed twice"},
        {"h\n2 1.5 0 0 0 0 0\n", "line 2: a relative uncertainty lies in [0, 1)"},
        {"h\n2 0.0x 0 0 0 0 0\n", "line 2: not a number: 0.0x"},
        {"h\n2 nan 0 0 0 0 0\n", "line 2: a relative uncertainty"},
        // a run number with a fraction would shift every column
        {"h\n8.5 0.02 0.05 0 0 0\n", "line 2: the run number is not a whole number: 8.5"},
        // a line without its run number is not run 0
        {"h\n0.02 0.05 0 0 0 0\n", "line 2: the run number is not a whole number: 0.02"},
        {"1 0.01 0 0 0 0 0\n2 0.01 0 0 0 0 0\n", "line 1: a header line expected"},
        {"2024 campaign, station A\n2 0.01 0 0 0 0 0\n", nullptr},
    };
    for (const BadUnc& f : files) {
        write_file("a.unc", f.text);
        ExeResult x = run_exe("", "a.inp");
        if (!f.stop) {
            EXPECT_EQ(x.status, 0) << f.text << x.err;
            continue;
        }
        EXPECT_EQ(x.status, 1) << f.text;
        EXPECT_TRUE(has(x.err, std::string("STOP: Uncertainty file a.unc, ") + f.stop)) << f.text << x.err;
    }
}

// Where one end of a source's refits fails (dry diameters 90 % smaller grow
// no droplets), that end is flagged 2 at the fit and the other keeps its
// found bound and flag; the sensitivity is the one-sided difference, never
// NaN.
TEST_F(AlphaBudget, AFailedEndKeepsTheOtherEndsBound) {
    Growth o = grow(0.3);
    ExeResult r = fit(o, "DPERR=0.9\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has(read_file("a.alb"), "NaN")) << read_file("a.alb");
    const BLine dp = budget().at("DP");
    EXPECT_EQ(dp.flag_lo + dp.flag_hi, 2) << dp.flag_lo << " " << dp.flag_hi;  // one failed, one found
    const bool lo_failed = dp.flag_lo == 2;
    EXPECT_EQ(lo_failed ? dp.lo : dp.hi, dp.alpha);
    EXPECT_NE(lo_failed ? dp.hi : dp.lo, dp.alpha);
    EXPECT_GT(dp.sens, 0.0);  // larger particles, larger droplets
}

// The SS bounds are the plain fits of the record with the supersaturation
// moved by its uncertainty, the DAVG bounds (the interval's) those with the
// observation moved; the ALL bounds those with both moved, in the
// directions the sensitivities give.
TEST_F(AlphaBudget, BoundsAreThePlainFitsOfTheEditedRecords) {
    Growth o = grow(0.3);
    ExeResult r = fit(o, "SSERR=0.02\nDAVGERR=0.01\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Relative uncertainty of the supersaturation (alpha budget): 0.02")) << r.out;
    auto b = budget();
    ASSERT_EQ(b.size(), 3u);
    const BLine &ss = b.at("SS"), &all = b.at("ALL"), &davg = b.at("DAVG");
    Line in = interval_line();  // the DAVG line is the interval file's
    EXPECT_NEAR(davg.lo, in.lo, 1e-5);
    EXPECT_NEAR(davg.hi, in.hi, 1e-5);
    EXPECT_GT(ss.sens, 0.0);  // more supersaturation, larger droplets
    for (const BLine* x : {&ss, &all}) {
        EXPECT_EQ(x->flag_lo, 0) << x->source;
        EXPECT_EQ(x->flag_hi, 0) << x->source;
        EXPECT_LT(x->lo, x->alpha) << x->source;
        EXPECT_GT(x->hi, x->alpha) << x->source;
    }
    EXPECT_LT(all.lo, std::min(ss.lo, davg.lo));
    EXPECT_GT(all.hi, std::max(ss.hi, davg.hi));
    EXPECT_PRED2(near_fit, ss.lo, plain_fit(o, 1.02, 1.0));
    EXPECT_PRED2(near_fit, ss.hi, plain_fit(o, 0.98, 1.0));
    EXPECT_PRED2(near_fit, davg.lo, plain_fit(o, 1.0, 0.99));
    EXPECT_PRED2(near_fit, davg.hi, plain_fit(o, 1.0, 1.01));
    EXPECT_PRED2(near_fit, all.lo, plain_fit(o, 1.02, 0.99));
    EXPECT_PRED2(near_fit, all.hi, plain_fit(o, 0.98, 1.01));
}

// Independent runs on two threads: a run's budget refits on the workers
// while the next runs are searched, and every file and console line comes
// out as at one thread, in run order: a failed run between budgeted runs,
// a budgeted run last, the iteration file and the log included; and so
// they do when a worker dies.
// Runs the program with `args` and kills its first worker process as soon
// as it exists (the batch must do that worker's tasks elsewhere); `killed`
// says whether one was found.
ExeResult run_exe_killing_a_worker(const std::string& args, bool& killed) {
    killed = false;
    const std::string cmd = "exec " + std::string(CCNMODEL_EXE) + " " + args;
    const pid_t pid = ::fork();
    if (pid == 0) {  // (only async-signal-safe calls before exec)
        const int in = ::open("/dev/null", O_RDONLY), out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644),
                  err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0), ::dup2(out, 1), ::dup2(err, 2);
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
        ::_exit(127);
    }
    int st = 0;
    bool ended = false;
    for (int i = 0; i < 60000 && !killed && !ended; ++i) {
        for (const auto& d : fs::directory_iterator("/proc")) {
            std::ifstream f(d.path() / "stat");
            std::string stat;
            if (!std::getline(f, stat) || stat.rfind(')') == std::string::npos) continue;
            std::istringstream rest(stat.substr(stat.rfind(')') + 1));
            std::string state;
            long ppid = 0;
            if (rest >> state >> ppid && ppid == pid) {
                ::kill(static_cast<pid_t>(std::stol(d.path().filename().string())), SIGKILL);
                killed = true;
                break;
            }
        }
        ended = !killed && ::waitpid(pid, &st, WNOHANG) == pid;
        if (!killed && !ended) ::usleep(1000);
    }
    if (!ended) ::waitpid(pid, &st, 0);
    ExeResult r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = read_file("stdout.txt");
    r.err = read_file("stderr.txt");
    return r;
}

TEST_F(AlphaBudget, BudgetsBesideTheNextSearchWriteWhatOneThreadWrites) {
    Growth o = grow(0.3);
    auto record = [&](const char* run, double ccn) {
        std::ostringstream r;
        r.precision(10);
        r << run << " 10 298.15 298.15 1 1 1 0.6 100 100 " << ccn << " " << o.davg << " " << o.sig << "\n";
        return r.str();
    };
    // the second run fails (no droplets observed)
    const std::string runs = record("1 0.5 1000 0.4", o.ccn) + record("2 0.5 1000 0.4", 0.0) +
                             record("3 0.5 1000 0.403", o.ccn) + record("4 0.5 1000 0.397", o.ccn);
    write_file("GrowthModelInputs.dat", "SSERR=0.02\nDAVGERR=0.01\nOPTDATA=1\n");
    auto outputs = [&](const std::string& threads, bool kill_a_worker = false) {
        for (const char* f : {"a.res", "a.alb", "a.alu", "a.log", "iodat.tmp"}) std::remove(f);
        const std::string args = "--independent --threads " + threads + " a.inp";
        bool killed = false;
        ExeResult x = kill_a_worker ? run_exe_killing_a_worker(args, killed) : run_exe("", args);
#ifdef CCN_SERIAL
        EXPECT_FALSE(killed);  // (a serial build forks no workers)
#else
        EXPECT_EQ(killed, kill_a_worker);
#endif
        std::ostringstream all;
        all << "status " << x.status << "\n" << x.err;
        std::string console;
        for (std::istringstream s(x.out); std::getline(s, console);)
            if (!has(console, "Total time")) all << console << "\n";
        for (const char* f : {"a.res", "a.alb", "a.alu", "a.log", "iodat.tmp"}) all << f << ":\n" << read_file(f);
        return all.str();
    };
    write_file("a.inp", "h\n" + runs);
    const std::string one = outputs("1");
    EXPECT_EQ(outputs("2"), one);
    EXPECT_EQ(outputs("2", true), one);  // a worker lost: its tasks are done by the other one
    EXPECT_TRUE(has(one, "status 0")) << one;
    EXPECT_TRUE(has(one, "Iteration failed: no droplets or dry particles observed")) << one;
    const auto alb = read_lines("a.alb");
    ASSERT_EQ(alb.size(), 1u + 3 * 3) << one;
    for (std::size_t i = 1; i < alb.size(); ++i) EXPECT_EQ(alb[i].substr(0, 7), std::string(6, ' ') + "134"[(i - 1) / 3]);
}

// ONESIDE=T in a budget: every line, the combined one too, says what it
// bounds; a range open at the search's limit is one-sided.
TEST_F(AlphaBudget, EveryLineSaysWhatItBounds) {
    Growth o = grow(0.35);
    ASSERT_EQ(fit(o, "DAVGERR=0.01\nSSERR=0.05\nONESIDE=T\n").status, 0);
    auto l = read_lines("a.alb");
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "RunID Source RelErr Alpha Alpha_lo Alpha_hi Flag_lo Flag_hi Sensitivity Bounded");
    int open_at_limit = 0;  // (the SS and ALL lines reach the search's limit here)
    for (std::size_t i = 1; i < l.size(); ++i) {
        std::istringstream s(l[i]);
        std::vector<std::string> t{std::istream_iterator<std::string>(s), {}};
        ASSERT_EQ(t.size(), 10u) << l[i];
        const int flag_lo = std::stoi(t[6]), flag_hi = std::stoi(t[7]), bounded = std::stoi(t[9]);
        if (flag_hi == 1) {
            EXPECT_TRUE(bounded == 1 || bounded == 3) << l[i];
            ++open_at_limit;
        }
        if (flag_lo == 1) {
            EXPECT_TRUE(bounded == 2 || bounded == 3) << l[i];
        }
        if (t[1] == "DAVG") {
            EXPECT_EQ(bounded, 0) << l[i];  // (the interval's own case above)
        }
    }
    EXPECT_GE(open_at_limit, 1);
}

// An observation beyond what the search's range reaches, but within the
// inputs' uncertainty of it, is a one-sided result with ONESIDE=T and a
// budget: reported at the range's end, its lower bound from the combined
// corner, and the roots flag 16; beyond even the corners, or without
// ONESIDE=T, it fails as before.
TEST_F(AlphaBudget, AnObservationBeyondTheRangeIsBoundedOnOneSide) {
    Growth o = grow(1.0);
    const struct {
        double davg_factor;
        const char* keys;
        bool result;
    } cases[] = {
        {1.01, "SSERR=0.05\nALPHAMX=1\nONESIDE=T\nACCURATE=T\n", true},
        {1.01, "SSERR=0.05\nALPHAMX=1\nACCURATE=T\n", false},  // without ONESIDE=T: failed, as always
        {1.6, "SSERR=0.05\nALPHAMX=1\nONESIDE=T\nACCURATE=T\n", false},  // beyond the corners too
    };
    for (const auto& c : cases) {
        for (const char* f : {"a.res", "a.alb", "a.roots"}) fs::remove(f);  // (a failed run writes none)
        ASSERT_EQ(fit({o.ccn, o.davg * c.davg_factor, o.sig}, c.keys).status, 0) << c.keys;
        const auto res = read_lines("a.res");
        const std::string log = read_file("a.log");
        if (!c.result) {
            EXPECT_TRUE(res.size() < 2) << c.davg_factor << c.keys;
            EXPECT_TRUE(has(log, "failed: droplets always smaller than seen in OPC")) << log;
            EXPECT_FALSE(fs::exists("a.alb")) << c.keys;
            continue;
        }
        ASSERT_EQ(res.size(), 2u) << log;
        EXPECT_FALSE(has(log, "failed:")) << log;
        auto l = read_lines("a.alb");
        ASSERT_EQ(l.size(), 3u);
        std::istringstream s(l[2]);
        std::vector<std::string> t{std::istream_iterator<std::string>(s), {}};
        ASSERT_EQ(t.size(), 10u);
        EXPECT_EQ(t[1], "ALL");
        EXPECT_EQ(std::stod(t[3]), 1.0);  // reported at the range's end
        EXPECT_LT(std::stod(t[4]), 1.0);  // the corner's bound inside the range
        EXPECT_GT(std::stod(t[4]), 0.05);
        EXPECT_EQ(t[9], "1");  // a lower bound only
        auto roots = read_lines("a.roots");
        ASSERT_EQ(roots.size(), 2u);
        std::istringstream r(roots[1]);
        std::vector<std::string> u{std::istream_iterator<std::string>(r), {}};
        ASSERT_EQ(u.size(), 8u);
        EXPECT_EQ(u[1], "0");   // no root
        EXPECT_EQ(u[7], "16");  // beyond the range
    }
}

// A bound the search range cuts is open at the range's limit; a perturbed
// supersaturation with no field fails its bound and the batch goes on.
TEST_F(AlphaBudget, OpenAndFailedBoundsAreFlagged) {
    Growth o = grow(0.3);
    ASSERT_EQ(fit(o, "SSERR=0.05\nALPHAMX=0.4\n").status, 0);
    auto b = budget();
    EXPECT_EQ(b.size(), 2u);  // SS and ALL
    EXPECT_EQ(b.at("SS").flag_hi, 1);
    EXPECT_EQ(b.at("SS").hi, 0.4);
    EXPECT_EQ(b.at("ALL").flag_hi, 1);
    EXPECT_EQ(b.at("SS").flag_lo, 0);

    ExeResult r = fit(o, "SSERR=0.99\n");  // 0.4 % x 0.01: no column gives it
    ASSERT_EQ(r.status, 0) << r.err;
    b = budget();
    EXPECT_EQ(b.at("SS").flag_lo == 2 || b.at("SS").flag_hi == 2, true);
    EXPECT_EQ(read_lines("a.res").size(), 2u);  // the run's result stands
}

TEST_F(AlphaBudget, ZeroKeysLeaveEveryOutputAloneAndBadValuesStop) {
    Growth o = grow(0.35);
    ASSERT_EQ(fit(o, "OPTDATA=1\n").status, 0);
    std::string res = read_file("a.res"), it = read_file("iodat.tmp");
    ASSERT_EQ(fit(o, "OPTDATA=1\nSSERR=0\nQERR=0\nPERR=0\nDPERR=0\nKAPERR=0\n").status, 0);
    EXPECT_EQ(read_file("a.res"), res);
    EXPECT_EQ(read_file("iodat.tmp"), it);
    EXPECT_FALSE(fs::exists("a.alb"));
    // with a key on, the iteration file holds the fit's evaluations only
    ASSERT_EQ(fit(o, "OPTDATA=1\nPERR=0.01\n").status, 0);
    EXPECT_EQ(read_file("a.res"), res);
    EXPECT_EQ(read_file("iodat.tmp"), it);
    EXPECT_TRUE(fs::exists("a.alb"));
    // a relative uncertainty of 1 or more puts the input's lower end at or
    // below zero
    for (const char* key : {"SSERR=", "QERR=", "PERR=", "DPERR=", "KAPERR=", "DAVGERR="})
        for (const char* v : {"-0.01", "abc", "nan", "inf", "1", "1.5", "1e30"}) {
            ExeResult r = fit(o, std::string(key) + v + "\n");
            EXPECT_EQ(r.status, 1) << key << v;
            EXPECT_TRUE(has(r.out, "IO error when interpreting line  1")) << key << v;
        }
    for (const char* line : {"ALLCORN=x", "ALLCORN= ", "FITTOL=0", "FITTOL=-1e-4", "FITTOL=2e-3", "FITTOL=abc"}) {
        ExeResult r = fit(o, std::string(line) + "\n");
        EXPECT_EQ(r.status, 1) << line;
        EXPECT_TRUE(has(r.out, "IO error when interpreting line  1")) << line << r.out;
    }
}

// A bound solved more finely than the fit falls on the wrong side of it
// within the search's bracket width: it is the fit, in both files.
TEST_F(AlphaBudget, EveryLineHoldsItsFitBetweenItsBounds) {
    Growth o = grow(0.3);
    ASSERT_EQ(fit(o, "DAVGERR=1e-30\nPERR=1e-6\n").status, 0);
    Line in = interval_line();
    EXPECT_LE(in.lo, in.alpha);
    EXPECT_GE(in.hi, in.alpha);
    for (const auto& [src, b] : budget()) {
        EXPECT_LE(b.lo, b.alpha) << src;
        EXPECT_GE(b.hi, b.alpha) << src;
        EXPECT_LE(b.hi - b.lo, 2e-3 * b.alpha + 2e-4) << src;  // nothing to widen them
    }
}

// The combined bounds with ALLCORN=T are the smallest and largest plain fits
// of the corner records (and of the per-source bounds); the keys are echoed.
TEST_F(AlphaBudget, EveryCornerGivesTheCombinedBounds) {
    Growth o = grow(0.3);
    ExeResult r = fit(o, "SSERR=0.02\nDAVGERR=0.01\nALLCORN=T\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Alpha budget from every corner of the inputs:  T")) << r.out;
    auto b = budget();
    double lo = 1e9, hi = -1e9;
    for (double fs : {0.98, 1.02})
        for (double fd : {0.99, 1.01}) {
            const double x = plain_fit(o, fs, fd);
            lo = std::min(lo, x), hi = std::max(hi, x);
        }
    for (const char* src : {"SS", "DAVG"}) lo = std::min(lo, b.at(src).lo), hi = std::max(hi, b.at(src).hi);
    EXPECT_PRED2(near_fit, b.at("ALL").lo, lo);
    EXPECT_PRED2(near_fit, b.at("ALL").hi, hi);
    // without the key, nothing about it is echoed
    r = fit(o, "SSERR=0.02\n");
    EXPECT_FALSE(has(r.out, "every corner")) << r.out;
    EXPECT_FALSE(has(r.out, "Field tolerance of every alpha search level")) << r.out;
}

// Observations made by the program at alpha 0.2 on a 20 x 16 column (the
// alpha example's run 201). With every input at its end, one section that
// stays below its threshold at each single perturbation activates at the
// corner of the sign rule: more, smaller droplets, so that corner's fit lies
// far above the fit (or beyond the search range), and the combined low bound
// is widened to the lowest refit found, flagged 3. The budget and the interval
// files are the same at two processes.
TEST_F(AlphaBudget, ACornerThatCrossesAThresholdIsWidenedAndFlagged) {
    const std::string rec =
        "201 0.5 1000 0.2 10 298.15 298.15 1 8 8 0.6 193.64 245.48 257.93 224.62 162.13 96.99 48.09 19.76 40.0 50.3 "
        "63.4 79.7 100.3 126.3 158.9 200.0 0.3269700E+03 0.2213627E+01 0.4989651E+00\n";
    write_file("a.inp", "h\n" + rec);
    const std::string keys = "SSERR=0.05\nQERR=0.02\nPERR=0.01\nDPERR=0.03\nKAPERR=0.1\nDAVGERR=0.01\n";
    write_file("GrowthModelInputs.dat", "FASTGRW=T\n" + keys);
    ASSERT_EQ(run_exe("", "--threads 1 a.inp").status, 0);
    const std::string one = read_file("a.alb");
    const auto b = budget(201);
    ASSERT_EQ(b.size(), 7u);
    const BLine& all = b.at("ALL");
    bool widened_to_a_refit = false;
    for (const auto& [src, x] : b) {
        EXPECT_LE(x.lo, x.alpha) << src;
        EXPECT_GE(x.hi, x.alpha) << src;
        EXPECT_LE(all.lo, x.lo) << src;
        EXPECT_GE(all.hi, x.hi) << src;
        if (src != "ALL") widened_to_a_refit = widened_to_a_refit || all.lo == x.lo || all.lo == x.hi;
    }
    EXPECT_EQ(all.flag_lo, 3);
    EXPECT_TRUE(widened_to_a_refit) << all.lo;
    // the sign rule's corner by itself: its plain fit is far above the fit
    std::string corner = rec;
    {
        std::istringstream ls(rec);
        std::vector<std::string> f;
        for (std::string t; ls >> t;) f.push_back(t);
        auto scale = [&](std::size_t i, double x) { f[i] = std::to_string(std::stod(f[i]) * x); };
        scale(3, 1.05), scale(1, 0.98), scale(2, 0.99), scale(10, 1.1), scale(28, 0.99);
        for (std::size_t i = 19; i <= 26; ++i) scale(i, 1.03);
        corner.clear();
        for (const std::string& t : f) corner += t + " ";
    }
    write_file("c.inp", "h\n" + corner + "\n");
    write_file("GrowthModelInputs.dat", "FASTGRW=T\n");
    ASSERT_EQ(run_exe("", "c.inp").status, 0);
    // (here the droplets stay smaller than observed up to the search
    // range's end: the corner's own bound would be open at 1.5)
    const auto cres = read_lines("c.res");
    if (cres.size() < 2) {
        EXPECT_TRUE(has(read_file("c.log"), "droplets always smaller")) << read_file("c.log");
    } else {
        std::istringstream cs(cres.at(1));
        std::vector<double> v;
        for (double x; cs >> x;) v.push_back(x);
        EXPECT_GT(v.at(16), 2 * all.alpha);
    }
    // two processes: the same files, for this run and one more (at 0.4 %)
    std::string rec2 = rec;
    rec2.replace(0, 3, "202").replace(rec2.find(" 0.2 "), 5, " 0.4 ");
    rec2.replace(rec2.find("0.2213627E+01"), 13, "0.4200000E+01");
    write_file("a.inp", "h\n" + rec + rec2);
    write_file("GrowthModelInputs.dat", "FASTGRW=T\n" + keys);
    ASSERT_EQ(run_exe("", "--threads 1 a.inp").status, 0);
    const std::string alb1 = read_file("a.alb"), alu1 = read_file("a.alu");
    EXPECT_TRUE(has(alu1, "    202 ")) << alu1;
    EXPECT_EQ(alb1.substr(0, one.size()), one);
    ASSERT_EQ(run_exe("", "--threads 2 a.inp").status, 0);
    EXPECT_EQ(read_file("a.alb"), alb1);
    EXPECT_EQ(read_file("a.alu"), alu1);
}

// A growth run's predicted diameter fed back as the observation: with the
// alpha search's fields found at one tight tolerance (FITTOL=), the fit
// recovers the growth run's alpha within 0.3 %.
TEST_F(AlphaBudget, FieldToleranceKeyRecoversTheGrowthRunsAlpha) {
    write_file("settings.inp", settings_file(30, 20));
    std::ostringstream g;
    g << "h\n1 0.5 1000 0.7 10 298.15 298.15 1 1 1 1 0.6 0.3 100 100\n";
    write_file("g.ion", g.str());
    write_file("GrowthModelInputs.dat", "");
    ASSERT_EQ(run_exe("", "g.ion").status, 0);
    const std::string l = read_lines("g.res").at(1);
    std::ostringstream a;
    a.precision(10);
    a << "h\n1 0.5 1000 0.7 10 298.15 298.15 1 1 1 0.6 100 100 " << std::stod(l.substr(95, 15)) << " "
      << std::stod(l.substr(110, 15)) << " " << std::stod(l.substr(125, 15)) << "\n";
    write_file("a.inp", a.str());
    write_file("GrowthModelInputs.dat", "FITTOL=1e-4\n");
    ExeResult r = run_exe("", "a.inp");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Field tolerance of every alpha search level (%): 0.0001")) << r.out;
    std::istringstream s(read_lines("a.res").at(1));
    std::vector<double> v;
    for (double x; s >> x;) v.push_back(x);
    EXPECT_NEAR(v.at(16), 0.3, 0.003 * 0.3);
}

// With the fast search (FASTFIT=T) the budget keeps every invariant: each
// line holds its fit between its bounds, ALL holds every source's range,
// the bounds agree with those of the bisection search's budget within its
// final bracket, and two threads write what one writes.
TEST_F(AlphaBudget, FastSearchBudgetKeepsItsInvariantsAtAnyThreadCount) {
    Growth o = grow(0.3);
    const std::string keys = "SSERR=0.02\nQERR=0.02\nKAPERR=0.1\nDAVGERR=0.01\nOPTDATA=1\n";
    ASSERT_EQ(fit(o, keys).status, 0);
    const auto bisection = budget();
    auto outputs = [&](const char* threads) {
        write_file("GrowthModelInputs.dat", keys + "FASTFIT=T\n");
        ExeResult x = run_exe("", std::string("--independent --threads ") + threads + " a.inp");
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_TRUE(has(x.out, "Fast alpha search along the growth law:  T")) << x.out;
        std::string all;
        for (const char* f : {"a.res", "a.alb", "a.alu", "a.log", "iodat.tmp"}) all += f + (":\n" + read_file(f));
        return all;
    };
    const std::string one = outputs("1");
    EXPECT_EQ(outputs("2"), one);
    const auto fast = budget();
    ASSERT_EQ(fast.size(), bisection.size());
    const BLine& all = fast.at("ALL");
    for (const auto& [src, b] : fast) {
        const BLine& s = bisection.at(src);
        EXPECT_LE(b.lo, b.alpha) << src;
        EXPECT_GE(b.hi, b.alpha) << src;
        EXPECT_LE(all.lo, b.lo) << src;
        EXPECT_GE(all.hi, b.hi) << src;
        EXPECT_PRED2(near_fit, b.alpha, s.alpha) << src;
        EXPECT_PRED2(near_fit, b.lo, s.lo) << src;
        EXPECT_PRED2(near_fit, b.hi, s.hi) << src;
        EXPECT_EQ(b.flag_lo, s.flag_lo) << src;
        EXPECT_EQ(b.flag_hi, s.flag_hi) << src;
    }
}

}  // namespace
