// The error (Dp - Do)/Do of the predicted mean droplet diameter grows with
// alpha; the search brackets a sign change (from the run's alpha, then from
// fixed points of the allowed range) and bisects, tightening the field
// tolerance from bracketing to bisection to the final evaluation.
#include "CALCALPHA_DEPL.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "GROW2CDF.h"
#include "GROWCCN.h"
#include "common.h"
#include "console.h"
#include "records.h"
#include "threads.h"

std::FILE* iodat_file = nullptr;

namespace {
Array1<double, MAXDAQ> daqvec, dnvec;
double g_final_tolerance = ACCURATE_COUPLING_TOLERANCE;  // with ACCURATE=T
long n_eval = 0;
bool g_quiet = false;  // the budget's refits write no progress lines
// A relative diameter error this small, at the final tolerance, stands in
// the coupling's own noise: where the diameter is flat in alpha, steps
// from such a point would only wander. With ACCURATE=T the coupling
// settles a hundred times tighter, and the floor is lower with it (where
// d ln D / d ln alpha is 0.01, 1e-5 in the diameter is 0.1 % in alpha).
double y_noise() { return io_opts1.accurate && io_opts1.fittol <= 0 ? 2e-6 : 1e-5; }
}  // namespace

long alpha_evaluations() { return n_eval; }
alpha_search::FinalTolerance::FinalTolerance(double tol) : before(g_final_tolerance) { g_final_tolerance = tol; }
alpha_search::FinalTolerance::~FinalTolerance() { g_final_tolerance = before; }
double alpha_search::bound_tolerance(double s, double ss) {
    // An error dS of the settled supersaturation moves ln DAVG by
    // (d ln DAVG / d ln S) dS / S, at most some 2 (droplets grown by
    // (S - Seq) t from near their equilibrium size), and so ln alpha by
    // that over s. Held to 5e-4 (a tenth of the bounds' own accuracy):
    constexpr double LN_ALPHA = 5e-4, DLND_DLNS = 2.0;
    const double tol = LN_ALPHA * s * ss / DLND_DLNS;
    return std::isfinite(tol) ? std::clamp(tol, ACCURATE_COUPLING_TOLERANCE, FINAL_FIELD_TOLERANCE)
                              : ACCURATE_COUPLING_TOLERANCE;
}
long& alpha_search::evaluation_count() { return n_eval; }
alpha_search::Quiet::Quiet() { g_quiet = true; }
alpha_search::Quiet::~Quiet() { g_quiet = false; }

double alpha_field_tolerance(int level) {
    if (io_opts1.fittol > 0) return io_opts1.fittol;  // FITTOL=: one tolerance at every level
    if (io_opts1.accurate && level >= 2) return g_final_tolerance;
    double ssatol = FINAL_FIELD_TOLERANCE;
    if (level <= 0) ssatol *= 10;
    else if (level == 1) ssatol *= 3;
    return ssatol;
}

double particle_free_tolerance(int level) {
    if (io_opts1.fittol <= 0 && io_opts1.accurate) return ACCURATE_FIELD_TOLERANCE;
    return alpha_field_tolerance(level);
}

int alpha_search::evaluate(double x, double& ss, int level, int& k, int field_level, bool uncoupled) {
    ++n_eval;
    threads::checkpoint();  // (threads lent to a budget in flight come back)
    // The relative tolerance 1.0 never acts: only the absolute one decides.
    const double ssrtol = 1.0;
    modelio.alphak = x;
    for (int i = 1; i <= aerparsd.nsec; ++i) aerparsd.alphavec(i) = x;
    int ierr = FIELD_OK;
    calcssflddepl(ss, ierr, uncoupled ? 0 : MAX_DEPLETION_COUPLINGS, ssrtol, alpha_field_tolerance(level),
                  particle_free_tolerance(field_level >= 0 ? field_level : level));
    k = 0;
    if (ierr == FIELD_NOT_FOUND || ierr == DEPLETION_NOT_SETTLED) return ALPHA_FIELD_NOT_FOUND;
    k = gather_droplets(daqvec, dnvec);
    auto& aq = aerparsaq;
    droplet_statistics(dnvec.data(), daqvec.data(), k, aq.ccnp, aq.davgp, aq.sigp);
    return ierr == FIELD_ODE_FAILED ? ALPHA_ODE_FAILED : ALPHA_OK;
}

void calcs(double x, double& y, double& ss, int& iaerr, int idnro, int level, bool uncoupled) {
    int k = 0;
    // the search goes on after a failed growth; only a failure in its last
    // evaluation fails the run
    iaerr = alpha_search::evaluate(x, ss, level, k, -1, uncoupled);
    if (iaerr == ALPHA_FIELD_NOT_FOUND) return;
    y = alpha_search::diameter_error();
    if (g_quiet) return;
    auto& aq = aerparsaq;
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

// What every alpha search does first. A run without observed droplets or
// without dry particles has nothing to fit (false, iaerr set); otherwise the
// solver messages start anew and the first evaluation computes the
// particle-free fields.
bool alpha_search::start_search(double& ss, double& errdist, int& iaerr) {
    errdist = 0;
    iaerr = ALPHA_OK;
    if (aerparsaq.ccno <= 1e-6) {
        conw({"WARNING!!! No observed CCN activation:", aerparsaq.ccno});
        iaerr = ALPHA_NOTHING_OBSERVED;
        return false;
    }
    if (aerparsd.ntdry <= 1e-6) {
        conw({"WARNING!!! No dry particles:", aerparsd.ntdry});
        iaerr = ALPHA_NOTHING_OBSERVED;
        return false;
    }
    rewind_solver_msgs();
    aerparsaq.ccnp = -1;
    ss = SSREF_NONE;  // the first evaluation computes the particle-free fields
    fldprops.tmaxfld = SSREF_NONE;
    return true;
}

namespace {
using alpha_search::start_search;

// The predicted mean diameter exceeds the observed one.
bool larger() { return aerparsaq.davgp > aerparsaq.davgo; }
bool end_law_search(const alpha_search::Refit& r, double& ss, double& errdist, int& iaerr, int idnro);
}  // namespace

void calcalpha_md(double& ss, double& errdist, int& iaerr, int idnro) {
    if (!start_search(ss, errdist, iaerr)) return;

    const double amn = io_opts1.alphamn, amx = io_opts1.alphamx;
    double x1 = 0, x2 = 0, x3 = 0, y1 = 0, y2 = 0, y3 = 0;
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

// The fast search (FASTFIT=T): from the bisection search's starting points
// it steps along the growth law D^2 + 2 (L / alpha) D = C, the law refitted
// through its last points, safeguarded by the bracket its points make
// (law_search). Long steps are evaluated at the bracketing tolerance, short
// ones at the final tolerance; a point reached so whose law correction is
// within twice the bisection search's final bracket width, or whose
// diameter lies within the coupling's noise of the observation, is the fit.
// As the bisection search chooses between its midpoint and its bracket's
// ends, the nearest point evaluated is taken where it fits better (unless
// the fit stands within the coupling's noise already).
void calcalpha_fast(double& ss, double& errdist, int& iaerr, int idnro) {
    if (!start_search(ss, errdist, iaerr)) return;
    const double amn = io_opts1.alphamn, amx = io_opts1.alphamx;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    // the run before's fit (a dependent batch) and 20 % towards the
    // observation, as the bisection search starts; or its fixed points, 10
    // ALPHAMN then ALPHAMX/10 or, where the prediction is larger already,
    // ALPHAMN (within the range where it is narrower than a factor 100)
    const bool own = amn <= modelio.alphak && modelio.alphak <= amx;
    x1 = own ? modelio.alphak : std::min(10 * amn, amx);
    if (!own && io_opts1.calcssdepl) {
        // The fixed first point lies mostly far below the root, where only
        // its side counts. The droplets' uptake only lowers the
        // supersaturation and so the diameter: grown in the particle-free
        // field they are too small already, so too small they are with it
        // too, and the coupling (a few flow solutions and growth passes)
        // is spared. Too large there, the point is evaluated with it.
        calcs(x1, y1, ss, iaerr, idnro, 0, true);
        if (iaerr == ALPHA_FIELD_NOT_FOUND) return;
        if (larger()) calcs(x1, y1, ss, iaerr, idnro, 0);
    } else {
        calcs(x1, y1, ss, iaerr, idnro, 0);
    }
    if (iaerr == ALPHA_FIELD_NOT_FOUND) return;
    if (own) x2 = std::clamp(larger() ? 0.8 * x1 : 1.2 * x1, amn, amx);
    else x2 = larger() ? amn : std::max(amx / 10, amn);
    if (x2 == x1) x2 = larger() ? amn : amx;  // the first point at a limit of the range
    if (x2 == x1) {  // at the limit the observation lies beyond
        iaerr = larger() ? ALPHA_ALWAYS_LARGER : ALPHA_ALWAYS_SMALLER;
        return;
    }
    // the law through the two points, and steps along it
    calcs(x2, y2, ss, iaerr, idnro, 0);
    if (iaerr == ALPHA_FIELD_NOT_FOUND) return;
    alpha_search::LawSearch how;
    how.quiet = false, how.idnro = idnro, how.far_level = 0, how.final_level = 2;
    how.prior = true, how.prior_u = std::log(x1), how.prior_y = y1;
    const alpha_search::Refit r = alpha_search::law_search(
        x2, std::log(x2), y2, ss, alpha_search::growth_law::scale(x1, 1 + y1, x2, 1 + y2), how);
    end_law_search(r, ss, errdist, iaerr, idnro);
}

namespace {
// The fit from a search along the law (the records hold it; true) or the
// run's failure (iaerr).
bool end_law_search(const alpha_search::Refit& r, double& ss, double& errdist, int& iaerr, int idnro) {
    if (r.iaerr == ALPHA_FIELD_NOT_FOUND) {
        iaerr = ALPHA_FIELD_NOT_FOUND;
        return false;
    }
    if (r.flag == BOUND_OPEN) {
        iaerr = r.alpha <= io_opts1.alphamn ? ALPHA_ALWAYS_LARGER : ALPHA_ALWAYS_SMALLER;
        return false;
    }
    if (r.flag != BOUND_FOUND) {
        iaerr = ALPHA_NO_CONVERGENCE;
        return false;
    }
    modelio.alphak = r.alpha;
    if (r.final_evaluated) {
        errdist = r.final_y;
        iaerr = r.iaerr;
    } else {
        calcs(modelio.alphak, errdist, ss, iaerr, idnro, 2);
    }
    if (iaerr != ALPHA_OK) return false;
    // (a fit within the noise is as good as any nearer point)
    if (std::fabs(errdist) > std::max(std::fabs(r.best_y), y_noise()) && r.best_alpha != r.alpha) {
        modelio.alphak = r.best_alpha;
        calcs(modelio.alphak, errdist, ss, iaerr, idnro, 2);
    }
    return iaerr == ALPHA_OK;
}
}  // namespace

// ------------------------------------------------ stepping along the growth law

namespace alpha_search {

// Width of the alpha search's final bracket at alpha a: a fit lies within it
// of the root the search resolves, and so does a bound.
double fit_width(double a) { return std::min(0.001 * a, 0.0001); }

// A droplet's growth with a kinetic length l = L / alpha, in units of the
// observed diameter D (relative): D^2 + 2 l D = C over its time in the
// column. Where uptake limits growth (l >> D, small alpha) D grows as alpha;
// where diffusion does (l << D) it saturates. Along it d ln D / d ln alpha
// = l / (D + l), and the step to D = 1 follows the curve where a Newton
// step would follow its tangent, which flattens towards large alpha and
// steepens towards small (and overshoots or creeps by factors).
namespace growth_law {
// L through (alpha x, diameter D) with d ln D / d ln alpha = s (NaN: none)
double scale(double x, double D, double s) { return s > 0 && s < 1 && D > 0 ? x * D * s / (1 - s) : std::nan(""); }
// L through two points of the curve (NaN: none)
double scale(double x1, double D1, double x2, double D2) {
    const double L = (D2 * D2 - D1 * D1) / (2 * (D1 / x1 - D2 / x2));
    return L > 0 && std::isfinite(L) ? L : std::nan("");
}
// ln alpha from (x, D) to D = 1 (+inf: not reached at any alpha)
double step(double x, double D, double L) {
    const double l = L / x, c = D * D + 2 * l * D, l1 = 0.5 * (c - 1);
    return l1 > 0 ? std::log(l / l1) : INFINITY;
}
}  // namespace growth_law

// The fit of the edited record from its point (e^ug, relative diameter
// error yg), evaluated at the bisection tolerance: the records hold its
// state and ss its reference supersaturation. Every point is evaluated at
// that tolerance, from the field the previous point left. y rises with
// u = ln alpha; the growth law's scale L (from the fit's sensitivity) is
// refitted through the last two points when they lie far enough apart for
// their difference to stand above the coupling's noise. Steps along the law
// from the last point approach the root; the refit ends when the
// correction from a point reached by a short step (its field settled from a
// nearby one) is within twice the plain search's final bracket width, or
// when its points bracket the root within that width. False position (Illinois)
// and bisection take over where a step leaves the bracket or the bracket
// stalls. The bound is then where the plain search of the edited record
// ends, within its bracket width. Open when alpha would leave [ALPHAMN=,
// ALPHAMX=] (the bound is that limit), failed when a field cannot be
// computed (the fitted alpha).
Refit refit_from(double a, double ug, double yg, double& ss, double L, bool first_final) {
    LawSearch how;
    // ACCURATE=T: a bound is read off at the final tolerance; a bound is
    // wanted to some 0.1 %, so a short step along the law from the first
    // point is trusted, evaluated at that tolerance and corrected once
    // (from the first point too, where it was evaluated so)
    if (io_opts1.accurate) how.final_level = 2, how.trust_ln = 1.6, how.accept_ln = 5e-3, how.first_final = first_final;
    Refit r = law_search(a, ug, yg, ss, L, how);
    if (r.flag == BOUND_UNCONVERGED) r.flag = BOUND_FAILED;
    return r;
}

Refit law_search(double a, double ug, double yg, double& ss, double L, const LawSearch& how) {
    // the longest step while the root is not bracketed (a factor in alpha)
    constexpr double MAX_STEP = 1.6094379124341003;  // ln 5
    // two points whose relative diameters differ by less than this stand
    // too close in the coupling's noise (some 1e-5) to refit the law through
    constexpr double LAW_DY = 1e-3;
    // a point reached by a step of at most this many bracket widths has its
    // coupling settled from a nearby field (its error well below the
    // bracket's); from it, a correction of at most ACCEPT_STEPS
    // widths ends the refit (with the law's local slope known to some 30 %,
    // the corrected point lies within the width of the root)
    // (with ACCURATE=T a quarter of that: the fit within a tenth of a width)
    constexpr double SETTLED_STEPS = 30.0;
    const double ACCEPT_STEPS = io_opts1.accurate ? 0.5 : 2.0;
    const double amn = io_opts1.alphamn, amx = io_opts1.alphamx;
    const double umn = std::log(amn), umx = std::log(amx);
    int iaerr = ALPHA_OK;
    std::optional<Quiet> quiet;
    if (how.quiet) quiet.emplace();
    Refit r{a, BOUND_FAILED};
    auto best = [&](double u, double y) {
        if (std::fabs(y) < std::fabs(r.best_y)) r.best_alpha = std::exp(u), r.best_y = y;
    };
    best(ug, yg);
    if (how.prior) best(how.prior_u, how.prior_y);
    int level = how.first_final && how.final_level > 0 ? how.final_level : 1;  // of the last point's evaluation
    auto y_at = [&](double u, double& y) {
        calcs(std::exp(u), y, ss, iaerr, how.idnro, level);
        r.iaerr = iaerr;
        if (iaerr != ALPHA_FIELD_NOT_FOUND) best(u, y);
        return iaerr != ALPHA_FIELD_NOT_FOUND;
    };
    if (!(L > 0) || !std::isfinite(L)) L = growth_law::scale(std::exp(ug), 1 + yg, 0.1);
    // the plain search's final bracket width at e^u, in ln alpha
    auto width = [](double u) { return std::log1p(fit_width(std::exp(u)) / std::exp(u)); };
    double pu = ug, py = yg;  // the last point
    bool settled = false;     // reached by a short step
    bool have_l = yg <= 0, have_h = yg > 0;  // bracket ends: y <= 0 at ul, y > 0 at uh
    double ul = ug, uh = ug;
    double wl = yg, wh = yg;  // Illinois weights
    double yl = yg, yh = yg;  // the errors at ul and uh
    int last = 0, shrink_fails = 0;
    double prev_w = INFINITY, prev_d = INFINITY;
    if (how.prior) {
        // the earlier point closes the bracket on its side, or holds it
        // nearer the root
        const double u = how.prior_u, y = how.prior_y;
        if (y > 0 && (!have_h || u < uh)) uh = u, wh = y, yh = y, have_h = true;
        if (y <= 0 && (!have_l || u > ul)) ul = u, wl = y, yl = y, have_l = true;
        if (have_l && have_h) prev_w = uh - ul;
    }
    for (int it = 0; it < 100; ++it) {
        const double wu = width(pu);
        // the correction from the last point along the law (the longest
        // step towards the root where the law has no scale or no root)
        double d = std::isfinite(L) ? growth_law::step(std::exp(pu), 1 + py, L) : INFINITY;
        if (!std::isfinite(d)) d = std::copysign(MAX_STEP, -py);
        // Newton steps that keep halving converge: the bracket may shrink
        // from one side only meanwhile
        if (std::fabs(d) < 0.5 * prev_d) shrink_fails = 0;
        prev_d = std::fabs(d);
        const bool at_final = how.final_level > 0 && level == how.final_level;
        const bool in_bracket = !(have_l && have_h) || (pu + d >= ul && pu + d <= uh);
        if (how.accept_ln > 0 && at_final && std::fabs(d) <= how.accept_ln && in_bracket) {
            r.alpha = std::exp(pu + d);
            r.flag = BOUND_FOUND;
            r.scale = L;
            return r;
        }
        const bool noise_floor = at_final && std::fabs(py) <= y_noise();
        if ((settled && std::fabs(d) <= ACCEPT_STEPS * wu && (!(have_l && have_h) || (pu + d >= ul && pu + d <= uh))) ||
            noise_floor) {
            // a point evaluated at the final tolerance is itself the fit
            r.alpha = how.final_level > 0 && level == how.final_level ? std::exp(pu) : std::exp(pu + d);
            r.flag = BOUND_FOUND;
            r.scale = L;
            r.final_evaluated = how.final_level > 0 && level == how.final_level;
            r.final_y = py;
            return r;
        }
        if (have_l && have_h) {
            const double xl = std::exp(ul), xh = std::exp(uh);
            if (xh - xl <= 0.001 * xl && xh - xl <= 0.0001) {
                r.alpha = 0.5 * (xl + xh);
                r.flag = BOUND_FOUND;
                r.scale = L;
                // (ends whose errors differ by more than a smooth branch
                // allows, ln DAVG rising at most as fast as ln alpha on one:
                // the mean jumps there, a section crossing the counter's
                // sharp cut. So it is where no point came near the
                // observation, and where a point evaluated from another
                // state fell on the other side of such a crossing)
                r.jump = std::fabs(yh - yl) > 3 * (uh - ul) + 1e-5;
                return r;
            }
        }
        double u = pu + d;
        if (have_l && have_h) {
            const double w = uh - ul;
            if (!(u > ul && u < uh) || shrink_fails >= 2) {
                // false position with the Illinois weights, or bisection
                u = shrink_fails >= 2 ? 0.5 * (ul + uh) : (ul * wh - uh * wl) / (wh - wl);
                shrink_fails = 0;
            }
            u = std::clamp(u, ul + 0.01 * w, uh - 0.01 * w);
        } else {
            // a step of at most a factor MAX_STEP in alpha while the root is
            // not bracketed: the law's scale may still be far off
            u = pu + std::clamp(u - pu, -MAX_STEP, MAX_STEP);
            // outward past the far side's last point: at least doubling
            if (have_l && u <= ul) u = ul + std::max(2.0 * wu, std::fabs(d));
            if (have_h && u >= uh) u = uh - std::max(2.0 * wu, std::fabs(d));
            const double lim = u < pu ? umn : umx;
            if (pu == lim) {  // the range ends short of the observation
                r.alpha = u < pu ? amn : amx;
                r.flag = BOUND_OPEN;
                return r;
            }
            u = std::clamp(u, umn, umx);
        }
        // A search's steps: far from the root at the bracketing tolerance,
        // short ones (expected to end within a few widths) at the final one
        level = std::fabs(u - pu) > std::max(SETTLED_STEPS * wu, how.trust_ln)
                    ? how.far_level
                    : (how.final_level > 0 ? how.final_level : 1);
        double y = 0;
        if (!y_at(u, y)) return r;
        const double su = u - pu, sy = y - py;
        settled = std::fabs(su) <= SETTLED_STEPS * wu;
        // the law through the last two points, where the step stands above
        // the coupling's noise
        if (std::fabs(sy) > LAW_DY && sy / su > 0) {
            const double L2 = growth_law::scale(std::exp(pu), 1 + py, std::exp(u), 1 + y);
            if (std::isfinite(L2)) L = L2;
        }
        pu = u, py = y;
        if (y > 0) {
            if (have_h && last > 0) wl *= 0.5;
            if (!have_h || u < uh) yh = y;
            uh = have_h ? std::min(uh, u) : u, wh = y, have_h = true, last = 1;
        } else {
            if (have_l && last < 0) wh *= 0.5;
            if (!have_l || u > ul) yl = y;
            ul = have_l ? std::max(ul, u) : u, wl = y, have_l = true, last = -1;
        }
        if (have_l && have_h) {
            const double w = uh - ul;
            shrink_fails = w > 0.5 * prev_w ? shrink_fails + 1 : 0;
            prev_w = w;
        }
    }
    r.flag = BOUND_UNCONVERGED;
    return r;  // no bracket in 100 evaluations: failed
}

// Relative error of the predicted mean diameter the records hold.
double diameter_error() { return (aerparsaq.davgp - aerparsaq.davgo) / aerparsaq.davgo; }

}  // namespace alpha_search
