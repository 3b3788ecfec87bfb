// Chamber flow model: grid, properties, linear solvers, transport equations
// and the outer iteration.
#include "helpers.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "CFD_CCNCOREd.h"
#include "CFD_PROBd.h"
#include "threads.h"
#include "wavefront.h"

namespace {

// Operating conditions of the column in laboratory units.
void conditions(double qlpm, double mbar, double sar, double tin, double tcold, double thot) {
    set_column(qlpm / 60000, mbar * 100, sar, tin, tcold, thot);
}

void setup() {
    init1();
    init2();
    init3();
    init4();
}

// A 16 x 12 column, 0.5 L/min, 1000 mbar, SAR 10, inlet and cold end
// 298.15 K, set up from scratch.
void small_column(double thot) {
    cgrid2.ni = 16;
    cgrid2.nj = 12;
    conditions(0.5, 1000, 10, 298.15, 298.15, thot);
    setup();
}

class Flow : public ModelTest {};

TEST_F(Flow, GridFacesLieOnTheColumnBoundaries) {
    struct Case {
        bool parab;
        int ni, nj, njaer;
    } cases[] = {{false, 50, 50, 10}, {true, 50, 50, 10}, {true, 20, 12, 2}};
    for (const Case& c : cases) {
        reset_records();
        cprob2.uparab = c.parab;
        cgrid2.ni = c.ni;
        cgrid2.nj = c.nj;
        conditions(0.5, 1000, 10, 298.15, 298.15, 304.15);
        init1();
        ASSERT_TRUE(setup_ok());
        EXPECT_EQ(cprob2.njaer, c.njaer);
        EXPECT_EQ(cgrid1.xu(2), 0.0);
        EXPECT_NEAR(cgrid1.xu(c.ni), cprob1.tublen, 1e-15);
        EXPECT_EQ(cgrid1.yv(2), 0.0);
        EXPECT_NEAR(cgrid1.yv(c.nj), cprob1.radius, 1e-15);
        // the two radial zones meet at the sample-stream radius
        EXPECT_LT(cgrid1.y(cprob2.njaer), cprob1.radinj);
        EXPECT_GT(cgrid1.y(cprob2.njaer + 1), cprob1.radinj);
        if (c.parab) {
            EXPECT_NEAR(cprob1.radinj, cprob1.radius * std::sqrt(1 - std::sqrt(10.0 / 11)), 1e-15);
        }
    }
}

TEST_F(Flow, WallWarmsFromTheInletEvenWhenHotEndIsColder) {
    cgrid2.ni = cgrid2.nj = 12;
    conditions(0.5, 1000, 10, 298.15, 300, 296);
    setup();
    for (int i = 2; i <= 11; ++i) EXPECT_NEAR(cvar2.t(i, 12), 300 + 4 * cgrid1.x(i) / 0.5, 1e-12);
    EXPECT_NEAR(cvar2.c(5, 12), csat(cvar2.t(5, 12)), 0);
    EXPECT_NEAR(cvar2.c(1, 2), 0.3 * csat(298.15), 1e-15);
    EXPECT_NEAR(cvar2.c(1, 11), 0.8 * csat(298.15), 1e-15);
}

TEST_F(Flow, PropertiesAtAKnownTemperature) {
    cgrid2.ni = cgrid2.nj = 8;
    conditions(0.5, 1000, 10, 300, 300, 300);
    setup();
    double den = 1e5 * 0.029 / (8.314 * 300);
    EXPECT_DOUBLE_EQ(cprop.den(4, 4), den);
    EXPECT_DOUBLE_EQ(cprop.vis(4, 4), 1.59e-5 + 4.9e-8 * 50);
    EXPECT_DOUBLE_EQ(cprop.gamh(4, 4), 0.001 * (4.39 + 0.071 * 300) / 1006.1);
    EXPECT_DOUBLE_EQ(cprop.gamc(4, 4), den * 1e-4 * (0.211 / (1e5 / 101325)) * std::pow(300 / 273.0, 1.94));
    EXPECT_EQ(cprop.den(1, 1), cprop.den(2, 2));  // boundary copies, corners included
    EXPECT_EQ(cprop.gamc(8, 8), cprop.gamc(7, 7));
    EXPECT_GT(cprob1.flowin, 0);
    EXPECT_EQ(cterm.snort, cprob1.flowin * 300);
}

// ------------------------------------------------------------ linear solvers

void cell(int i, int j, double ap, double an, double as, double ae, double aw, double su) {
    ccoef.ap(i, j) = ap;
    ccoef.an(i, j) = an;
    ccoef.as(i, j) = as;
    ccoef.ae(i, j) = ae;
    ccoef.aw(i, j) = aw;
    ccoef.su(i, j) = su;
}

class Solvers : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        cgrid2.ni = cgrid2.nj = 6;
    }
    // A diagonally dominant system on i, j = 2..5 with fixed ring values.
    void system() {
        for (int i = 1; i <= 6; ++i)
            for (int j = 1; j <= 6; ++j) cvar2.t(i, j) = (i == 1 || j == 1 || i == 6 || j == 6) ? 1.0 + 0.1 * i : 0.0;
        for (int i = 2; i <= 5; ++i)
            for (int j = 2; j <= 5; ++j) cell(i, j, 4.5, 1.0, 1.2, 0.8, 1.3, 0.05 * i * j);
    }
    double residual_sum() {
        double s = 0;
        for (int i = 2; i <= 5; ++i)
            for (int j = 2; j <= 5; ++j) {
                const auto& a = ccoef;
                auto& t = cvar2.t;
                s += std::fabs(a.an(i, j) * t(i, j + 1) + a.as(i, j) * t(i, j - 1) + a.ae(i, j) * t(i + 1, j) +
                               a.aw(i, j) * t(i - 1, j) - a.ap(i, j) * t(i, j) + a.su(i, j));
            }
        return s;
    }
};

TEST_F(Solvers, SingleCellLineSolveIsTheCellBalance) {
    cvar2.t(2, 3) = 2;
    cvar2.t(2, 1) = 3;
    cvar2.t(3, 2) = 5;
    cvar2.t(1, 2) = 7;
    cell(2, 2, 10, 1, 2, 0.5, 1.5, 0.25);
    double expected = (1 * 2 + 2 * 3 + 0.5 * 5 + 1.5 * 7 + 0.25) / 10;
    lisoli(2, 2, 2, 2, cvar2.t);
    EXPECT_DOUBLE_EQ(cvar2.t(2, 2), expected);
    cvar2.t(2, 2) = 0;
    lisolj(2, 2, 2, 2, cvar2.t);
    EXPECT_DOUBLE_EQ(cvar2.t(2, 2), expected);
    EXPECT_EQ(cvar2.t(3, 2), 5);  // the ring is never written
}

TEST_F(Solvers, AdiMakesAtLeastOneAndAtMostLiterDoubleSweeps) {
    struct Case {
        int liter;
        double sor;
        int pairs;
    } cases[] = {{1, 0, 1}, {0, 0, 1}, {-2, 0, 1}, {3, 0, 3}, {10, 1e300, 1}};
    for (const Case& c : cases) {
        system();
        for (int k = 0; k < c.pairs; ++k) {
            lisoli(2, 2, 5, 5, cvar2.t);
            lisolj(2, 2, 5, 5, cvar2.t);
        }
        FArr2 manual = cvar2.t;
        system();
        adisol(2, 2, 5, 5, cvar2.t, c.liter, c.sor);
        for (int i = 2; i <= 5; ++i)
            for (int j = 2; j <= 5; ++j) EXPECT_EQ(cvar2.t(i, j), manual(i, j)) << c.liter;
    }
    // stops once the summed residual is at or below the tolerance
    system();
    adisol(2, 2, 5, 5, cvar2.t, 200, 1e-9);
    EXPECT_LE(residual_sum(), 1e-9);
}

// Every cell once, each after its predecessors in both directions: what
// keeps the solver's recursions, and so its bits, in the banded order.
template <int K>
void expect_wavefront_keeps_the_recursion(int nrows, int ncols) {
    std::vector<int> seen(static_cast<std::size_t>(nrows * ncols), 0);
    auto at = [&](int m, int c) -> int& { return seen[static_cast<std::size_t>(m * ncols + c)]; };
    int order = 0;
    wavefront<K>(nrows, ncols, [&](int m, int c) {
        ASSERT_TRUE(m >= 0 && m < nrows && c >= 0 && c < ncols) << m << " " << c;
        EXPECT_EQ(at(m, c), 0) << "visited twice: " << m << " " << c;
        if (c > 0) {
            EXPECT_GT(at(m, c - 1), 0) << "before its left neighbour: " << m << " " << c;
        }
        if (m > 0) {
            EXPECT_GT(at(m - 1, c), 0) << "before the cell above: " << m << " " << c;
        }
        at(m, c) = ++order;
    });
    EXPECT_EQ(order, nrows * ncols) << K << ": " << nrows << " x " << ncols;
}

TEST(Wavefront, VisitsEveryCellOnceAfterItsPredecessors) {
    // whole bands, a remainder of rows, fewer columns than the band, a
    // single row or column, an empty block
    const int shapes[][2] = {{48, 48}, {16, 9}, {13, 11}, {47, 48}, {20, 7}, {8, 8}, {1, 30}, {30, 1}, {0, 5}, {5, 0}};
    for (const auto& s : shapes) {
        expect_wavefront_keeps_the_recursion<8>(s[0], s[1]);
        expect_wavefront_keeps_the_recursion<3>(s[0], s[1]);
    }
}

TEST_F(Solvers, StronglyImplicitProcedureConverges) {
    system();
    simsol(2, 2, 5, 5, cvar2.t, 0);
    EXPECT_EQ(cvar2.t(3, 3), 0.0);  // no iteration, no change
    simsol(2, 2, 5, 5, cvar2.t, 30);
    EXPECT_LT(residual_sum(), 1e-10);
    EXPECT_EQ(csolv2.alpha, 0.8);
}

TEST_F(Solvers, ResidualIsClampedToPlusOneE11) {
    for (int i = 1; i <= 6; ++i)
        for (int j = 1; j <= 6; ++j) cvar2.t(i, j) = 0;
    cell(2, 2, 1, 0, 0, 0, 0, -1e12);
    simsol(2, 2, 2, 2, cvar2.t, 1);
    EXPECT_DOUBLE_EQ(cvar2.t(2, 2), 1e11);
}

TEST_F(Solvers, NegativeStepLengthLeavesFieldAndResetsAlphaForGood) {
    // Coefficients far from diagonal dominance, for which the incomplete
    // factorisation points uphill.
    for (int i = 1; i <= 6; ++i)
        for (int j = 1; j <= 6; ++j) cvar2.t(i, j) = 0;
    cell(2, 2, 1.1353880942386179, 0.069484521298176755, 0.47383710353274783, 0.48474378484181457,
         0.61789844637627389, -0.79855748548942795);
    cell(3, 2, 0.18985563148534032, 0.36013265762748348, 0.076017581379345722, 0.92542616916484233,
         0.3380233819554983, 0.58196032282716637);
    cell(2, 3, 0.1565390054630357, 0.067968642217580075, 0.3758832139722561, 0.77283443253860895,
         0.40713064143430294, 0.8699092535314159);
    cell(3, 3, 1.5982447344042696, 0.46583044789551059, 0.082326097040226892, 0.19996500324925431,
         0.076169221680635502, 0.78492770432710235);
    simsol(2, 2, 3, 3, cvar2.t, 1);
    EXPECT_EQ(csolv2.alpha, 0.0);
    for (int i = 2; i <= 3; ++i)
        for (int j = 2; j <= 3; ++j) EXPECT_EQ(cvar2.t(i, j), 0.0);
    system();
    simsol(2, 2, 5, 5, cvar2.t, 2);
    EXPECT_EQ(csolv2.alpha, 0.0);  // stays 0 for later calls
}

// ---------------------------------------------------- equations and iteration

TEST_F(Flow, IsothermalSaturatedColumnIsAlreadyConverged) {
    cprob1.rhins = cprob1.rhina = 1.0;
    small_column(298.15);
    FArr2 t0 = cvar2.t;
    contro();
    EXPECT_EQ(iconopt.iconv, 2);
    EXPECT_EQ(cterm.niter, 1);
    EXPECT_LT(cterm.resort, 1e-12);  // zero up to rounding
    EXPECT_LT(cterm.resorc, 1e-12);
    EXPECT_NEAR(cvar2.t(8, 6), t0(8, 6), 1e-9);
}

TEST_F(Flow, ResidualIsTakenBeforeRelaxation) {
    small_column(306.15);
    FArr2 t0 = cvar2.t;
    calct();
    double relaxed_not = cterm.resort;
    cvar2.t = t0;
    crelx.urft = 0.5;
    calct();
    EXPECT_EQ(cterm.resort, relaxed_not);
    EXPECT_GT(cterm.resort, 0);
}

TEST_F(Flow, CondensationTermsOnlyAboveTheIndicator) {
    small_column(306.15);
    FArr2 t0 = cvar2.t;
    cpar.dncel.fill(1e-9);
    cdf_other.antot = 1e-30;  // at the threshold: no source
    calct();
    double plain = cvar2.t(8, 4);
    cvar2.t = t0;
    cdf_other.antot = 1e-9;
    calct();
    EXPECT_GT(cvar2.t(8, 4), plain);  // latent heat warms the cell
}

class FlowUVP : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        cvar1.incalu = cvar1.incalv = cvar1.incalp = true;
        cgrid2.ni = 20;
        cgrid2.nj = 14;
        conditions(0.5, 1000, 10, 298.15, 298.15, 306.15);
        setup();
    }
};

TEST_F(FlowUVP, OutflowEqualsInflow) {
    for (int i = 3; i <= 18; ++i)
        for (int j = 2; j <= 13; ++j) cvar2.u(i, j) *= 1.0 + 0.01 * ((i * 7 + j * 3) % 5);
    for (int i = 1; i <= 20; ++i)  // densities that changed since the set-up
        for (int j = 1; j <= 14; ++j) cprop.den(i, j) *= 1.0 - 0.001 * i;
    calcu();
    double flow = 0, inflow = 0;
    for (int j = 2; j <= 13; ++j) {
        double area = cgrid1.r(j) * cgrid1.sns(j);
        flow += cvar2.u(20, j) * 0.5 * (cprop.den(19, j) + cprop.den(20, j)) * area;
        inflow += cvar2.u(2, j) * 0.5 * (cprop.den(1, j) + cprop.den(2, j)) * area;
    }
    EXPECT_NEAR(flow, inflow, 1e-12 * inflow);
    EXPECT_NE(inflow, cprob1.flowin);
}

TEST_F(FlowUVP, ReferencePressureAndFixedFacesNeverChange) {
    double u_in = cvar2.u(2, 5);
    for (int k = 0; k < 5; ++k) {
        calcu();
        calcv();
        calcp();
    }
    EXPECT_EQ(cvar2.p(2, 2), 0.0);
    EXPECT_EQ(cvar2.u(2, 5), u_in);
    for (int i = 2; i <= 19; ++i) {
        EXPECT_EQ(cvar2.v(i, 2), 0.0);
        EXPECT_EQ(cvar2.v(i, 14), 0.0);
    }
    EXPECT_NE(cvar2.p(10, 5), 0.0);
}

TEST_F(FlowUVP, ConvergesWithVelocitySolving) {
    contro();
    EXPECT_EQ(iconopt.iconv, 2);
    EXPECT_GT(cterm.niter, 1);
}

// The fields of the flow model, for comparisons of whole solutions.
struct Fields {
    FArr2 u, v, p, t, c;
    static Fields now() { return {cvar2.u, cvar2.v, cvar2.p, cvar2.t, cvar2.c}; }
};

// Largest difference of a field over the nodes (i, j) of the column, and
// the largest magnitude of the reference field there.
struct Diff {
    double diff = 0, scale = 0;
};
Diff compare(const FArr2& a, const FArr2& ref) {
    Diff d;
    for (int i = 1; i <= cgrid2.ni; ++i) {
        for (int j = 1; j <= cgrid2.nj; ++j) {
            d.diff = std::max(d.diff, std::fabs(a(i, j) - ref(i, j)));
            d.scale = std::max(d.scale, std::fabs(ref(i, j)));
        }
    }
    return d;
}

// Mass imbalance of scalar cell (i, j) with the current velocities (kg/s per radian).
double cell_mass_imbalance_by_hand(int i, int j) {
    const auto& g = cgrid1;
    const auto& den = cprop.den;
    double areaew = g.r(j) * g.sns(j);
    return 0.5 * (den(i, j) + den(i, j + 1)) * cvar2.v(i, j + 1) * g.rv(j + 1) * g.sew(i) -
           0.5 * (den(i, j) + den(i, j - 1)) * cvar2.v(i, j) * g.rv(j) * g.sew(i) +
           0.5 * (den(i, j) + den(i + 1, j)) * cvar2.u(i + 1, j) * areaew -
           0.5 * (den(i, j) + den(i - 1, j)) * cvar2.u(i, j) * areaew;
}

TEST_F(FlowUVP, FastCouplingReachesTheSegregatedSolution) {
    // Reference: the segregated pressure correction run to a tight threshold.
    cterm.sormax = 1e-11;
    cterm.maxit = 100000;
    contro();
    ASSERT_EQ(iconopt.iconv, 2);
    const int segregated_iterations = cterm.niter;
    const Fields ref = Fields::now();

    for (double sormax : {1e-7, 1e-11}) {
        SCOPED_TRACE(sormax);
        reset_records();
        reset_coupled_flow();
        cvar1.incalu = cvar1.incalv = cvar1.incalp = true;
        io_opts1.fastflw = true;
        cgrid2.ni = 20;
        cgrid2.nj = 14;
        conditions(0.5, 1000, 10, 298.15, 298.15, 306.15);
        setup();
        cterm.sormax = sormax;
        contro();
        ASSERT_EQ(iconopt.iconv, 2);
        EXPECT_LT(cterm.niter * 20, segregated_iterations);
        const Fields fast = Fields::now();
        struct {
            const char* name;
            Diff d;
        } fields[] = {{"u", compare(fast.u, ref.u)}, {"v", compare(fast.v, ref.v)}, {"p", compare(fast.p, ref.p)},
                      {"t", compare(fast.t, ref.t)}, {"c", compare(fast.c, ref.c)}};
        // Both are converged iterates of the same discrete equations: they
        // differ by what the threshold leaves, not by a discretisation.
        for (const auto& f : fields) EXPECT_LE(f.d.diff, 100 * sormax * f.d.scale) << f.name;
        // fixed faces and the reference pressure
        EXPECT_EQ(cvar2.p(2, 2), 0.0);
        for (int j = 2; j <= 13; ++j) EXPECT_EQ(cvar2.u(2, j), ref.u(2, j));
        for (int i = 2; i <= 19; ++i) {
            EXPECT_EQ(cvar2.v(i, 2), 0.0);
            EXPECT_EQ(cvar2.v(i, 14), 0.0);
        }
        double worst = 0;
        for (int i = 2; i <= 19; ++i)
            for (int j = 2; j <= 13; ++j) worst = std::max(worst, std::fabs(cell_mass_imbalance_by_hand(i, j)));
        EXPECT_LE(worst, sormax * cterm.snorm);  // every cell, not only the sum
    }
}

// The accurate path's sweeps (five heat and six vapour solver iterations,
// the temperature left alone once settled, the strongly implicit
// procedure's parameter 0.95) converge to the same discrete
// solution as the default ones, from a set-up and from a converged field
// whose wall or condensation terms then changed (the temperature must be
// solved again), in fewer outer iterations, with the same bits side by side.
TEST_F(Flow, AccurateSweepsReachTheSameSolution) {
    struct Case {
        const char* what;
        double thot;   // wall at the far end after the start (K)
        bool sources;  // latent heat and a vapour sink after the start
    } cases[] = {
        {"from the set-up", 306.15, false},
        {"warm, the wall warmer", 306.65, false},
        {"warm, latent heat and a vapour sink", 306.15, true},
    };
    // the column at the case's start: set up, or converged at 306.15 K and then changed
    auto start = [](const Case& k, bool accurate, double sormax) {
        reset_records();
        reset_cfdinit();
        cgrid2.ni = 20;
        cgrid2.nj = 14;
        conditions(0.5, 1000, 10, 298.15, 298.15, 306.15);
        setup();
        cterm.maxit = 100000;
        if (k.thot != 306.15 || k.sources) {
            contro();
            conditions(0.5, 1000, 10, 298.15, 298.15, k.thot);
            init2();
            if (k.sources) {
                for (int j = 2; j <= 13; ++j)
                    for (int i = 2; i <= 19; ++i) cpar.dncel(i, j) = 1e-9 * (1 + (i * 3 + j) % 7);
                cdf_other.antot = 1e-9;
            }
            init4();
        }
        io_opts1.accurate = accurate;
        if (accurate) csolv2.alpha = ACCURATE_SIP_ALPHA;  // as ACCURATE=T sets it
        cterm.sormax = sormax;
    };
    threads::set_work_scale(0);  // side by side however small the grid
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        start(k, false, 1e-11);
        contro();
        ASSERT_EQ(iconopt.iconv, 2);
        const Fields ref = Fields::now();
        for (double sormax : {1e-7, 1e-11}) {
            SCOPED_TRACE(sormax);
            start(k, false, sormax);
            contro();
            const int default_iterations = cterm.niter;
            start(k, true, sormax);
            contro();
            ASSERT_EQ(iconopt.iconv, 2);
            EXPECT_LT(cterm.niter, default_iterations);
            const Fields acc = Fields::now();
            const Diff dt = compare(acc.t, ref.t), dc = compare(acc.c, ref.c);
            EXPECT_LE(dt.diff, 100 * sormax * dt.scale);
            EXPECT_LE(dc.diff, 100 * sormax * dc.scale);
            // two threads: the heat sweep beside the vapour sweep
            start(k, true, sormax);
            threads::set_limit(2);
            contro();
            threads::set_limit(0);
            EXPECT_EQ(std::memcmp(&acc.t, &cvar2.t, sizeof acc.t), 0);
            EXPECT_EQ(std::memcmp(&acc.c, &cvar2.c, sizeof acc.c), 0);
        }
    }
    threads::set_work_scale(1);
}

TEST_F(FlowUVP, FastCouplingRenewsAStaleFactorisation) {
    // The factorisation kept from a slow, nearly isothermal column serves a
    // fast, strongly heated one only after it is renewed.
    io_opts1.fastflw = true;
    conditions(0.3, 1000, 10, 298.15, 298.15, 300.15);
    setup();
    contro();
    ASSERT_EQ(iconopt.iconv, 2);
    const CoupledFlowStats first = coupled_flow_stats();
    EXPECT_EQ(first.factorisations, 1);
    EXPECT_EQ(first.steps, cterm.niter);

    conditions(2.0, 800, 5, 298.15, 298.15, 312.15);
    setup();
    contro();
    ASSERT_EQ(iconopt.iconv, 2);
    EXPECT_GT(coupled_flow_stats().factorisations, first.factorisations);
    EXPECT_LT(cterm.niter, 40);
}

TEST_F(FlowUVP, FastCouplingThatCannotFactoriseEndsNotConverged) {
    // Without density in a slab of the column its inner faces carry no
    // mass: continuity of the cells inside gives no equation for their
    // pressure, and the coupled matrix is singular.
    io_opts1.fastflw = true;
    for (int i = 5; i <= 8; ++i)
        for (int j = 1; j <= cgrid2.nj; ++j) cprop.den(i, j) = 0;
    const FArr2 u = cvar2.u;
    contro();
    EXPECT_EQ(iconopt.iconv, 1);
    EXPECT_EQ(cterm.niter, 1);
    EXPECT_EQ(coupled_flow_stats().steps, 0);
    for (int i = 3; i <= cgrid2.nim1; ++i)  // the failed step corrected no face
        for (int j = 2; j <= cgrid2.njm1; ++j) EXPECT_EQ(cvar2.u(i, j), u(i, j));
}

// Peak centreline supersaturation of a converged column.
double peak_ss(double qlpm, double mbar, double dt, int ni = 24, int nj = 16) {
    reset_records();
    reset_cfdinit();
    cgrid2.ni = ni;
    cgrid2.nj = nj;
    double ss = 0;
    calcfldtmax(qlpm / 60000, mbar * 100, 10, 298.15, 298.15, 298.15 + dt, ss, true);
    return ss;
}

TEST_F(Flow, ConvergedFieldIsPhysical) {
    cgrid2.ni = 30;
    cgrid2.nj = 20;
    conditions(0.5, 1000, 10, 298.15, 298.15, 304.15);
    setup();
    contro();
    ASSERT_EQ(iconopt.iconv, 2);
    for (int i = 2; i <= 29; ++i)
        for (int j = 2; j <= 19; ++j) {
            EXPECT_GE(cvar2.t(i, j), 298.15 - 1e-9);
            EXPECT_LE(cvar2.t(i, j), 304.15 + 1e-9);
        }
    // the centre is supersaturated downstream and subsaturated at the inlet
    auto s = [](int i, int j) {
        double t = cvar2.t(i, j);
        return cvar2.c(i, j) * 8.314 * t / (100 * vpres(t)) - 1;
    };
    EXPECT_GT(s(22, 2), 0.0);
    EXPECT_LT(s(2, 2), 0.0);
}

TEST_F(Flow, PeakSupersaturationGrowsWithTemperatureDifferenceFlowAndPressure) {
    double base = peak_ss(0.5, 1000, 6);
    EXPECT_GT(base, 0.2);
    EXPECT_LT(base, 1.5);
    EXPECT_GT(peak_ss(0.5, 1000, 9), base);
    EXPECT_GT(peak_ss(0.8, 1000, 6), base);
    EXPECT_GT(peak_ss(0.5, 1000, 6) , peak_ss(0.5, 600, 6));
}

TEST_F(Flow, ConvergesAcrossTheOperatingRange) {
    struct Case {
        double q, mbar, dt;
    } cases[] = {{0.3, 500, 2}, {0.3, 1000, 15}, {1.0, 500, 15}, {1.0, 1000, 2}};
    for (const Case& c : cases) {
        double ss = peak_ss(c.q, c.mbar, c.dt);
        EXPECT_EQ(iconopt.iconv, 2) << c.q << " " << c.mbar << " " << c.dt;
        EXPECT_GT(ss, 0.0);
    }
}

TEST_F(Flow, DivergedOrImpossibleSetUpsReportNotConverged) {
    small_column(306.15);
    cvar2.t(5, 5) = std::nan("");
    contro();
    EXPECT_EQ(iconopt.iconv, 1);
    EXPECT_EQ(cterm.niter, 1);

    struct Bad {
        double q, sar;
        int nj;
    } bad[] = {{0.5, 0, 12}, {0.0, 10, 12}, {0.5, 10, 3}, {0.5, 0.01, 12}};
    for (const Bad& b : bad) {
        reset_records();
        reset_cfdinit();
        cgrid2.ni = 16;
        cgrid2.nj = b.nj;
        double ss = 0;
        calcfldtmax(b.q / 60000, 1e5, b.sar, 298.15, 298.15, 304.15, ss, false);
        EXPECT_EQ(iconopt.iconv, 1) << b.q << " " << b.sar << " " << b.nj;
        EXPECT_EQ(ss, -1);
    }
}

// On two threads the heat and vapour sweeps of an outer iteration run side
// by side; the fields, residuals, coefficients and solver relaxation must
// keep the bits of the sweeps in turn, also when the heat sweep meets an
// uphill step (it zeroes the relaxation the vapour sweep starts from) and
// when the mass-fraction form needs the new temperature first.
TEST_F(Flow, HeatAndVapourSideBySideKeepTheBitsOfTheSweepsInTurn) {
    struct Case {
        const char* what;
        double sip_alpha;
        int solver;
        bool sources, vapfrac, velocity;
        bool heat_zeroes_alpha;  // the uphill step this case is for
    } cases[] = {
        {"strongly implicit", 0.8, SOLVER_STRONGLY_IMPLICIT, false, false, false, false},
        {"line by line", 0.8, SOLVER_LINE_BY_LINE, false, false, false, false},
        {"latent heat and vapour sink", 0.8, SOLVER_STRONGLY_IMPLICIT, true, false, false, false},
        {"mass-fraction form", 0.8, SOLVER_STRONGLY_IMPLICIT, true, true, false, false},
        {"velocity solved", 0.8, SOLVER_STRONGLY_IMPLICIT, true, false, true, false},
        {"uphill heat step", 1.2, SOLVER_STRONGLY_IMPLICIT, false, false, false, true},
    };
    struct Outcome {
        FArr2 t, c, u;
        CCoef a;
        double resort, resorc, alpha;
        int niter;
    };
    auto iterate = [](const Case& k, int nthreads, Outcome& o) {
        reset_records();
        reset_cfdinit();
        cvar1.incalu = cvar1.incalv = cvar1.incalp = k.velocity;
        small_column(306.15);
        csolv2.alpha = k.sip_alpha;
        csolv1.islvt = csolv1.islvc = k.solver;
        io_opts1.vapfrac = k.vapfrac;
        if (k.sources) {
            for (int j = 2; j <= 11; ++j)
                for (int i = 2; i <= 15; ++i) cpar.dncel(i, j) = 1e-9 * (1 + (i * 3 + j) % 7);
            cdf_other.antot = 1e-9;
        }
        cterm.maxit = 4;
        threads::set_limit(nthreads);
        contro();
        threads::set_limit(0);
        o.t = cvar2.t, o.c = cvar2.c, o.u = cvar2.u, o.a = ccoef;
        o.resort = cterm.resort, o.resorc = cterm.resorc, o.alpha = csolv2.alpha, o.niter = cterm.niter;
    };
    auto same = [](const auto& x, const auto& y) { return std::memcmp(&x, &y, sizeof x) == 0; };
    threads::set_work_scale(0);  // side by side however small the grid
    for (const Case& k : cases) {
        auto in_turn = std::make_unique<Outcome>(), side = std::make_unique<Outcome>();
        iterate(k, 1, *in_turn);
        iterate(k, 2, *side);
        EXPECT_EQ(in_turn->niter, 4) << k.what;
        EXPECT_EQ(in_turn->alpha == 0.0, k.heat_zeroes_alpha) << k.what;
        if (k.heat_zeroes_alpha) {  // the heat sweep goes uphill at once, the vapour sweep alone would not
            reset_records();
            small_column(306.15);
            csolv2.alpha = k.sip_alpha;
            calct();
            EXPECT_EQ(csolv2.alpha, 0.0) << k.what;
            reset_records();
            small_column(306.15);
            csolv2.alpha = k.sip_alpha;
            calcc();
            EXPECT_EQ(csolv2.alpha, k.sip_alpha) << k.what;
        }
        EXPECT_TRUE(same(in_turn->t, side->t)) << k.what;
        EXPECT_TRUE(same(in_turn->c, side->c)) << k.what;
        EXPECT_TRUE(same(in_turn->u, side->u)) << k.what;
        EXPECT_TRUE(same(in_turn->a, side->a)) << k.what;
        EXPECT_TRUE(same(in_turn->resort, side->resort)) << k.what;
        EXPECT_TRUE(same(in_turn->resorc, side->resorc)) << k.what;
        EXPECT_TRUE(same(in_turn->alpha, side->alpha)) << k.what;
        EXPECT_EQ(in_turn->niter, side->niter) << k.what;
    }
    threads::set_work_scale(1);
}

}  // namespace
