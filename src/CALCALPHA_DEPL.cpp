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

namespace {
// What every alpha search does first. A run without observed droplets or
// without dry particles has nothing to fit (false, iaerr set); otherwise the
// solver messages start anew and the first evaluation computes the
// particle-free fields.
bool start_search(double& ss, double& errdist, int& iaerr) {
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

// ------------------------------------------------ every root

namespace {
RootsOutcome g_roots;

// The curve is read off the droplets. Each droplet's outlet diameter is
// smooth in alpha (so are the fields with the uptake fed back, which takes
// every droplet, counted or not); the counted statistics are a fixed function
// of the diameters, smooth with the counter's sizing response and
// discontinuous where a droplet crosses the sharp cut (or, with sharp bins,
// a bin limit): there a new small droplet is counted and the mean drops.
// Between two evaluated points every droplet is interpolated along its own
// growth law, and the statistics of the interpolated droplets give the curve
// between them, its jumps where they are and its roots on every branch.
struct CurvePoint {
    double u = 0;    // ln alpha
    double y = 0;    // relative error of the predicted mean diameter
    // a point of a root's solution or a touch (else the scan's): an interval
    // between two such is one the roots' search has looked at closely
    bool solved = false;
    std::vector<double> d, n;  // droplets' diameters (m) and numbers (m-3)
    std::vector<double> uptake;  // settled uptake of the coupling (a start for the next)
};
// The statistics of the curve at one alpha; `regime` tells which droplets
// the sharp cut or bins see (equal regimes at two points: no jump between
// them, as far as the interpolation tells).
struct CurveStats {
    double u = 0, y = 0;
    long regime = 0;
};

// The scan's spacing in ln alpha: a factor 8 over the whole range, halved
// (to 2^(1/2) at the finest) where droplets cross the cut and the curve
// comes within SCAN_NEAR of the observation, or where it comes within the
// interpolation's error of the observation without crossing it. Over a
// factor 2 a droplet's diameter follows its growth law
// D^2 + 2 (L / alpha) D = C closely, and the interpolation resolves the
// jumps and turns between.
constexpr double SCAN_COARSE = 2.0794415416798357;  // ln 8
constexpr double SCAN_FINEST = 0.34657359027997264;  // ln 2^(1/2)
constexpr double SCAN_NEAR = 0.25;
// The interpolated curve's error over an interval of width du, as the
// round trips measured it (the value at a new point against the curve
// interpolated before it, within one regime): at most 0.05 du^2 at a factor
// 4 and 2, and 0.03 at 2^(1/2) where the counter's bins make the mean wiggle.
// It is taken as INTERPOLATION_SAFETY times the error of linear
// interpolation, du^2 |y''| / 8, |y''| from the points beside the interval
// (INTERPOLATION_KAPPA where they lie in other regimes), and at least
// INTERPOLATION_FLOOR.
constexpr double INTERPOLATION_SAFETY = 4, INTERPOLATION_KAPPA = 0.08, INTERPOLATION_FLOOR = 1e-4;
// The scan's couplings settle to this part of the uptake (their mean
// diameter to some 5e-4, a tenth of the interpolation's least error); the
// roots' to ACCURATE_UPTAKE_TOLERANCE.
constexpr double SCAN_UPTAKE_TOLERANCE = 1e-2;
// A turn of the interpolated curve (or a range end) that comes this near
// the observation without crossing it may hide two roots (one) beyond
// the interpolation's error: it is evaluated, and the curve looked at again.
double touch_margin(double du) { return 0.005 + 0.02 * du; }
// Points of the interpolated curve per interval between evaluated points.
constexpr int SUBSTEPS = 24;
// Intervals narrower than this in ln alpha are not looked into for humps
// beside a turn: over them the interpolation is within some 5e-6.
constexpr double HUMP_WIDTH = 0.01;
// A root's relative diameter error this small ends its solution (else the
// step in alpha the curve asks for decides).
constexpr double ROOT_EXACT = 1e-9;
// A point where the curve turns that meets the observation this nearly
// (five times the settled couplings' noise in the diameter) touches it: a
// root, where no sign change shows one.
constexpr double ROOT_TOUCH = 1e-5;
// A touch this near (in ln alpha) a root solved by its sign change is that root.
constexpr double TOUCH_SPAN = 0.01;
// A fit is looked at for flatness where the curve beside it moves by less
// than FLAT_LOOK over FLAT_SPAN (ln alpha, +-10 %), and is flat where its
// written diameter is the same at both ends of that span.
constexpr double FLAT_SPAN = 0.09531017980432493;  // ln 1.1
constexpr double FLAT_LOOK = 1e-4;
// Jumps are located to this width in ln alpha.
constexpr double JUMP_WIDTH = 1e-7;

// Droplet diameter at u between (ua, da) and (ub, db): along the growth
// law through both where it holds (diameters that grow with alpha, slower
// than alpha), linear in ln D otherwise (unactivated droplets, or ones
// the uptake shrinks).
double between(double u, double ua, double da, double ub, double db) {
    if (!(da > 0 && db > 0)) return da + (db - da) * (u - ua) / (ub - ua);
    const double xa = std::exp(ua), xb = std::exp(ub);
    const double L = (db * db - da * da) / (2 * (da / xa - db / xb));
    if (db > da && L > 0 && std::isfinite(L)) {
        const double C = da * da + 2 * L / xa * da, l = L / std::exp(u);
        return std::sqrt(l * l + C) - l;
    }
    return std::exp(std::log(da) + (std::log(db) - std::log(da)) * (u - ua) / (ub - ua));
}

// Which droplets the counter's sharp limits see: a signature of the set of
// droplets at or above the cut (with sharp bins, of each droplet's bin),
// so that one droplet entering the counted ones as another leaves them is
// a change too; 0 with the sizing response, whose statistics are smooth.
long regime_of(const std::vector<double>& d) {
    // (a fixed pseudo-random weight per droplet, sums wrapping around)
    auto weight = [](std::uint64_t i) {
        std::uint64_t z = (i + 1) * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    std::uint64_t r = 0;
    if (!io_opts1.opcfit) {
        for (std::size_t i = 0; i < d.size(); ++i)
            if (d[i] * io_opts1.opcscale >= io_opts1.opcdcut) r += weight(i);
    } else if (io_opts1.opcres <= 0) {
        const auto& b = opcprops.opcbindp;
        for (std::size_t i = 0; i < d.size(); ++i)
            for (int j = 1; j <= opcprops.nbopc; ++j)
                if (d[i] * io_opts1.opcscale >= b(j)) r += weight(i);
    }
    return static_cast<long>(r >> 1);
}

// The interpolated curve's error over interval k (see INTERPOLATION_SAFETY).
double interpolation_error(const std::vector<CurvePoint>& c, std::size_t k) {
    auto kappa = [&](std::size_t i) {  // |y''| at point i, from i - 1, i, i + 1 in one regime
        if (i == 0 || i + 1 >= c.size()) return 0.0;
        const CurvePoint &a = c[i - 1], &b = c[i], &d = c[i + 1];
        const long r = regime_of(b.d);
        if (regime_of(a.d) != r || regime_of(d.d) != r) return INTERPOLATION_KAPPA;
        return std::fabs(2 * ((d.y - b.y) / (d.u - b.u) - (b.y - a.y) / (b.u - a.u)) / (d.u - a.u));
    };
    const double du = c[k + 1].u - c[k].u;
    return std::max(INTERPOLATION_SAFETY * du * du / 8 * std::max(kappa(k), kappa(k + 1)), INTERPOLATION_FLOOR);
}

CurveStats stats_of(double u, const std::vector<double>& d, const std::vector<double>& n) {
    CurveStats s;
    s.u = u;
    double ccn = 0, davg = 0, sig = 0;
    droplet_statistics(n.data(), d.data(), static_cast<int>(d.size()), ccn, davg, sig);
    s.y = (davg - aerparsaq.davgo) / aerparsaq.davgo;
    s.regime = regime_of(d);
    return s;
}

// The interpolated curve at u within [c[k].u, c[k+1].u].
CurveStats interpolated(const std::vector<CurvePoint>& c, std::size_t k, double u) {
    const CurvePoint &a = c[k], &b = c[k + 1];
    if (u <= a.u) return stats_of(a.u, a.d, a.n);
    if (u >= b.u) return stats_of(b.u, b.d, b.n);
    std::vector<double> d(a.d.size()), n(a.n.size());
    const double t = (u - a.u) / (b.u - a.u);
    for (std::size_t i = 0; i < d.size(); ++i) {
        d[i] = between(u, a.u, a.d[i], b.u, b.d[i]);
        n[i] = a.n[i] + t * (b.n[i] - a.n[i]);
    }
    return stats_of(u, d, n);
}

// What the interpolated curve shows between two evaluated points.
struct Feature {
    enum Kind { ROOT, TOUCH, JUMP, TOOTH } kind = ROOT;
    double u = 0;                 // where (a root: the interpolated one)
    std::size_t k = 0;            // interval of the curve
};

// The interpolated curve over interval k, its jumps located: an ordered
// walk of points, both sides of every jump in it.
void walk(const std::vector<CurvePoint>& c, std::size_t k, std::vector<CurveStats>& out) {
    std::vector<CurveStats> coarse;
    for (int j = 0; j <= SUBSTEPS; ++j)
        coarse.push_back(interpolated(c, k, c[k].u + (c[k + 1].u - c[k].u) * j / SUBSTEPS));
    // a change of regime between two of them: bisected to its jumps
    auto split = [&](auto&& self, const CurveStats& a, const CurveStats& b) -> void {
        if (a.regime == b.regime || b.u - a.u <= JUMP_WIDTH) {
            out.push_back(b);
            return;
        }
        const CurveStats m = interpolated(c, k, 0.5 * (a.u + b.u));
        self(self, a, m);
        self(self, m, b);
    };
    out.push_back(coarse[0]);
    for (int j = 0; j < SUBSTEPS; ++j) split(split, coarse[j], coarse[j + 1]);
}

// The interpolated curve over the whole range, each point with its interval.
void walk_all(const std::vector<CurvePoint>& c, std::vector<CurveStats>& w, std::vector<std::size_t>& k_of) {
    for (std::size_t k = 0; k + 1 < c.size(); ++k) {
        std::vector<CurveStats> part;
        walk(c, k, part);
        for (std::size_t j = k == 0 ? 0 : 1; j < part.size(); ++j) w.push_back(part[j]), k_of.push_back(k);
    }
}

// The droplets (interval k) the sharp cut counts at u0.
std::vector<bool> counted_at(const std::vector<CurvePoint>& c, std::size_t k, double u0) {
    const CurvePoint &a = c[k], &b = c[k + 1];
    std::vector<bool> in(a.d.size());
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = between(u0, a.u, a.d[i], b.u, b.d[i]) * io_opts1.opcscale >= io_opts1.opcdcut;
    return in;
}

// The curve of a fixed set of droplets (interval k) continued to u: their
// mean is smooth where the counted mean jumps.
double continued(const std::vector<CurvePoint>& c, std::size_t k, const std::vector<bool>& in, double u) {
    const CurvePoint &a = c[k], &b = c[k + 1];
    double ccn = 0, davg = 0;
    for (std::size_t i = 0; i < a.d.size(); ++i) {
        if (!in[i]) continue;
        const double t = (u - a.u) / (b.u - a.u), n = a.n[i] + t * (b.n[i] - a.n[i]);
        ccn += n, davg += n * between(u, a.u, a.d[i], b.u, b.d[i]) * io_opts1.opcscale;
    }
    return ccn > 1e-30 ? (davg / ccn - aerparsaq.davgo) / aerparsaq.davgo : -1.0;
}

// The features of the curve: roots (sign changes within a regime), jumps
// across the observation, touches (turns or range ends near it), and teeth:
// with the sharp cut, the droplets counted on one side of a jump whose mean,
// continued past the jump, meets the observation within the interval: where
// the jump lies past that point, as interpolated diameters cannot tell to
// the width it would take, a tooth of the counted mean holds a root.
std::vector<Feature> features(const std::vector<CurvePoint>& c) {
    std::vector<Feature> f;
    std::vector<CurveStats> w;
    std::vector<std::size_t> k_of;
    walk_all(c, w, k_of);
    for (std::size_t j = 0; j + 1 < w.size(); ++j) {
        const CurveStats &a = w[j], &b = w[j + 1];
        if ((a.y > 0) == (b.y > 0)) continue;
        Feature x;
        x.kind = a.regime == b.regime ? Feature::ROOT : Feature::JUMP;
        x.k = k_of[j + 1];
        x.u = a.u - a.y * (b.u - a.u) / (b.y - a.y);
        f.push_back(x);
    }
    // turns towards the observation within a regime, and the range's ends
    for (std::size_t j = 0; j < w.size(); ++j) {
        const std::size_t k = k_of[j];
        const double margin = touch_margin(c[k + 1].u - c[k].u);
        const bool end = j == 0 || j + 1 == w.size();
        bool turn = false;
        if (!end && w[j - 1].regime == w[j].regime && w[j + 1].regime == w[j].regime) {
            const double d1 = w[j].y - w[j - 1].y, d2 = w[j + 1].y - w[j].y;
            turn = w[j].y > 0 ? d1 < 0 && d2 >= 0 : d1 > 0 && d2 <= 0;
        }
        if ((turn || end) && std::fabs(w[j].y) < margin) {
            Feature x;
            x.kind = Feature::TOUCH, x.u = w[j].u, x.k = k;
            f.push_back(x);
        }
    }
    if (!io_opts1.opcfit) {
        for (std::size_t j = 0; j + 1 < w.size(); ++j) {
            if (w[j].regime == w[j + 1].regime) continue;
            const std::size_t k = k_of[j + 1];
            // each side continued across the jump to the interval's end
            for (int side = 0; side < 2; ++side) {
                const double u0 = side == 0 ? w[j].u : w[j + 1].u, u1 = side == 0 ? c[k + 1].u : c[k].u;
                const std::vector<bool> in = counted_at(c, k, u0);
                double ua = u0, ya = continued(c, k, in, u0);
                for (int m = 1; m <= SUBSTEPS; ++m) {
                    const double ub = u0 + (u1 - u0) * m / SUBSTEPS, yb = continued(c, k, in, ub);
                    if ((ya > 0) != (yb > 0)) {
                        Feature x;
                        x.kind = Feature::TOOTH, x.k = k, x.u = ua - ya * (ub - ua) / (yb - ya);
                        f.push_back(x);
                        break;
                    }
                    ua = ub, ya = yb;
                }
            }
        }
    }
    return f;
}

AlphaRoot root_here(double x) { return {x, aerparsaq.ccnp, aerparsaq.davgp, aerparsaq.sigp}; }

}  // namespace

const RootsOutcome& last_roots() { return g_roots; }

RootMisfit root_misfit(const AlphaRoot& r, double ccno, double davgo, double sigo) {
    return {r.ccn > 0 && ccno > 0 ? std::fabs(std::log(r.ccn / ccno)) : 1e2,
            std::fabs(r.sig - sigo) / (1e-7 + 0.1 * sigo), davgo > 0 ? std::fabs(r.davg / davgo - 1) : INFINITY};
}

std::string roots_lines(int id, const RootsOutcome& r) {
    std::string text;
    for (std::size_t k = 0; k < r.roots.size(); ++k) {
        const AlphaRoot& a = r.roots[k];
        if (!text.empty()) text += "\n";
        text += fformat("(I7,I5,F10.5,E14.5E2,2F11.5,I7,I5)",
                        {id, static_cast<int>(k + 1), a.alpha, a.ccn * 1e-6, a.davg * 1e6, a.sig * 1e6,
                         static_cast<int>(k) == r.chosen ? 1 : 0, r.flag});
    }
    return text;
}

void calcalpha_roots(double& ss, double& errdist, int& iaerr, int idnro) {
    RootsOutcome& out = g_roots;
    out = {};
    if (!start_search(ss, errdist, iaerr)) return;
    const double amn = io_opts1.alphamn, amx = io_opts1.alphamx;
    const double umn = std::log(amn), umx = std::log(amx);
    std::vector<CurvePoint> curve;
    // The particle-free field, and the droplets grown in it at the range's
    // lower end; every evaluation then feeds the uptake back (it moves the
    // mean by up to some tens of per cent in a dense aerosol). The coupling
    // settles to the same uptake from any start, and each starts from the
    // uptake interpolated between the nearest points of the curve.
    {
        int k = 0;
        iaerr = alpha_search::evaluate(amn, ss, 2, k, -1, true);
        if (iaerr == ALPHA_FIELD_NOT_FOUND) return;
    }
    double last_u = NAN;  // the last evaluation, which the records hold
    bool last_solved = false;
    int last_iaerr = ALPHA_OK;
    auto evaluate_at = [&](double u, bool solved) -> const CurvePoint* {
        CurvePoint p;
        p.u = u, p.solved = solved;
        {
            auto hi = std::lower_bound(curve.begin(), curve.end(), u,
                                       [](const CurvePoint& q, double v) { return q.u < v; });
            const CurvePoint* a = hi != curve.begin() ? &*(hi - 1) : nullptr;
            const CurvePoint* b = hi != curve.end() ? &*hi : nullptr;
            std::vector<double> guess;
            if (a && b && a->uptake.size() == b->uptake.size() && b->u > a->u) {
                const double t = (u - a->u) / (b->u - a->u);
                guess.resize(a->uptake.size());
                for (std::size_t i = 0; i < guess.size(); ++i)
                    guess[i] = a->uptake[i] + t * (b->uptake[i] - a->uptake[i]);
            } else if (a || b) {
                guess = (a ? a : b)->uptake;
            }
            start_coupling_from(std::move(guess));
        }
        // (the scan's points settled loosely: they only guide the search,
        // and their error stays far below the interpolation's)
        {
            UptakeTolerance tol(solved ? ACCURATE_UPTAKE_TOLERANCE : SCAN_UPTAKE_TOLERANCE);
            calcs(std::exp(u), p.y, ss, iaerr, idnro, 2);
        }
        if (iaerr == ALPHA_FIELD_NOT_FOUND) return nullptr;
        last_u = u, last_solved = solved, last_iaerr = iaerr;
        const int k = gather_droplets(daqvec, dnvec);
        p.d.assign(daqvec.data(), daqvec.data() + k);
        p.n.assign(dnvec.data(), dnvec.data() + k);
        p.uptake = settled_uptake();
        auto at = std::lower_bound(curve.begin(), curve.end(), u, [](const CurvePoint& q, double v) { return q.u < v; });
        if (at != curve.end() && at->u == u) {
            if (solved) *at = std::move(p);
            return &*at;
        }
        return &*curve.insert(at, std::move(p));
    };
    // The point at u settled to the final tolerance: the curve's own where
    // it is, else evaluated (a scan's point at u is settled anew).
    auto settled_at = [&](double u) -> const CurvePoint* {
        auto at = std::lower_bound(curve.begin(), curve.end(), u, [](const CurvePoint& q, double v) { return q.u < v; });
        if (at != curve.end() && at->u == u && at->solved) return &*at;
        return evaluate_at(u, true);
    };
    // 1. The scan: coarse over the whole range, then finer wherever the
    // interpolated curve comes near the observation, and finer still where
    // droplets cross the cut there (a tooth of the counted mean may rise to
    // the observation between two points, and a droplet's interpolated
    // crossing is least certain where it activates between them).
    const int n0 = std::max(2, static_cast<int>(std::ceil((umx - umn) / SCAN_COARSE - 1e-9)));
    for (int k = 0; k <= n0; ++k)
        if (!evaluate_at(k == n0 ? umx : umn + k * (umx - umn) / n0, false)) return;
    for (bool more = true; more;) {
        more = false;
        for (std::size_t k = 0; k + 1 < curve.size(); ++k) {
            const double du = curve[k + 1].u - curve[k].u;
            if (du <= SCAN_FINEST * 1.001) continue;
            std::vector<CurveStats> w;
            walk(curve, k, w);
            double lo = INFINITY, hi = -INFINITY;
            bool jumps = false;
            for (const CurveStats& q : w) lo = std::min(lo, q.y), hi = std::max(hi, q.y);
            for (std::size_t j = 0; j + 1 < w.size(); ++j) jumps = jumps || w[j].regime != w[j + 1].regime;
            const bool near = lo < SCAN_NEAR && hi > -SCAN_NEAR;
            bool refine = false;
            if (jumps) {
                refine = near;
            } else if (!(lo < 0 && hi > 0)) {
                // no root shown, but two may hide where the curve comes
                // within the interpolation's error of the observation
                double m = INFINITY;
                for (const CurveStats& q : w) m = std::min(m, std::fabs(q.y));
                refine = m < interpolation_error(curve, k);
            }
            if (refine) {
                if (!evaluate_at(0.5 * (curve[k].u + curve[k + 1].u), false)) return;
                more = true;
                ++k;
            }
        }
    }

    // 2. Every root the interpolated curve shows is solved: each evaluation
    // joins the curve, and the interpolated root next to it is the next
    // point (a secant step along every droplet's own law; the plain secant
    // once two points of the solution lie on one branch), until the next
    // step is within a tenth of the final bracket, or two evaluated points
    // of opposite signs, on one branch, close it. Touches and teeth are
    // evaluated, and the curve looked at again.
    struct Found {
        double u = 0, y = INFINITY;
        AlphaRoot root;
        bool touch = false;  // a turn that meets the observation, no sign change seen
    };
    std::vector<Found> roots;
    auto known = [&](double u) {
        for (const Found& r : roots)
            if (std::fabs(r.u - u) <= 1e-3) return true;
        return false;
    };
    // the interval of the curve holding u
    auto interval_of = [&](double u) {
        std::size_t k = 0;
        while (k + 2 < curve.size() && curve[k + 1].u <= u) ++k;
        return k;
    };
    // an interval between solved points as narrow as the search's final
    // bracket: what lies in it is resolved
    auto closed = [&](std::size_t k) {
        const CurvePoint &a = curve[k], &b = curve[k + 1];
        return a.solved && b.solved && std::exp(b.u) - std::exp(a.u) <= alpha_search::fit_width(std::exp(a.u));
    };
    // A jump across the observation is followed as a root is: the
    // interpolation may put a droplet's crossing of the cut on the wrong
    // side of a root (with a strong uptake a droplet may even leave the
    // counted ones as alpha grows), and only evaluated points beside it
    // tell. Its nearest point is kept where no root is found.
    std::vector<Found> jump_points;
    auto solve = [&](double u0) -> bool {
        double u = u0, width_before = INFINITY;
        Found best;
        int stalls = 0;
        double u_before = NAN, y_before = NAN;  // the solution's point before, on the same branch
        long regime_before = -1;
        for (int it = 0; it < 40; ++it) {
            const CurvePoint* p = settled_at(u);
            if (!p) return false;
            const double y = p->y;
            const long regime = regime_of(p->d);
            if (std::fabs(y) < std::fabs(best.y)) best.u = u, best.y = y, best.root = root_here(std::exp(u));
            if (std::fabs(y) <= ROOT_EXACT) break;
            // the nearest interpolated root in the two intervals beside the
            // point, else the nearest jump across the observation
            const std::size_t at = interval_of(u);
            double next = NAN, dist = INFINITY, next_jump = NAN, dist_jump = INFINITY;
            std::size_t next_k = 0, jump_k = 0;
            for (std::size_t k = at > 0 ? at - 1 : 0; k <= std::min(at + 1, curve.size() - 2); ++k) {
                std::vector<CurveStats> w;
                walk(curve, k, w);
                for (std::size_t j = 0; j + 1 < w.size(); ++j) {
                    const CurveStats &a = w[j], &b = w[j + 1];
                    if ((a.y > 0) == (b.y > 0)) continue;
                    if (a.regime == b.regime) {
                        const double r = a.u - a.y * (b.u - a.u) / (b.y - a.y);
                        if (std::fabs(r - u) < dist) dist = std::fabs(r - u), next = r, next_k = k;
                    } else {
                        const double r = 0.5 * (a.u + b.u);
                        if (std::fabs(r - u) < dist_jump) dist_jump = std::fabs(r - u), next_jump = r, jump_k = k;
                    }
                }
            }
            const bool to_root = !std::isnan(next);
            if (std::isnan(next)) next = next_jump, next_k = jump_k;
            if (std::isnan(next)) break;  // nothing beside it
            // A scan's point is settled loosely (its diameter to some 5e-4):
            // where the curve is that flat, it may show a root on the wrong
            // side. The interval's ends are settled before its root is
            // believed, and the step looked at again.
            {
                bool settled_ends = true;
                for (std::size_t e : {next_k, next_k + 1})
                    if (!curve[e].solved) {
                        if (!settled_at(curve[e].u)) return false;
                        settled_ends = false;
                        break;
                    }
                if (!settled_ends) continue;
            }
            if (closed(next_k)) break;
            const CurvePoint &a = curve[next_k], &b = curve[next_k + 1];
            const double width = b.u - a.u;
            // (bisection where the steps creep)
            stalls = width > 0.5 * width_before ? stalls + 1 : 0;
            width_before = width;
            if (stalls >= 3) {
                next = 0.5 * (a.u + b.u), stalls = 0;
            } else {
                if (regime == regime_before && y != y_before) {
                    // two points of the solution on one branch: the plain
                    // secant through them, superlinear where the
                    // interpolation towards a far point converges only
                    // linearly
                    const double s = u - y * (u - u_before) / (y - y_before);
                    if (s > a.u && s < b.u) next = s;
                }
                // a root located within a tenth of the final bracket: the
                // point is the root (where the curve is flat, this and not
                // the error's size tells)
                if (to_root && std::fabs(next - u) <= 0.1 * alpha_search::fit_width(std::exp(u)) / std::exp(u)) break;
            }
            next = std::clamp(next, a.u + 1e-3 * width, b.u - 1e-3 * width);
            if (next == u) break;
            u_before = u, y_before = y, regime_before = regime;
            u = next;
        }
        if (!std::isfinite(best.y)) return true;
        // a root's settled diameter meets the observation; a point that
        // does not is kept as a jump's (the counted mean jumps across it)
        if (std::fabs(best.y) <= ROOT_DAVG_LIMIT) {
            if (!known(best.u)) roots.push_back(best);
        } else {
            jump_points.push_back(best);
        }
        return true;
    };
    std::vector<double> touched, tried, teeth, looked;
    // A point settled where the curve turns, or in a tooth or a hump, that
    // meets the observation within the couplings' noise is a root: the
    // curve touches the observation there.
    auto settled_point = [&](double u) -> bool {
        const CurvePoint* p = settled_at(u);
        if (!p) return false;
        if (std::fabs(p->y) <= ROOT_TOUCH && !known(u)) {
            Found f;
            f.u = u, f.y = p->y, f.root = root_here(std::exp(u)), f.touch = true;
            roots.push_back(f);
        }
        return true;
    };
    auto near_any = [](const std::vector<double>& v, double u, double d) {
        for (double t : v)
            if (std::fabs(t - u) <= d) return true;
        return false;
    };
    for (int round = 0; round < 200; ++round) {
        bool any = false;
        for (const Feature& x : features(curve)) {
            if (x.kind == Feature::ROOT || x.kind == Feature::JUMP) {
                if (known(x.u) || closed(x.k) || near_any(tried, x.u, 1e-3)) continue;
                // (a root solved inside this interval of settled ends is its
                // root; one at an end is its neighbour's, and the interval
                // may hold more: a sawtooth of the counted mean)
                bool found_here = false;
                for (const Found& r : roots)
                    found_here = found_here || (r.u > curve[x.k].u && r.u < curve[x.k + 1].u && curve[x.k].solved &&
                                                curve[x.k + 1].solved);
                if (found_here) continue;
                tried.push_back(x.u);
                if (!solve(x.u)) return;
                any = true;
            } else if (x.kind == Feature::TOOTH) {
                if (known(x.u) || near_any(teeth, x.u, 1e-3)) continue;
                teeth.push_back(x.u);
                if (!settled_point(x.u)) return;
                any = true;
            } else {
                // A turn or branch end at an evaluated point is first
                // evaluated at the fit's tolerances (a scan's point), then
                // looked at inside the interval beside it, where a hump too
                // narrow for the interpolation may hide two roots. A turn
                // between points is evaluated where the interpolation puts
                // it, and so becomes a turn at a point, or none.
                const CurvePoint &a = curve[x.k], &b = curve[x.k + 1];
                const CurvePoint* at = x.u == a.u ? &a : x.u == b.u ? &b : nullptr;
                if (!(at && at->solved) && near_any(touched, x.u, 0.02)) continue;
                if (at && at->solved) {
                    // the intervals beside it not yet looked into, the wider first
                    const std::size_t i = static_cast<std::size_t>(at - curve.data());
                    double mid = NAN, du = HUMP_WIDTH;
                    for (std::size_t k : {i - 1, i}) {
                        if (k + 1 >= curve.size() || (i == 0 && k != i)) continue;
                        const double m = 0.5 * (curve[k].u + curve[k + 1].u), w = curve[k + 1].u - curve[k].u;
                        if (w > du && !closed(k) && !near_any(looked, m, 0.0)) mid = m, du = w;
                    }
                    if (std::isnan(mid)) {
                        touched.push_back(x.u);
                        continue;
                    }
                    looked.push_back(mid);
                    if (!settled_point(mid)) return;
                } else {
                    if (!at) touched.push_back(x.u);
                    if (!settled_point(x.u)) return;
                }
                any = true;
            }
            break;  // (the curve has changed: its features are looked at again)
        }
        if (!any) break;
    }
    // a touch next to a root solved since (within TOUCH_SPAN) is that root
    roots.erase(std::remove_if(roots.begin(), roots.end(),
                               [&](const Found& t) {
                                   if (!t.touch) return false;
                                   for (const Found& r : roots)
                                       if (!r.touch && std::fabs(r.u - t.u) <= TOUCH_SPAN) return true;
                                   return false;
                               }),
                roots.end());
    std::sort(roots.begin(), roots.end(), [](const Found& a, const Found& b) { return a.u < b.u; });
    // No root: the observation lies in a jump of the counted mean (its
    // nearest point is the fit, flagged), or beyond the whole range.
    if (roots.empty() && !jump_points.empty()) {
        const Found* best = &jump_points[0];
        for (const Found& j : jump_points)
            if (std::fabs(j.y) < std::fabs(best->y)) best = &j;
        roots.push_back(*best);
    }
    if (roots.empty()) {
        bool above = true, below = true;
        for (const CurvePoint& p : curve) above = above && p.y > 0, below = below && p.y <= 0;
        iaerr = above ? ALPHA_ALWAYS_LARGER : below ? ALPHA_ALWAYS_SMALLER : ALPHA_NO_CONVERGENCE;
        return;
    }
    for (const Found& r : roots) out.roots.push_back(r.root);
    // the fit: the root whose CCN and spread agree best with the observation
    std::size_t best = 0;
    for (std::size_t k = 1; k < out.roots.size(); ++k)
        if (root_misfit(out.roots[k], aerparsaq.ccno, aerparsaq.davgo, aerparsaq.sigo).mismatch() <
            root_misfit(out.roots[best], aerparsaq.ccno, aerparsaq.davgo, aerparsaq.sigo).mismatch())
            best = k;
    out.chosen = static_cast<int>(best);
    if (out.roots.size() > 1) out.flag |= ROOTS_SEVERAL;
    // the fit's branch: from the turn or jump of the curve before it to the
    // one after it (the range where there is one root)
    {
        const double ur = roots[best].u;
        std::vector<CurveStats> w;
        std::vector<std::size_t> k_of;
        walk_all(curve, w, k_of);
        std::size_t j = 0;
        while (j + 1 < w.size() && w[j + 1].u <= ur) ++j;
        std::size_t lo = j, hi = std::min(j + 1, w.size() - 1);
        const bool rising = w[hi].y >= w[lo].y;
        auto same_way = [&](const CurveStats& a, const CurveStats& b) {
            return a.regime == b.regime && (rising ? b.y >= a.y : b.y <= a.y);
        };
        while (lo > 0 && same_way(w[lo - 1], w[lo])) --lo;
        while (hi + 1 < w.size() && same_way(w[hi], w[hi + 1])) ++hi;
        out.branch_lo = std::max(amn, std::exp(w[lo > 0 ? lo - 1 : 0].u));
        out.branch_hi = std::min(amx, std::exp(w[std::min(hi + 1, w.size() - 1)].u));
        if (out.roots.size() == 1) out.branch_lo = amn, out.branch_hi = amx;
    }
    // A fit whose predicted mean diameter, as the result file writes it (7
    // digits), is the same FLAT_SPAN below and above it cannot be told from
    // its neighbours (with OPCFIT=T, a few droplets inside one bin of the
    // counter report that bin's middle whatever their size). Looked at
    // where the curve beside the fit is that flat.
    {
        const double ur = roots[best].u;
        auto digits = [](double d) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.6E", d);
            return std::string(buf);
        };
        const std::size_t k = interval_of(ur);
        const CurvePoint &a = curve[k], &b = curve[k + 1];
        const double slope = std::fabs(b.y - a.y) / std::max(b.u - a.u, 1e-12);
        if (slope * FLAT_SPAN < FLAT_LOOK) {
            const double d_fit = out.roots[best].davg;
            const long n0 = n_eval;
            bool flat = true;
            for (double f : {-1.0, 1.0}) {
                const double u = std::clamp(ur + f * FLAT_SPAN, umn, umx);
                if (u == ur) continue;
                const CurvePoint* p = settled_at(u);
                if (!p) return;
                double ccn = 0, davg = 0, sig = 0;
                droplet_statistics(p->n.data(), p->d.data(), static_cast<int>(p->d.size()), ccn, davg, sig);
                flat = flat && digits(davg) == digits(d_fit);
            }
            if (flat) out.flag |= ROOTS_FLAT;
            if (n_eval != n0) last_u = NAN;  // (the records hold another point now)
        }
    }
    // the records hold the last evaluation: the fit, evaluated again unless
    // it was the last
    if (last_solved && last_u == roots[best].u) {
        errdist = roots[best].y, iaerr = last_iaerr;
        modelio.alphak = out.roots[best].alpha;
    } else {
        const CurvePoint* p = evaluate_at(roots[best].u, true);
        if (!p) return;
        errdist = p->y;
    }
    if (iaerr != ALPHA_OK) return;
    out.roots[best] = root_here(modelio.alphak);
    const AlphaRoot& fit = out.roots[static_cast<std::size_t>(out.chosen)];
    if (root_misfit(fit, aerparsaq.ccno, aerparsaq.davgo, aerparsaq.sigo).disagrees()) out.flag |= ROOTS_DISAGREE;
}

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
