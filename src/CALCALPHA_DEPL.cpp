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
bool g_quiet = false;  // the budget's refits write no progress lines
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
    if (g_quiet) return;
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

// d ln DAVG / d ln alpha at the fitted alpha a by a central difference at
// +-SENSITIVITY_STEP inside the search range; NaN when an evaluation failed.
double alpha_sensitivity(double a, double ss, const RecordsSnapshot& fitted) {
    const double xp = std::min(a * (1 + SENSITIVITY_STEP), io_opts1.alphamx);
    const double xm = std::max(a * (1 - SENSITIVITY_STEP), io_opts1.alphamn);
    double lp = 0, lm = 0;
    const bool ok = xp > xm && ln_diameter(xp, ss, fitted, lp) && ln_diameter(xm, ss, fitted, lm);
    return ok ? (lp - lm) / std::log(xp / xm) : std::nan("");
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

    r.sensitivity = alpha_sensitivity(a, ss, fitted);
    const double s = std::isnan(r.sensitivity) ? 0.0 : r.sensitivity;
    r.lo = find_bound(a, d_a, d_o * (1 - e), s, ss, fitted, r.flag_lo);
    r.hi = find_bound(a, d_a, d_o * (1 + e), s, ss, fitted, r.flag_hi);
    r.evaluations = n_eval - n0;
    fitted.restore();
    return r;
}

// ------------------------------------------------------------ alpha budget

namespace {

// One input of the budget: its key's uncertainty and how to move it.
struct Input {
    const char* source;
    double err;
    void (*scale)(double f);  // multiplies the input by f in the records
};

void scale_ss(double f) {
    // a run given by its wall temperature: the supersaturation that the
    // temperature gave is perturbed, and the temperature searched again
    auto& fp = fldprops;
    if (fp.ssobs <= GIVEN_LIMIT) {
        fp.ssobs = fp.ssfld;
        fp.tmaxobs = NOT_GIVEN;
    }
    fp.ssobs *= f;
}
void scale_q(double f) { fldprops.qobs *= f; }
void scale_p(double f) { fldprops.pobs *= f; }
void scale_dp(double f) {
    for (int k = 1; k <= aerparsd.nsec; ++k) aerparsd.dpdry(k) *= f;
}
void scale_kappa(double f) {
    for (int k = 1; k <= aerparsd.nsec; ++k) aerparsd.kappavec(k) *= f;
}

// The fit of the run from `start` after `perturb`, searched from the fitted
// alpha `a` moved by `shift` (the expected change of ln alpha, from the
// sensitivities): bracketing outward in ln alpha at the bracketing field
// tolerance, narrowing by false position (Illinois) at the bisection
// tolerance down to the plain search's bracket width (0.1 % and 1e-4), and
// the plain search's final evaluation. It ends where the plain search of the
// edited record ends, within that width, in far fewer evaluations. The flag
// of a bound: open when alpha would leave [ALPHAMN=, ALPHAMX=] (the bound is
// that limit), failed when a field cannot be computed (the fitted alpha).
template <class F>
double refit(const RecordsSnapshot& start, F perturb, double a, double shift, int& flag) {
    start.restore();
    perturb();
    const double amn = io_opts1.alphamn, amx = io_opts1.alphamx;
    const double umn = std::log(amn), umx = std::log(amx);
    double ss = SSREF_NONE;
    int iaerr = ALPHA_OK;
    struct Quiet {
        Quiet() { g_quiet = true; }
        ~Quiet() { g_quiet = false; }
    } quiet;
    // y(u): relative error of the predicted diameter at alpha e^u, rising with u
    auto y_at = [&](double u, int level, double& y) {
        calcs(std::exp(u), y, ss, iaerr, 0, level);
        return iaerr != ALPHA_FIELD_NOT_FOUND;
    };
    flag = BOUND_FAILED;
    if (!std::isfinite(shift)) shift = 0.0;
    double u0 = std::clamp(std::log(a) + shift, umn, umx), y0 = 0;
    if (!y_at(u0, 0, y0)) return a;
    // 1. Bracket: step away from the observation's side, doubling.
    const double dir = y0 > 0 ? -1.0 : 1.0;
    double step = dir * std::max(0.5 * std::fabs(shift), std::log(1.2));
    double u1 = u0, y1 = y0;
    while (y0 * y1 > 0 || u1 == u0) {
        if (u0 == (dir < 0 ? umn : umx)) {  // the range ends short of the observation
            flag = BOUND_OPEN;
            return dir < 0 ? amn : amx;
        }
        u1 = std::clamp(u0 + step, umn, umx);
        if (!y_at(u1, 0, y1)) return a;
        if (y0 * y1 > 0) {
            u0 = u1, y0 = y1;
            step *= 2;
        }
    }
    // 2. Narrow by false position with the Illinois modification.
    double ul = std::min(u0, u1), yl = ul == u0 ? y0 : y1, uh = std::max(u0, u1), yh = ul == u0 ? y1 : y0;
    int last = 0;
    while (!(std::exp(uh) - std::exp(ul) <= 0.001 * std::exp(ul) && std::exp(uh) - std::exp(ul) <= 0.0001)) {
        double u = yh - yl != 0 ? (ul * yh - uh * yl) / (yh - yl) : 0.5 * (ul + uh);
        // keep the new point inside, and off the ends
        const double w = uh - ul;
        u = std::clamp(u, ul + 0.01 * w, uh - 0.01 * w);
        double y = 0;
        if (!y_at(u, 1, y)) return a;
        if (y > 0) {
            uh = u, yh = y;
            if (last > 0) yl *= 0.5;
            last = 1;
        } else {
            ul = u, yl = y;
            if (last < 0) yh *= 0.5;
            last = -1;
        }
    }
    // 3. The plain search's final evaluation: the middle, or the better end.
    double x = 0.5 * (std::exp(ul) + std::exp(uh)), errdist = 0;
    calcs(x, errdist, ss, iaerr, 0, 2);
    if (iaerr == ALPHA_FIELD_NOT_FOUND) return a;
    if (std::fabs(errdist) > std::min(std::fabs(yl), std::fabs(yh))) {
        x = std::fabs(yl) > std::fabs(yh) ? std::exp(uh) : std::exp(ul);
        calcs(x, errdist, ss, iaerr, 0, 2);
        if (iaerr == ALPHA_FIELD_NOT_FOUND) return a;
    }
    flag = BOUND_FOUND;
    return x;
}

}  // namespace

bool alpha_budget_wanted() {
    for (const BudgetInput& b : BUDGET_INPUTS)
        if (io_opts1.*b.field > 0) return true;
    return false;
}

std::vector<BudgetLine> alpha_budget(double ss, const RecordsSnapshot& start, const AlphaInterval* davg_interval,
                                     long& evaluations) {
    const long n0 = n_eval;
    RecordsSnapshot fitted;
    fitted.save();
    const double a = modelio.alphak, lnd0 = std::log(aerparsaq.davgp), davgo = aerparsaq.davgo;
    // how each of BUDGET_INPUTS is moved, in their order
    void (*const scalers[])(double) = {scale_ss, scale_q, scale_p, scale_dp, scale_kappa};
    static_assert(std::size(scalers) == std::size(BUDGET_INPUTS));
    std::vector<Input> inputs;
    for (std::size_t m = 0; m < std::size(BUDGET_INPUTS); ++m)
        inputs.push_back({BUDGET_INPUTS[m].source, io_opts1.*BUDGET_INPUTS[m].field, scalers[m]});
    std::vector<BudgetLine> lines;
    if (io_opts1.davgerr > 0 && davg_interval) {
        const AlphaInterval& in = *davg_interval;
        lines.push_back({"DAVG", io_opts1.davgerr, in.alpha, in.lo, in.hi, in.flag_lo, in.flag_hi, in.sensitivity});
    }
    // d ln DAVG / d ln alpha at the fit: the interval's, else computed the same way
    const double s_alpha = davg_interval ? davg_interval->sensitivity : alpha_sensitivity(a, ss, fitted);
    // direction in which each input pushes the predicted diameter (+1 up),
    // and the expected size of its shift of ln alpha
    std::vector<int> push;
    std::vector<double> shift;
    bool all_monotonic = true;
    for (const Input& x : inputs) {
        if (!(x.err > 0)) {
            push.push_back(0);
            shift.push_back(0);
            continue;
        }
        // the prediction at the fitted alpha with the input at both ends of
        // its range (the fields of a moved input are computed anew)
        double lnd[2] = {0, 0};
        bool ok = true;
        for (int side = 0; side < 2; ++side) {
            fitted.restore();
            x.scale(side == 0 ? 1 + x.err : 1 - x.err);
            double ss_x = SSREF_NONE;
            int k = 0;
            ok = ok && evaluate(a, ss_x, 2, k) == ALPHA_OK && aerparsaq.davgp > 0;
            lnd[side] = ok ? std::log(aerparsaq.davgp) : 0.0;
        }
        BudgetLine b{x.source, x.err, a, a, a, BOUND_FOUND, BOUND_FOUND, std::nan("")};
        const bool monotonic = ok && (lnd[0] - lnd0) * (lnd0 - lnd[1]) >= 0;
        int dir = 0;
        if (ok) {
            b.sensitivity = (lnd[0] - lnd[1]) / (std::log1p(x.err) - std::log1p(-x.err));
            dir = b.sensitivity > 0 ? 1 : -1;
        }
        push.push_back(dir);
        // the input where it raises the prediction gives the low alpha
        int flag_up = 0, flag_dn = 0;
        const double f_up = dir >= 0 ? 1 + x.err : 1 - x.err, f_dn = dir >= 0 ? 1 - x.err : 1 + x.err;
        // expected shift of ln alpha: the input's effect on ln DAVG undone by alpha
        const double du = s_alpha > 0 && ok ? -b.sensitivity * std::log1p(x.err) / s_alpha : 0.0;
        shift.push_back(std::fabs(du));
        const double at_up = refit(start, [&] { x.scale(f_up); }, a, -std::fabs(du), flag_up);
        const double at_dn = refit(start, [&] { x.scale(f_dn); }, a, std::fabs(du), flag_dn);
        b.lo = std::min(at_up, at_dn);
        b.hi = std::max(at_up, at_dn);
        b.flag_lo = at_up <= at_dn ? flag_up : flag_dn;
        b.flag_hi = at_up <= at_dn ? flag_dn : flag_up;
        if (!ok) b.flag_lo = b.flag_hi = BOUND_FAILED;
        if (!monotonic || at_up > at_dn) {
            all_monotonic = false;
            if (b.flag_lo == BOUND_FOUND) b.flag_lo = BOUND_NOT_MONOTONIC;
            if (b.flag_hi == BOUND_FOUND) b.flag_hi = BOUND_NOT_MONOTONIC;
        }
        lines.push_back(b);
    }
    // every input at the end of its range where it pushes the prediction
    // the same way, the observation at the other end
    auto corner = [&](int sign) {
        for (std::size_t m = 0; m < push.size(); ++m)
            if (push[m] != 0) inputs[m].scale(1 + sign * push[m] * inputs[m].err);
        if (io_opts1.davgerr > 0) aerparsaq.davgo = davgo * (1 - sign * io_opts1.davgerr);
    };
    BudgetLine all{"ALL", 0, a, a, a, BOUND_FOUND, BOUND_FOUND, 0};
    double total = s_alpha > 0 && io_opts1.davgerr > 0 ? std::log1p(io_opts1.davgerr) / s_alpha : 0.0;
    for (double du : shift) total += du;
    all.lo = refit(start, [&] { corner(+1); }, a, -total, all.flag_lo);
    all.hi = refit(start, [&] { corner(-1); }, a, total, all.flag_hi);
    for (const BudgetLine& b : lines) {
        if (b.flag_lo == BOUND_FAILED) all.flag_lo = BOUND_FAILED;
        if (b.flag_hi == BOUND_FAILED) all.flag_hi = BOUND_FAILED;
    }
    if (!all_monotonic || all.lo > all.hi) {
        if (all.flag_lo == BOUND_FOUND) all.flag_lo = BOUND_NOT_MONOTONIC;
        if (all.flag_hi == BOUND_FOUND) all.flag_hi = BOUND_NOT_MONOTONIC;
    }
    lines.push_back(all);
    fitted.restore();
    evaluations = n_eval - n0;
    return lines;
}

std::string budget_line_text(int id, const BudgetLine& b) {
    return fformat("(I7,A7,F8.4,3F10.5,2I8,E14.4E2)",
                   {id, b.source, b.relerr, b.alpha, b.lo, b.hi, b.flag_lo, b.flag_hi, b.sensitivity});
}
