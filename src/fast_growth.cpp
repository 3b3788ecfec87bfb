#include "fast_growth.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>

namespace growth_detail {

namespace {

// The fast path (FASTGRW=T): the exponential Rosenbrock method exprb32 of
// Hochbruck, Ostermann and Schweitzer (SIAM J. Numer. Anal. 47, 2009):
// order 3, with the embedded order-2 exponential Rosenbrock-Euler solution
// for the error estimate. For the scalar growth law it treats the linear
// part of the rate exactly (through phi functions of h dqdot/dD), so a haze
// droplet relaxing to its new equilibrium after a cell boundary needs no
// small steps for stability. Each step costs two rate evaluations and the
// analytic slope of the rate. Being one-step, it carries the step size
// reached from one cell to the next instead of starting anew at every cell:
// the rate changes at the boundary, but a one-step method keeps no history
// that the change would spoil.
//
// Error control: the estimate is the local error of the order-2 companion,
// while the order-3 solution is carried on. Holding the estimate below
// FAST_ESTIMATE_TOLERANCE (10) times rtol |D| + atol (the default path's
// tolerances) leaves the carried solution's outlet diameters 2 to 9 times
// closer to a tight solution than the default path's on every condition
// measured (tests/test_fast_growth.cpp); a factor 1 gives 40 times closer at
// 1.5 times the rate evaluations.
constexpr double FAST_ESTIMATE_TOLERANCE = 10.0;
// phi_1(z) = (e^z - 1)/z and phi_3(z) = (e^z - 1 - z - z^2/2)/z^3 of n
// arguments. For |z| < 1/2, where the closed forms would cancel, phi_3 by its
// series sum z^j / (j+3)! to 13 terms (truncation below 1e-16) and phi_1
// from it through phi_2 = 1/2 + z phi_3, phi_1 = 1 + z phi_2: one loop over
// all arguments, which the compiler vectorises. The closed forms then
// replace the series where |z| >= 1/2.
template <int n>
void phi13(const double* z, double* p1, double* p3) {
    static constexpr auto inv_fact = [] {
        std::array<double, 17> f{};
        double v = 1;
        for (int k = 0; k < 17; ++k) {
            if (k > 0) v *= k;
            f[static_cast<std::size_t>(k)] = 1.0 / v;
        }
        return f;
    }();
    for (int l = 0; l < n; ++l) {
        double s3 = inv_fact[15];
        for (int j = 11; j >= 0; --j) s3 = s3 * z[l] + inv_fact[static_cast<std::size_t>(j + 3)];
        p3[l] = s3;
        p1[l] = 1.0 + z[l] * (0.5 + z[l] * s3);
    }
    for (int l = 0; l < n; ++l) {
        if (std::fabs(z[l]) < 0.5) continue;
        // e^z - 1 loses at most 2.5 ulp here, and exp is much cheaper than expm1
        const double em1 = std::exp(z[l]) - 1.0;
        p1[l] = em1 / z[l];
        p3[l] = (em1 - z[l] - 0.5 * z[l] * z[l]) / (z[l] * z[l] * z[l]);
    }
}

}  // namespace

void FastPairs::run(const PairJob* jobs, int n) {
    int next = 0;
    for (Lane& l : lanes_) {
        l.active = false;
        while (!l.active && next < n) load(l, jobs[next++]);
    }
    for (bool any = true; any;) {
        // 1. every lane: its next step's size (or the end of its cell)
        bool ready[FAST_LANES];
        double z[FAST_LANES], p1[FAST_LANES], p3[FAST_LANES];
        for (int l = 0; l < FAST_LANES; ++l) {
            ready[l] = lanes_[l].active && prepare(lanes_[l]);
            z[l] = ready[l] ? lanes_[l].hs * lanes_[l].jac : 0.0;
        }
        // 2. the phi functions of all lanes at once, the order-2
        // solutions u and the rate there
        phi13<FAST_LANES>(z, p1, p3);
        double y[FAST_LANES], f0[FAST_LANES], jac[FAST_LANES], hs[FAST_LANES], u[FAST_LANES], fu[FAST_LANES];
        for (int l = 0; l < FAST_LANES; ++l) {
            const Lane& ln = lanes_[l];
            y[l] = ln.y;
            f0[l] = ln.f0;
            jac[l] = ln.jac;
            hs[l] = ln.hs;
            u[l] = y[l] + hs[l] * p1[l] * f0[l];
            fu[l] = 0;
        }
        for (int l = 0; l < FAST_LANES; ++l)
            if (ready[l]) {
                ++stats.rhs_evals;
                double ul = u[l];  // the rate raises a copy only
                fu[l] = lanes_[l].rate->qdot(ul);
            }
        // 3. the order-3 solutions, their error estimates and the step
        // size factors of all lanes at once: the nonlinear remainder of
        // the rate d = f(u) - f0 - jac (u - y) corrects u to order 3 and
        // is the error estimate of u; the controller takes e^(-1/4) of
        // the estimate (O(h^3)), a little more cautious than e^(-1/3)
        // and cheaper
        const double rtol = FAST_ESTIMATE_TOLERANCE * odepars.rtol * g_tolerance_scale,
                     atol = odepars.atol * g_tolerance_scale;
        double y1[FAST_LANES], e[FAST_LANES], fac[FAST_LANES];
        for (int l = 0; l < FAST_LANES; ++l) {
            const double d = fu[l] - f0[l] - jac[l] * (u[l] - y[l]);
            const double err = 2.0 * hs[l] * p3[l] * d;
            y1[l] = u[l] + err;
            const double scale = rtol * std::max(std::fabs(y[l]), std::fabs(y1[l])) + atol;
            e[l] = std::fabs(err) / scale;
            fac[l] = e[l] > 0 ? 0.9 / std::sqrt(std::sqrt(e[l])) : 5.0;
        }
        // 4. each lane takes or rejects its step; a lane whose pair is
        // done takes the next pair
        any = false;
        for (int l = 0; l < FAST_LANES; ++l) {
            if (ready[l]) finish_step(lanes_[l], y1[l], e[l], fac[l]);
            while (!lanes_[l].active && next < n) load(lanes_[l], jobs[next++]);
            any = any || lanes_[l].active;
        }
    }
}

void FastPairs::load(Lane& l, const PairJob& job) {
    l.job = job;
    l.active = true;
    l.ddry = aerparsd.dpdry(job.k);
    l.kappa = aerparsd.kappavec(job.k);
    l.alpha = aerparsd.alphavec(job.k);
    l.first = ODE_SUCCESS;
    l.y = job.dpwt;
    l.t1 = 0;
    l.h = 0;  // no step size known yet
    begin_pair(job, l.y);
    start_cell(l, 2);
}

// Cell i of the pair from the end of the previous one; past the last
// cell, the pair's results.
void FastPairs::start_cell(Lane& l, int i) {
    if (i > cgridv.ni - 1) {
        end_pair(l.job, l.y, l.first);
        l.active = false;
        return;
    }
    l.i = i;
    l.rate.emplace(l.job.col->cells[static_cast<std::size_t>(i - 2)], l.ddry, l.kappa, l.alpha, modelio.alphat);
    l.t = l.t1;
    l.t1 = l.t1 + l.job.col->dt[static_cast<std::size_t>(i - 2)];
    l.steps = 0;
    l.have_f0 = false;
    l.bad_rates = 0;
    ++stats.integrations;
}

// The cell ends with state code; then the next cell.
void FastPairs::end_cell(Lane& l, int code) {
    stats.max_cell_steps = std::max(stats.max_cell_steps, l.steps);
    close_cell(l.job, l.i, code, *l.rate, l.y, l.first, stats);
    start_cell(l, l.i + 1);
}

// Up to the size of the next step; false when the cell ended instead
// (the lane is then in its next cell, or done).
bool FastPairs::prepare(Lane& l) {
    if (!(l.t < l.t1)) {
        end_cell(l, ODE_SUCCESS);
        return false;
    }
    const double left = l.t1 - l.t;
    if (l.steps >= g_cell_step_cap) {
        end_cell(l, ODE_TOO_MUCH_WORK);
        return false;
    }
    // rate and slope at y, kept through rejected steps
    if (!l.have_f0) {
        ++stats.rhs_evals;
        l.f0 = l.rate->qdot_slope(l.y, l.jac);
        if (!std::isfinite(l.f0)) {
            end_cell(l, ODE_CONVERGENCE_FAILED);
            return false;
        }
        if (!std::isfinite(l.jac)) l.jac = 0;
        l.have_f0 = true;
    }
    if (l.h <= 0) {
        // first step of the pair: a tenth of the time of a unit relative
        // change of the diameter, at most the cell
        l.h = std::fabs(l.f0) > 0 ? 0.1 * std::fabs(l.y / l.f0) : left;
    }
    l.last = l.h >= left;
    l.hs = l.last ? left : l.h;
    ++l.steps;
    return true;
}

// Takes the step to y1 when its estimate e is within the tolerance, or
// rejects it; the next step size from the factor fac.
void FastPairs::finish_step(Lane& l, double y1, double e, double fac) {
    const double h = l.hs;
    if (!std::isfinite(y1) || !std::isfinite(e)) {
        // a rate that failed inside the step, or an exponential beyond
        // range on an unstable branch: try a shorter step
        if (++l.bad_rates > 30) {
            end_cell(l, ODE_CONVERGENCE_FAILED);
            return;
        }
        l.h = 0.25 * h;
        return;
    }
    l.bad_rates = 0;
    if (e <= 1.0) {
        l.y = y1;
        l.have_f0 = false;
        l.t = l.last ? l.t1 : l.t + h;
        // a step cut short at the cell's end does not shrink the next
        if (!l.last || fac < 1.0) l.h = h * std::clamp(fac, 0.2, 5.0);
    } else {
        l.h = h * std::clamp(fac, 0.1, 0.9);
        if (l.h <= 4.0 * DBL_EPSILON * std::max(std::fabs(l.t), std::fabs(l.t1)))
            end_cell(l, ODE_ERROR_TEST_FAILED);
    }
}

}  // namespace growth_detail
