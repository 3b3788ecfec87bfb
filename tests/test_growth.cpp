// Water thermodynamics, droplet growth rate, growth along trajectories and
// the droplet statistics.
#include "helpers.h"

#include <array>
#include <numeric>

#include <cstring>
#include <memory>
#include "threads.h"

#include <cmath>

#include "common.h"
#include "console.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(Thermodynamics, CheckValues) {
    EXPECT_DOUBLE_EQ(vpres(273.15), 6.10779961);
    EXPECT_NEAR(vpres(293.15), 23.37, 0.005);
    EXPECT_NEAR(vpres(298.15), 31.67, 0.005);
    EXPECT_DOUBLE_EQ(sft(273), 0.0761);
    EXPECT_NEAR(sft(298.15), 0.07220, 5e-6);
}

TEST(Thermodynamics, KoehlerEquilibriumSizes) {
    const double a = 2.1096e-9, kappa = 0.6, dd = 50e-9;
    struct Case {
        double s, expected, tol;
    } cases[] = {{0.3, 53.76e-9, 0.01e-9}, {0.9, 87.39e-9, 0.02e-9}, {1.001, 199.2e-9, 0.1e-9},
                 {1.01, -1, 0},              // above the critical saturation: no bracket
                 {0.0, 1.0001 * dd, 0}};     // below the curve at its smallest size
    for (const Case& c : cases) {
        double d = 0;
        kohler_new(c.s, a, kappa, dd, d);
        EXPECT_NEAR(d, c.expected, c.tol) << c.s;
    }
}

class GrowthRate : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        modelio.tpar = 298.15;
        modelio.press = 101325;
        modelio.satr = 1.005;
        modelio.ddry = 50e-9;
        modelio.kappak = 0.6;
        modelio.alphak = 1;
        modelio.alphat = 1;
        modelio.psatp = 100 * vpres(298.15);
    }
    double seq(double d) {
        double r = d / modelio.ddry, t = modelio.tpar;
        double rhow = 999.84 + 0.086 * (t - 273.15) - 0.0108 * (t - 273.15) * (t - 273.15);
        return std::exp(4 * modelio.mww * sft(t) / (rhow * otherpars.rgas * t * d)) /
               (1 + modelio.kappak / (r * r * r - 1));
    }
};

TEST_F(GrowthRate, CheckValues) {
    double d = 1e-6;
    EXPECT_NEAR(calcqdot(d), 1.234e-6, 0.001e-6);
    EXPECT_NEAR(seq(1e-6), 1.00204, 1e-5);
    EXPECT_GT(modelio.denair, 1.18);
    modelio.alphak = 0.1;
    modelio.alphat = -1;  // thermal accommodation follows alpha
    EXPECT_NEAR(calcqdot(d), 3.645e-7, 0.001e-7);
}

TEST_F(GrowthRate, ZeroAtEquilibriumNegativeBelowAndRaisedBelowDrySize) {
    double d = 0.3e-6;
    modelio.satr = seq(d);
    EXPECT_NEAR(calcqdot(d), 0.0, 1e-15);
    modelio.satr = seq(d) - 0.01;
    EXPECT_LT(calcqdot(d), 0.0);
    double small = 20e-9;
    modelio.satr = 0.5;
    EXPECT_GT(calcqdot(small), 0.0);  // evaluated at the dry size, where S_eq = 0
    EXPECT_EQ(small, modelio.ddry);
}

// The per-cell rate is the rate of the point records, bit for bit, over a
// table of conditions and diameters (below, at and above the dry size).
TEST_F(GrowthRate, CellRateHasTheSameBits) {
    struct Cond {
        double t, p, s, ddry, kappa, alpha, alphat;
    } conds[] = {{298.15, 101325, 1.005, 50e-9, 0.6, 1, 1},    {278.2, 70000, 1.012, 20e-9, 0.1, 0.05, -1},
                 {305.7, 100000, 0.95, 300e-9, 1.2, 0.3, 0.7}, {290.0, 85000, 1.0, 1e-6, 0.0, 1e-3, 1},
                 {320.0, 120000, 1.03, 80e-9, 0.6, 1.5, -1}};
    for (const Cond& c : conds) {
        modelio.tpar = c.t;
        modelio.press = c.p;
        modelio.psatp = 100 * vpres(c.t);
        modelio.satr = c.s;
        modelio.ddry = c.ddry;
        modelio.kappak = c.kappa;
        modelio.alphak = c.alpha;
        modelio.alphat = c.alphat;
        CellConditions cell(c.p, c.t, modelio.psatp, c.s);
        CellRate rate(cell, c.ddry, c.kappa, c.alpha, c.alphat);
        for (double f : {0.5, 1.0, 1.0001, 1.3, 2.0, 10.0, 100.0}) {
            double d1 = f * c.ddry, d2 = d1;
            double r1 = calcqdot(d1), r2 = rate.qdot(d2);
            EXPECT_EQ(std::memcmp(&r1, &r2, sizeof r1), 0) << c.t << " " << f << ": " << r1 << " vs " << r2;
            EXPECT_EQ(d1, d2);
            EXPECT_EQ(cell.rhow, modelio.denw);
        }
    }
}

// Uniform surroundings on a growth grid of ni axial nodes and njaer rings.
void uniform_grid(int ni, int njaer, double t, double s, double u, double length) {
    cgridv.ni = ni;
    cgridv.njaer = njaer;
    cgridv.xu(1) = 0;
    for (int i = 2; i <= ni; ++i) cgridv.xu(i) = length * (i - 2) / (ni - 2);
    for (int j = 1; j <= njaer + 1; ++j) cgridv.yv(j) = j <= 2 ? 0.0 : 1e-4 * (j - 2);
    double c = s * 100 * vpres(t) / (otherpars.rgas * t);
    for (int j = 1; j <= njaer + 1; ++j) {
        for (int i = 1; i <= ni; ++i) {
            cgridv.u(i, j) = u;
            cgridv.t(i, j) = t;
            cgridv.c(i, j) = c;
            cgridv.p(i, j) = 0;
        }
        cgridv.vflfrac(j) = 1.0 / (njaer - 1);
    }
    cgridv.presf = 100000;
    cgridv.tina = t;
    cgridv.rhia = 0.3;
}

void sections(std::initializer_list<double> dry) {
    int k = 0;
    for (double d : dry) {
        ++k;
        aerparsd.dpdry(k) = d;
        aerparsd.ndry(k) = 1e8 * k;
        aerparsd.kappavec(k) = 0.6;
        aerparsd.alphavec(k) = 1.0;
    }
    aerparsd.nsec = k;
}

class Growth : public ModelTest {
protected:
    void run() {
        CaptureStdout();
        growccn();
        console_ = GetCapturedStdout();
    }
    std::string console_;
};

TEST_F(Growth, ActivatedDropletsReachMicrometreSizes) {
    uniform_grid(50, 4, 298.15, 1.003, 0.1, 0.5);
    sections({30e-9, 100e-9});
    run();
    EXPECT_EQ(odepars.istate, 2);
    EXPECT_GT(aerparsd.ddrop(2, 2), 1e-6);
    EXPECT_LT(aerparsd.ddrop(2, 2), 2e-5);
    EXPECT_LT(aerparsd.ddrop(1, 2), 0.5e-6);  // 30 nm does not activate at 0.3 %
    EXPECT_EQ(aerparsd.ndrop(2, 3), aerparsd.ndry(2) / 3);
    EXPECT_NEAR(aerparsd.ddrop(2, 1), aerparsd.ddrop(2, 2), 1e-12);  // uniform rings
}

TEST_F(Growth, SingleTrajectoryAndSingleStep) {
    uniform_grid(3, 2, 298.15, 1.004, 0.1, 0.2);
    cgridv.vflfrac(2) = 1.0;
    sections({80e-9});
    run();
    EXPECT_EQ(aerparsd.ddrop(1, 1), aerparsd.ddrop(1, 2));
    EXPECT_EQ(aerparsd.ndrop(1, 2), aerparsd.ndry(1));
    EXPECT_FLOAT_EQ(aerparsad.trajd(2, 2), static_cast<float>(aerparsd.ddrop(1, 2)));
    EXPECT_FLOAT_EQ(aerparsad.trajs(1, 2), -70.0f);
    EXPECT_NEAR(aerparsad.trajs(2, 2), 0.4f, 1e-4);
}

TEST_F(Growth, LargeDropletFollowsTheDSquaredLaw) {
    // An insoluble 20 um particle at 5 % supersaturation: the Kelvin term is
    // tiny, so D dD/dt is nearly constant and D^2 grows linearly in time.
    uniform_grid(3, 2, 298.15, 1.05, 0.05, 0.1);
    cgridv.vflfrac(2) = 1;
    sections({20e-6});
    aerparsd.kappavec(1) = 0.0;
    run();
    double d0 = 1.0001 * 20e-6, d1 = aerparsd.ddrop(1, 2);
    double t = 0.1 / 0.05;
    double g0 = d0 * calcqdot(d0), g1 = d1 * calcqdot(d1);  // D dD/dt rises slowly with D
    EXPECT_GT(d1, 1.1 * d0);
    EXPECT_GE(d1 * d1 - d0 * d0, 2 * g0 * t * (1 - 1e-6));
    EXPECT_LE(d1 * d1 - d0 * d0, 2 * g1 * t * (1 + 1e-6));
    EXPECT_LT(g1 / g0 - 1, 0.01);
}

TEST_F(Growth, FailedInletEquilibriumStartsDry) {
    std::FILE* f = std::tmpfile();
    solver_msgs = f;
    uniform_grid(10, 2, 298.15, 1.002, 0.1, 0.5);
    cgridv.rhia = 1.05;  // above the critical saturation of the section
    sections({40e-9});
    run();
    solver_msgs = nullptr;
    std::rewind(f);
    char buf[4096] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string msgs(buf, n);
    EXPECT_NE(msgs.find("Section: 1"), std::string::npos);
    EXPECT_NE(msgs.find("Error: CALCKOH failed in this section."), std::string::npos);
    EXPECT_NE(console_.find("Initial droplet size not found (I, RH, Dp(I)):"), std::string::npos);
    EXPECT_FLOAT_EQ(aerparsad.trajd(1, 2), 40e-9f);
    EXPECT_EQ(odepars.istate, 2);
}

TEST_F(Growth, CondensationRateSumsOverSectionsAndProfilesAreOfTheLast) {
    uniform_grid(12, 3, 298.15, 1.004, 0.1, 0.3);
    const double dry[] = {40e-9, 70e-9, 120e-9};
    double single[12][4] = {};
    for (int k = 0; k < 3; ++k) {
        sections({dry[k]});
        aerparsd.ndry(1) = 1e8 * (k + 1);
        run();
        for (int i = 2; i <= 10; ++i)
            for (int j = 2; j <= 3; ++j) single[i][j] += fldprops.dcwdt(i, j);
    }
    float last_profile = aerparsad.trajd(6, 2);
    sections({40e-9, 70e-9, 120e-9});
    run();
    for (int i = 2; i <= 10; ++i)
        for (int j = 2; j <= 3; ++j) EXPECT_NEAR(fldprops.dcwdt(i, j), single[i][j], 1e-9 * std::fabs(single[i][j]));
    EXPECT_EQ(aerparsad.trajd(6, 2), last_profile);
    EXPECT_GT(fldprops.dcwdt(5, 2), 0.0);
}

TEST_F(Growth, StepLimitIsContinuedTransparently) {
    uniform_grid(4, 2, 298.15, 1.004, 0.01, 0.5);
    sections({80e-9});
    run();
    double reference = aerparsd.ddrop(1, 2);
    set_growth_max_steps(3);
    long before = growth_stats().continuations;
    run();
    EXPECT_GT(growth_stats().continuations, before);  // the limit was really hit
    EXPECT_EQ(odepars.istate, 2);
    EXPECT_NEAR(aerparsd.ddrop(1, 2), reference, 1e-9 * reference);
}

// A pass on threads leaves every record as the serial pass does: outlet
// droplets, condensation rates, profiles, point records, state code and
// messages. The field varies along and across the column so that the
// trajectories differ.
TEST_F(Growth, ThreadedPassEqualsSerialPass) {
    auto setup = [] {
        reset_records();
        uniform_grid(24, 9, 298.15, 1.004, 0.05, 0.5);
        for (int j = 1; j <= 10; ++j)
            for (int i = 1; i <= 24; ++i) {
                cgridv.t(i, j) += 0.02 * i - 0.01 * j;
                cgridv.c(i, j) *= 1.0 + 0.0003 * i - 0.0002 * j;
                cgridv.u(i, j) *= 1.0 - 0.03 * j;
            }
        sections({20e-9, 45e-9, 90e-9, 200e-9});
        aerparsd.kappavec(3) = 0.1;
        aerparsd.alphavec(2) = 0.05;
        modelio.alphat = -1;
    };
    struct Snapshot {
        AerParsD ad;
        AerParsAd traj;
        GArr2 dcwdt;
        ModelIo io;
        int istate;
        std::string console;
    };
    auto pass = [&](int threads) {
        setup();
        threads::set_limit(threads);
        run();
        return std::unique_ptr<Snapshot>(
            new Snapshot{aerparsd, aerparsad, fldprops.dcwdt, modelio, odepars.istate, console_});
    };
    auto same = [](const auto& a, const auto& b) { return std::memcmp(a.d.data(), b.d.data(), sizeof(a.d)) == 0; };
    auto expect_same = [&](const Snapshot& par, const Snapshot& ser, int threads) {
        EXPECT_TRUE(same(par.ad.ddrop, ser.ad.ddrop)) << threads;
        EXPECT_TRUE(same(par.ad.ndrop, ser.ad.ndrop)) << threads;
        EXPECT_TRUE(same(par.traj.trajr, ser.traj.trajr)) << threads;
        EXPECT_TRUE(same(par.traj.trajs, ser.traj.trajs)) << threads;
        EXPECT_TRUE(same(par.traj.trajd, ser.traj.trajd)) << threads;
        EXPECT_TRUE(same(par.dcwdt, ser.dcwdt)) << threads;
        EXPECT_EQ(std::memcmp(&par.io, &ser.io, sizeof(ModelIo)), 0) << threads;
        EXPECT_EQ(par.istate, ser.istate) << threads;
        EXPECT_EQ(par.console, ser.console) << threads;
    };
    threads::set_work_scale(0);  // thread the pass however short it is
    auto serial = pass(1);
    EXPECT_GT(serial->ad.ddrop(4, 2), 500e-9);  // the largest section grew
    EXPECT_EQ(serial->istate, 2);
    for (int threads : {2, 3, 8}) expect_same(*pass(threads), *serial, threads);
    // messages of failing steps come in the serial order too
    set_growth_max_steps(30);
    set_growth_cell_step_cap(60);
    auto serial_fail = pass(1);
    auto par_fail = pass(2);
    set_growth_cell_step_cap(CELL_STEP_CAP);
    threads::set_limit(0);
    threads::set_work_scale(1);
    EXPECT_NE(serial_fail->console.find("Error:"), std::string::npos);
    expect_same(*par_fail, *serial_fail, 2);
}

TEST_F(Growth, EvaporationStopsAtTheDrySize) {
    uniform_grid(20, 2, 298.15, 0.2, 0.1, 0.5);
    cgridv.rhia = 0.95;
    sections({100e-9});
    run();
    EXPECT_LT(aerparsd.ddrop(1, 2), aerparsad.trajd(1, 2));
    EXPECT_GE(aerparsd.ddrop(1, 2), 100e-9);
}

// --------------------------------------------------------- droplet statistics

TEST(DropletStatistics, MeanAndSpreadAtOrAboveTheCut) {
    double d[] = {0.5e-6, 0.75e-6, 1.0e-6}, n[] = {1e6, 2e6, 3e6};
    double ccn, davg, sig;
    calcdstravg(n, d, 3, 0.75e-6, ccn, davg, sig);
    EXPECT_DOUBLE_EQ(ccn, 5e6);
    EXPECT_NEAR(davg, 0.9e-6, 1e-18);
    EXPECT_NEAR(sig, std::sqrt(0.825 - 0.81) * 1e-6, 1e-15);
    calcdstravg(n, d, 3, 2e-6, ccn, davg, sig);
    EXPECT_EQ(ccn, 0);
    EXPECT_EQ(davg, 0);
    EXPECT_EQ(sig, 0);
    double same[] = {1.1e-6, 1.1e-6, 1.1e-6};
    calcdstravg(n, same, 3, 0.75e-6, ccn, davg, sig);
    EXPECT_EQ(sig, 0);
}

// A counter of sizing scale g reports g D: its cut and its bins see the
// scaled diameters, through the sharp cut and through the bins alike.
TEST(DropletStatistics, SizingScaleIsSeenByTheCutAndTheBins) {
    reset_records();
    const double d[] = {0.72e-6, 2.1e-6, 3.3e-6}, n[] = {1e6, 2e6, 3e6};
    for (bool opcfit : {false, true}) {
        io_opts1.opcfit = opcfit;
        double ccn1, davg1, sig1, ccn, davg, sig;
        io_opts1.opcscale = 1;
        droplet_statistics(n, d, 3, ccn1, davg1, sig1);
        io_opts1.opcscale = 1.06;
        droplet_statistics(n, d, 3, ccn, davg, sig);
        // 0.72 um grows past the 0.75 um cut: counted only when scaled
        double scaled[3];
        for (int i = 0; i < 3; ++i) scaled[i] = 1.06 * d[i];
        double ccn2, davg2, sig2;
        io_opts1.opcscale = 1;
        droplet_statistics(n, scaled, 3, ccn2, davg2, sig2);
        EXPECT_EQ(ccn, ccn2) << opcfit;
        EXPECT_DOUBLE_EQ(davg, davg2) << opcfit;
        EXPECT_DOUBLE_EQ(sig, sig2) << opcfit;
        if (!opcfit) {
            EXPECT_EQ(ccn1, 5e6);
            EXPECT_EQ(ccn, 6e6);
        }
    }
    reset_records();
}

TEST(DropletStatistics, OpcBinsIncludeTheLowerLimit) {
    reset_records();
    double d[] = {0.75e-6, 0.4999e-6, 10e-6, 10.001e-6, 0.5e-6, 9.99e-6};
    double n[] = {1, 2, 4, 8, 16, 32};
    std::vector<double> opc(60000, -1);
    calcopcdistr(n, d, 60000, 6, opc.data());
    EXPECT_EQ(opc[0], 16);  // 0.5 um in bin 1
    EXPECT_EQ(opc[1], 1);   // 0.75 um in bin 2
    EXPECT_EQ(opc[19], 32); // last bin
    EXPECT_EQ(opc[20], 4);  // exactly the last limit: entry 21, not written
    double total = 0;
    for (double v : opc) total += v;
    EXPECT_EQ(total, 53);   // 0.4999 and 10.001 um are in no bin
}

// The counter's estimator (OPCFIT=T): the sharp response bins as
// calcopcdistr does and averages bin midpoints at or above the cut.
TEST(DropletStatistics, CounterEstimateUsesBinMidpointsAboveTheCut) {
    reset_records();
    double d[] = {0.6e-6, 0.8e-6, 1.2e-6, 1.4e-6}, n[] = {5, 1, 2, 1};
    std::vector<double> opc(20, -1);
    opc_response(n, d, 4, 0.0, opc.data());
    EXPECT_EQ(opc[0], 5);
    EXPECT_EQ(opc[1], 1);
    EXPECT_EQ(opc[2], 3);
    double ccn, davg, sig;
    opc_statistics(opc.data(), 0.75e-6, ccn, davg, sig);
    // bins 0.75-1.0 (mid 0.875) once, 1.0-1.5 (mid 1.25) three times
    EXPECT_EQ(ccn, 4);
    EXPECT_NEAR(davg, (0.875 + 3 * 1.25) / 4 * 1e-6, 1e-18);
    EXPECT_NEAR(sig, std::sqrt((0.875 * 0.875 + 3 * 1.25 * 1.25) / 4 - davg * davg * 1e12) * 1e-6, 1e-15);
    // a cut inside a bin starts at the next bin; nothing above: all zero
    opc_statistics(opc.data(), 0.8e-6, ccn, davg, sig);
    EXPECT_EQ(ccn, 3);
    EXPECT_NEAR(davg, 1.25e-6, 1e-18);
    EXPECT_EQ(sig, 0);
    opc_statistics(opc.data(), 9.9e-6, ccn, davg, sig);
    EXPECT_EQ(ccn, 0);
    EXPECT_EQ(davg, 0);
}

TEST(DropletStatistics, CounterResponseIsContinuousAcrossABinEdgeAndKeepsTheCounts) {
    reset_records();
    // one droplet just below and just above the 1.5 um limit
    double n[] = {1e6};
    auto estimate = [&](double dia, double res) {
        std::vector<double> opc(20);
        opc_response(n, &dia, 1, res, opc.data());
        double ccn, davg, sig;
        opc_statistics(opc.data(), 0.75e-6, ccn, davg, sig);
        return std::array<double, 3>{ccn, davg, std::accumulate(opc.begin(), opc.end(), 0.0)};
    };
    const double below = 1.5e-6 * (1 - 1e-9), above = 1.5e-6 * (1 + 1e-9);
    auto sharp_lo = estimate(below, 0), sharp_hi = estimate(above, 0);
    EXPECT_NEAR(sharp_hi[1] - sharp_lo[1], 0.5e-6, 1e-15);  // a step of one bin width
    auto lo = estimate(below, 0.2e-6), hi = estimate(above, 0.2e-6);
    EXPECT_NEAR(hi[1], lo[1], 1e-14);
    EXPECT_NEAR(hi[0], lo[0], 1e-3);
    // well inside the bins every droplet is counted once; the mean of a
    // droplet in the middle of wide-enough bins moves with it
    auto mid = estimate(5.0e-6, 0.2e-6);
    EXPECT_NEAR(mid[2], 1e6, 1e-3);
    auto step = estimate(5.01e-6, 0.2e-6);
    EXPECT_GT(step[1], mid[1]);
    EXPECT_LT(step[1] - mid[1], 0.02e-6);
    // far below the first limit: nothing, and no denormal counts
    auto none = estimate(0.05e-6, 0.05e-6);
    EXPECT_EQ(none[2], 0);
}

TEST(DropletStatistics, SortIsStableAndCarriesNumbers) {
    double d[] = {3, 1, 2, 1}, n[] = {10, 20, 30, 40};
    sortdrops(d, n, 4);
    EXPECT_EQ(std::vector<double>(d, d + 4), (std::vector<double>{1, 1, 2, 3}));
    EXPECT_EQ(std::vector<double>(n, n + 4), (std::vector<double>{20, 40, 30, 10}));
}

}  // namespace

// A growth pass reports its first failure: with a small step budget the
// activating first section fails in some cell, while every cell step of the
// second section, integrated last, needs only a few steps and succeeds.
TEST_F(Growth, FirstFailureOfThePassIsKept) {
    uniform_grid(12, 2, 298.15, 1.0035, 0.04, 0.5);
    sections({300e-9, 20e-9});
    aerparsd.kappavec(2) = 0;
    set_growth_max_steps(30);
    set_growth_cell_step_cap(60);
    run();
    set_growth_cell_step_cap(CELL_STEP_CAP);
    EXPECT_NE(console_.find("Error:  -1"), std::string::npos) << console_;
    EXPECT_EQ(odepars.istate, -1);
}

// A cell step that needs more internal steps than its budget fails with the
// step-limit code instead of being continued without end.
TEST_F(Growth, StepBudgetOfACellStepIsBounded) {
    uniform_grid(4, 2, 298.15, 1.004, 0.01, 0.5);
    sections({80e-9});
    set_growth_max_steps(3);
    set_growth_cell_step_cap(6);
    run();
    set_growth_cell_step_cap(CELL_STEP_CAP);
    EXPECT_EQ(odepars.istate, -1);
}

// The integrator's diagnostics reach the solver message file in one layout
// whatever the SUNDIALS version: "\n[CVODE ERROR]  CVode\n  TEXT\n\n". One
// cell step runs into the per-call step limit (continued), another starts
// in a cell whose saturation ratio is not a number (its rate fails).
TEST_F(Growth, IntegratorMessagesKeepTheirLayout) {
    EXPECT_EQ(integrator_message_text(false, "CVODE", "CVode", "At t = 1, x."), "\n[CVODE ERROR]  CVode\n  At t = 1, x.\n\n");
    EXPECT_EQ(integrator_message_text(true, "CVODE", "CVode", "w"), "\n[CVODE WARNING]  CVode\n  w\n\n");
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    solver_msgs = f;
    uniform_grid(5, 2, 298.15, 1.004, 0.01, 0.5);
    cgridv.c(3, 2) = std::nan("");
    sections({80e-9});
    set_growth_max_steps(3);
    run();
    set_growth_max_steps(500);
    solver_msgs = nullptr;
    std::rewind(f);
    std::string msgs;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) msgs.append(buf, n);
    std::fclose(f);
    const std::string mxstep = "\n[CVODE ERROR]  CVode\n  At t = ";
    const std::size_t a = msgs.find(mxstep);
    ASSERT_NE(a, std::string::npos) << msgs;
    const std::string tail = ", mxstep steps taken before reaching tout.\n\n";
    EXPECT_EQ(msgs.find(tail, a), msgs.find("\n\n", a + 1) - tail.size() + 2) << msgs;
    // reported through the integrator's failure handler, still named CVode
    const std::size_t b = msgs.find(", the right-hand side routine failed in an unrecoverable manner.\n\n");
    ASSERT_NE(b, std::string::npos) << msgs;
    EXPECT_EQ(msgs.rfind(mxstep, b), msgs.rfind("\n[", b)) << msgs;
    EXPECT_EQ(odepars.istate, ODE_CONVERGENCE_FAILED);
}
