// Steady axisymmetric convection-diffusion on a staggered grid with hybrid
// differencing; SIMPLE pressure correction for the velocity field; line-by-
// line (TDMA) and strongly implicit (Stone) solvers; outer iteration with
// residuals normalised by the inlet fluxes.
#include "CFD_CCNCOREd.h"

#include <algorithm>
#include <cmath>

#include "CFD_PROBd.h"
#include "flow_coupled.h"
#include "threads.h"
#include "wavefront.h"

// ------------------------------------------------------------------- grid

void grid1(FArr1& x, int /*ii*/, double xstart, double xlength, int istart, int iend) {
    int n = iend - istart + 1;
    if (n <= 0) return;
    double dx = xlength / n;
    x(istart) = xstart + 0.5 * dx;
    for (int i = istart + 1; i <= iend; ++i) x(i) = x(i - 1) + dx;
}

void geom() {
    auto& g = cgrid1;
    const int ni = cgrid2.ni, nj = cgrid2.nj;
    cgrid2.nim1 = ni - 1;
    cgrid2.njm1 = nj - 1;
    const int nim1 = cgrid2.nim1, njm1 = cgrid2.njm1;
    for (int j = 1; j <= nj; ++j) g.r(j) = cgrid2.polar ? g.y(j) : 1.0;
    g.dxpw(1) = 0;
    g.dxep(ni) = 0;
    for (int i = 1; i <= nim1; ++i) {
        g.dxep(i) = g.x(i + 1) - g.x(i);
        g.dxpw(i + 1) = g.dxep(i);
    }
    g.dyps(1) = 0;
    g.dynp(nj) = 0;
    for (int j = 1; j <= njm1; ++j) {
        g.dynp(j) = g.y(j + 1) - g.y(j);
        g.dyps(j + 1) = g.dynp(j);
    }
    g.sew(1) = g.sew(ni) = 0;
    for (int i = 2; i <= nim1; ++i) g.sew(i) = 0.5 * (g.dxep(i) + g.dxpw(i));
    g.sns(1) = g.sns(nj) = 0;
    for (int j = 2; j <= njm1; ++j) g.sns(j) = 0.5 * (g.dynp(j) + g.dyps(j));
    g.xu(1) = 0;
    for (int i = 2; i <= ni; ++i) g.xu(i) = 0.5 * (g.x(i) + g.x(i - 1));
    g.dxpwu(1) = g.dxpwu(2) = 0;
    g.dxepu(1) = g.dxepu(ni) = 0;
    for (int i = 2; i <= nim1; ++i) {
        g.dxepu(i) = g.xu(i + 1) - g.xu(i);
        g.dxpwu(i + 1) = g.dxepu(i);
    }
    g.sewu(1) = g.sewu(2) = 0;
    for (int i = 3; i <= nim1; ++i) g.sewu(i) = 0.5 * (g.dxepu(i) + g.dxpwu(i));
    g.yv(1) = 0;
    g.rv(1) = 0;
    for (int j = 2; j <= nj; ++j) {
        g.rv(j) = 0.5 * (g.r(j) + g.r(j - 1));
        g.rcv(j) = 0.5 * (g.rv(j) + g.rv(j - 1));
        g.yv(j) = 0.5 * (g.y(j) + g.y(j - 1));
    }
    g.dypsv(1) = g.dypsv(2) = 0;
    g.dynpv(nj) = 0;
    for (int j = 2; j <= njm1; ++j) {
        g.dynpv(j) = g.yv(j + 1) - g.yv(j);
        g.dypsv(j + 1) = g.dynpv(j);
    }
    g.snsv(1) = g.snsv(2) = g.snsv(nj) = 0;
    for (int j = 3; j <= njm1; ++j) g.snsv(j) = 0.5 * (g.dynpv(j) + g.dypsv(j));
}

namespace {

// Hybrid differencing: central while the cell Peclet number is at most 2,
// upwind with diffusion dropped above.
inline double hyb_plus(double c, double d) { return std::max(std::fabs(0.5 * c), d) - 0.5 * c; }
inline double hyb_minus(double c, double d) { return std::max(std::fabs(0.5 * c), d) + 0.5 * c; }

// Work vectors of the tridiagonal line solves.
struct LineWork {
    Array1<double, NXF> aa, bb, cc, dd;
};

// Work arrays of the strongly implicit procedure (static: 250 x 250 each).
// The incomplete factorisation of each of the two sweep directions depends
// on the coefficients and alpha alone: it is kept per direction (0: j
// ascending, 1: j descending) and computed once per call, not at every
// iteration. A call writes every cell it reads first (or zeroes it, on the
// ring around the block), so the arrays need no reset between calls.
struct SipWork {
    FArr2 sux, spx, psix, f;
    FArr2 aex[2], ansx[2];  // upper factors: east, and north (0) or south (1)
    FArr2 anb[2], awx[2];   // lower factors: south (0) or north (1), and west
    FArr2 rap[2];           // reciprocal pivots
};

// What the assembly and solve of one equation write besides its field: the
// coefficients, the solvers' work and the relaxation of the strongly
// implicit procedure (set to zero when a step would increase the residual).
struct Workspace {
    CCoef& a;
    SipWork& sip;
    LineWork& line;
    double& alpha;
};

LineWork lw;
SipWork sw;
// The equations' own workspace: the records' coefficients and the solver
// relaxation.
Workspace records_ws() { return Workspace{ccoef, sw, lw, csolv2.alpha}; }

// Residual of cell (i,j) of the equation in `a` with the current field.
inline double cell_res(const CCoef& a, const FArr2& phi, int i, int j) {
    return a.an(i, j) * phi(i, j + 1) + a.as(i, j) * phi(i, j - 1) + a.ae(i, j) * phi(i + 1, j) +
           a.aw(i, j) * phi(i - 1, j) - a.ap(i, j) * phi(i, j) + a.su(i, j);
}

// ap from the neighbours and the linearised sink, the residual before the
// solve, then implicit under-relaxation; `dcoef` (when given) becomes the
// velocity change per unit pressure difference of the relaxed equation.
double relax_and_residual(CCoef& a, FArr2& phi, int is, int js, int ie, int je, double urf, FArr2* dcoef) {
    double resor = 0;
    for (int i = is; i <= ie; ++i) {
        for (int j = js; j <= je; ++j) {
            a.ap(i, j) = a.an(i, j) + a.as(i, j) + a.ae(i, j) + a.aw(i, j) - a.sp(i, j);
            if (dcoef) (*dcoef)(i, j) /= a.ap(i, j);
            resor += std::fabs(cell_res(a, phi, i, j));
            a.ap(i, j) /= urf;
            a.su(i, j) += (1.0 - urf) * a.ap(i, j) * phi(i, j);
            if (dcoef) (*dcoef)(i, j) *= urf;
        }
    }
    return resor;
}

void adisol_in(const Workspace& w, int istart, int jstart, int iend, int jend, FArr2& phi, int liter, double sor);
void simsol_in(const Workspace& w, int istart, int jstart, int iend, int jend, FArr2& phi, int iter);

void solve(const Workspace& w, int code, int is, int js, int ie, int je, FArr2& phi, int liter, double sor) {
    if (code == SOLVER_LINE_BY_LINE) adisol_in(w, is, js, ie, je, phi, liter, sor);
    else if (code == SOLVER_STRONGLY_IMPLICIT) simsol_in(w, is, js, ie, je, phi, liter);
}

// Assembly of the steady convection-diffusion equation of a scalar on the
// interior cells (the same for temperature and vapour).
void assemble_scalar(CCoef& a, const FArr2& phi, const FArr2& gam) {
    const auto& g = cgrid1;
    const auto& den = cprop.den;
    const auto& u = cvar2.u;
    const auto& v = cvar2.v;
    for (int j = 2; j <= cgrid2.njm1; ++j) {
        for (int i = 2; i <= cgrid2.nim1; ++i) {
            double arean = g.rv(j + 1) * g.sew(i);
            double areas = g.rv(j) * g.sew(i);
            double areaew = g.r(j) * g.sns(j);
            double gn = 0.5 * (den(i, j) + den(i, j + 1)) * v(i, j + 1);
            double gs = 0.5 * (den(i, j) + den(i, j - 1)) * v(i, j);
            double ge = 0.5 * (den(i, j) + den(i + 1, j)) * u(i + 1, j);
            double gw = 0.5 * (den(i, j) + den(i - 1, j)) * u(i, j);
            double cn = gn * arean, cs = gs * areas, ce = ge * areaew, cw = gw * areaew;
            double gamn = 0.5 * (gam(i, j) + gam(i, j + 1));
            double gams = 0.5 * (gam(i, j) + gam(i, j - 1));
            double game = 0.5 * (gam(i, j) + gam(i + 1, j));
            double gamw = 0.5 * (gam(i, j) + gam(i - 1, j));
            double dn = gamn * arean / g.dynp(j);
            double ds = gams * areas / g.dyps(j);
            double de = game * areaew / g.dxep(i);
            double dw = gamw * areaew / g.dxpw(i);
            a.an(i, j) = hyb_plus(cn, dn);
            a.as(i, j) = hyb_minus(cs, ds);
            a.ae(i, j) = hyb_plus(ce, de);
            a.aw(i, j) = hyb_minus(cw, dw);
            // Net outflow linearised into the sink keeps sp <= 0.
            double smp = cn - cs + ce - cw;
            double cp = std::max(0.0, smp);
            a.su(i, j) = cp * phi(i, j);
            a.sp(i, j) = -cp;
        }
    }
}

}  // namespace

// ------------------------------------------------------------ heat, vapour

namespace {
// The accurate path's sweeps (ACCURATE=T). With ten solver iterations a
// sweep the temperature residual falls some hundredfold per outer
// iteration, with three the vapour's some fourfold, so the outer iterations
// wait for the vapour. Five and six balance them (a quarter fewer solver
// iterations in all, the incomplete factorisation of each sweep spread over
// more), and a temperature whose residual before the sweep is within a
// thousandth of the convergence threshold is not solved again while the
// vapour converges: it still is assembled, and solved again should its
// residual rise. The converged field is the same discrete solution.
constexpr int ACCURATE_HEAT_ITERATIONS = 5, ACCURATE_VAPOUR_ITERATIONS = 6;
constexpr double SETTLED_HEAT_RESIDUAL = 1e-3;

// One sweep of each equation; the residual before the solve.
double heat_sweep(const Workspace& w) {
    assemble_scalar(w.a, cvar2.t, cprop.gamh);
    modt(w.a);
    const double res = relax_and_residual(w.a, cvar2.t, 2, 2, cgrid2.nim1, cgrid2.njm1, crelx.urft, nullptr);
    if (io_opts1.accurate && res <= SETTLED_HEAT_RESIDUAL * cterm.sormax * cterm.snort) return res;
    solve(w, csolv1.islvt, 2, 2, cgrid2.nim1, cgrid2.njm1, cvar2.t,
          io_opts1.accurate ? ACCURATE_HEAT_ITERATIONS : cters1.litert, cters2.sort);
    return res;
}

double vapour_sweep(const Workspace& w) {
    // The field keeps the molar concentration between sweeps; the mass-fraction
    // form converts it for the sweep and back.
    if (io_opts1.vapfrac) vapour_carried(true);
    assemble_scalar(w.a, cvar2.c, cprop.gamc);
    modc(w.a);
    const double res = relax_and_residual(w.a, cvar2.c, 2, 2, cgrid2.nim1, cgrid2.njm1, crelx.urfc, nullptr);
    solve(w, csolv1.islvc, 2, 2, cgrid2.nim1, cgrid2.njm1, cvar2.c,
          io_opts1.accurate ? ACCURATE_VAPOUR_ITERATIONS : cters1.literc, cters2.sorc);
    if (io_opts1.vapfrac) vapour_carried(false);
    return res;
}

// Interior nodes per thread from which the heat and vapour sweeps go side by
// side (so from 64 nodes, a 10 x 10 grid): below, waking the second thread
// costs about what the shorter (vapour) sweep saves. Measured on two cores,
// a flow calculation at two threads over one: 1.2-1.7 on 6 x 6, 1.0-1.1 on
// 8 x 8, 0.93 on 10 x 10, 0.78-0.84 on 20 x 20 to 50 x 50, 0.75 on 80 x 80.
constexpr double SIDE_BY_SIDE_NODES = 32;

// The heat workspace of sweeps side by side.
CCoef heat_coef;
SipWork heat_sip;
LineWork heat_line;
FArr2 vapour_before;

// Within one outer iteration the heat and the vapour equations are
// independent: each is assembled from the flow and properties of the
// iteration before and its own field (the latent heat and the vapour sink
// are fixed rates). On two or more threads the heat sweep runs in a
// workspace of its own beside the vapour sweep in the records' one, which
// then holds the same coefficients as after the sweeps one after the other.
// The mass-fraction form reads the new temperature and keeps the order.
bool heat_beside_vapour() {
    if (!cvar1.incalt || !cvar1.incalc || io_opts1.vapfrac || threads::limit() < 2) return false;
    return threads::for_work(double(cgrid2.nim1 - 1) * (cgrid2.njm1 - 1), SIDE_BY_SIDE_NODES, 2) >= 2;
}

void heat_and_vapour_side_by_side() {
    const int ni = cgrid2.ni, nj = cgrid2.nj;
    for (int j = 1; j <= nj; ++j)
        for (int i = 1; i <= ni; ++i) vapour_before(i, j) = cvar2.c(i, j);
    const double alpha0 = csolv2.alpha;
    double heat_alpha = alpha0;
    const Workspace heat{heat_coef, heat_sip, heat_line, heat_alpha};
    double resort = 0, resorc = 0;
    // the longer heat sweep (ten solver iterations against three; on the
    // accurate path five against six, and none once settled) here, the
    // vapour sweep on the second thread, which may sit on a slower or busier
    // core
    threads::run(2, [&](int tid) {
        if (tid == 0) resort = heat_sweep(heat);
        else resorc = vapour_sweep(records_ws());
    });
    if (heat_alpha != alpha0) {
        // The heat sweep zeroed the relaxation, which the vapour sweep
        // after it would have started from: sweep the vapour again so.
        for (int j = 1; j <= nj; ++j)
            for (int i = 1; i <= ni; ++i) cvar2.c(i, j) = vapour_before(i, j);
        csolv2.alpha = heat_alpha;
        resorc = vapour_sweep(records_ws());
    }
    cterm.resort = resort;
    cterm.resorc = resorc;
}
}  // namespace

void calct() { cterm.resort = heat_sweep(records_ws()); }
void calcc() { cterm.resorc = vapour_sweep(records_ws()); }

// --------------------------------------------------------------- momentum

void assemble_u() {
    const auto& g = cgrid1;
    const auto& den = cprop.den;
    const auto& vis = cprop.vis;
    const auto& u = cvar2.u;
    const auto& v = cvar2.v;
    const auto& p = cvar2.p;
    auto& a = ccoef;
    const int nim1 = cgrid2.nim1, njm1 = cgrid2.njm1;
    for (int j = 2; j <= njm1; ++j) {
        for (int i = 3; i <= nim1; ++i) {
            double arean = g.rv(j + 1) * g.sewu(i);
            double areas = g.rv(j) * g.sewu(i);
            double areaew = g.r(j) * g.sns(j);
            double vol = g.r(j) * g.sewu(i) * g.sns(j);
            double gn = 0.5 * (den(i, j + 1) + den(i, j)) * v(i, j + 1);
            double gnw = 0.5 * (den(i - 1, j) + den(i - 1, j + 1)) * v(i - 1, j + 1);
            double gs = 0.5 * (den(i, j - 1) + den(i, j)) * v(i, j);
            double gsw = 0.5 * (den(i - 1, j) + den(i - 1, j - 1)) * v(i - 1, j);
            double ge = 0.5 * (den(i + 1, j) + den(i, j)) * u(i + 1, j);
            double gp = 0.5 * (den(i, j) + den(i - 1, j)) * u(i, j);
            double gw = 0.5 * (den(i - 1, j) + den(i - 2, j)) * u(i - 1, j);
            double cn = 0.5 * (gn + gnw) * arean;
            double cs = 0.5 * (gs + gsw) * areas;
            double ce = 0.5 * (ge + gp) * areaew;
            double cw = 0.5 * (gp + gw) * areaew;
            double visn = 0.25 * (vis(i, j) + vis(i, j + 1) + vis(i - 1, j) + vis(i - 1, j + 1));
            double viss = 0.25 * (vis(i, j) + vis(i, j - 1) + vis(i - 1, j) + vis(i - 1, j - 1));
            double dn = visn * arean / g.dynp(j);
            double ds = viss * areas / g.dyps(j);
            double de = vis(i, j) * areaew / g.dxepu(i);
            double dw = vis(i - 1, j) * areaew / g.dxpwu(i);
            a.an(i, j) = hyb_plus(cn, dn);
            a.as(i, j) = hyb_minus(cs, ds);
            a.ae(i, j) = hyb_plus(ce, de);
            a.aw(i, j) = hyb_minus(cw, dw);
            double su = 0, sp = 0;
            double smp = cn - cs + ce - cw;
            double cp = std::max(0.0, smp);
            su += cp * u(i, j);
            sp -= cp;
            a.du(i, j) = areaew;
            su += a.du(i, j) * (p(i - 1, j) - p(i, j));
            // Viscous stress terms not covered by the conductances.
            double dudxp = (u(i + 1, j) - u(i, j)) / g.sew(i);
            double dudxm = (u(i, j) - u(i - 1, j)) / g.sew(i - 1);
            su += (vis(i, j) * dudxp - vis(i - 1, j) * dudxm) / g.sewu(i) * vol;
            double dvdxp = (v(i, j + 1) - v(i - 1, j + 1)) * g.rv(j + 1) / g.dxep(i);
            double dvdxm = (v(i, j) - v(i - 1, j)) * g.rv(j) / g.dxep(i);
            su += (visn * dvdxp - viss * dvdxm) / g.sns(j) / g.r(j) * vol;
            a.su(i, j) = su;
            a.sp(i, j) = sp;
        }
    }
    modu();
}

void calcu() {
    assemble_u();
    const int nim1 = cgrid2.nim1, njm1 = cgrid2.njm1;
    cterm.resoru = relax_and_residual(ccoef, cvar2.u, 3, 2, nim1, njm1, crelx.urfu, &ccoef.du);
    solve(records_ws(), csolv1.islvu, 3, 2, nim1, njm1, cvar2.u, cters1.literu, cters2.soru);
}

void assemble_v() {
    const auto& g = cgrid1;
    const auto& den = cprop.den;
    const auto& vis = cprop.vis;
    const auto& u = cvar2.u;
    const auto& v = cvar2.v;
    const auto& p = cvar2.p;
    auto& a = ccoef;
    const int nim1 = cgrid2.nim1, njm1 = cgrid2.njm1;
    for (int j = 3; j <= njm1; ++j) {
        for (int i = 2; i <= nim1; ++i) {
            double arean = g.rcv(j + 1) * g.sew(i);
            double areas = g.rcv(j) * g.sew(i);
            double areaew = g.rv(j) * g.snsv(j);
            double vol = g.rv(j) * g.sew(i) * g.snsv(j);
            double gn = 0.5 * (den(i, j + 1) + den(i, j)) * v(i, j + 1);
            double gp = 0.5 * (den(i, j) + den(i, j - 1)) * v(i, j);
            double gs = 0.5 * (den(i, j - 1) + den(i, j - 2)) * v(i, j - 1);
            double ge = 0.5 * (den(i + 1, j) + den(i, j)) * u(i + 1, j);
            double gse = 0.5 * (den(i, j - 1) + den(i + 1, j - 1)) * u(i + 1, j - 1);
            double gw = 0.5 * (den(i, j) + den(i - 1, j)) * u(i, j);
            double gsw = 0.5 * (den(i, j - 1) + den(i - 1, j - 1)) * u(i, j - 1);
            double cn = 0.5 * (gn + gp) * arean;
            double cs = 0.5 * (gp + gs) * areas;
            double ce = 0.5 * (ge + gse) * areaew;
            double cw = 0.5 * (gw + gsw) * areaew;
            double vise = 0.25 * (vis(i, j) + vis(i + 1, j) + vis(i, j - 1) + vis(i + 1, j - 1));
            double visw = 0.25 * (vis(i, j) + vis(i - 1, j) + vis(i, j - 1) + vis(i - 1, j - 1));
            double dn = vis(i, j) * arean / g.dynpv(j);
            double ds = vis(i, j - 1) * areas / g.dypsv(j);
            double de = vise * areaew / g.dxep(i);
            double dw = visw * areaew / g.dxpw(i);
            a.an(i, j) = hyb_plus(cn, dn);
            a.as(i, j) = hyb_minus(cs, ds);
            a.ae(i, j) = hyb_plus(ce, de);
            a.aw(i, j) = hyb_minus(cw, dw);
            double su = 0, sp = 0;
            double smp = cn - cs + ce - cw;
            double cp = std::max(0.0, smp);
            su += cp * v(i, j);
            sp -= cp;
            a.dv(i, j) = 0.5 * (arean + areas);
            su += a.dv(i, j) * (p(i, j - 1) - p(i, j));
            if (cgrid2.polar) sp -= vis(i, j) * vol / (g.rv(j) * g.rv(j));  // hoop stress
            double dudyp = (u(i + 1, j) - u(i + 1, j - 1)) / g.dyps(j);
            double dudym = (u(i, j) - u(i, j - 1)) / g.dyps(j);
            su += (vise * dudyp - visw * dudym) / g.sew(i) * vol;
            double dvdyp = (v(i, j + 1) - v(i, j)) / g.sns(j);
            double dvdym = (v(i, j) - v(i, j - 1)) / g.sns(j - 1);
            double rgamp = vis(i, j) * g.r(j);
            double rgamm = vis(i, j - 1) * g.r(j - 1);
            su += (rgamp * dvdyp - rgamm * dvdym) / (g.r(j) * g.sns(j)) * vol;
            a.su(i, j) = su;
            a.sp(i, j) = sp;
        }
    }
    modv();
}

void calcv() {
    assemble_v();
    const int nim1 = cgrid2.nim1, njm1 = cgrid2.njm1;
    cterm.resorv = relax_and_residual(ccoef, cvar2.v, 2, 3, nim1, njm1, crelx.urfv, &ccoef.dv);
    solve(records_ws(), csolv1.islvv, 2, 3, nim1, njm1, cvar2.v, cters1.literv, cters2.sorv);
}

ScalarCellFaces scalar_cell_faces(int i, int j) {
    const auto& g = cgrid1;
    const auto& den = cprop.den;
    ScalarCellFaces f;
    f.arean = g.rv(j + 1) * g.sew(i);
    f.areas = g.rv(j) * g.sew(i);
    f.areaew = g.r(j) * g.sns(j);
    f.denn = 0.5 * (den(i, j) + den(i, j + 1));
    f.dens = 0.5 * (den(i, j) + den(i, j - 1));
    f.dene = 0.5 * (den(i, j) + den(i + 1, j));
    f.denw = 0.5 * (den(i, j) + den(i - 1, j));
    return f;
}

double cell_mass_imbalance(const ScalarCellFaces& f, int i, int j) {
    const auto& u = cvar2.u;
    const auto& v = cvar2.v;
    double cn = f.denn * v(i, j + 1) * f.arean;
    double cs = f.dens * v(i, j) * f.areas;
    double ce = f.dene * u(i + 1, j) * f.areaew;
    double cw = f.denw * u(i, j) * f.areaew;
    return cn - cs + ce - cw;
}

double cell_residual(const FArr2& phi, int i, int j) { return cell_res(ccoef, phi, i, j); }

void calcp() {
    auto& u = cvar2.u;
    auto& v = cvar2.v;
    auto& pp = cvar2.pp;
    auto& a = ccoef;
    const int nim1 = cgrid2.nim1, njm1 = cgrid2.njm1;
    double resorm = 0;
    for (int i = 2; i <= nim1; ++i) {
        for (int j = 2; j <= njm1; ++j) {
            const ScalarCellFaces f = scalar_cell_faces(i, j);
            a.an(i, j) = f.denn * f.arean * a.dv(i, j + 1);
            a.as(i, j) = f.dens * f.areas * a.dv(i, j);
            a.ae(i, j) = f.dene * f.areaew * a.du(i + 1, j);
            a.aw(i, j) = f.denw * f.areaew * a.du(i, j);
            double smp = cell_mass_imbalance(f, i, j);
            a.sp(i, j) = 0;
            a.su(i, j) = -smp;
            resorm += std::fabs(smp);
        }
    }
    cterm.resorm = resorm;
    modp();
    for (int j = 2; j <= njm1; ++j)
        for (int i = 2; i <= nim1; ++i) a.ap(i, j) = a.an(i, j) + a.as(i, j) + a.ae(i, j) + a.aw(i, j) - a.sp(i, j);
    solve(records_ws(), csolv1.islvp, 2, 2, nim1, njm1, pp, cters1.literp, cters2.sorp);
    // Velocity correction.
    for (int j = 2; j <= njm1; ++j) {
        for (int i = 2; i <= nim1; ++i) {
            if (i != 2) u(i, j) += a.du(i, j) * (pp(i - 1, j) - pp(i, j));
            if (j != 2) v(i, j) += a.dv(i, j) * (pp(i, j - 1) - pp(i, j));
        }
    }
    // Pressure update relative to the reference cell.
    double ppref = pp(cpres.ipref, cpres.jpref);
    for (int j = 2; j <= njm1; ++j) {
        for (int i = 2; i <= nim1; ++i) {
            cvar2.p(i, j) += crelx.urfp * (pp(i, j) - ppref);
            pp(i, j) = 0;
        }
    }
}

// ---------------------------------------------------------- linear solvers

namespace {
void lisoli_in(const Workspace& w, int istart, int jstart, int iend, int jend, FArr2& phi) {
    const auto& a = w.a;
    auto& lw = w.line;
    const int jm = jstart - 1;
    for (int i = istart; i <= iend; ++i) {
        lw.aa(jm) = 0;
        lw.cc(jm) = phi(i, jm);
        for (int j = jstart; j <= jend; ++j) {
            lw.aa(j) = a.an(i, j);
            lw.bb(j) = a.as(i, j);
            lw.cc(j) = a.ae(i, j) * phi(i + 1, j) + a.aw(i, j) * phi(i - 1, j) + a.su(i, j);
            lw.dd(j) = a.ap(i, j);
            double term = 1.0 / (lw.dd(j) - lw.bb(j) * lw.aa(j - 1));
            lw.aa(j) *= term;
            lw.cc(j) = (lw.cc(j) + lw.bb(j) * lw.cc(j - 1)) * term;
        }
        for (int j = jend; j >= jstart; --j) phi(i, j) = lw.aa(j) * phi(i, j + 1) + lw.cc(j);
    }
}

void lisolj_in(const Workspace& w, int istart, int jstart, int iend, int jend, FArr2& phi) {
    const auto& a = w.a;
    auto& lw = w.line;
    const int im = istart - 1;
    for (int j = jstart; j <= jend; ++j) {
        lw.aa(im) = 0;
        lw.cc(im) = phi(im, j);
        for (int i = istart; i <= iend; ++i) {
            lw.aa(i) = a.ae(i, j);
            lw.bb(i) = a.aw(i, j);
            lw.cc(i) = a.as(i, j) * phi(i, j - 1) + a.an(i, j) * phi(i, j + 1) + a.su(i, j);
            lw.dd(i) = a.ap(i, j);
            double term = 1.0 / (lw.dd(i) - lw.bb(i) * lw.aa(i - 1));
            lw.aa(i) *= term;
            lw.cc(i) = (lw.cc(i) + lw.bb(i) * lw.cc(i - 1)) * term;
        }
        for (int i = iend; i >= istart; --i) phi(i, j) = lw.aa(i) * phi(i + 1, j) + lw.cc(i);
    }
}

void adisol_in(const Workspace& w, int istart, int jstart, int iend, int jend, FArr2& phi, int liter, double sor) {
    int l = 0;
    for (;;) {
        ++l;
        lisoli_in(w, istart, jstart, iend, jend, phi);
        lisolj_in(w, istart, jstart, iend, jend, phi);
        double sum = 0;
        for (int i = istart; i <= iend; ++i)
            for (int j = jstart; j <= jend; ++j) sum += std::fabs(cell_res(w.a, phi, i, j));
        if (!(sum > sor && l < liter)) return;
    }
}
}  // namespace

void lisoli(int istart, int jstart, int iend, int jend, FArr2& phi) { lisoli_in(records_ws(), istart, jstart, iend, jend, phi); }
void lisolj(int istart, int jstart, int iend, int jend, FArr2& phi) { lisolj_in(records_ws(), istart, jstart, iend, jend, phi); }
void adisol(int istart, int jstart, int iend, int jend, FArr2& phi, int liter, double sor) {
    adisol_in(records_ws(), istart, jstart, iend, jend, phi, liter, sor);
}

namespace {
// Rows in flight in the solver's sweeps (measured best of 4, 6, 8, 12).
constexpr int SIP_BAND = 8;

// The factorisation of direction fl for relaxation al.
void sip_factor(const Workspace& w, int fl, double al, int istart, int jstart, int iend, int jend) {
    const auto& a = w.a;
    auto& sw = w.sip;
    auto& aex = sw.aex[fl];
    auto& ansx = sw.ansx[fl];
    auto& anb = sw.anb[fl];
    auto& awxa = sw.awx[fl];
    auto& rapa = sw.rap[fl];
    const int dj = fl == 0 ? -1 : 1;  // the row factored before
    const int j0 = fl == 0 ? jstart : jend, step = fl == 0 ? 1 : -1, n = jend - jstart + 1;
    wavefront<SIP_BAND>(n, iend - istart + 1, [&](int m, int c) {
        const int j = j0 + m * step, i = istart + c;
        const double anbr = fl == 0 ? a.as(i, j) : a.an(i, j);
        const double afar = fl == 0 ? a.an(i, j) : a.as(i, j);
        double nbx = -anbr / (1.0 + al * aex(i, j + dj));
        double awx = -a.aw(i, j) / (1.0 + al * ansx(i - 1, j));
        double apx = a.ap(i, j) + nbx * (al * aex(i, j + dj) - ansx(i, j + dj)) +
                     awx * (al * ansx(i - 1, j) - aex(i - 1, j));
        double rap = 1.0 / apx;
        aex(i, j) = (-a.ae(i, j) - al * nbx * aex(i, j + dj)) * rap;
        ansx(i, j) = (-afar - al * awx * ansx(i - 1, j)) * rap;
        anb(i, j) = nbx;
        awxa(i, j) = awx;
        rapa(i, j) = rap;
    });
}

void simsol_in(const Workspace& w, int istart, int jstart, int iend, int jend, FArr2& phi, int iter) {
    constexpr double small1 = 1e-34, alarg1 = 1e11;
    const auto& a = w.a;
    auto& sw = w.sip;
    auto& sux = sw.sux;
    auto& spx = sw.spx;
    auto& psix = sw.psix;
    auto& f = sw.f;
    // Zeros on the ring of cells around the swept block, where the
    // recursions and the correction's product read; inside the block every
    // cell is written before it is read.
    auto zero_ring_cell = [&](int i, int j) {
        spx(i, j) = psix(i, j) = 0;
        sw.aex[0](i, j) = sw.ansx[0](i, j) = sw.aex[1](i, j) = sw.ansx[1](i, j) = 0;
    };
    for (int i = istart - 1; i <= iend + 1; ++i) {
        zero_ring_cell(i, jstart - 1);
        zero_ring_cell(i, jend + 1);
    }
    for (int j = jstart; j <= jend; ++j) {
        zero_ring_cell(istart - 1, j);
        zero_ring_cell(iend + 1, j);
    }
    // Residual clamped to [1e-34, 1e11] in magnitude; the replacements are positive.
    auto clamped_res = [&](int i, int j) {
        const double s = cell_res(a, phi, i, j), as = std::fabs(s);
        return as < small1 ? small1 : as > alarg1 ? alarg1 : s;
    };
    // relaxation each direction was factored for (NaN: not yet in this call)
    double factored_al[2] = {std::nan(""), std::nan("")};
    int iflip = 0;
    for (int l = 1; l <= iter; ++l) {
        const double al = w.alpha;
        const int fl = iflip;
        iflip = 1 - iflip;
        if (factored_al[fl] != al) {
            sip_factor(w, fl, al, istart, jstart, iend, jend);
            factored_al[fl] = al;
        }
        const auto& aex = sw.aex[fl];
        const auto& ansx = sw.ansx[fl];
        const auto& anb = sw.anb[fl];
        const auto& awx = sw.awx[fl];
        const auto& rap = sw.rap[fl];
        // Forward substitution from the row factored first, back
        // substitution from the row factored last.
        const int nrows = jend - jstart + 1, ncols = iend - istart + 1;
        const int jfirst = fl == 0 ? jstart : jend, step = fl == 0 ? 1 : -1, dj = -step;
        for (int j = jstart; j <= jend; ++j)
            for (int i = istart; i <= iend; ++i) sux(i, j) = clamped_res(i, j);
        wavefront<SIP_BAND>(nrows, ncols, [&](int m, int c) {
            const int j = jfirst + m * step, i = istart + c;
            spx(i, j) = (sux(i, j) - anb(i, j) * spx(i, j + dj) - awx(i, j) * spx(i - 1, j)) * rap(i, j);
        });
        const int jlast = fl == 0 ? jend : jstart;
        wavefront<SIP_BAND>(nrows, ncols, [&](int m, int c) {
            const int j = jlast - m * step, i = iend - c;
            psix(i, j) = spx(i, j) - aex(i, j) * psix(i + 1, j) - ansx(i, j) * psix(i, j - dj);
        });
        // Step length minimising the squared residual after the correction.
        double sum1 = 0, sum2 = 0;
        for (int j = jstart; j <= jend; ++j) {
            for (int i = istart; i <= iend; ++i) {
                f(i, j) = a.ap(i, j) * psix(i, j) - a.as(i, j) * psix(i, j - 1) - a.aw(i, j) * psix(i - 1, j) -
                          a.ae(i, j) * psix(i + 1, j) - a.an(i, j) * psix(i, j + 1);
                sum1 += sux(i, j) * f(i, j);
                sum2 += f(i, j) * f(i, j);
            }
        }
        double ome = sum2 == 0.0 ? 1.0 : sum1 / sum2;
        if (ome < 0) {
            ome = 0;
            w.alpha = 0;
        }
        ome = std::min(ome, 1.0);
        for (int j = jstart; j <= jend; ++j)
            for (int i = istart; i <= iend; ++i) phi(i, j) += ome * psix(i, j);
    }
}

}  // namespace

void simsol(int istart, int jstart, int iend, int jend, FArr2& phi, int iter) {
    simsol_in(records_ws(), istart, jstart, iend, jend, phi, iter);
}

// --------------------------------------------------------- outer iteration

void contro() {
    cterm.niter = 0;
    if (!setup_ok()) {
        iconopt.iconv = 1;  // the column could not be set up
        return;
    }
    for (;;) {
        ++cterm.niter;
        if (io_opts1.fastflw && cvar1.incalu && cvar1.incalv && cvar1.incalp) {
            coupled_uvp_step();
        } else {
            if (cvar1.incalu) calcu();
            if (cvar1.incalv) calcv();
            if (cvar1.incalp) calcp();
        }
        if (heat_beside_vapour()) {
            heat_and_vapour_side_by_side();
        } else {
            if (cvar1.incalt) calct();
            if (cvar1.incalc) calcc();
        }
        if (cprop.inpro) props();
        cterm.resorm /= cterm.snorm;
        cterm.resoru /= cterm.snoru;
        cterm.resorv /= cterm.snorv;
        cterm.resort /= cterm.snort;
        cterm.resorc /= cterm.snorc;
        double sorce = std::max({cterm.resorm, cterm.resoru, cterm.resorv, cterm.resort, cterm.resorc});
        bool finite = std::isfinite(cterm.resorm) && std::isfinite(cterm.resoru) && std::isfinite(cterm.resorv) &&
                      std::isfinite(cterm.resort) && std::isfinite(cterm.resorc);
        if (!finite) {
            iconopt.iconv = 1;  // diverged: no point iterating on NaN
            return;
        }
        if (cterm.sormax >= sorce) {
            iconopt.iconv = 2;
            return;
        }
        if (cterm.niter >= cterm.maxit) {
            iconopt.iconv = 1;
            return;
        }
        iconopt.iconv = 0;
    }
}
