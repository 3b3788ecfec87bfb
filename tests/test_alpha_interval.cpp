// The uncertainty interval of a fitted alpha (DAVGERR=), end to end on a
// coarse column: observations made in growth mode at a known alpha.
#include "helpers.h"

#include <cmath>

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

}  // namespace
