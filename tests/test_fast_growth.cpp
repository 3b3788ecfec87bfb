// The fast growth path (FASTGRW=T) against a tight solution of the same
// discrete model: the default path with tolerances 1,000 times tighter, on
// the same column. Its error may not exceed twice the default path's own,
// on easy and hard conditions; outlet droplets stay within 5e-5 of the
// default path's; the path gives the same bits at any thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "CALCALPHA_DEPL.h"
#include "GROW2CDF.h"
#include "GROWCCN.h"
#include "common.h"
#include "helpers.h"
#include "records.h"
#include "threads.h"

namespace {

struct Case {
    const char* name;
    double dt_wall;        // hot-end wall temperature above the cold end, K
    double dmin, dmax;     // dry diameters, m (log-spaced)
    int nsec;
    double alpha, kappa;
    bool depletion;        // growth in the vapour-depleted field (coupled)
    bool velocity;         // velocity and pressure solved
    int ni = 20, nj = 12;
    bool example = false;  // conditions of the example batches
};

// What a pass leaves: outlet droplets, condensation rates, first failure.
struct Outcome {
    std::vector<double> d, rate;
    int istate = 0;
};

class FastGrowth : public ModelTest {
protected:
    // alpha_of and kappa_of, when given, set each section's own values
    Outcome grow(const Case& c, bool fast, double tol_scale, const std::function<double(int)>& alpha_of = {},
                 const std::function<double(int)>& kappa_of = {}) {
        reset_records();
        reset_cfdinit();
        cgrid2.ni = c.ni;
        cgrid2.nj = c.nj;
        if (c.velocity) cvar1.incalu = cvar1.incalv = cvar1.incalp = true;
        io_opts1.fastgrw = fast;
        aerparsd.nsec = c.nsec;
        for (int k = 1; k <= c.nsec; ++k) {
            aerparsd.dpdry(k) = c.dmin * std::pow(c.dmax / c.dmin, c.nsec > 1 ? (k - 1.0) / (c.nsec - 1.0) : 0.0);
            aerparsd.ndry(k) = (c.depletion ? 3e10 : 1e8) / c.nsec;
            aerparsd.kappavec(k) = kappa_of ? kappa_of(k) : c.kappa;
            aerparsd.alphavec(k) = alpha_of ? alpha_of(k) : c.alpha;
        }
        set_growth_tolerance_scale(tol_scale);
        testing::internal::CaptureStdout();
        if (c.depletion) {
            auto& fp = fldprops;
            fp.qobs = 0.5 / 60000;
            fp.pobs = 1e5;
            fp.sarobs = 10;
            fp.tinobs = fp.tminobs = 298.15;
            fp.tmaxobs = 298.15 + c.dt_wall;
            fp.ssobs = SSREF_NONE;
            io_opts1.calcssdepl = true;
            double ss = SSREF_NONE;
            int ierr = 0;
            calcssflddepl(ss, ierr, MAX_DEPLETION_COUPLINGS, 1.0, 1e-4);
        } else {
            double ss = 0;
            calcfldtmax(0.5 / 60000, 1e5, 10, 298.15, 298.15, 298.15 + c.dt_wall, ss, false);
            growccn();
        }
        testing::internal::GetCapturedStdout();
        set_growth_tolerance_scale(1);
        Outcome o;
        o.istate = odepars.istate;
        for (int k = 1; k <= aerparsd.nsec; ++k)
            for (int j = 2; j <= cgridv.njaer; ++j) o.d.push_back(aerparsd.ddrop(k, j));
        for (int j = 2; j <= cgridv.njaer; ++j)
            for (int i = 2; i <= cgridv.ni - 1; ++i) o.rate.push_back(fldprops.dcwdt(i, j));
        return o;
    }
};

// Largest relative difference of a from b.
double max_rel(const std::vector<double>& a, const std::vector<double>& b) {
    double m = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        m = std::max(m, std::fabs(a[i] - b[i]) / std::max(std::fabs(b[i]), 1e-300));
    return m;
}
// Largest difference relative to the largest value of b (rates pass through 0).
double max_rel_of_max(const std::vector<double>& a, const std::vector<double>& b) {
    double m = 0, top = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        m = std::max(m, std::fabs(a[i] - b[i]));
        top = std::max(top, std::fabs(b[i]));
    }
    return top > 0 ? m / top : m;
}

}  // namespace

TEST_F(FastGrowth, ErrorAtMostTwiceTheDefaultPathsOnEasyAndHardConditions) {
    const Case cases[] = {
        {"example-like column", 6, 20e-9, 200e-9, 8, 1.0, 0.6, false, false, 20, 12, true},
        {"alpha 0.001", 6, 20e-9, 200e-9, 6, 0.001, 0.6, false, false},
        {"alpha 1.5", 6, 20e-9, 200e-9, 6, 1.5, 0.6, false, false},
        {"supersaturation 0.05 %", 0.7, 40e-9, 500e-9, 6, 1.0, 0.6, false, false},
        {"supersaturation 2 %", 22, 15e-9, 200e-9, 6, 1.0, 0.6, false, false},
        {"dry diameters 15 to 500 nm", 6, 15e-9, 500e-9, 12, 1.0, 0.6, false, false},
        {"300 sections", 6, 15e-9, 500e-9, 300, 1.0, 0.6, false, false, 12, 6},
        {"depletion on", 6, 20e-9, 200e-9, 6, 1.0, 0.6, true, false},
        {"velocity solving on", 6, 20e-9, 200e-9, 6, 1.0, 0.6, false, true},
    };
    for (const Case& c : cases) {
        const Outcome ref = grow(c, false, 1e-3), dflt = grow(c, false, 1), fast = grow(c, true, 1);
        ASSERT_EQ(dflt.istate, ODE_SUCCESS) << c.name;
        ASSERT_EQ(fast.istate, ODE_SUCCESS) << c.name;
        const double e_dflt = max_rel(dflt.d, ref.d), e_fast = max_rel(fast.d, ref.d);
        const double r_dflt = max_rel_of_max(dflt.rate, ref.rate), r_fast = max_rel_of_max(fast.rate, ref.rate);
        // (below 1e-9 both are at the level of the tight solution's own error)
        EXPECT_LE(e_fast, std::max(2 * e_dflt, 1e-9)) << c.name << ": default path " << e_dflt;
        EXPECT_LE(r_fast, std::max(2 * r_dflt, 1e-9)) << c.name << ": default path " << r_dflt;
        // (on hard conditions the default path's own error may exceed this)
        if (c.example) {
            EXPECT_LE(max_rel(fast.d, dflt.d), 5e-5) << c.name;
        }
        std::printf("%-28s outlet diameters: default %.2e, fast %.2e; condensation rates: %.2e, %.2e\n", c.name,
                    e_dflt, e_fast, r_dflt, r_fast);
    }
}

// A growth that fails (an insoluble particle that stalls the integrator)
// fails on the fast path too, with the step-limit code, and the pass ends.
TEST_F(FastGrowth, FailingGrowthIsReported) {
    Case c{"insoluble", 6, 20e-9, 20e-9, 1, 1.0, 0.0, false, false};
    set_growth_max_steps(30);
    set_growth_cell_step_cap(60);
    const Outcome fast = grow(c, true, 1), dflt = grow(c, false, 1);
    set_growth_cell_step_cap(CELL_STEP_CAP);
    set_growth_max_steps(500);
    EXPECT_EQ(dflt.istate, ODE_TOO_MUCH_WORK);
    EXPECT_EQ(fast.istate, ODE_TOO_MUCH_WORK);
}

TEST_F(FastGrowth, SameBitsAtEveryThreadCount) {
    const Case c{"threads", 6, 20e-9, 300e-9, 10, 1.0, 0.6, false, false};
    threads::set_work_scale(0);
    threads::set_limit(1);
    const Outcome one = grow(c, true, 1);
    for (int n : {2, 3, 8}) {
        threads::set_limit(n);
        const Outcome many = grow(c, true, 1);
        EXPECT_EQ(std::memcmp(many.d.data(), one.d.data(), one.d.size() * sizeof(double)), 0) << n;
        EXPECT_EQ(std::memcmp(many.rate.data(), one.rate.data(), one.rate.size() * sizeof(double)), 0) << n;
    }
    threads::set_limit(0);
    threads::set_work_scale(1);
}

// The fast path advances several pairs side by side; a section's droplets
// must be those it gets alone, whatever pairs share its lanes (here 40
// sections with alpha and kappa changing from section to section, so that
// neighbouring lanes take different steps).
TEST_F(FastGrowth, SectionGrownAloneGetsTheSameBits) {
    Case c{"mixed", 6, 20e-9, 300e-9, 40, 1.0, 0.6, false, false, 16, 10};
    const auto dry = [&](int k) { return c.dmin * std::pow(c.dmax / c.dmin, (k - 1.0) / (c.nsec - 1.0)); };
    const Outcome all = grow(c, true, 1, [](int k) { return 0.05 + 0.03 * k; }, [](int k) { return 0.1 + 0.02 * k; });
    const std::size_t ntraj = all.d.size() / c.nsec;
    for (int k : {1, 7, 23, 40}) {
        Case one = c;
        one.nsec = 1;
        one.dmin = one.dmax = dry(k);
        const Outcome alone = grow(one, true, 1, [k](int) { return 0.05 + 0.03 * k; }, [k](int) { return 0.1 + 0.02 * k; });
        ASSERT_EQ(alone.d.size(), ntraj);
        EXPECT_EQ(std::memcmp(alone.d.data(), all.d.data() + (k - 1) * ntraj, ntraj * sizeof(double)), 0) << k;
    }
}
