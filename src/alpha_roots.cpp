// Every root of a fit (ACCURATE=T): the curve of the predicted mean
// diameter against alpha read off the droplets, a scan of the whole range,
// then every root, jump, tooth and turn the curve shows solved or looked at,
// each root settled before it is believed, and the choice among them.
#include "CALCALPHA_DEPL.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common.h"
#include "fortran_format.h"
#include "records.h"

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


namespace {

// The outlet droplets of an evaluation.
Array1<double, MAXDAQ> daqvec, dnvec;

// A root found: where (ln alpha), its relative diameter error and the
// predictions there.
struct Found {
    double u = 0, y = INFINITY;
    AlphaRoot root;
    bool touch = false;  // a turn that meets the observation, no sign change seen
};

// The search of one run's roots over [ALPHAMN=, ALPHAMX=]: the records hold
// its last evaluation.
class RootSearch {
public:
    RootSearch(double& ss, int& iaerr, int idnro, RootsOutcome& out)
        : ss_(ss), iaerr_(iaerr), idnro_(idnro), out_(out), amn_(io_opts1.alphamn), amx_(io_opts1.alphamx),
          umn_(std::log(amn_)), umx_(std::log(amx_)) {}
    // False where an evaluation failed (iaerr says how) or no root was found.
    bool run(double& errdist);

private:
    double& ss_;
    int& iaerr_;
    const int idnro_;
    RootsOutcome& out_;
    const double amn_, amx_, umn_, umx_;
    std::vector<CurvePoint> curve_;
    double last_u_ = NAN;  // the last evaluation, which the records hold
    bool last_solved_ = false;
    int last_iaerr_ = ALPHA_OK;
    std::vector<Found> roots_;
    // A jump across the observation is followed as a root is: the
    // interpolation may put a droplet's crossing of the cut on the wrong
    // side of a root (with a strong uptake a droplet may even leave the
    // counted ones as alpha grows), and only evaluated points beside it
    // tell. Its nearest point is kept where no root is found.
    std::vector<Found> jump_points_;
    std::vector<double> touched_, tried_, teeth_, looked_;

    const CurvePoint* evaluate_at(double u, bool solved);
    const CurvePoint* settled_at(double u);
    bool scan();
    bool refine_interval(std::size_t& k, bool& more);
    bool known(double u) const;
    std::size_t interval_of(double u) const;
    bool closed(std::size_t k) const;
    bool nearest_crossing(double u, double& next, std::size_t& next_k, bool& to_root) const;
    bool settle_ends(std::size_t k, bool& were_settled);
    bool solve(double u0);
    void keep(const Found& best);
    bool settled_point(double u);
    enum Look { SKIPPED, LOOKED, FAILED };
    bool explore();
    Look look_at(const Feature& x);
    Look look_at_turn(const Feature& x);
    void keep_roots();
    std::size_t choose();
    void set_branch(std::size_t best);
    bool look_for_flatness(std::size_t best);
    bool end_at_fit(std::size_t best, double& errdist);
};

// One evaluation joins the curve, its coupling started from the uptake
// interpolated between the nearest points (the coupling settles to the
// same uptake from any start); a solved point replaces a scan's at its u.
const CurvePoint* RootSearch::evaluate_at(double u, bool solved) {
    CurvePoint p;
    p.u = u, p.solved = solved;
    {
        auto hi = std::lower_bound(curve_.begin(), curve_.end(), u,
                                   [](const CurvePoint& q, double v) { return q.u < v; });
        const CurvePoint* a = hi != curve_.begin() ? &*(hi - 1) : nullptr;
        const CurvePoint* b = hi != curve_.end() ? &*hi : nullptr;
        std::vector<double> guess;
        if (a && b && a->uptake.size() == b->uptake.size() && b->u > a->u) {
            const double t = (u - a->u) / (b->u - a->u);
            guess.resize(a->uptake.size());
            for (std::size_t i = 0; i < guess.size(); ++i) guess[i] = a->uptake[i] + t * (b->uptake[i] - a->uptake[i]);
        } else if (a || b) {
            guess = (a ? a : b)->uptake;
        }
        start_coupling_from(std::move(guess));
    }
    // (the scan's points settled loosely: they only guide the search,
    // and their error stays far below the interpolation's)
    {
        UptakeTolerance tol(solved ? ACCURATE_UPTAKE_TOLERANCE : SCAN_UPTAKE_TOLERANCE);
        calcs(std::exp(u), p.y, ss_, iaerr_, idnro_, 2);
    }
    if (iaerr_ == ALPHA_FIELD_NOT_FOUND) return nullptr;
    last_u_ = u, last_solved_ = solved, last_iaerr_ = iaerr_;
    const int k = gather_droplets(daqvec, dnvec);
    p.d.assign(daqvec.data(), daqvec.data() + k);
    p.n.assign(dnvec.data(), dnvec.data() + k);
    p.uptake = settled_uptake();
    auto at = std::lower_bound(curve_.begin(), curve_.end(), u, [](const CurvePoint& q, double v) { return q.u < v; });
    if (at != curve_.end() && at->u == u) {
        if (solved) *at = std::move(p);
        return &*at;
    }
    return &*curve_.insert(at, std::move(p));
}

// The point at u settled to the final tolerance: the curve's own where it
// is, else evaluated (a scan's point at u is settled anew).
const CurvePoint* RootSearch::settled_at(double u) {
    auto at = std::lower_bound(curve_.begin(), curve_.end(), u, [](const CurvePoint& q, double v) { return q.u < v; });
    if (at != curve_.end() && at->u == u && at->solved) return &*at;
    return evaluate_at(u, true);
}

// The scan: coarse over the whole range, then finer wherever the
// interpolated curve comes near the observation, and finer still where
// droplets cross the cut there (a tooth of the counted mean may rise to
// the observation between two points, and a droplet's interpolated
// crossing is least certain where it activates between them).
bool RootSearch::scan() {
    const int n0 = std::max(2, static_cast<int>(std::ceil((umx_ - umn_) / SCAN_COARSE - 1e-9)));
    for (int k = 0; k <= n0; ++k)
        if (!evaluate_at(k == n0 ? umx_ : umn_ + k * (umx_ - umn_) / n0, false)) return false;
    for (bool more = true; more;) {
        more = false;
        for (std::size_t k = 0; k + 1 < curve_.size(); ++k)
            if (!refine_interval(k, more)) return false;
    }
    return true;
}

// Interval k of the scan halved where droplets cross the cut near the
// observation, or where the curve comes within the interpolation's error
// of it without crossing it (two roots may hide there).
bool RootSearch::refine_interval(std::size_t& k, bool& more) {
    const double du = curve_[k + 1].u - curve_[k].u;
    if (du <= SCAN_FINEST * 1.001) return true;
    std::vector<CurveStats> w;
    walk(curve_, k, w);
    double lo = INFINITY, hi = -INFINITY;
    bool jumps = false;
    for (const CurveStats& q : w) lo = std::min(lo, q.y), hi = std::max(hi, q.y);
    for (std::size_t j = 0; j + 1 < w.size(); ++j) jumps = jumps || w[j].regime != w[j + 1].regime;
    const bool near = lo < SCAN_NEAR && hi > -SCAN_NEAR;
    bool refine = false;
    if (jumps) {
        refine = near;
    } else if (!(lo < 0 && hi > 0)) {
        double m = INFINITY;
        for (const CurveStats& q : w) m = std::min(m, std::fabs(q.y));
        refine = m < interpolation_error(curve_, k);
    }
    if (!refine) return true;
    if (!evaluate_at(0.5 * (curve_[k].u + curve_[k + 1].u), false)) return false;
    more = true;
    ++k;
    return true;
}

bool RootSearch::known(double u) const {
    for (const Found& r : roots_)
        if (std::fabs(r.u - u) <= 1e-3) return true;
    return false;
}

// The interval of the curve holding u.
std::size_t RootSearch::interval_of(double u) const {
    std::size_t k = 0;
    while (k + 2 < curve_.size() && curve_[k + 1].u <= u) ++k;
    return k;
}

// An interval between solved points as narrow as the search's final
// bracket: what lies in it is resolved.
bool RootSearch::closed(std::size_t k) const {
    const CurvePoint &a = curve_[k], &b = curve_[k + 1];
    return a.solved && b.solved && std::exp(b.u) - std::exp(a.u) <= alpha_search::fit_width(std::exp(a.u));
}

// The nearest interpolated root in the two intervals beside u (to_root),
// else the nearest jump across the observation; false where neither.
bool RootSearch::nearest_crossing(double u, double& next, std::size_t& next_k, bool& to_root) const {
    const std::size_t at = interval_of(u);
    double dist = INFINITY, next_jump = NAN, dist_jump = INFINITY;
    std::size_t jump_k = 0;
    next = NAN;
    for (std::size_t k = at > 0 ? at - 1 : 0; k <= std::min(at + 1, curve_.size() - 2); ++k) {
        std::vector<CurveStats> w;
        walk(curve_, k, w);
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
    to_root = !std::isnan(next);
    if (!to_root) next = next_jump, next_k = jump_k;
    return !std::isnan(next);
}

// A scan's point is settled loosely (its diameter to some 5e-4): where the
// curve is that flat, it may show a root on the wrong side. The ends of
// interval k are settled before its root is believed (were_settled false:
// one was settled now, and the step is to be looked at again).
bool RootSearch::settle_ends(std::size_t k, bool& were_settled) {
    were_settled = true;
    for (std::size_t e : {k, k + 1})
        if (!curve_[e].solved) {
            were_settled = false;
            return settled_at(curve_[e].u) != nullptr;
        }
    return true;
}

// Solves the root (or follows the jump) next to u0: each evaluation joins
// the curve, and the interpolated root next to it is the next point (a step
// along every droplet's own law), or, once two points of the solution lie
// on one branch, the plain secant through them; bisection where the steps
// creep. A root is located when the next step is within a tenth of the
// final bracket.
bool RootSearch::solve(double u0) {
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
        double next = NAN;
        std::size_t next_k = 0;
        bool to_root = false;
        if (!nearest_crossing(u, next, next_k, to_root)) break;  // nothing beside it
        bool were_settled = true;
        if (!settle_ends(next_k, were_settled)) return false;
        if (!were_settled) continue;
        if (closed(next_k)) break;
        const CurvePoint &a = curve_[next_k], &b = curve_[next_k + 1];
        const double width = b.u - a.u;
        stalls = width > 0.5 * width_before ? stalls + 1 : 0;
        width_before = width;
        if (stalls >= 3) {
            next = 0.5 * (a.u + b.u), stalls = 0;
        } else {
            if (regime == regime_before && y != y_before) {
                // the plain secant, superlinear where the interpolation
                // towards a far point converges only linearly
                const double s = u - y * (u - u_before) / (y - y_before);
                if (s > a.u && s < b.u) next = s;
            }
            // a root located within a tenth of the final bracket: the point
            // is the root (where the curve is flat, this and not the error's
            // size tells)
            if (to_root && std::fabs(next - u) <= 0.1 * alpha_search::fit_width(std::exp(u)) / std::exp(u)) break;
        }
        next = std::clamp(next, a.u + 1e-3 * width, b.u - 1e-3 * width);
        if (next == u) break;
        u_before = u, y_before = y, regime_before = regime;
        u = next;
    }
    if (std::isfinite(best.y)) keep(best);
    return true;
}

// A root's settled diameter meets the observation; a point that does not is
// kept as a jump's (the counted mean jumps across it).
void RootSearch::keep(const Found& best) {
    if (std::fabs(best.y) <= ROOT_DAVG_LIMIT) {
        if (!known(best.u)) roots_.push_back(best);
    } else {
        jump_points_.push_back(best);
    }
}

// A point settled where the curve turns, or in a tooth or a hump, that
// meets the observation within the couplings' noise is a root: the curve
// touches the observation there.
bool RootSearch::settled_point(double u) {
    const CurvePoint* p = settled_at(u);
    if (!p) return false;
    if (std::fabs(p->y) <= ROOT_TOUCH && !known(u)) {
        Found f;
        f.u = u, f.y = p->y, f.root = root_here(std::exp(u)), f.touch = true;
        roots_.push_back(f);
    }
    return true;
}

bool near_any(const std::vector<double>& v, double u, double d) {
    for (double t : v)
        if (std::fabs(t - u) <= d) return true;
    return false;
}

// Every feature of the curve is looked at, the first new one each round
// (the curve changes with it), until none is left.
bool RootSearch::explore() {
    for (int round = 0; round < 200; ++round) {
        bool any = false;
        for (const Feature& x : features(curve_)) {
            const Look l = look_at(x);
            if (l == FAILED) return false;
            if (l == LOOKED) {
                any = true;
                break;
            }
        }
        if (!any) break;
    }
    return true;
}

// Roots and jumps are solved, teeth evaluated, turns looked at.
RootSearch::Look RootSearch::look_at(const Feature& x) {
    if (x.kind == Feature::ROOT || x.kind == Feature::JUMP) {
        if (known(x.u) || closed(x.k) || near_any(tried_, x.u, 1e-3)) return SKIPPED;
        // (a root solved inside this interval of settled ends is its root;
        // one at an end is its neighbour's, and the interval may hold more:
        // a sawtooth of the counted mean)
        for (const Found& r : roots_)
            if (r.u > curve_[x.k].u && r.u < curve_[x.k + 1].u && curve_[x.k].solved && curve_[x.k + 1].solved)
                return SKIPPED;
        tried_.push_back(x.u);
        return solve(x.u) ? LOOKED : FAILED;
    }
    if (x.kind == Feature::TOOTH) {
        if (known(x.u) || near_any(teeth_, x.u, 1e-3)) return SKIPPED;
        teeth_.push_back(x.u);
        return settled_point(x.u) ? LOOKED : FAILED;
    }
    return look_at_turn(x);
}

// A turn or branch end at an evaluated point is first evaluated at the
// fit's tolerances (a scan's point), then looked at inside the intervals
// beside it, the wider first, where a hump too narrow for the
// interpolation may hide two roots. A turn between points is evaluated
// where the interpolation puts it, and so becomes a turn at a point, or
// none.
RootSearch::Look RootSearch::look_at_turn(const Feature& x) {
    const CurvePoint &a = curve_[x.k], &b = curve_[x.k + 1];
    const CurvePoint* at = x.u == a.u ? &a : x.u == b.u ? &b : nullptr;
    if (!(at && at->solved)) {
        if (near_any(touched_, x.u, 0.02)) return SKIPPED;
        if (!at) touched_.push_back(x.u);
        return settled_point(x.u) ? LOOKED : FAILED;
    }
    const std::size_t i = static_cast<std::size_t>(at - curve_.data());
    double mid = NAN, du = HUMP_WIDTH;
    for (std::size_t k : {i - 1, i}) {
        if (k + 1 >= curve_.size() || (i == 0 && k != i)) continue;
        const double m = 0.5 * (curve_[k].u + curve_[k + 1].u), w = curve_[k + 1].u - curve_[k].u;
        if (w > du && !closed(k) && !near_any(looked_, m, 0.0)) mid = m, du = w;
    }
    if (std::isnan(mid)) {
        touched_.push_back(x.u);
        return SKIPPED;
    }
    looked_.push_back(mid);
    return settled_point(mid) ? LOOKED : FAILED;
}

// The roots in ascending alpha: a touch next to a root solved since
// (within TOUCH_SPAN) is that root; with none, the point of a jump nearest
// the observation (the observation lies in a jump of the counted mean).
void RootSearch::keep_roots() {
    roots_.erase(std::remove_if(roots_.begin(), roots_.end(),
                                [&](const Found& t) {
                                    if (!t.touch) return false;
                                    for (const Found& r : roots_)
                                        if (!r.touch && std::fabs(r.u - t.u) <= TOUCH_SPAN) return true;
                                    return false;
                                }),
                 roots_.end());
    std::sort(roots_.begin(), roots_.end(), [](const Found& a, const Found& b) { return a.u < b.u; });
    if (roots_.empty() && !jump_points_.empty()) {
        const Found* best = &jump_points_[0];
        for (const Found& j : jump_points_)
            if (std::fabs(j.y) < std::fabs(best->y)) best = &j;
        roots_.push_back(*best);
    }
}

// The fit: the root whose CCN and spread agree best with the observation.
std::size_t RootSearch::choose() {
    for (const Found& r : roots_) out_.roots.push_back(r.root);
    std::size_t best = 0;
    for (std::size_t k = 1; k < out_.roots.size(); ++k)
        if (root_misfit(out_.roots[k], aerparsaq.ccno, aerparsaq.davgo, aerparsaq.sigo).mismatch() <
            root_misfit(out_.roots[best], aerparsaq.ccno, aerparsaq.davgo, aerparsaq.sigo).mismatch())
            best = k;
    out_.chosen = static_cast<int>(best);
    if (out_.roots.size() > 1) out_.flag |= ROOTS_SEVERAL;
    return best;
}

// The fit's branch: from the turn or jump of the curve before it to the one
// after it (the range where there is one root).
void RootSearch::set_branch(std::size_t best) {
    const double ur = roots_[best].u;
    std::vector<CurveStats> w;
    std::vector<std::size_t> k_of;
    walk_all(curve_, w, k_of);
    std::size_t j = 0;
    while (j + 1 < w.size() && w[j + 1].u <= ur) ++j;
    std::size_t lo = j, hi = std::min(j + 1, w.size() - 1);
    const bool rising = w[hi].y >= w[lo].y;
    auto same_way = [&](const CurveStats& a, const CurveStats& b) {
        return a.regime == b.regime && (rising ? b.y >= a.y : b.y <= a.y);
    };
    while (lo > 0 && same_way(w[lo - 1], w[lo])) --lo;
    while (hi + 1 < w.size() && same_way(w[hi], w[hi + 1])) ++hi;
    out_.branch_lo = std::max(amn_, std::exp(w[lo > 0 ? lo - 1 : 0].u));
    out_.branch_hi = std::min(amx_, std::exp(w[std::min(hi + 1, w.size() - 1)].u));
    if (out_.roots.size() == 1) out_.branch_lo = amn_, out_.branch_hi = amx_;
}

// A fit whose predicted mean diameter, as the result file writes it (7
// digits), is the same FLAT_SPAN below and above it cannot be told from its
// neighbours (with OPCFIT=T, a few droplets inside one bin of the counter
// report that bin's middle whatever their size). Looked at where the curve
// beside the fit is that flat.
bool RootSearch::look_for_flatness(std::size_t best) {
    const double ur = roots_[best].u;
    auto digits = [](double d) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.6E", d);
        return std::string(buf);
    };
    const std::size_t k = interval_of(ur);
    const CurvePoint &a = curve_[k], &b = curve_[k + 1];
    const double slope = std::fabs(b.y - a.y) / std::max(b.u - a.u, 1e-12);
    if (slope * FLAT_SPAN >= FLAT_LOOK) return true;
    const double d_fit = out_.roots[best].davg;
    const long n0 = alpha_evaluations();
    bool flat = true;
    for (double f : {-1.0, 1.0}) {
        const double u = std::clamp(ur + f * FLAT_SPAN, umn_, umx_);
        if (u == ur) continue;
        const CurvePoint* p = settled_at(u);
        if (!p) return false;
        double ccn = 0, davg = 0, sig = 0;
        droplet_statistics(p->n.data(), p->d.data(), static_cast<int>(p->d.size()), ccn, davg, sig);
        flat = flat && digits(davg) == digits(d_fit);
    }
    if (flat) out_.flag |= ROOTS_FLAT;
    if (alpha_evaluations() != n0) last_u_ = NAN;  // (the records hold another point now)
    return true;
}

// The records hold the fit: its evaluation again unless it was the last.
bool RootSearch::end_at_fit(std::size_t best, double& errdist) {
    if (last_solved_ && last_u_ == roots_[best].u) {
        errdist = roots_[best].y, iaerr_ = last_iaerr_;
        modelio.alphak = out_.roots[best].alpha;
    } else {
        const CurvePoint* p = evaluate_at(roots_[best].u, true);
        if (!p) return false;
        errdist = p->y;
    }
    if (iaerr_ != ALPHA_OK) return false;
    out_.roots[best] = root_here(modelio.alphak);
    const AlphaRoot& fit = out_.roots[static_cast<std::size_t>(out_.chosen)];
    if (root_misfit(fit, aerparsaq.ccno, aerparsaq.davgo, aerparsaq.sigo).disagrees()) out_.flag |= ROOTS_DISAGREE;
    return true;
}

// The particle-free field and the droplets grown in it at the range's lower
// end; every evaluation then feeds the uptake back (it moves the mean by up
// to some tens of per cent in a dense aerosol). Then the scan, every
// feature it shows, and the choice.
bool RootSearch::run(double& errdist) {
    {
        int k = 0;
        iaerr_ = alpha_search::evaluate(amn_, ss_, 2, k, -1, true);
        if (iaerr_ == ALPHA_FIELD_NOT_FOUND) return false;
    }
    if (!scan() || !explore()) return false;
    keep_roots();
    if (roots_.empty()) {
        bool above = true, below = true;
        for (const CurvePoint& p : curve_) above = above && p.y > 0, below = below && p.y <= 0;
        iaerr_ = above ? ALPHA_ALWAYS_LARGER : below ? ALPHA_ALWAYS_SMALLER : ALPHA_NO_CONVERGENCE;
        return false;
    }
    const std::size_t best = choose();
    set_branch(best);
    return look_for_flatness(best) && end_at_fit(best, errdist);
}

}  // namespace

void calcalpha_roots(double& ss, double& errdist, int& iaerr, int idnro) {
    g_roots = {};
    if (!alpha_search::start_search(ss, errdist, iaerr)) return;
    RootSearch(ss, iaerr, idnro, g_roots).run(errdist);
}
