// Field transfer to the growth grid, field supersaturation and the search of
// the wall temperature difference for a target supersaturation.
#include "helpers.h"

#include <cmath>

#include "CFD_CCNCOREd.h"
#include "CFD_PROBd.h"
#include "console.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Checks the layer between the flow solution and droplet growth, mostly through the shared global
// records, so grid size and conditions must be in place before a call reads them. One group runs
// the real set-up and flow calculation, then looks at what is rebuilt, what reaches the growth
// grid, whether a searched wall temperature reproduces its target, and how condensation rates
// become cell sources. A second group writes velocity, temperature and concentration by hand, so
// the expected supersaturation can be worked out on paper. The bracket tests need no field: they
// feed invented results to the search's step logic.
class Field : public ModelTest {};

// Most cases come in pairs on either side of a reuse limit: 0.49 K at the hot end keeps the field
// and 0.6 K rebuilds it. Flow and pressure changes are relative, temperature changes are in K.
TEST_F(Field, ReuseDecisions) {
    cgrid2.ni = 12;
    cgrid2.nj = 10;
    const double q = 0.5 / 60000;
    struct Case {
        const char* what;
        int iconv;
        double dq, dp, drat, dtin, dtcold, dthot;
        bool geom, fld;
    } cases[] = {
        {"small changes", 2, 0, 0, 0, 0.09, 0.09, 0.49, false, false},
        {"hot end +0.6 K", 2, 0, 0, 0, 0, 0, 0.6, false, true},
        {"flow 5e-5", 2, 5e-5, 0, 0, 0, 0, 0, false, false},
        {"flow 2e-4", 2, 2e-4, 0, 0, 0, 0, 0, true, true},
        {"pressure 4 %", 2, 0, 0.04, 0, 0, 0, 0, false, false},
        {"pressure 6 %", 2, 0, 0.06, 0, 0, 0, 0, false, true},
        {"inlet 0.2 K", 2, 0, 0, 0, 0.2, 0, 0, false, true},
        {"after a capped calculation", 1, 0, 0, 0, 0, 0, 0, false, true},
    };
    for (const Case& c : cases) {
        // Without the resets a case would be compared with the conditions kept from the case
        // before, and its first call would not build everything.
        reset_records();
        reset_cfdinit();
        cgrid2.ni = 12;
        cgrid2.nj = 10;
        set_column(q, 1e5, 10, 298.15, 298.15, 304.15);
        cfdinit();
        EXPECT_TRUE(cfdinit_last_decision().geom && cfdinit_last_decision().fld);  // first call builds all
        // No flow calculation runs here, so the convergence flag is set by hand. With 1 the field
        // is rebuilt even though no condition changed, while the grid is kept.
        iconopt.iconv = c.iconv;
        set_column(q * (1 + c.dq), 1e5 * (1 + c.dp), 10 * (1 + c.drat), 298.15 + c.dtin, 298.15 + c.dtcold,
                   304.15 + c.dthot);
        cfdinit();
        EXPECT_EQ(cfdinit_last_decision().geom, c.geom) << c.what;
        EXPECT_EQ(cfdinit_last_decision().fld, c.fld) << c.what;
    }
}

// Kept conditions forgotten while the convergence flag still says "converged"
// (a reset between batches): everything is rebuilt, no division by the zeros.
TEST_F(Field, ForgottenConditionsRebuildAll) {
    cgrid2.ni = 12;
    cgrid2.nj = 10;
    set_column(0.5 / 60000, 1e5, 10, 298.15, 298.15, 304.15);
    iconopt.iconv = 2;
    cfdinit();
    EXPECT_TRUE(cfdinit_last_decision().geom);
    EXPECT_TRUE(cfdinit_last_decision().fld);
}

TEST_F(Field, CentrelineTransferCarriesAllTheFlow) {
    cgrid2.ni = 16;
    cgrid2.nj = 12;
    double ss = 0;
    calcfldtmax(0.5 / 60000, 1e5, 10, 298.15, 298.15, 304.15, ss, false);
    ASSERT_GT(ss, 0);
    copyflddata(2);
    EXPECT_EQ(cgridv.njaer, 2);
    // With a single stream line the whole sample flow belongs to it, so the fraction is exactly 1.
    // With several lines only the sum is 1, up to rounding.
    EXPECT_EQ(cgridv.vflfrac(2), 1.0);
    EXPECT_EQ(cgridv.ni, 16);
    EXPECT_EQ(cgridv.xu(16), cgrid1.xu(16));
    EXPECT_EQ(cgridv.t(5, 3), cvar2.t(5, 3));
    EXPECT_EQ(cgridv.yv(12), cgrid1.yv(12));  // the wall face is the last copied face
    copyflddata(cprob2.njaer);
    double sum = 0;
    for (int j = 2; j <= cgridv.njaer; ++j) sum += cgridv.vflfrac(j);
    EXPECT_NEAR(sum, 1.0, 1e-14);
    EXPECT_EQ(cgridv.rhia, 0.3);
}

// Hand-made fields: saturation ratio S everywhere, uniform velocity.
class Smax : public ModelTest {
protected:
    void fields(int ni, double s) {
        cgrid2.ni = ni;
        cgrid2.nj = 10;
        cprob2.njaer = 4;
        // Faces 1 and 2 both lie on the axis and later ones are 1 mm apart, so ring 2 spans 0 to 1
        // mm and ring 3 spans 1 to 2 mm.
        for (int j = 1; j <= 10; ++j) cgrid1.yv(j) = j <= 2 ? 0.0 : 1e-3 * (j - 2);
        for (int i = 1; i <= ni; ++i)
            for (int j = 1; j <= 10; ++j) {
                cvar2.u(i, j) = 0.1;
                set(i, j, s);
            }
    }
    // Inverts the ideal-gas relation for vapour: 0.5 percent stores 1.005 times the saturation
    // concentration at 298.15 K.
    void set(int i, int j, double ss_percent) {
        double t = 298.15;
        cvar2.t(i, j) = t;
        cvar2.c(i, j) = (1 + ss_percent / 100) * 100 * vpres(t) / (cdf_other.rgas * t);
    }
    // Starting from -5 shows that a result of 0 was really written by calcsmax. The last stream
    // line is a local copy, because calcsmax may lower it.
    double smax(int nstack, int jlast) {
        double s = -5;
        calcsmax(s, nstack, jlast);
        return s;
    }
};

TEST_F(Smax, StackAverageOfTheHighestValues) {
    fields(50, -10);
    EXPECT_EQ(smax(2, 2), 0.0);  // nothing supersaturated
    set(10, 2, 0.3);
    set(20, 2, 0.5);
    set(30, 2, 0.4);
    set(50, 2, 0.45);  // the outlet mirror node counts too
    EXPECT_NEAR(smax(1, 2), 0.5, 1e-12);
    // The two highest values are 0.5 and 0.45, mean 0.475.
    EXPECT_NEAR(smax(2, 2), 0.475, 1e-12);
    EXPECT_NEAR(smax(4, 2), (0.3 + 0.4 + 0.45 + 0.5) / 4, 1e-12);
    // The divisor is the stack size, not the number of supersaturated nodes: 1.65 / 6 = 0.275.
    EXPECT_NEAR(smax(6, 2), (0.3 + 0.4 + 0.45 + 0.5) / 6, 1e-12);  // zeros fill the stack
    set(40, 2, 0.5);                                                // equal values both count
    EXPECT_NEAR(smax(2, 2), 0.5, 1e-12);
}

TEST_F(Smax, CentrelineStackHolds12ValuesOn250Nodes) {
    fields(250, 0.1);
    for (int k = 1; k <= 15; ++k) set(10 * k, 2, 0.2 + 0.01 * k);
    double top12 = 0;
    for (int k = 4; k <= 15; ++k) top12 += 0.2 + 0.01 * k;
    // Integer division gives 250 / 20 = 12, and the maximum keeps at least one value on grids
    // under 20 nodes. The top twelve run from 0.24 to 0.35, mean 0.295.
    EXPECT_NEAR(smax(std::max(1, 250 / 20), 2), top12 / 12, 1e-12);
}

TEST_F(Smax, SampleStreamLinesWeightedByTheirFlow) {
    fields(50, 0.0);
    set(20, 2, 0.2);
    set(20, 3, 0.6);
    set(20, 4, 0.9);
    for (int i = 1; i <= 50; ++i) cvar2.u(i, 4) = 0;  // no flow: no weight
    // ring areas over pi: (1e-3)^2 and (2e-3)^2 - (1e-3)^2
    double w2 = 1e-6, w3 = 3e-6;
    // Velocity is equal on both rings, so only area counts: (0.2 * 1 + 0.6 * 3) / 4 = 0.5.
    EXPECT_NEAR(smax(1, 4), (0.2 * w2 + 0.6 * w3) / (w2 + w3), 1e-12);
    CaptureStdout();
    // Nine lines exceed the four sample lines of this field, so calcsmax warns and lowers the
    // caller's variable.
    int jlast = 9;
    double s = 0;
    calcsmax(s, 1, jlast);
    EXPECT_NE(GetCapturedStdout().find("Only 4 aerosol bins!"), std::string::npos);
    EXPECT_EQ(jlast, 4);
    for (int i = 1; i <= 50; ++i)
        for (int j = 1; j <= 10; ++j) cvar2.u(i, j) = 0;
    EXPECT_EQ(smax(1, 4), 0.0);  // no flow anywhere: no field supersaturation
    EXPECT_THROW(smax(0, 2), ProgramStop);
}

// The next difference is the midpoint of the bracket, whose far end moves by 2.1 * (target /
// result - 1), limited to 30 percent. A result of 0.8 would ask for 52.5 percent, gets 30, and the
// midpoint moves 15 percent: 4.0 to 4.6. A result of 0 takes the full step too.
TEST(SearchBracket, ExpandingPhaseSteps) {
    struct Case {
        double first, next_factor;
    } cases[] = {{0.8, 1.15}, {1.2, 0.85}, {0.0, 1.15}, {0.99, (1 + 1.0 + 2.1 * (1 / 0.99 - 1)) / 2}};
    for (const Case& c : cases) {
        SsBracket b;
        b.ssin = 1.0;
        b.dtmin = b.dtmax = 4.0;
        b.update(b.next(), c.first);
        EXPECT_NEAR(b.next(), 4.0 * c.next_factor, 1e-12) << c.first;
        EXPECT_FALSE(b.knownlim);
    }
}

TEST(SearchBracket, BisectionAndRestartAfterTwoOutsideResults) {
    SsBracket b;
    b.ssin = 1.0;
    b.dtmin = b.dtmax = 4.0;
    b.update(4.0, 0.8);   // below: dtmax = 5.2
    b.update(4.6, 1.1);   // above: both sides seen
    EXPECT_TRUE(b.knownlim);
    EXPECT_DOUBLE_EQ(b.next(), 4.3);
    EXPECT_EQ(b.update(4.3, 0.95), 0);
    EXPECT_EQ(b.dtmin, 4.3);
    // The bracket is now 4.3 to 4.6 with results 0.95 and 1.1, so 1.3 at the midpoint 4.45
    // contradicts it.
    EXPECT_EQ(b.update(4.45, 1.3), 1);  // outside: the same difference once more
    EXPECT_DOUBLE_EQ(b.next(), 4.45);
    EXPECT_EQ(b.update(4.45, 1.3), 2);  // outside again: expand from the current difference
    EXPECT_FALSE(b.knownlim);
    EXPECT_EQ(b.dtmin, 4.45);
    EXPECT_EQ(b.dtmax, 4.45);
    EXPECT_EQ(b.ssmin, -100);
}

TEST_F(Field, SearchFindsTheTargetAndTheFieldReproducesIt) {
    cgrid2.ni = 24;
    cgrid2.nj = 16;
    for (double target : {0.1, 0.5, 1.5}) {
        double ssout = 0, tmax = 0;
        CaptureStdout();
        iterfldss(0.5 / 60000, 1e5, 10, 298.15, 298.15, target, ssout, tmax, false, 1.0, 1e-4, true);
        std::string out = GetCapturedStdout();
        ASSERT_GT(ssout, 0) << out;
        EXPECT_NEAR(ssout, target, 1e-4);
        EXPECT_NE(out.find("   ... completed"), std::string::npos);
        EXPECT_NE(out.find("       N     T3-T1     SSmax       error"), std::string::npos);
        double ss = 0;
        // Recalculating from the returned wall temperature proves that it belongs to the reported
        // supersaturation.
        calcfldtmax(0.5 / 60000, 1e5, 10, 298.15, 298.15, tmax, ss, false);
        EXPECT_NEAR(ss, target, 1e-4);
    }
}

// Both outputs become -1, and the unchanged counter shows the target is rejected before any flow
// work.
TEST_F(Field, NonPositiveTargetFailsWithoutFlowCalculation) {
    long before = flow_calculations();
    double ssout = 0, tmax = 0;
    iterfldss(0.5 / 60000, 1e5, 10, 298.15, 298.15, 0.0, ssout, tmax, false, 1.0, 1e-4, false);
    EXPECT_EQ(ssout, -1);
    EXPECT_EQ(tmax, -1);
    EXPECT_EQ(flow_calculations(), before);
}

TEST_F(Field, CondensationSourcesOnFlowCells) {
    cgrid2.ni = 12;
    cgrid2.nj = 10;
    set_column(0.5 / 60000, 1e5, 10, 298.15, 298.15, 304.15);
    cfdinit();
    GArr2 rate;
    // Every node gets a different rate in this range, so a shifted index would change the expected
    // sums.
    for (int i = 1; i <= 12; ++i)
        for (int j = 1; j <= 10; ++j) rate(i, j) = 1e-3 * i + 1e-4 * j;
    setcondens(rate, NXG, NXG, false, false);
    int j = cprob2.njaer;
    EXPECT_DOUBLE_EQ(cpar.dncel(2, j), rate(2, j) * cgrid1.r(j) * cgrid1.sns(j) * cgrid1.sew(2));
    // A flow cell takes the mean of the rates at its own node and the one upstream, times its
    // volume per radian. Cell 2 uses its own node alone.
    EXPECT_DOUBLE_EQ(cpar.dncel(5, j), 0.5 * (rate(5, j) + rate(4, j)) * cgrid1.r(j) * cgrid1.sns(j) * cgrid1.sew(5));
    EXPECT_EQ(cpar.dncel(5, j + 1), 0.0);
    EXPECT_GT(cdf_other.antot, 0.0);
    setcondens(rate, NXG, NXG, false, true);  // centreline rate on every ring
    EXPECT_DOUBLE_EQ(cpar.dncel(5, j), 0.5 * (rate(5, 2) + rate(4, 2)) * cgrid1.r(j) * cgrid1.sns(j) * cgrid1.sew(5));
    setcondens(rate, NXG, NXG, true, false);
    EXPECT_EQ(cpar.dncel(5, j), 0.0);
    // The total must be cleared along with the cells, since the heat equation uses it to decide
    // whether condensation terms apply.
    EXPECT_EQ(cdf_other.antot, 0.0);
}

}  // namespace
