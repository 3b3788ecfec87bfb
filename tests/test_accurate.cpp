// The accurate path (ACCURATE=T): fits and budgets against the tight
// solution of the same equations (the bisection search with every field
// tolerance at 1e-6 points), the growth -> fit round trip, thread
// independence, and every root of a fit where the mean diameter is not
// monotonic in alpha. Small grid and four sections: the behaviour, not the
// benchmark's figures.
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "helpers.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Q P SS SAR Tin Tmin of a run record
const char* kMonotonic = "0.5 1000 0.4 10 298.15 298.15";
// Droplets of 1-1.5 um beside the counter's 0.75 um cut: a larger alpha
// brings a section over the cut and its small droplets pull the mean down
const char* kStraddleA = "0.8 900 0.3 10 298.15 298.15";
const char* kStraddleB = "1.0 850 0.2 10 298.15 298.15";
// kappa, then N (cm-3) and Dp (nm) of the four sections
const char* kKappa = "0.6";
const char* kAerosol = "250 250 150 50 40 63.4 100.3 158.9";
const char* kTight = "FASTGRW=T\nFITTOL=1e-6\n";

struct Obs {
    double ccn = 0, davg = 0, sig = 0;
};

std::vector<double> numbers(const std::string& line) {
    std::istringstream s(line);
    std::vector<double> v;
    for (double x; s >> x;) v.push_back(x);
    return v;
}

class Accurate : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        write_file("settings.inp", settings_file(20, 16));
    }
    // Growth run with ACCURATE=T at alpha: the predicted CCN, DAVG and SIG.
    Obs grow(const char* cond, double alpha, const std::string& options = "ACCURATE=T\n") {
        std::ostringstream r;
        r.precision(12);
        r << "h\nx\n1 " << cond << " 1 1 4 4 " << kKappa << " " << alpha << " " << kAerosol << "\n";
        write_file("g.ion", r.str());
        write_file("GrowthModelInputs.dat", options);
        const ExeResult x = run_exe("", "g.ion");
        EXPECT_EQ(x.status, 0) << x.err;
        const std::vector<double> v = numbers(read_lines("g.res").at(1));
        return {v.at(10), v.at(11), v.at(12)};
    }
    // Alpha run fitting `o`; the fitted alpha (-1: the run failed).
    double fit(const char* cond, const Obs& o, const std::string& options, const char* threads = "1") {
        std::ostringstream r;
        r.precision(12);
        r << "h\nx\n1 " << cond << " 1 4 4 " << kKappa << " " << kAerosol << " " << o.ccn << " " << o.davg << " "
          << o.sig << "\n";
        write_file("a.inp", r.str());
        write_file("GrowthModelInputs.dat", options);
        last_ = run_exe("", std::string("--independent --threads ") + threads + " a.inp");
        EXPECT_EQ(last_.status, 0) << last_.err;
        const auto res = read_lines("a.res");
        return res.size() == 2 ? numbers(res.at(1)).at(16) : -1.0;
    }
    struct Bound {
        double alpha, lo, hi;
        int flag_lo, flag_hi;
    };
    std::map<std::string, Bound> budget() {
        std::map<std::string, Bound> b;
        const auto lines = read_lines("a.alb");
        for (std::size_t k = 1; k < lines.size(); ++k) {
            std::istringstream s(lines[k]);
            int id = 0;
            std::string src;
            double e = 0;
            Bound x{};
            s >> id >> src >> e >> x.alpha >> x.lo >> x.hi >> x.flag_lo >> x.flag_hi;
            b[src] = x;
        }
        return b;
    }
    struct Root {
        double alpha, ccn, davg, sig;
        int chosen, flag;
    };
    std::vector<Root> roots() {
        std::vector<Root> r;
        const auto lines = read_lines("a.roots");
        EXPECT_FALSE(lines.empty());
        if (lines.empty()) return r;
        EXPECT_EQ(lines.at(0), "RunID Root Alpha CCNp(cm-3) DAVGp(um) SIGp(um) Chosen Flag");
        for (std::size_t k = 1; k < lines.size(); ++k) {
            const std::vector<double> v = numbers(lines[k]);
            EXPECT_EQ(v.size(), 8u) << lines[k];
            EXPECT_EQ(v.at(1), static_cast<double>(k)) << lines[k];
            r.push_back({v.at(2), v.at(3), v.at(4), v.at(5), static_cast<int>(v.at(6)), static_cast<int>(v.at(7))});
        }
        return r;
    }
    ExeResult last_;
};

double rel(double a, double b) { return std::fabs(a - b) / std::fabs(b); }

// Fits with ACCURATE=T alone meet the tight solution within 0.2 %, and return
// the alpha an ACCURATE=T growth run was made with within 1 %, with the
// uptake fed back and without, where the diameter is steep in alpha and
// where it is flat; the default tolerances miss the flat case by far more.
TEST_F(Accurate, FitsMeetTheTightSolutionAndTheGrowthRunsAlpha) {
    struct Case {
        const char* cond;
        double alpha;
        bool depletion;
    } cases[] = {{kMonotonic, 0.05, true}, {kMonotonic, 0.6, true}, {"0.3 700 0.8 10 298.15 298.15", 0.2, false},
                 {"1.0 850 0.6 10 298.15 298.15", 1.0, true}};
    for (const Case& c : cases) {
        const std::string depl = c.depletion ? "" : "CALCDPL=F\n";
        const Obs o = grow(c.cond, c.alpha, "ACCURATE=T\n" + depl);
        const double tight = fit(c.cond, o, kTight + depl);
        const double acc = fit(c.cond, o, "ACCURATE=T\n" + depl);
        EXPECT_TRUE(has(last_.out, "Fits and fields converged to the solution of the equations:  T")) << last_.out;
        EXPECT_LE(rel(acc, tight), 2e-3) << c.cond << " alpha " << c.alpha << ": " << acc << " vs " << tight;
        EXPECT_LE(rel(acc, c.alpha), 1e-2) << c.cond << " alpha " << c.alpha << ": " << acc;
        const auto r = roots();
        ASSERT_EQ(r.size(), 1u) << c.cond;
        EXPECT_EQ(r[0].chosen, 1);
        EXPECT_EQ(r[0].flag, 0);
        EXPECT_NEAR(r[0].alpha, acc, 1e-5);
    }
}

// The six-key budget with ACCURATE=T: its found bounds meet the tight
// budget's within 0.5 %, every line holds its fit, ALL holds every line,
// and two threads write what one writes.
TEST_F(Accurate, BudgetMeetsTheTightBudgetAtAnyThreadCount) {
    const Obs o = grow(kMonotonic, 0.2);
    const std::string six = "SSERR=0.05\nQERR=0.02\nPERR=0.01\nDPERR=0.03\nKAPERR=0.1\nDAVGERR=0.01\n";
    fit(kMonotonic, o, kTight + six, "2");
    const auto tight = budget();
    auto outputs = [&](const char* threads) {
        fit(kMonotonic, o, "ACCURATE=T\n" + six, threads);
        std::string all;
        for (const char* f : {"a.res", "a.alb", "a.alu", "a.log", "a.roots"}) all += f + (":\n" + read_file(f));
        return all;
    };
    const std::string one = outputs("1");
    EXPECT_EQ(outputs("2"), one);
    const auto acc = budget();
    // shards and their merge write the same files, the roots too
    for (const char* f : {"a.res", "a.alb", "a.alu", "a.roots"}) fs::remove(f);
    for (const char* k : {"1/2", "2/2"}) EXPECT_EQ(run_exe("", std::string("--shard ") + k + " a.inp").status, 0);
    EXPECT_EQ(run_exe("", "merge a.inp").status, 0);
    std::string merged;
    for (const char* f : {"a.res", "a.alb", "a.alu", "a.log", "a.roots"}) merged += f + (":\n" + read_file(f));
    EXPECT_EQ(merged, one);
    ASSERT_EQ(acc.size(), 7u);
    const Bound& all = acc.at("ALL");
    for (const auto& [src, b] : acc) {
        EXPECT_LE(b.lo, b.alpha) << src;
        EXPECT_GE(b.hi, b.alpha) << src;
        EXPECT_LE(all.lo, b.lo) << src;
        EXPECT_GE(all.hi, b.hi) << src;
        const Bound& t = tight.at(src);
        if (b.flag_lo == 0 && t.flag_lo == 0) {
            EXPECT_LE(rel(b.lo, t.lo), 5e-3) << src << " " << b.lo << " " << t.lo;
        }
        if (b.flag_hi == 0 && t.flag_hi == 0) {
            EXPECT_LE(rel(b.hi, t.hi), 5e-3) << src << " " << b.hi << " " << t.hi;
        }
    }
}

// Where droplets straddle the counter's cut the observation is met by
// several alphas: every one is found and written, the fit is the one whose
// CCN and spread agree with the observation (the alpha that made it), and
// the run is flagged; a monotonic case has its one root, unflagged; a root
// just inside either limit of the range is found.
TEST_F(Accurate, EveryRootIsFoundAndTheObservationsOwnIsChosen) {
    struct Case {
        const char* cond;
        double alpha;
        bool several;
        std::string range;
    } cases[] = {{kStraddleA, 0.014, true, ""},
                 {kStraddleB, 0.04, true, ""},
                 {kStraddleB, 0.034, true, ""},
                 {kMonotonic, 0.3, false, ""},
                 {kMonotonic, 0.3, false, "ALPHAMX=0.3003\n"},
                 {kMonotonic, 0.05, false, "ALPHAMN=0.04995\n"}};
    for (const Case& c : cases) {
        const Obs o = grow(c.cond, c.alpha);
        const double a = fit(c.cond, o, "ACCURATE=T\n" + c.range);
        EXPECT_LE(rel(a, c.alpha), 0.02) << c.cond << " alpha " << c.alpha << ": " << a;
        const auto r = roots();
        EXPECT_EQ(r.size() > 1, c.several) << c.cond << " alpha " << c.alpha << ": " << r.size() << " roots";
        int chosen = 0;
        for (std::size_t k = 0; k < r.size(); ++k) {
            EXPECT_EQ(r[k].flag & 4, c.several ? 4 : 0) << c.cond;
            EXPECT_LE(rel(r[k].davg, o.davg), 1e-3) << c.cond << " root " << r[k].alpha;
            if (k > 0) {
                EXPECT_GT(r[k].alpha, r[k - 1].alpha) << c.cond;
            }
            if (r[k].chosen) {
                ++chosen;
                EXPECT_NEAR(r[k].alpha, a, 1e-5) << c.cond;
            }
        }
        EXPECT_EQ(chosen, 1) << c.cond;
    }
}

// The interval around the chosen root: a small uncertainty keeps its
// bounds on the root's branch, unflagged; one that moves the observation
// past the turn sends the refit to the other root's branch, and that bound
// is flagged 4 rather than taken silently.
TEST_F(Accurate, ARefitThatGoesOverToAnotherRootIsFlagged) {
    const Obs o = grow(kStraddleB, 0.04);
    struct Case {
        double e;
        int flag_lo;
    } cases[] = {{0.02, 0}, {0.1, 4}};
    for (const Case& c : cases) {
        std::ostringstream keys;
        keys << "ACCURATE=T\nDAVGERR=" << c.e << "\n";
        const double a = fit(kStraddleB, o, keys.str());
        const auto r = roots();
        ASSERT_EQ(r.size(), 2u);
        const std::vector<double> v = numbers(read_lines("a.alu").at(1));
        EXPECT_NEAR(v.at(1), a, 1e-5);
        EXPECT_EQ(static_cast<int>(v.at(4)), c.flag_lo) << "DAVGERR " << c.e << ": low bound " << v.at(2);
        EXPECT_EQ(static_cast<int>(v.at(5)), 0) << "DAVGERR " << c.e;
        if (c.flag_lo == 4) {
            EXPECT_LT(v.at(2), 0.5 * (r[0].alpha + r[1].alpha)) << "the other root's side";
        }
    }
}

}  // namespace
