// The uncertainty interval of a fitted alpha (DAVGERR=), end to end on a
// coarse column: observations made in growth mode at a known alpha.
#include "helpers.h"

#include <cmath>
#include <map>
#include <vector>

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
    std::map<std::string, BLine> budget() {
        auto l = read_lines("a.alb");
        EXPECT_GE(l.size(), 2u);
        EXPECT_EQ(l.at(0), "RunID Source RelErr Alpha Alpha_lo Alpha_hi Flag_lo Flag_hi Sensitivity");
        std::map<std::string, BLine> m;
        for (std::size_t i = 1; i < l.size(); ++i) {
            std::istringstream s(l[i]);
            int id = 0;
            BLine b{};
            s >> id >> b.source >> b.e >> b.alpha >> b.lo >> b.hi >> b.flag_lo >> b.flag_hi >> b.sens;
            EXPECT_EQ(id, 1);
            m[b.source] = b;
        }
        return m;
    }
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

// The SS bounds are the plain fits of the record with the supersaturation
// moved by its uncertainty; the ALL bounds those with the observation moved
// too, in the directions the sensitivities give.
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
    // within the search's final bracket (0.1 %) and the printed digits
    auto near = [](double a, double b) { return std::fabs(a - b) <= 2e-3 * b + 2e-4; };
    EXPECT_PRED2(near, ss.lo, plain_fit(o, 1.02, 1.0));
    EXPECT_PRED2(near, ss.hi, plain_fit(o, 0.98, 1.0));
    EXPECT_PRED2(near, all.lo, plain_fit(o, 1.02, 0.99));
    EXPECT_PRED2(near, all.hi, plain_fit(o, 0.98, 1.01));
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

    ExeResult r = fit(o, "SSERR=1.5\n");  // 0.4 % x (1 - 1.5): no column gives it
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
    for (const char* key : {"SSERR=", "QERR=", "PERR=", "DPERR=", "KAPERR="})
        for (const char* v : {"-0.01", "abc", "nan", "inf"}) {
            ExeResult r = fit(o, std::string(key) + v + "\n");
            EXPECT_EQ(r.status, 1) << key << v;
            EXPECT_TRUE(has(r.out, "IO error when interpreting line  1")) << key << v;
        }
}

}  // namespace
