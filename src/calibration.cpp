#include "calibration.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <utility>

#include "CALCALPHA_DEPL.h"
#include "CFD_PROBd.h"
#include "GROWCCN.h"
#include "common.h"
#include "console.h"
#include "fortran_format.h"
#include "records.h"
#include "textfile.h"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// ------------------------------------------------------------- the file

std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == ',' || c == '\r') {
            if (!cur.empty()) out.push_back(cur), cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

bool parse_int(const std::string& t, int& v) {
    char* end = nullptr;
    errno = 0;
    const long x = std::strtol(t.c_str(), &end, 10);
    if (end == t.c_str() || *end != '\0' || errno != 0 || x < -2147483647L || x > 2147483647L) return false;
    v = static_cast<int>(x);
    return true;
}

// Optional sign, then digits only.
bool is_integer_text(const std::string& t) {
    std::size_t i = t[0] == '+' || t[0] == '-' ? 1 : 0;
    return i < t.size() && t.find_first_not_of("0123456789", i) == std::string::npos;
}

// The RunIDs that the I6 column of PREFIX.cal prints.
constexpr int MIN_RUN_ID = -99999, MAX_RUN_ID = 999999;

bool parse_real(const std::string& t, double& v) {
    char* end = nullptr;
    v = std::strtod(t.c_str(), &end);
    return end != t.c_str() && *end == '\0' && std::isfinite(v);
}

[[noreturn]] void bad_record(const std::string& path, int line, const std::string& what) {
    stop_program("Calibration file " + path + ", line " + std::to_string(line) + ": " + what + " - Abort.");
}

// ------------------------------------------------------ the model's d50

// Dry diameters of the first growth pass, m: wide enough for ammonium
// sulphate from 0.05 to 2 % supersaturation, and for haze that reaches the
// counter's cut unactivated.
constexpr int COARSE_SECTIONS = 40;
constexpr double COARSE_MIN = 5e-9, COARSE_MAX = 1e-6;
// Refinement: each trajectory's bracket gets REFINE_POINTS inner points per
// pass, REFINE_PASSES times (a bracket of 14 % in diameter shrinks to 0.1 %).
constexpr int REFINE_POINTS = 4, REFINE_PASSES = 3;

void set_sections(const std::vector<double>& d, double kappa, double alpha = 1.0) {
    auto& ad = aerparsd;
    ad.nsec = static_cast<int>(d.size());
    ad.ntdry = 0;
    for (int k = 1; k <= ad.nsec; ++k) {
        ad.dpdry(k) = d[static_cast<std::size_t>(k - 1)];
        ad.kappavec(k) = kappa;
        ad.alphavec(k) = alpha;  // activation: the reference's uptake taken as unhindered
        ad.ndry(k) = 1e6;      // any number: only fractions are used
        ad.ntdry += ad.ndry(k);
    }
}

// Where the outlet diameter of one trajectory crosses the cut: between the
// dry diameters lo and hi (outlet diameters dlo < cut <= dhi).
struct Bracket {
    double lo = 0, hi = 0, dlo = 0, dhi = 0;
    bool open = false;        // a crossing to refine
    double critical = INF;    // the dry diameter where it crosses (m)
};

// Sets up the record's conditions in the records.
void set_conditions(const CalRecord& r) {
    auto& fp = fldprops;
    fp.qobs = r.q_lmin / 60000.0;
    fp.pobs = r.p_mbar * 100.0;
    fp.sarobs = r.sar;
    fp.tinobs = r.tin;
    fp.tminobs = r.tmin;
    fp.tmaxobs = r.tmax;
    fp.ssobs = NOT_GIVEN;
}

// The particle-free field at efficiency eta, and the current sections grown
// in it (calibration aerosol is dilute: no vapour depletion); false when it
// cannot be computed.
bool field_at(const CalRecord& r, double eta, double& sref) {
    set_conditions(r);
    const double keep = io_opts1.walleff;
    const bool depl = io_opts1.calcssdepl;
    io_opts1.walleff = eta;
    io_opts1.calcssdepl = false;
    double ss = SSREF_NONE;
    int ierr = FIELD_OK;
    calcssflddepl(ss, ierr, 1, 1.0, FINAL_FIELD_TOLERANCE);
    io_opts1.walleff = keep;
    io_opts1.calcssdepl = depl;
    sref = fldprops.ssfld;
    return ierr == FIELD_OK && sref > 0;
}

// The particle-free field's peak supersaturation (%) of the record's setting
// at efficiency eta; NaN where it cannot be computed.
double sref_at(const CalRecord& r, double eta) {
    set_sections({100e-9}, r.kappa);
    double sref = 0;
    return field_at(r, eta, sref) ? sref : std::nan("");
}

}  // namespace

// --------------------------------------------------------------- reading

std::vector<CalRecord> read_calibration_file(const std::string& path) {
    TextIn f;
    if (!f.open(path)) stop_program("Calibration file " + path + " cannot be opened - Abort.");
    std::vector<CalRecord> recs;
    std::string raw;
    int n = 0;
    for (LineStatus ls; (ls = f.read_line(raw)) != LineStatus::End;) {
        ++n;
        if (ls != LineStatus::Ok) bad_record(path, n, "unreadable or not text");
        if (n == 1) continue;  // the header
        const std::vector<std::string> t = split_fields(raw);
        // a line whose first field is an integer, of any size, is a record
        if (t.empty() || !is_integer_text(t[0])) continue;  // a comment or a heading
        int id = 0;
        if (!parse_int(t[0], id) || id < MIN_RUN_ID || id > MAX_RUN_ID)
            bad_record(path, n, "RunID " + t[0] + " does not fit the result file's column (" +
                                    std::to_string(MIN_RUN_ID) + " to " + std::to_string(MAX_RUN_ID) + ")");
        if (t.size() != 11 && t.size() != 14)
            bad_record(path, n,
                       "a record holds 11 values (RunID Q P SAR Tin Tmin Tmax kappa kappa_err d50 d50_err), or 14 with "
                       "the reference's droplets (Dd DAVGo DAVGo_err), found " +
                           std::to_string(t.size()));
        double v[13];
        static const char* const names[13] = {"Q",   "P",       "SAR", "Tin", "Tmin",  "Tmax",     "kappa",
                                              "kappa_err", "d50", "d50_err", "Dd", "DAVGo", "DAVGo_err"};
        const int nv = static_cast<int>(t.size()) - 1;
        for (int k = 0; k < nv; ++k)
            if (!parse_real(t[static_cast<std::size_t>(k + 1)], v[k]))
                bad_record(path, n, std::string(names[k]) + " '" + t[static_cast<std::size_t>(k + 1)] + "' is not a finite number");
        CalRecord r{id, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], n};
        // the ranges a run of the program accepts, and errors below their values
        if (!(r.q_lmin > 0.06 && r.q_lmin <= 6)) bad_record(path, n, "Q must lie in (0.06, 6] L/min");
        if (!(r.p_mbar > 10 && r.p_mbar <= 2000)) bad_record(path, n, "P must lie in (10, 2000] mbar");
        if (!(r.sar > 2 && r.sar <= 15)) bad_record(path, n, "SAR must lie in (2, 15]");
        if (!(r.tmin > 273.15 && r.tmin <= 373.15)) bad_record(path, n, "Tmin must lie in (273.15, 373.15] K");
        if (!(std::fabs(r.tin - r.tmin) <= 10)) bad_record(path, n, "Tin must lie within 10 K of Tmin");
        if (!(r.tmax > r.tmin && r.tmax <= 373.15)) bad_record(path, n, "Tmax must lie above Tmin, at most 373.15 K");
        if (!(r.kappa > 0 && r.kappa <= 5)) bad_record(path, n, "kappa must lie in (0, 5]");
        if (!(r.kappa_err >= 0 && r.kappa_err < r.kappa)) bad_record(path, n, "kappa_err must lie in [0, kappa)");
        if (!(r.d50_nm > 5 && r.d50_nm < 1000)) bad_record(path, n, "d50 must lie in (5, 1000) nm");
        if (!(r.d50_err_nm >= 0 && r.d50_err_nm < r.d50_nm)) bad_record(path, n, "d50_err must lie in [0, d50)");
        if (nv == 13) {
            r.drops = true, r.dd_nm = v[10], r.davgo_um = v[11], r.davgo_err_um = v[12];
            // the droplets of particles that activate: well above d50
            if (!(r.dd_nm > r.d50_nm && r.dd_nm <= 10000)) bad_record(path, n, "Dd must lie above d50, at most 10000 nm");
            if (!(r.davgo_um >= OPCDCUT_MIN * 1e6 && r.davgo_um <= OPCDCUT_MAX * 1e6))
                bad_record(path, n, "DAVGo must lie in [0.1, 20] um, the sizes an optical counter sizes");
            if (!(r.davgo_err_um >= 0 && r.davgo_err_um < r.davgo_um))
                bad_record(path, n, "DAVGo_err must lie in [0, DAVGo)");
        }
        recs.push_back(r);
    }
    if (recs.empty()) stop_program("Calibration file " + path + " holds no records - Abort.");
    return recs;
}

// ------------------------------------------------------- activation size

Activation model_activation(const CalRecord& r, double eta, double kappa) {
    Activation a;
    std::vector<double> d(COARSE_SECTIONS);
    for (int k = 0; k < COARSE_SECTIONS; ++k)
        d[static_cast<std::size_t>(k)] =
            COARSE_MIN * std::pow(COARSE_MAX / COARSE_MIN, static_cast<double>(k) / (COARSE_SECTIONS - 1));
    set_sections(d, kappa);
    if (!field_at(r, eta, a.sref) || odepars.istate != ODE_SUCCESS) return a;
    // the counter reports g D: a droplet counts from the true size cut / g
    const double cut = io_opts1.opcdcut / io_opts1.opcscale;
    const int nj = cgridv.njaer;
    // each trajectory's weight: its share of the particles, as counted for CCN
    std::vector<double> w(static_cast<std::size_t>(std::max(nj + 1, 0)), 0.0);
    std::vector<Bracket> br(w.size());
    double wsum = 0;
    for (int j = 2; j <= nj; ++j) {
        w[static_cast<std::size_t>(j)] = aerparsd.ndrop(1, j) / aerparsd.ndry(1);
        wsum += w[static_cast<std::size_t>(j)];
        Bracket& b = br[static_cast<std::size_t>(j)];
        for (int k = 1; k <= aerparsd.nsec; ++k) {
            if (aerparsd.ddrop(k, j) >= cut) {
                if (k == 1) {
                    b.critical = d[0];  // activates at the smallest size tried
                } else {
                    b = {d[static_cast<std::size_t>(k - 2)], d[static_cast<std::size_t>(k - 1)],
                         aerparsd.ddrop(k - 1, j), aerparsd.ddrop(k, j), true, INF};
                }
                break;
            }
        }
    }
    if (!(wsum > 0)) return a;
    // refine every open bracket in passes that grow all their points at once
    for (int pass = 0; pass < REFINE_PASSES; ++pass) {
        std::vector<double> pts;
        for (int j = 2; j <= nj; ++j) {
            const Bracket& b = br[static_cast<std::size_t>(j)];
            if (!b.open) continue;
            for (int m = 1; m <= REFINE_POINTS; ++m)
                pts.push_back(b.lo * std::pow(b.hi / b.lo, static_cast<double>(m) / (REFINE_POINTS + 1)));
        }
        if (pts.empty()) break;
        std::sort(pts.begin(), pts.end());
        pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
        while (pts.size() > static_cast<std::size_t>(MAXSEC)) {  // thin out evenly
            std::vector<double> half;
            for (std::size_t i = 0; i < pts.size(); i += 2) half.push_back(pts[i]);
            pts.swap(half);
        }
        set_sections(pts, kappa);
        growccn();
        if (odepars.istate != ODE_SUCCESS) return a;
        for (int j = 2; j <= nj; ++j) {
            Bracket& b = br[static_cast<std::size_t>(j)];
            if (!b.open) continue;
            for (int k = 1; k <= aerparsd.nsec; ++k) {
                const double x = pts[static_cast<std::size_t>(k - 1)];
                if (x <= b.lo || x >= b.hi) continue;
                const double dk = aerparsd.ddrop(k, j);
                if (dk >= cut) {
                    b.hi = x, b.dhi = dk;
                    break;  // the points rise: the first one past the cut closes the bracket
                }
                b.lo = x, b.dlo = dk;
            }
        }
    }
    // the crossing inside each bracket: ln D linear in ln(outlet diameter)
    std::vector<std::pair<double, double>> crit;  // (critical dry diameter, weight)
    for (int j = 2; j <= nj; ++j) {
        Bracket& b = br[static_cast<std::size_t>(j)];
        if (b.open) {
            const double f = std::log(cut / b.dlo) / std::log(b.dhi / b.dlo);
            b.critical = b.lo * std::pow(b.hi / b.lo, std::clamp(f, 0.0, 1.0));
        }
        // (a trajectory that carries no particles, as off the centreline
        // with USECENT=T, has no share)
        if (w[static_cast<std::size_t>(j)] > 0) crit.emplace_back(b.critical, w[static_cast<std::size_t>(j)] / wsum);
    }
    // Half of the particles: each trajectory's particles activate above its
    // critical diameter. Sorted by that diameter, each trajectory stands for
    // the middle of its share of the particles, and the diameter at the
    // cumulative share 1/2 is interpolated in ln D between neighbours: a
    // continuous function of the critical diameters, so of the field.
    std::sort(crit.begin(), crit.end());
    double cum = 0;
    std::vector<std::pair<double, double>> mid;  // (cumulative share at the middle, ln D)
    for (const auto& [dc, wj] : crit) {
        mid.emplace_back(cum + 0.5 * wj, dc);
        cum += wj;
    }
    a.ok = true;
    if (mid.front().first >= 0.5) {
        a.d50 = mid.front().second == d[0] ? 0.0 : mid.front().second;
        return a;
    }
    for (std::size_t i = 1; i < mid.size(); ++i) {
        if (mid[i].first < 0.5) continue;
        const double d0 = mid[i - 1].second, d1 = mid[i].second;
        if (!std::isfinite(d1)) {
            a.d50 = INF;
            return a;
        }
        const double f = (0.5 - mid[i - 1].first) / (mid[i].first - mid[i - 1].first);
        a.d50 = d0 * std::pow(d1 / d0, f);
        return a;
    }
    a.d50 = INF;
    return a;
}

ReferenceDroplets reference_droplets(const CalRecord& r, double eta, double kappa, double alpha) {
    ReferenceDroplets out;
    set_sections({r.dd_nm * 1e-9}, kappa, alpha);
    double sref = 0;
    if (!field_at(r, eta, sref) || odepars.istate != ODE_SUCCESS) return out;
    for (int j = 2; j <= cgridv.njaer; ++j) {
        if (!(aerparsd.ndrop(1, j) > 0)) continue;
        out.d.push_back(aerparsd.ddrop(1, j));
        out.n.push_back(aerparsd.ndrop(1, j));
    }
    out.ok = !out.d.empty();
    return out;
}

double reported_davg_um(const ReferenceDroplets& drops, double g) {
    if (!drops.ok) return std::nan("");
    const double keep = io_opts1.opcscale;
    io_opts1.opcscale = g;
    double ccn = 0, davg = 0, sig = 0;
    droplet_statistics(drops.n.data(), drops.d.data(), static_cast<int>(drops.d.size()), ccn, davg, sig);
    io_opts1.opcscale = keep;
    return ccn > 0 && davg > 0 ? davg * 1e6 : std::nan("");
}

double kohler_critical_ss(double ddry, double kappa, double t) {
    // the equilibrium of the growth model, as a function of u = ln(D/ddry)
    const double a = kelvin_parameter(t);
    auto seq = [&](double u) { return seq_kohler(ddry * std::exp(u), a, kappa, ddry); };
    // golden-section search for the maximum of S_eq in ln D over the rising
    // and falling branches
    double lo = 1e-6, hi = std::log(1e4);
    const double g = 0.5 * (std::sqrt(5.0) - 1.0);
    double x1 = hi - g * (hi - lo), x2 = lo + g * (hi - lo), f1 = seq(x1), f2 = seq(x2);
    for (int it = 0; it < 200 && hi - lo > 1e-10; ++it) {
        if (f1 < f2) {
            lo = x1, x1 = x2, f1 = f2, x2 = lo + g * (hi - lo), f2 = seq(x2);
        } else {
            hi = x2, x2 = x1, f2 = f1, x1 = hi - g * (hi - lo), f1 = seq(x1);
        }
    }
    return (seq(0.5 * (lo + hi)) - 1.0) * 100.0;
}

// ---------------------------------------------------------- the eta search

namespace {

constexpr double ETA_MIN = 0.01, ETA_MAX = 1.5;
// d ln d50 / d ln eta expected: the critical supersaturation goes as
// d^-3/2 and the supersaturation nearly as the wall temperature difference
constexpr double SLOPE_GUESS = -2.0 / 3.0;
// the search ends when the model's d50 is within this relative distance, or
// when the bracket is this narrow in ln eta
constexpr double D50_TOL = 1e-4, ETA_WIDTH = 5e-4;

struct Solve {
    double eta = 0, sref = 0, d50 = 0;
    int flag = CAL_FAILED;
    long evals = 0;
};

// The eta at which the model's d50 (with hygroscopicity kappa) equals
// `target` (m): Newton steps in (ln eta, ln d50) from eta0, at most a factor 2
// at a time until bracketed, then secant steps kept inside the bracket
// (bisection when they stall). d50 falls as eta rises.
Solve solve_eta(const CalRecord& r, double target, double kappa, double eta0) {
    Solve s;
    const double umin = std::log(ETA_MIN), umax = std::log(ETA_MAX), lt = std::log(target);
    // g(u) = ln d50 - ln target, falling in u; beyond the sizes tried it is
    // a large number of the right sign
    auto g_at = [&](double u, Activation& act) {
        ++s.evals;
        act = model_activation(r, std::exp(u), kappa);
        if (!act.ok) return std::nan("");
        if (act.d50 == 0) return -50.0;
        if (!std::isfinite(act.d50)) return 50.0;
        return std::log(act.d50) - lt;
    };
    double slope = SLOPE_GUESS;
    double u = std::clamp(std::log(eta0), umin, umax);
    Activation act;
    double g = g_at(u, act);
    if (std::isnan(g)) return s;
    bool have_lo = false, have_hi = false;  // lo: g > 0 (eta too small), hi: g <= 0
    double ulo = 0, glo = 0, uhi = 0, ghi = 0;
    Activation alo, ahi;
    auto note = [&](double uu, double gg, const Activation& aa) {
        if (gg > 0) {
            if (!have_lo || uu > ulo) ulo = uu, glo = gg, alo = aa;
            have_lo = true;
        } else {
            if (!have_hi || uu < uhi) uhi = uu, ghi = gg, ahi = aa;
            have_hi = true;
        }
    };
    note(u, g, act);
    auto done = [&](int flag) {
        s.eta = std::exp(u), s.sref = act.sref, s.d50 = act.d50, s.flag = flag;
        return s;
    };
    int stalls = 0;
    double prev_w = INF;
    for (int it = 0; it < 60; ++it) {
        if (std::fabs(g) <= D50_TOL) return done(CAL_FOUND);
        if (have_lo && have_hi && uhi - ulo <= ETA_WIDTH) {
            // the model's d50 moves in small steps as the field changes
            // (some 0.1 %): the better end of the narrow bracket
            const bool low = std::fabs(glo) < std::fabs(ghi);
            u = low ? ulo : uhi, g = low ? glo : ghi, act = low ? alo : ahi;
            return done(CAL_FOUND);
        }
        double next = u - g / slope;
        if (have_lo && have_hi) {
            const double w = uhi - ulo;
            if (!(next > ulo && next < uhi) || stalls >= 2) {
                next = stalls >= 2 || std::fabs(glo) > 10 || std::fabs(ghi) > 10 ? 0.5 * (ulo + uhi)
                                                                                  : (ulo * ghi - uhi * glo) / (ghi - glo);
                stalls = 0;
            }
            next = std::clamp(next, ulo + 0.01 * w, uhi - 0.01 * w);
        } else {
            next = u + std::clamp(next - u, -std::log(2.0), std::log(2.0));
            if (next >= umax && u == umax) return done(CAL_OUT_OF_RANGE);  // d50 never this small
            if (next <= umin && u == umin) return done(CAL_OUT_OF_RANGE);  // never this large
            next = std::clamp(next, umin, umax);
        }
        Activation a2;
        const double g2 = g_at(next, a2);
        if (std::isnan(g2)) return s;
        if (std::fabs(g) < 10 && std::fabs(g2) < 10 && next != u) {
            const double sl = (g2 - g) / (next - u);
            if (sl < 0 && std::isfinite(sl)) slope = sl;
        }
        u = next, g = g2, act = a2;
        note(u, g, act);
        if (have_lo && have_hi) {
            const double w = uhi - ulo;
            stalls = w > 0.5 * prev_w ? stalls + 1 : 0;
            prev_w = w;
        }
    }
    return s;  // no convergence: failed
}

// ---------------------------------------------------- the counter's scale

// Search range of the sizing scale g and the fixed point's tolerance: eta
// is resolved to about 1e-4 (D50_TOL), which moves the droplets' size, and
// so g, by less than this.
constexpr double G_MIN = OPCSCALE_MIN, G_MAX = OPCSCALE_MAX, G_TOL = 2e-4;
constexpr int JOINT_ITERATIONS = 8;

struct ScaleSolve {
    double g = std::nan("");
    int flag = CAL_FAILED;
};

// The scale g at which the counter reports `davgo` (um) for the droplets:
// the reported mean rises with g (the mean of g D; through the counter's
// bins a smooth rise, or steps with sharp bins), so bisection in ln g
// after the first guess from the droplets' true mean, bracketed by steps of
// 2 %. A mean no g in [G_MIN, G_MAX] reports is out of range, g at that end.
ScaleSolve solve_scale(const ReferenceDroplets& drops, double davgo) {
    ScaleSolve s;
    if (!drops.ok) return s;
    // below the cut nothing is reported: too small
    auto f = [&](double g) {
        const double v = reported_davg_um(drops, g);
        return std::isnan(v) ? -davgo : v - davgo;
    };
    double sn = 0, sd = 0;
    for (std::size_t i = 0; i < drops.d.size(); ++i) sn += drops.n[i], sd += drops.n[i] * drops.d[i];
    double g = std::clamp(davgo / (sd / sn * 1e6), G_MIN, G_MAX);
    double fg = f(g);
    if (fg == 0) return {g, CAL_FOUND};
    // bracket [a, b] with f(a) < 0 <= f(b)
    double a = g, b = g, fa = fg, fb = fg;
    const double step = 1.02;
    for (int it = 0; it < 200 && (fa >= 0 || fb < 0); ++it) {
        if (fg < 0) {
            if (b >= G_MAX) return {G_MAX, CAL_OUT_OF_RANGE};
            a = b, fa = fb, b = std::min(b * step, G_MAX), fb = f(b);
        } else {
            if (a <= G_MIN) return {G_MIN, CAL_OUT_OF_RANGE};
            b = a, fb = fa, a = std::max(a / step, G_MIN), fa = f(a);
        }
    }
    if (fa >= 0 || fb < 0) return s;
    // bisection in ln g to 1e-7 relative (the mean may step with sharp bins)
    while (b / a - 1 > 1e-7) {
        const double m = std::sqrt(a * b), fm = f(m);
        if (fm < 0) a = m, fa = fm;
        else b = m, fb = fm;
    }
    return {std::fabs(fa) < std::fabs(fb) ? a : b, CAL_FOUND};
}

// One set of the calibration's inputs, and the eta and g they give together.
struct JointInputs {
    double d50 = 0, kappa = 0, davgo_um = 0, alpha_ref = 1;  // m, -, um, -
};
struct Joint {
    Solve eta;
    ScaleSolve g;
    double davg_um = std::nan("");
    long evals = 0;
};

// eta and g together: the cut that sets d50 is sized by the counter (g),
// and the droplets that set g grow in the field of eta. Alternates the eta
// search at the current g and the g that the droplets at that eta need,
// until g settles; d50 moves little with g, so a few rounds suffice.
Joint solve_joint(const CalRecord& r, const JointInputs& in, double eta0, double g0) {
    Joint j;
    const double keep = io_opts1.opcscale;
    double g = g0, eta = eta0;
    for (int it = 0; it < JOINT_ITERATIONS; ++it) {
        io_opts1.opcscale = g;
        j.eta = solve_eta(r, in.d50, in.kappa, eta);
        j.evals += j.eta.evals + 1;
        if (j.eta.flag == CAL_FAILED) break;
        const ReferenceDroplets drops = reference_droplets(r, j.eta.eta, in.kappa, in.alpha_ref);
        j.g = solve_scale(drops, in.davgo_um);
        if (j.g.flag == CAL_FAILED) break;
        j.davg_um = reported_davg_um(drops, j.g.g);
        const bool settled = std::fabs(j.g.g / g - 1) <= G_TOL;
        g = j.g.g, eta = j.eta.eta;
        if (settled) break;
    }
    io_opts1.opcscale = keep;
    return j;
}

// The record with droplets: eta and g together at the nominal inputs; the
// bounds from each source moved alone to either end of its error: the
// standard errors of d50, kappa and DAVGo, independent, combined in
// quadrature (one standard error of eta and g), then the reference's alpha
// over ALPHAREF= added in full (a range assumed, not an error that
// averages). A larger d50, a larger kappa, a larger DAVGo and a slower
// reference all lower eta and raise g.
CalResult calibrate_with_droplets(const CalRecord& r) {
    CalResult c;
    const double d50 = r.d50_nm * 1e-9, e = r.d50_err_nm * 1e-9;
    c.ss_kohler = kohler_critical_ss(d50, r.kappa, r.tin);
    const double alo = io_opts1.alpharef_lo, ahi = io_opts1.alpharef_hi;
    const JointInputs nominal{d50, r.kappa, r.davgo_um, ahi};
    const Joint nom = solve_joint(r, nominal, 1.0, io_opts1.opcscale);
    c.evaluations += nom.evals;
    c.eta = nom.eta.eta, c.flag = nom.eta.flag, c.sref = nom.eta.sref, c.d50_model_nm = nom.eta.d50 * 1e9;
    c.g = nom.g.g, c.flag_g = nom.g.flag, c.davg_model_um = nom.davg_um;
    c.eta_lo = c.eta_hi = c.eta, c.sref_lo = c.sref_hi = c.sref, c.g_lo = c.g_hi = c.g;
    c.flag_lo = c.flag_hi = c.flag, c.flag_g_lo = c.flag_g_hi = c.flag_g;
    if (nom.eta.flag == CAL_FAILED || nom.g.flag == CAL_FAILED) {
        c.flag = c.flag_lo = c.flag_hi = CAL_FAILED;
        return c;
    }
    auto solve = [&](JointInputs in) {
        Joint j = solve_joint(r, in, nom.eta.eta, nom.g.g);
        c.evaluations += j.evals;
        return j;
    };
    // squared shifts below and above the nominal, of eta (relative) and g
    double eta_dn = 0, eta_up = 0, g_dn = 0, g_up = 0;
    int flag_eta_dn = c.flag, flag_eta_up = c.flag, flag_g_dn = c.flag_g, flag_g_up = c.flag_g;
    // one solve's shifts of ln eta and ln g, the largest on each side kept
    auto take = [&](const Joint& j, double& e_dn, double& e_up, double& gd, double& gu) {
        if (j.eta.flag == CAL_FAILED || j.g.flag == CAL_FAILED) {
            flag_eta_dn = flag_eta_up = flag_g_dn = flag_g_up = CAL_FAILED;
            return;
        }
        const double de_ = std::log(j.eta.eta / nom.eta.eta), dg = std::log(j.g.g / nom.g.g);
        auto add = [](double v, double& dn, double& up) {
            double& side = v < 0 ? dn : up;
            side = std::max(side, std::fabs(v));
        };
        add(de_, e_dn, e_up), add(dg, gd, gu);
        auto out_of_range = [](int f, int& dst) {
            if (f == CAL_OUT_OF_RANGE && dst != CAL_FAILED) dst = CAL_OUT_OF_RANGE;
        };
        out_of_range(j.eta.flag, de_ < 0 ? flag_eta_dn : flag_eta_up);
        out_of_range(j.g.flag, dg < 0 ? flag_g_dn : flag_g_up);
    };
    // each random source: the larger shift of its two ends on each side,
    // added in quadrature; gives its larger shift of ln g
    auto source = [&](JointInputs a, JointInputs b) {
        double e_dn = 0, e_up = 0, gd = 0, gu = 0;
        for (const JointInputs& in : {a, b}) take(solve(in), e_dn, e_up, gd, gu);
        eta_dn += e_dn * e_dn, eta_up += e_up * e_up, g_dn += gd * gd, g_up += gu * gu;
        return std::max(gd, gu);
    };
    if (e > 0) source({d50 + e, r.kappa, r.davgo_um, ahi}, {d50 - e, r.kappa, r.davgo_um, ahi});
    if (r.kappa_err > 0)
        source({d50, r.kappa + r.kappa_err, r.davgo_um, ahi}, {d50, r.kappa - r.kappa_err, r.davgo_um, ahi});
    if (r.davgo_err_um > 0)
        c.g_own = source({d50, r.kappa, r.davgo_um + r.davgo_err_um, ahi},
                         {d50, r.kappa, r.davgo_um - r.davgo_err_um, ahi});
    double ref_e_dn = 0, ref_e_up = 0, ref_g_dn = 0, ref_g_up = 0;
    if (alo < ahi) take(solve({d50, r.kappa, r.davgo_um, alo}), ref_e_dn, ref_e_up, ref_g_dn, ref_g_up);
    auto bound = [](double x, double quad, double range, int sign) {
        return x * std::exp(sign * (std::sqrt(quad) + range));
    };
    c.eta_lo = bound(c.eta, eta_dn, ref_e_dn, -1), c.eta_hi = bound(c.eta, eta_up, ref_e_up, 1);
    c.g_lo = bound(c.g, g_dn, ref_g_dn, -1), c.g_hi = bound(c.g, g_up, ref_g_up, 1);
    c.g_ref = ref_g_up;
    c.flag_lo = flag_eta_dn, c.flag_hi = flag_eta_up, c.flag_g_lo = flag_g_dn, c.flag_g_hi = flag_g_up;
    // the supersaturations at the bounds of eta
    c.sref_lo = sref_at(r, c.eta_lo), c.sref_hi = sref_at(r, c.eta_hi);
    return c;
}

}  // namespace

CalResult calibrate_record(const CalRecord& r) {
    if (r.drops) return calibrate_with_droplets(r);
    CalResult c;
    c.g = c.g_lo = c.g_hi = io_opts1.opcscale;
    const double d50 = r.d50_nm * 1e-9, e = r.d50_err_nm * 1e-9;
    c.ss_kohler = kohler_critical_ss(d50, r.kappa, r.tin);
    const Solve nom = solve_eta(r, d50, r.kappa, 1.0);
    c.evaluations += nom.evals;
    c.eta = nom.eta, c.flag = nom.flag, c.sref = nom.sref, c.d50_model_nm = nom.d50 * 1e9;
    if (nom.flag == CAL_FAILED) return c;
    // lower eta: a larger d50, a larger kappa (activation needs less
    // supersaturation); each bound's search starts from eta
    auto solve = [&](double dd, double kk) {
        Solve s = solve_eta(r, dd, kk, nom.eta);
        c.evaluations += s.evals;
        return s;
    };
    const bool derr = e > 0, kerr = r.kappa_err > 0;
    Solve lo = nom, hi = nom;
    if (derr || kerr) {
        lo = solve(d50 + e, r.kappa + r.kappa_err);
        hi = solve(d50 - e, r.kappa - r.kappa_err);
    }
    c.eta_lo = lo.eta, c.flag_lo = lo.flag, c.sref_lo = lo.sref;
    c.eta_hi = hi.eta, c.flag_hi = hi.flag, c.sref_hi = hi.sref;
    // each source alone: the combined range holds both (widened, flagged, where not)
    std::vector<Solve> singles;
    if (derr && kerr) {
        singles.push_back(solve(d50 + e, r.kappa));
        singles.push_back(solve(d50 - e, r.kappa));
        singles.push_back(solve(d50, r.kappa + r.kappa_err));
        singles.push_back(solve(d50, r.kappa - r.kappa_err));
    }
    singles.push_back(nom);
    for (const Solve& s : singles) {
        if (s.flag == CAL_FAILED) continue;
        if (s.eta < c.eta_lo * (1 - 1e-4) || c.flag_lo == CAL_FAILED) {
            c.eta_lo = s.eta, c.sref_lo = s.sref;
            if (c.flag_lo != CAL_FAILED) c.flag_lo = CAL_WIDENED;
        }
        if (s.eta > c.eta_hi * (1 + 1e-4) || c.flag_hi == CAL_FAILED) {
            c.eta_hi = s.eta, c.sref_hi = s.sref;
            if (c.flag_hi != CAL_FAILED) c.flag_hi = CAL_WIDENED;
        }
    }
    return c;
}

std::string calibration_output_name(const std::string& calfile) {
    const std::size_t slash = calfile.find_last_of('/');
    const std::size_t dot = calfile.find_last_of('.');
    const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                                 ? calfile.substr(0, dot)
                                 : calfile;
    return stem + ".cal";
}

int run_calibration(const std::string& calfile) {
    const std::string out = calibration_output_name(calfile);
    const std::string solverfil = out.substr(0, out.size() - 3) + "run";
    // never write over the input: its own extension in any case (a file
    // system that ignores case), or the same file through a link
    std::string ext = calfile.substr(out.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".cal" || ext == ".run")
        stop_program("The calibration file " + calfile + " must not end in .cal or .run, in any case: its results go to " +
                     out + " and " + solverfil + " - Abort.");
    for (const std::string& o : {out, solverfil})
        if (would_overwrite(o, calfile))
            stop_program("The calibration file " + calfile + " is the same file as its output " + o + " - Abort.");
    if (!file_exists(calfile)) stop_program("Calibration file " + calfile + " doesn't exist - Abort.");
    // every record is read and checked before anything is computed or written
    const std::vector<CalRecord> recs = read_calibration_file(calfile);
    readsetopts();
    input("settings.inp");
    errno = 0;
    solver_msgs = std::fopen(solverfil.c_str(), "w+");
    if (!solver_msgs) stop_write_failure(solverfil, errno);
    conw({});
    conw({"Calibration of the thermal efficiency:", static_cast<int>(recs.size()), "records; no vapour depletion"});
    std::vector<CalResult> res;
    for (const CalRecord& r : recs) {
        CalResult c = calibrate_record(r);
        con(fformat("(A,I6,A,F8.5,A,2F8.5,A,3I2,A,F8.5,A,F8.5,A,F8.2,A,I4,A)",
                    {"  Record", r.id, ": eta", c.eta, " (", c.eta_lo, c.eta_hi, "), flags", c.flag, c.flag_lo,
                     c.flag_hi, "; Sref", c.sref, " %, Koehler", c.ss_kohler, " %; model d50", c.d50_model_nm,
                     " nm (", static_cast<int>(c.evaluations), " evaluations)"}));
        if (r.drops)
            con(fformat("(A,F8.5,A,2F8.5,A,3I2,A,F8.4,A)",
                        {"          sizing scale g", c.g, " (", c.g_lo, c.g_hi, "), flags", c.flag_g, c.flag_g_lo,
                         c.flag_g_hi, "; model DAVG", c.davg_model_um, " um"}));
        res.push_back(c);
    }
    const bool any_drops = std::any_of(recs.begin(), recs.end(), [](const CalRecord& r) { return r.drops; });
    // Per flow rate and pressure: mean eta of the records found, its
    // standard deviation and count; and the relative spread of Sref at each
    // record's setting between its own eta and the mean, the supersaturation
    // uncertainty a batch at these settings carries (SSERR=).
    struct Group {
        std::vector<std::size_t> members;
        double mean = 0, sd = 0, spread = 0;
        int n = 0;
        // the sizing scale of the records with droplets for a batch's
        // OPCSCALE=: the mean of each record's scale at the middle of the
        // reference's alpha range, its standard deviation, count, and GERR,
        // its relative uncertainty at these settings: the larger of the
        // records' mean error from DAVGo plus half the range's shift, and
        // their relative scatter (eta's own error is the batch's
        // supersaturation's, not counted twice)
        double g_mean = 0, g_sd = 0, g_err = 0;
        int g_n = 0;
    };
    std::map<std::pair<double, double>, Group> groups;
    for (std::size_t i = 0; i < recs.size(); ++i) groups[{recs[i].q_lmin, recs[i].p_mbar}].members.push_back(i);
    for (auto& [key, g] : groups) {
        double s = 0, s2 = 0;
        for (std::size_t i : g.members)
            if (res[i].flag == CAL_FOUND) s += res[i].eta, ++g.n;
        if (g.n == 0) continue;
        g.mean = s / g.n;
        for (std::size_t i : g.members)
            if (res[i].flag == CAL_FOUND) s2 += (res[i].eta - g.mean) * (res[i].eta - g.mean);
        g.sd = g.n > 1 ? std::sqrt(s2 / (g.n - 1)) : 0.0;
        double r2 = 0;
        int nr = 0;
        for (std::size_t i : g.members) {
            if (res[i].flag != CAL_FOUND) continue;
            const double sref = sref_at(recs[i], g.mean);
            if (std::isnan(sref)) continue;
            res[i].sref_at_mean = sref;
            r2 += (res[i].sref / sref - 1.0) * (res[i].sref / sref - 1.0);
            ++nr;
        }
        g.spread = nr > 1 ? std::sqrt(r2 / (nr - 1)) : 0.0;
        double gs = 0, gs2 = 0, own = 0;
        auto centre = [&](std::size_t i) { return res[i].g * std::exp(0.5 * res[i].g_ref); };
        for (std::size_t i : g.members)
            if (recs[i].drops && res[i].flag_g == CAL_FOUND) gs += centre(i), ++g.g_n;
        if (g.g_n == 0) continue;
        g.g_mean = gs / g.g_n;
        for (std::size_t i : g.members) {
            if (!(recs[i].drops && res[i].flag_g == CAL_FOUND)) continue;
            gs2 += (centre(i) - g.g_mean) * (centre(i) - g.g_mean);
            own += res[i].g_own + 0.5 * res[i].g_ref;
        }
        g.g_sd = g.g_n > 1 ? std::sqrt(gs2 / (g.g_n - 1)) : 0.0;
        g.g_err = std::max(own / g.g_n, g.g_sd / g.g_mean);
    }
    std::string text =
        "RunID Q_Lmin P_mbar dT_set_K d50_nm eta eta_lo eta_hi flag flag_lo flag_hi Sref_pct Sref_lo_pct "
        "Sref_hi_pct SS_Kohler_pct d50_model_nm";
    if (any_drops) text += " g g_lo g_hi flag_g flag_g_lo flag_g_hi DAVGo_um DAVG_model_um";
    for (std::size_t i = 0; i < recs.size(); ++i) {
        const CalRecord& r = recs[i];
        CalResult c = res[i];
        // a number the model could not give (a d50 beyond the sizes tried)
        // is written as -1 beside a flag that says so
        for (double* v : {&c.eta, &c.eta_lo, &c.eta_hi, &c.sref, &c.sref_lo, &c.sref_hi, &c.ss_kohler,
                          &c.d50_model_nm})
            if (!std::isfinite(*v)) {
                *v = -1;
                if (c.flag == CAL_FOUND) c.flag = CAL_FAILED;
            }
        for (double* v : {&c.g, &c.g_lo, &c.g_hi, &c.davg_model_um})
            if (!std::isfinite(*v)) {
                *v = -1;
                if (c.flag_g == CAL_FOUND) c.flag_g = CAL_FAILED;
            }
        text += '\n';
        text += fformat("(I6,F8.3,F9.2,F9.3,F9.2,3F9.5,3I4,4F10.5,F9.2)",
                        {r.id, r.q_lmin, r.p_mbar, r.tmax - r.tmin, r.d50_nm, c.eta, c.eta_lo, c.eta_hi, c.flag,
                         c.flag_lo, c.flag_hi, c.sref, c.sref_lo, c.sref_hi, c.ss_kohler, c.d50_model_nm});
        if (any_drops)
            text += fformat("(3F9.5,3I4,2F9.4)", {c.g, c.g_lo, c.g_hi, c.flag_g, c.flag_g_lo, c.flag_g_hi,
                                                  r.drops ? r.davgo_um : -1.0, c.davg_model_um});
    }
    text += "\n# summary: Q_Lmin P_mbar n eta_mean eta_sd SSERR";
    if (any_drops) text += " g_n g_mean g_sd GERR";
    conw({});
    conw({any_drops ? "Summary per flow rate and pressure: Q (L/min), P (mbar), records, mean eta, its SD, SSERR=; "
                      "records with droplets, mean g (OPCSCALE=), its SD, its relative uncertainty"
                    : "Summary per flow rate and pressure: Q (L/min), P (mbar), records, mean eta, its SD, SSERR="});
    for (const auto& [key, g] : groups) {
        const std::string line =
            fformat("(F8.3,F9.2,I4,2F9.5,F9.5)", {key.first, key.second, g.n, g.mean, g.sd, g.spread}) +
            (any_drops ? fformat("(I4,3F9.5)", {g.g_n, g.g_mean, g.g_sd, g.g_err}) : std::string());
        text += "\n# ";
        text += line;
        con("  " + line);
    }
    write_file_whole(out, text);
    std::fclose(solver_msgs);
    solver_msgs = nullptr;
    delete_file(solverfil);
    conw({"Calibration written to " + out});
    return 0;
}
