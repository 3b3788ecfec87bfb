// The error (Dp - Do)/Do of the predicted mean droplet diameter grows with
// alpha; the search brackets a sign change (from the run's alpha, then from
// fixed points of the allowed range) and bisects, tightening the field
// tolerance from bracketing to bisection to the final evaluation.
#include "CALCALPHA_DEPL.h"

#include <algorithm>
#include <cmath>

#include "common.h"
#include "console.h"
#include "records.h"

std::FILE* iodat_file = nullptr;

namespace {
Array1<double, MAXDAQ> daqvec, dnvec;
long n_eval = 0;
}  // namespace

long alpha_evaluations() { return n_eval; }

double alpha_field_tolerance(int level) {
    double ssatol = FINAL_FIELD_TOLERANCE;
    if (level <= 0) ssatol *= 10;
    else if (level == 1) ssatol *= 3;
    return ssatol;
}

namespace {
// Fields, growth and depletion with every section at alpha x, and the
// predicted statistics (aerparsaq) of the droplets, of which there are k.
// Returns an AlphaCode: a failed growth still gives a diameter.
int evaluate(double x, double& ss, int level, int& k) {
    ++n_eval;
    // The relative tolerance 1.0 never acts: only the absolute one decides.
    const double ssrtol = 1.0;
    modelio.alphak = x;
    for (int i = 1; i <= aerparsd.nsec; ++i) aerparsd.alphavec(i) = x;
    int ierr = FIELD_OK;
    calcssflddepl(ss, ierr, MAX_DEPLETION_COUPLINGS, ssrtol, alpha_field_tolerance(level));
    k = 0;
    if (ierr == FIELD_NOT_FOUND || ierr == DEPLETION_NOT_SETTLED) return ALPHA_FIELD_NOT_FOUND;
    k = gather_droplets(daqvec, dnvec);
    auto& aq = aerparsaq;
    calcdstravg(dnvec.data(), daqvec.data(), k, io_opts1.opcdcut, aq.ccnp, aq.davgp, aq.sigp);
    return ierr == FIELD_ODE_FAILED ? ALPHA_ODE_FAILED : ALPHA_OK;
}
}  // namespace

void calcs(double x, double& y, double& ss, int& iaerr, int idnro, int level) {
    int k = 0;
    // the search goes on after a failed growth; only a failure in its last
    // evaluation fails the run
    iaerr = evaluate(x, ss, level, k);
    if (iaerr == ALPHA_FIELD_NOT_FOUND) return;
    auto& aq = aerparsaq;
    y = (aq.davgp - aq.davgo) / aq.davgo;
    con(fformat("(A,F8.5,3E11.3E2)", {"  Alpha, DAVGo, DAVGp, DistError:", x, aq.davgo, aq.davgp, y}));
    solver_line(listw({" Alpha, DistError :", x, y}));
    if (io_opts1.opt_iof > 0 && (run_lines || iodat_file)) {
        double ntot = 0, daqavg = 0;
        for (int i = 1; i <= k; ++i) {
            ntot += dnvec(i);
            daqavg += dnvec(i) * daqvec(i);
        }
        daqavg = ntot > 0 ? daqavg / ntot : 0.0;
        std::string line = fformat("(I5,F9.5,E12.3E2,2(E12.3E2,F8.4),E12.3E2,F8.4)",
                                   {idnro, x, y, aq.ccnp * 1e-6, aq.davgp * 1e6, aq.ccno * 1e-6, aq.davgo * 1e6,
                                    ntot * 1e-6, daqavg * 1e6});
        if (run_lines) run_lines->iodat.push_back(line);
        else put_line_checked(iodat_file, IODAT_NAME, line);
    }
}

void calcalpha_md(double& ss, double& errdist, int& iaerr, int idnro) {
    errdist = 0;
    iaerr = ALPHA_OK;
    if (aerparsaq.ccno <= 1e-6) {
        conw({"WARNING!!! No observed CCN activation:", aerparsaq.ccno});
        iaerr = ALPHA_NOTHING_OBSERVED;
        return;
    }
    if (aerparsd.ntdry <= 1e-6) {
        conw({"WARNING!!! No dry particles:", aerparsd.ntdry});
        iaerr = ALPHA_NOTHING_OBSERVED;
        return;
    }
    rewind_solver_msgs();
    aerparsaq.ccnp = -1;
    ss = SSREF_NONE;  // the first evaluation computes the particle-free fields
    fldprops.tmaxfld = SSREF_NONE;

    const double amn = io_opts1.alphamn, amx = io_opts1.alphamx;
    double x1 = 0, x2 = 0, x3 = 0, y1 = 0, y2 = 0, y3 = 0;
    auto larger = [] { return aerparsaq.davgp > aerparsaq.davgo; };
    bool bracket = false;

    // 1. From the run's own alpha and a step of 20 % towards the observation.
    if (amn <= modelio.alphak && modelio.alphak <= amx) {
        x1 = modelio.alphak;
        calcs(x1, y1, ss, iaerr, idnro, 0);
        if (iaerr == ALPHA_FIELD_NOT_FOUND) return;
        x2 = larger() ? 0.8 * modelio.alphak : 1.2 * modelio.alphak;
        calcs(x2, y2, ss, iaerr, idnro, 0);
        if (iaerr == ALPHA_FIELD_NOT_FOUND) return;
        bracket = y1 * y2 <= 0;
    }
    // 2. From fixed points inside the allowed range.
    if (!bracket) {
        x1 = 10 * amn;
        calcs(x1, y1, ss, iaerr, idnro, 0);
        if (iaerr == ALPHA_FIELD_NOT_FOUND) return;
        if (larger()) {
            x2 = x1;
            y2 = y1;
            x1 = amn;
            calcs(x1, y1, ss, iaerr, idnro, 0);
            if (iaerr == ALPHA_FIELD_NOT_FOUND) return;
            if (y1 * y2 > 0) {
                iaerr = ALPHA_ALWAYS_LARGER;
                return;
            }
        } else {
            x2 = amx / 10;
            calcs(x2, y2, ss, iaerr, idnro, 0);
            if (iaerr == ALPHA_FIELD_NOT_FOUND) return;
            if (y1 * y2 > 0) {
                x1 = x2;
                y1 = y2;
                x2 = amx;
                calcs(x2, y2, ss, iaerr, idnro, 0);
                if (iaerr == ALPHA_FIELD_NOT_FOUND) return;
                if (y1 * y2 > 0) {
                    iaerr = ALPHA_ALWAYS_SMALLER;
                    return;
                }
            }
        }
    }
    // 3. Bisection on the bracket.
    bool converged = false;
    for (int it = 1; it <= 50 && !converged; ++it) {
        x3 = 0.5 * (x1 + x2);
        calcs(x3, y3, ss, iaerr, idnro, 1);
        if (iaerr == ALPHA_FIELD_NOT_FOUND) return;
        if (y1 * y3 <= 0) {
            x2 = x3;
            y2 = y3;
        } else {
            x1 = x3;
            y1 = y3;
        }
        double w = std::fabs(x2 - x1);
        converged = w <= 0.001 * x1 && w <= 0.0001;
    }
    if (!converged) {
        iaerr = ALPHA_NO_CONVERGENCE;
        return;
    }
    // 4. Final evaluation at the midpoint, or at the better bracket end.
    modelio.alphak = 0.5 * (x1 + x2);
    calcs(modelio.alphak, errdist, ss, iaerr, idnro, 2);
    if (iaerr != ALPHA_OK) return;
    if (std::fabs(errdist) > std::min(std::fabs(y1), std::fabs(y2))) {
        modelio.alphak = std::fabs(y1) > std::fabs(y2) ? x2 : x1;
        calcs(modelio.alphak, errdist, ss, iaerr, idnro, 2);
    }
}

// ------------------------------------------------------ uncertainty interval

namespace {

// A bound is found when the predicted diameter is within this relative
// distance of its target (of the order of what the final field tolerance
// resolves), or when its bracket is narrower than BOUND_RATIO in alpha.
constexpr double BOUND_DIAMETER_TOL = 1e-4;
constexpr double BOUND_RATIO = 1.005;
// Relative step of the central difference of the sensitivity.
constexpr double SENSITIVITY_STEP = 0.1;

// ln of the predicted mean diameter at alpha x, every evaluation at the final
// field tolerance from the fitted state; false when the evaluation failed.
bool ln_diameter(double x, double ss, const RecordsSnapshot& fitted, double& lnd) {
    fitted.restore();
    int k = 0;
    bool ok = evaluate(x, ss, 2, k) == ALPHA_OK && aerparsaq.davgp > 0;
    lnd = ok ? std::log(aerparsaq.davgp) : 0.0;
    return ok;
}

// The alpha at which the predicted mean diameter equals `target`, from the
// fitted alpha `a` (diameter d_a) towards the target: a first step guided by
// the sensitivity s, widened (in ln alpha) until the target is passed or the
// search range ends, then false position with the Illinois modification in
// (ln alpha, ln diameter), which keeps a bracket like bisection and
// converges in a few evaluations on this smooth, monotonic curve.
double find_bound(double a, double d_a, double target, double s, double ss, const RecordsSnapshot& fitted,
                  int& flag) {
    const bool up = d_a < target;  // the diameter grows with alpha
    const double limit = up ? io_opts1.alphamx : io_opts1.alphamn;
    const double lt = std::log(target), ua = std::log(a), ulim = std::log(limit);
    auto clamp = [&](double u) { return up ? std::min(u, ulim) : std::max(u, ulim); };
    // g < 0 short of the target, g >= 0 past it
    double ui = ua, gi = up ? std::log(d_a) - lt : lt - std::log(d_a);
    double step = s > 0 ? (lt - std::log(d_a)) / s : (up ? std::log(2.0) : -std::log(2.0));
    double uo = 0, go = 0, lnd = 0;
    for (;;) {
        if (ui == ulim) {
            flag = BOUND_OPEN;
            return limit;
        }
        double u = clamp(ui + step);
        if (!ln_diameter(std::exp(u), ss, fitted, lnd)) {
            flag = BOUND_FAILED;
            return a;
        }
        double g = up ? lnd - lt : lt - lnd;
        if (g >= 0) {
            uo = u, go = g;
            break;
        }
        ui = u, gi = g;
        step *= 2;
    }
    int last = 0;  // side of the previous new point: +1 past, -1 short
    while (uo - ui > std::log(BOUND_RATIO) || ui - uo > std::log(BOUND_RATIO)) {
        double u = go - gi > 0 ? (ui * go - uo * gi) / (go - gi) : 0.5 * (ui + uo);
        if (!ln_diameter(std::exp(u), ss, fitted, lnd)) {
            flag = BOUND_FAILED;
            return a;
        }
        double g = up ? lnd - lt : lt - lnd;
        if (std::fabs(g) <= BOUND_DIAMETER_TOL) {
            flag = BOUND_FOUND;
            return std::exp(u);
        }
        if (g >= 0) {
            uo = u, go = g;
            if (last > 0) gi *= 0.5;  // Illinois: the stale end's value halves
            last = 1;
        } else {
            ui = u, gi = g;
            if (last < 0) go *= 0.5;
            last = -1;
        }
    }
    flag = BOUND_FOUND;
    return std::exp(0.5 * (ui + uo));
}

}  // namespace

AlphaInterval alpha_interval(double ss, double e) {
    AlphaInterval r;
    const long n0 = n_eval;
    RecordsSnapshot fitted;
    fitted.save();
    const double a = modelio.alphak, d_a = aerparsaq.davgp, d_o = aerparsaq.davgo;
    r.alpha = a;

    // d ln DAVG / d ln alpha by a central difference inside the search range
    double xp = std::min(a * (1 + SENSITIVITY_STEP), io_opts1.alphamx);
    double xm = std::max(a * (1 - SENSITIVITY_STEP), io_opts1.alphamn);
    double lp = 0, lm = 0;
    bool ok = xp > xm && ln_diameter(xp, ss, fitted, lp) && ln_diameter(xm, ss, fitted, lm);
    r.sensitivity = ok ? (lp - lm) / std::log(xp / xm) : std::nan("");

    const double s = ok ? r.sensitivity : 0.0;
    r.lo = find_bound(a, d_a, d_o * (1 - e), s, ss, fitted, r.flag_lo);
    r.hi = find_bound(a, d_a, d_o * (1 + e), s, ss, fitted, r.flag_hi);
    r.evaluations = n_eval - n0;
    fitted.restore();
    return r;
}
