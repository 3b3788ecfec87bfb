// The accurate coupling of the droplets' uptake with the fields (ACCURATE=T)
// settles to one uptake whatever it starts from: from the particle-free
// field, from the fields another alpha left, or from a guess of the uptake.
// A dense aerosol, where the uptake swings between the upper and the lower
// column from coupling to coupling while the peak supersaturation stands
// still.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "CALCALPHA_DEPL.h"
#include "GROW2CDF.h"
#include "GROWCCN.h"
#include "common.h"
#include "helpers.h"
#include "records.h"

namespace {

class Coupling : public ModelTest {
protected:
    // the column and a dense aerosol: 8,000 cm-3 in four sections
    void set_up_run() {
        reset_records();
        reset_cfdinit();
        cgrid2.ni = 20;
        cgrid2.nj = 12;
        io_opts1.accurate = true;
        io_opts1.fastgrw = true;
        io_opts1.calcssdepl = true;
        aerparsd.nsec = 4;
        const double dp[] = {35e-9, 50e-9, 75e-9, 110e-9};
        for (int k = 1; k <= 4; ++k) {
            aerparsd.dpdry(k) = dp[k - 1];
            aerparsd.ndry(k) = 2e9;
            aerparsd.kappavec(k) = 0.55;
        }
        auto& fp = fldprops;
        fp.qobs = 0.5 / 60000;
        fp.pobs = 1e5;
        fp.sarobs = 10;
        fp.tinobs = fp.tminobs = 298.15;
        fp.tmaxobs = 306.15;
        fp.ssobs = SSREF_NONE;
    }
    void set_alpha(double a) {
        for (int k = 1; k <= aerparsd.nsec; ++k) aerparsd.alphavec(k) = a;
    }
    // The number-weighted mean diameter of the outlet droplets after a
    // coupling from the state as it stands (ss: SSREF_NONE for a new
    // particle-free field).
    double couple(double& ss) {
        int ierr = 0;
        testing::internal::CaptureStdout();
        calcssflddepl(ss, ierr, MAX_DEPLETION_COUPLINGS, 1.0, 1e-6);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ierr, FIELD_OK);
        double n = 0, nd = 0;
        for (int k = 1; k <= aerparsd.nsec; ++k)
            for (int j = 2; j <= cgridv.njaer; ++j) {
                n += aerparsd.ndry(k);
                nd += aerparsd.ndry(k) * aerparsd.ddrop(k, j);
            }
        return nd / n;
    }
};

TEST_F(Coupling, SettlesToOneUptakeFromAnyStart) {
    set_up_run();
    set_alpha(0.1);
    double ss = SSREF_NONE;
    const double cold = couple(ss);
    const std::vector<double> settled = settled_uptake();
    ASSERT_FALSE(settled.empty());
    struct Start {
        const char* name;
        double alpha_before;   // the alpha whose coupled fields it starts from
        double guess_factor;   // else a guess: the settled uptake times this (0: none)
    } starts[] = {{"after alpha 1", 1.0, 0}, {"after alpha 0.01", 0.01, 0},
                  {"from half the uptake", 0, 0.5}, {"from twice the uptake", 0, 2.0}};
    for (const Start& s : starts) {
        set_up_run();
        double ss2 = SSREF_NONE;
        if (s.alpha_before > 0) {
            set_alpha(s.alpha_before);
            couple(ss2);
        } else {
            set_alpha(0.1);
            int ierr = 0;
            testing::internal::CaptureStdout();
            calcssflddepl(ss2, ierr, 0, 1.0, 1e-6);  // the particle-free field alone
            testing::internal::GetCapturedStdout();
            std::vector<double> guess = settled;
            for (double& g : guess) g *= s.guess_factor;
            start_coupling_from(guess);
        }
        set_alpha(0.1);
        const double d = couple(ss2);
        EXPECT_LE(std::fabs(d / cold - 1), 2e-5) << s.name << ": " << d << " against " << cold;
    }
    // the uptake moves the droplets: the coupled mean lies well below the
    // particle-free one
    set_up_run();
    set_alpha(0.1);
    double ss3 = SSREF_NONE;
    int ierr = 0;
    testing::internal::CaptureStdout();
    calcssflddepl(ss3, ierr, 0, 1.0, 1e-6);
    testing::internal::GetCapturedStdout();
    double n = 0, nd = 0;
    for (int k = 1; k <= aerparsd.nsec; ++k)
        for (int j = 2; j <= cgridv.njaer; ++j) n += aerparsd.ndry(k), nd += aerparsd.ndry(k) * aerparsd.ddrop(k, j);
    EXPECT_GT(nd / n / cold - 1, 0.02);
}

}  // namespace
