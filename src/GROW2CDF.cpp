// Field supersaturation s = 100 (p_v / p_sat(T) - 1) from the vapour and
// temperature fields; a search for the wall temperature difference whose
// field supersaturation matches a target (expanding bracket, then
// bisection); condensation rates of the droplets as flow-model sources.
#include "GROW2CDF.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "CFD_CCNCOREd.h"
#include "CFD_PROBd.h"
#include "GROWCCN.h"
#include "console.h"
#include "physics.h"

namespace {
struct Kept {
    double thot = 0, vfl = 0, presf = 0, tins = 0, tcold = 0, rat = 0, tina = 0;
};
Kept old;
CfdInitDecision last;
long n_flow = 0;
long n_outer = 0;

void run_contro() {
    ++n_flow;
    contro();
    n_outer += cterm.niter;
}
}  // namespace

CfdInitDecision cfdinit_last_decision() { return last; }
void reset_cfdinit() {
    old = Kept{};
    last = CfdInitDecision{};
}
CfdInitState cfdinit_state() {
    return CfdInitState{{old.thot, old.vfl, old.presf, old.tins, old.tcold, old.rat, old.tina}, last};
}
void set_cfdinit_state(const CfdInitState& s) {
    const double* k = s.kept;
    old = Kept{k[0], k[1], k[2], k[3], k[4], k[5], k[6]};
    last = s.last;
}
long flow_calculations() { return n_flow; }
long outer_iterations() { return n_outer; }

void cfdinit() {
    const auto& c = cprob1;
    bool updtgeom, updtfld;
    if (iconopt.iconv < 0 || old.vfl == 0 || old.rat == 0 || old.presf == 0) {
        // nothing (or nothing usable) kept from an earlier set-up
        updtgeom = updtfld = true;
    } else {
        double dvfl = std::fabs(c.vfl / old.vfl - 1.0);
        double drat = std::fabs(c.rat / old.rat - 1.0);
        updtgeom = dvfl > 1e-4 || drat > 1e-4;
        bool close = iconopt.iconv == 2 && dvfl <= 0.03 && std::fabs(c.presf / old.presf - 1.0) <= 0.05 &&
                     drat <= 0.03 && std::fabs(c.tins - old.tins) <= 0.1 && std::fabs(c.tina - old.tina) <= 0.1 &&
                     std::fabs(c.tcold - old.tcold) <= 0.1 && std::fabs(c.thot - old.thot) <= 0.5;
        updtfld = !close;
    }
    old = Kept{c.thot, c.vfl, c.presf, c.tins, c.tcold, c.rat, c.tina};
    last = CfdInitDecision{updtgeom, updtgeom || updtfld};
    if (updtgeom) init1();
    if (!setup_ok()) return;  // contro reports the calculation as failed
    init2();
    if (updtgeom || updtfld) init3();
    init4();
}

void copyflddata(int jlast) {
    copyflds(jlast, cgrid2.nj, cgrid2.ni, NXF, NXF, cgrid1.xu, cgrid1.yv, cvar2.u, cvar2.v, cvar2.p, cvar2.t,
             cvar2.c);
    setptrh(cprob1.presf, cprob1.tina, cprob1.rhina);
}

void copyflds(int njain, int njin, int niin, int /*nim*/, int /*njm*/, const FArr1& xud, const FArr1& yvd,
              const FArr2& ud, const FArr2& vd, const FArr2& pd, const FArr2& td, const FArr2& cd) {
    int ni = niin;
    int offset = 0;
    while (ni > 2 && xud(offset + 2) < 0) {  // drop faces upstream of x = 0
        ++offset;
        --ni;
    }
    ni = std::min(ni, NXG);  // the growth grid holds at most 200 axial nodes
    cgridv.ni = ni;
    for (int i = 1; i <= ni; ++i) cgridv.xu(i) = xud(i + offset);
    cgridv.njaer = njain;
    int jlast = std::min(njin, NXG) - 1;
    for (int j = 1; j <= jlast; ++j) {
        cgridv.yv(j) = yvd(j);
        for (int i = 1; i <= ni; ++i) {
            cgridv.u(i, j) = ud(i + offset, j);
            cgridv.v(i, j) = vd(i + offset, j);
            cgridv.p(i, j) = pd(i + offset, j);
            cgridv.t(i, j) = td(i + offset, j);
            cgridv.c(i, j) = cd(i + offset, j);
        }
    }
    cgridv.yv(jlast + 1) = yvd(jlast + 1);
    // Share of the aerosol flow carried by each ring (velocity x ring area / pi).
    double sum = 0;
    for (int j = 2; j <= cgridv.njaer; ++j) {
        double y0 = cgridv.yv(j), y1 = cgridv.yv(j + 1);
        cgridv.vflfrac(j) = cgridv.u(ni - 1, j) * (y1 - y0) * (y1 + y0);
        sum += cgridv.vflfrac(j);
    }
    if (sum != 0.0)
        for (int j = 2; j <= cgridv.njaer; ++j) cgridv.vflfrac(j) /= sum;
}

void setptrh(double pin, double tin, double rhin) {
    cgridv.presf = pin;
    cgridv.tina = tin;
    cgridv.rhia = rhin;
}

void calcsmax(double& savg, int nstack, int& jlast) {
    if (jlast > cprob2.njaer) {
        conw({"Only", cprob2.njaer, "aerosol bins!"});
        jlast = cprob2.njaer;
    }
    if (nstack < 1) stop_program("Error: zero stack size!");
    static std::vector<double> stack;
    stack.assign(static_cast<std::size_t>(nstack), 0.0);
    const int ni = cgrid2.ni;
    const double rgas = cdf_other.rgas;
    savg = 0;
    double wtot = 0;
    for (int j = 2; j <= jlast; ++j) {
        double y0 = cgrid1.yv(j), y1 = cgrid1.yv(j + 1);
        double w = cvar2.u(ni - 1, j) * (y1 - y0) * (y1 + y0);
        std::fill(stack.begin(), stack.end(), 0.0);
        for (int i = 2; i <= ni; ++i) {
            double t = cvar2.t(i, j);
            double s = 100.0 * (cvar2.c(i, j) * rgas * t / (100.0 * vpres(t)) - 1.0);
            if (s > stack[0]) {
                // Ascending stack of the largest values: shift smaller ones down;
                // a value equal to a listed one goes below it.
                for (int k = 0; k < nstack; ++k) {
                    if (k == nstack - 1 || stack[static_cast<std::size_t>(k + 1)] >= s) {
                        stack[static_cast<std::size_t>(k)] = s;
                        break;
                    }
                    stack[static_cast<std::size_t>(k)] = stack[static_cast<std::size_t>(k + 1)];
                }
            }
        }
        double line = 0;
        for (double v : stack) line += v;
        line /= nstack;
        savg += line * w;
        wtot += w;
    }
    savg = wtot != 0.0 ? savg / wtot : 0.0;  // no flow through the sample stream: no field
}

namespace {
void choose_mode(bool centeronly, int& nstack, int& jlast) {
    if (centeronly || cprob2.njaer == 2) {
        nstack = std::max(1, cgrid2.ni / 20);
        jlast = 2;
    } else {
        nstack = 1;
        jlast = cprob2.njaer;
    }
}

void set_conditions(double qin, double pin, double sar, double tinlet, double tmin) {
    cprob1.vfl = qin;
    cprob1.presf = pin;
    cprob1.rat = sar;
    cprob1.tins = cprob1.tina = tinlet;
    cprob1.tcold = tmin;
}
}  // namespace

void calcfldtmax(double qin, double pin, double sar, double tinlet, double tmin, double tmax, double& ss,
                 bool centeronly) {
    set_conditions(qin, pin, sar, tinlet, tmin);
    cprob1.thot = tmax;
    cfdinit();
    run_contro();
    if (iconopt.iconv != 2) {
        ss = -1;
        return;
    }
    int nstack = 1, jlast = 2;
    choose_mode(centeronly, nstack, jlast);
    calcsmax(ss, nstack, jlast);
    copyflddata(jlast);
}

// Flow calculations a wall-temperature search may make.
constexpr int MAX_FIELD_SEARCH = 50;

namespace {
double g_wall_ratio = 0;  // for the next search (ACCURATE=T), 0: none
}  // namespace

double wall_difference_estimate(double ssin) {
    // an empirical chamber sensitivity (per atm, L/min, K)
    return ssin / (0.14437 * (cprob1.presf / 101325.0) * (cprob1.vfl * 60000.0) * std::pow(300.0 / cprob1.tcold, 4));
}

void set_wall_difference_ratio(double r) { g_wall_ratio = r; }

void iterfldss(double qin, double pin, double sar, double tinlet, double tmin, double ssin, double& ssout,
               double& tmax, bool centeronly, double ssrtol, double ssatol, bool prntinf) {
    if (!(ssin > 0)) {  // no wall temperature difference gives a non-positive target
        ssout = tmax = -1;
        if (prntinf) conw({"   ... failed (requested supersaturation not positive)"});
        return;
    }
    set_conditions(qin, pin, sar, tinlet, tmin);
    double dt0 = wall_difference_estimate(ssin);
    if (io_opts1.accurate && g_wall_ratio > 0) dt0 *= g_wall_ratio;
    g_wall_ratio = 0;
    SsBracket br;
    br.ssin = ssin;
    br.secant = io_opts1.accurate;
    br.dtmin = br.dtmax = dt0;
    if (prntinf) {
        conw({"   Start finding fields for SSmax=", static_cast<float>(ssin)});
        conw({"       N     T3-T1     SSmax       error"});
    }
    int nstack = 1, jlast = 2;
    for (int iter = 1;; ++iter) {
        double dtnew = br.next();
        cprob1.thot = cprob1.tcold + dtnew;
        cfdinit();
        run_contro();
        if (iconopt.iconv != 2) {
            ssout = tmax = -1;
            if (prntinf) conw({"   ... failed to calculate field"});
            return;
        }
        if (iter == 1) choose_mode(centeronly, nstack, jlast);
        double sscalc = 0;
        calcsmax(sscalc, nstack, jlast);
        if (prntinf) con(fformat("(I9,F10.4,F10.5,F12.6)", {iter, dtnew, sscalc, ssin - sscalc}));
        // (false position: a bracket of the difference narrowed to rounding
        // has found the target as closely as the flow solution can give it)
        const bool narrowed = br.secant && br.knownlim && br.dtmax - br.dtmin <= 1e-9 * dtnew;
        if ((std::fabs(sscalc / ssin - 1.0) <= ssrtol && std::fabs(sscalc - ssin) <= ssatol) || narrowed) {
            copyflddata(jlast);
            ssout = sscalc;
            tmax = cprob1.thot;
            if (prntinf) conw({"   ... completed"});
            return;
        }
        if (iter == MAX_FIELD_SEARCH) {
            ssout = tmax = -1;
            if (prntinf) conw({"   ... failed (maximum number of iterations)"});
            return;
        }
        int what = br.update(dtnew, sscalc);
        if (prntinf && what == SsBracket::RECOMPUTE) conw({"       Diverging, recalculating field..."});
        if (prntinf && what == SsBracket::RESTART) conw({"       Diverging, restarting from dTmax..."});
    }
}

int SsBracket::update(double dtnew, double sscalc) {
    if (knownlim) {
        if (sscalc <= ssmin || sscalc >= ssmax) {
            if (divgd) {
                knownlim = false;
                ssmin = ssmax = NONE;
                dtmin = dtmax = dtnew;
                divgd = false;
                return RESTART;
            }
            divgd = true;  // same difference once more
            return RECOMPUTE;
        }
        if (sscalc > ssin) {
            if (last > 0) wmin *= 0.5;
            dtmax = dtnew;
            ssmax = sscalc;
            wmax = sscalc - ssin, last = 1;
        } else {
            if (last < 0) wmax *= 0.5;
            dtmin = dtnew;
            ssmin = sscalc;
            wmin = sscalc - ssin, last = -1;
        }
        divgd = false;
        return CONTINUE;
    }
    if (sscalc > ssin) {
        dtmax = dtnew;
        ssmax = sscalc;
    } else {
        dtmin = dtnew;  // a result equal to the target counts as below
        ssmin = sscalc;
    }
    // Extrapolated growth factor of the difference, clamped.
    double delta = 1.0 + 1.05 * (2.0 * ssin / sscalc - 2.0);
    // (false position: a start near the target may step as near as the
    // extrapolation says, the bracket closes the next step)
    const double least = secant ? 1e-4 : 1e-2;
    if (ssmax < 0) dtmax = dtmin * std::min(std::max(delta, 1 + least), 1.3);
    else if (ssmin < 0) dtmin = dtmax * std::max(std::min(delta, 1 - least), 0.7);
    else {
        knownlim = true;
        wmin = ssmin - ssin, wmax = ssmax - ssin, last = 0;
    }
    return CONTINUE;
}

void setcondens(const GArr2& dcdt, int /*nrows*/, int /*ncols*/, bool reset, bool copycenter) {
    cpar.dncel.fill(0.0);
    cdf_other.antot = 0;
    if (reset || cprob2.njaer <= 0) return;
    const int ni = cgrid2.ni, njaer = cprob2.njaer;
    double antot = 0;
    for (int j = 2; j <= njaer; ++j) {
        int k = copycenter ? 2 : j;
        for (int i = 2; i <= ni - 1; ++i) {
            double g = i == 2 ? dcdt(2, k) : 0.5 * (dcdt(i, k) + dcdt(i - 1, k));
            cpar.dncel(i, j) = g * cgrid1.r(j) * cgrid1.sns(j) * cgrid1.sew(i);
            antot += cpar.dncel(i, j);
        }
    }
    cdf_other.antot = antot / ((ni - 2) * (njaer - 1));
}

VapourBalance vapour_balance() {
    VapourBalance b;
    const int ni = cgrid2.ni, nj = cgrid2.nj, nim1 = cgrid2.nim1, njm1 = cgrid2.njm1;
    const double pi = std::numbers::pi, twopi = 2.0 * pi;
    // vapour per mass of air, mol/kg: c over the node's own air density
    auto per_mass = [](int i, int j) { return cvar2.c(i, j) / node_air_density(i, j); };
    for (int j = 2; j <= njm1; ++j) {
        const double area = cgrid1.r(j) * cgrid1.sns(j);
        // inlet face as the hybrid scheme takes it: central with axial
        // diffusion at a cell Peclet number up to 2, upwind above
        const double cw = 0.5 * (cprop.den(1, j) + cprop.den(2, j)) * area * cvar2.u(2, j);
        const double dw = 0.5 * (cprop.gamc(1, j) + cprop.gamc(2, j)) * area / cgrid1.dxpw(2);
        const double w1 = per_mass(1, j), w2 = per_mass(2, j);
        b.inlet += std::fabs(0.5 * cw) <= dw ? 0.5 * cw * (w1 + w2) + dw * (w1 - w2) : cw * w1;
        b.outlet += 0.5 * (cprop.den(nim1, j) + cprop.den(ni, j)) * area * cvar2.u(ni, j) * per_mass(ni, j);
    }
    // wall: the two-point gradient over the half cell, as the equation takes it
    const double dyw = cgrid1.yv(nj) - cgrid1.y(njm1);
    for (int i = 2; i <= nim1; ++i)
        b.wall += cprop.gamc(i, njm1) * cgrid1.sew(i) * cgrid1.rv(nj) / dyw * (per_mass(i, nj) - per_mass(i, njm1));
    for (int j = 2; j <= njm1; ++j)
        for (int i = 2; i <= nim1; ++i) b.sink += cpar.dncel(i, j);
    b.inlet *= twopi;
    b.outlet *= twopi;
    b.wall *= twopi;
    b.sink *= twopi;
    // droplets: each ring's number flux at the inlet face times the water each
    // droplet gained between its inlet wet size and the outlet
    const double rhow = phys::water_density(cgridv.tina);
    for (int j = 2; j <= cgridv.njaer; ++j) {
        const double y0 = cgridv.yv(j), y1 = cgridv.yv(j + 1);
        const double volflow = pi * (y1 * y1 - y0 * y0) * cgridv.u(2, j);
        for (int k = 1; k <= aerparsd.nsec; ++k) {
            const double d0 = inlet_wet_diameter(k), d1 = aerparsd.ddrop(k, j);
            b.droplets += aerparsd.ndry(k) * volflow * pi / 6.0 * (d1 * d1 * d1 - d0 * d0 * d0) * rhow / modelio.mww;
        }
    }
    return b;
}
