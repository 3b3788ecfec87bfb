// Column set-up: a wetted wall that warms linearly along the flow, a sample
// stream in the centre surrounded by sheath air, ideal-gas air properties.
// Boundary conditions: symmetry on the axis, fixed wall values (no slip,
// saturated vapour), zero axial gradient at the outlet, fixed inlet column.
#include "CFD_PROBd.h"

#include <algorithm>
#include <cmath>

#include "CFD_CCNCOREd.h"
#include "GROWCCN.h"
#include "console.h"
#include "listread.h"
#include "physics.h"
#include "records.h"
#include "textfile.h"
#include "threads.h"

namespace {
bool g_setup_ok = true;
}

bool setup_ok() { return g_setup_ok; }

double csat(double t) { return 100.0 * vpres(t) / (cdf_other.rgas * t); }

double node_air_density(int i, int j) {
    return (cprob1.presf + cvar2.p(i, j)) * cdf_other.mwa / (cdf_other.rgas * cvar2.t(i, j));
}

// ----------------------------------------------------------------- settings

void input(const std::string& probfil) {
    std::string name = trim_right(probfil);
    if (!file_exists(name)) {
        conw({});
        conw({"CFD model input file not found, defaults used"});
    } else {
        TextIn f(name);
        int lineno = 0;
        auto fatal = [&]() {
            stop_program("Error reading chamber settings file " + name + " near line " + std::to_string(lineno + 1) +
                         ": 31 lines with values of the right kind expected");
        };
        auto skip = [&](int n) {
            std::string l;
            for (int k = 0; k < n; ++k) {
                if (f.read_line(l) != LineStatus::Ok) fatal();
                ++lineno;
            }
        };
        // A value line may continue on the next lines; count what was consumed.
        auto values = [&](std::vector<LTarget> items) {
            LineFn next = [&](std::string& l) {
                LineStatus s = f.read_line(l);
                if (s == LineStatus::Ok) ++lineno;
                return s;
            };
            if (listread(next, items) != ReadStatus::Ok) fatal();
        };
        bool uparab = cprob2.uparab;
        double rhins = cprob1.rhins, rhina = cprob1.rhina;
        int ni = cgrid2.ni, nj = cgrid2.nj;
        bool incalu = cvar1.incalu, incalt = cvar1.incalt, incalc = cvar1.incalc;
        int maxit = cterm.maxit;
        double sormax = cterm.sormax, urfu = crelx.urfu, urfp = crelx.urfp, urft = crelx.urft, urfc = crelx.urfc;
        int islvu = csolv1.islvu, islvp = csolv1.islvp, islvt = csolv1.islvt, islvc = csolv1.islvc;

        skip(5);
        values({uparab});
        skip(1);
        values({rhins, rhina});
        skip(2);
        values({ni, nj});
        skip(2);
        values({incalu});
        skip(1);
        values({incalt, incalc});
        skip(2);
        values({maxit});
        skip(1);
        values({sormax});
        skip(2);
        values({urfu, urfp});
        skip(1);
        values({urft, urfc});
        skip(2);
        values({islvu, islvp});
        skip(1);
        values({islvt, islvc});
        f.close();

        ni = std::min(ni, NXF);
        nj = std::min(nj, NXF);
        // The growth grid holds 200 axial nodes, and the outer iteration
        // needs a positive cap to end.
        if (ni > NXG)
            stop_program("Chamber settings file " + name + ": at most " + std::to_string(NXG) +
                         " axial nodes are supported, " + std::to_string(ni) + " given");
        if (maxit < 1)
            stop_program("Chamber settings file " + name + ": the maximum number of outer iterations must be at least 1, " +
                         std::to_string(maxit) + " given");

        cprob2.uparab = uparab;
        cprob1.rhins = rhins;
        cprob1.rhina = rhina;
        cgrid2.ni = ni;
        cgrid2.nj = nj;
        cvar1.incalu = cvar1.incalv = cvar1.incalp = incalu;
        cvar1.incalt = incalt;
        cvar1.incalc = incalc;
        cterm.maxit = maxit;
        cterm.sormax = sormax;
        crelx.urfu = crelx.urfv = urfu;
        crelx.urfp = urfp;
        crelx.urft = urft;
        crelx.urfc = urfc;
        csolv1.islvu = csolv1.islvv = islvu;
        csolv1.islvp = islvp;
        csolv1.islvt = islvt;
        csolv1.islvc = islvc;
        conw({});
        conw({"CFD model input file loaded"});
    }
    conw({" Parabolic flow (T/F):      ", cprob2.uparab});
    conw({" Sheath and sample flow S:", static_cast<float>(cprob1.rhins), static_cast<float>(cprob1.rhina)});
    conw({" Grid cells (x,r):          ", cgrid2.ni, cgrid2.nj});
    conw({" Solve U, V, and P eqs:     ", cvar1.incalu});
}

// ------------------------------------------------------------------- set-up

void init1() {
    const double pi = cgen.pi;
    const double radius = cprob1.radius;
    const double vfl = cprob1.vfl, rat = cprob1.rat;
    const int ni = cgrid2.ni, nj = cgrid2.nj;

    g_setup_ok = vfl > 0 && rat > 0 && std::isfinite(vfl) && std::isfinite(rat) && ni >= 3 && nj >= 4;
    if (!g_setup_ok) return;

    // Inlet streams: sample flow vfa in the centre, sheath flow vfs around it.
    double vfa = vfl / (rat + 1.0);
    double vfs = vfl - vfa;
    if (cprob2.uparab) {
        // Radius inside which a developed parabolic profile carries vfa.
        double umn = vfl / (pi * radius * radius);
        double r2 = radius * radius;
        cprob1.radinj = std::sqrt(r2 - std::sqrt(r2 * r2 - r2 * vfa / (pi * umn)));
        cprob1.uina = umn;
        cprob1.uins = umn;
    } else {
        double ara = pi * cprob1.radinj * cprob1.radinj;
        double ars = pi * radius * radius - ara;
        cprob1.uina = vfa / ara;
        cprob1.uins = vfs / ars;
    }

    // Axial grid: ni-2 equal cells on [0, tublen] plus mirror nodes.
    grid1(cgrid1.x, NXF, 0.0, cprob1.tublen, 2, ni - 1);
    cgrid1.x(1) = -cgrid1.x(2);
    cgrid1.x(ni) = 2.0 * cprob1.tublen - cgrid1.x(ni - 1);

    // Radial grid: two uniform zones split at the sample-stream radius.
    int njaer = static_cast<int>(nj * cprob1.radinj / radius);
    cprob2.njaer = std::max(njaer, 2);
    if (cprob2.njaer >= nj - 1) {
        g_setup_ok = false;  // the sheath zone would hold no node
        return;
    }
    grid1(cgrid1.y, NXF, 0.0, cprob1.radinj, 2, cprob2.njaer);
    grid1(cgrid1.y, NXF, cprob1.radinj, radius - cprob1.radinj, cprob2.njaer + 1, nj - 1);
    cgrid1.y(1) = -cgrid1.y(2);
    cgrid1.y(nj) = 2.0 * radius - cgrid1.y(nj - 1);
    geom();
}

void init2() {
    const int ni = cgrid2.ni, nj = cgrid2.nj;
    auto& t = cvar2.t;
    auto& c = cvar2.c;
    auto& u = cvar2.u;
    auto& v = cvar2.v;
    // Wetted wall warming linearly from the inlet end.
    for (int i = 2; i <= ni - 1; ++i) {
        t(i, nj) = cprob1.tcold + std::fabs(cprob1.thot - cprob1.tcold) * cgrid1.x(i) / cprob1.tublen;
        c(i, nj) = csat(t(i, nj));
        u(i, nj) = 0;
        v(i, nj) = 0;
    }
    t(ni, nj) = t(ni - 1, nj);
    t(1, nj) = t(2, nj);
    c(ni, nj) = c(ni - 1, nj);
    c(1, nj) = c(2, nj);
    u(ni, nj) = u(1, nj) = 0;
    v(ni, nj) = v(1, nj) = 0;
    // Inlet column: sample stream up to njaer, sheath beyond.
    for (int j = 1; j <= nj - 1; ++j) {
        bool sample = j <= cprob2.njaer;
        double uu = sample ? cprob1.uina : cprob1.uins;
        double tt = sample ? cprob1.tina : cprob1.tins;
        double ss = sample ? cprob1.rhina : cprob1.rhins;
        if (cprob2.uparab) {
            double yr = std::fabs(cgrid1.y(j)) / cprob1.radius;
            uu = 2.0 * uu * (1.0 - yr * yr);
        }
        u(1, j) = uu;
        t(1, j) = tt;
        c(1, j) = ss * csat(tt);
        v(1, j) = 0;
    }
}

void init3() {
    const int ni = cgrid2.ni, nj = cgrid2.nj;
    for (int i = 2; i <= ni; ++i) {
        for (int j = 1; j <= nj - 1; ++j) {
            cvar2.u(i, j) = cvar2.u(i - 1, j);
            cvar2.t(i, j) = cvar2.t(i, nj);
            cvar2.c(i, j) = cvar2.c(i, nj);
            cvar2.v(i, j) = 0;
            cvar2.p(i, j) = 0;
            cvar2.pp(i, j) = 0;
        }
    }
}

void init4() {
    props();
    const int njm1 = cgrid2.njm1;
    double flowin = 0, xmonin = 0;
    for (int j = 2; j <= njm1; ++j) {
        double a = 0.5 * (cprop.den(1, j) + cprop.den(2, j)) * cgrid1.r(j) * cgrid1.sns(j);
        double u2 = cvar2.u(2, j);
        flowin += a * u2;
        xmonin += a * u2 * u2;
    }
    cprob1.flowin = flowin;
    cterm.snorm = cterm.snorc = flowin;
    cterm.snoru = cterm.snorv = xmonin;
    cterm.snort = flowin * std::max(cprob1.tina, cprob1.tins);
}

void props() {
    const int ni = cgrid2.ni, nj = cgrid2.nj, nim1 = cgrid2.nim1, njm1 = cgrid2.njm1;
    // Node by node, independent: shared out among threads with the same bits
    // when the grid is large enough to pay for them.
    const int nt = threads::for_work(double(nim1 - 1) * (njm1 - 1), threads::FLOW_NODES_PER_THREAD, threads::limit());
    threads::parallel_for(nt, 2, njm1 + 1, [&](int j, int) {
        for (int i = 2; i <= nim1; ++i) {
            double t = cvar2.t(i, j);
            double p = cprob1.presf + cvar2.p(i, j);
            double den = node_air_density(i, j);
            cprop.den(i, j) = den;
            cprop.vis(i, j) = 1.59e-5 + 4.9e-8 * (t - 250.0);
            // heat equation in temperature: conductivity over heat capacity
            cprop.gamh(i, j) = phys::air_conductivity(t) / phys::CP_AIR;
            double dv = phys::vapour_diffusivity(p, t);
            cprop.gamc(i, j) = den * dv;
        }
    });
    // Zero-gradient copies to the boundary nodes.
    FArr2* arrs[] = {&cprop.gamh, &cprop.gamc, &cprop.den, &cprop.vis};
    for (FArr2* a : arrs) {
        for (int i = 2; i <= nim1; ++i) {
            (*a)(i, 1) = (*a)(i, 2);
            (*a)(i, nj) = (*a)(i, njm1);
        }
    }
    for (FArr2* a : arrs) {
        for (int j = 1; j <= nj; ++j) {
            (*a)(1, j) = (*a)(2, j);
            (*a)(ni, j) = (*a)(nim1, j);
        }
    }
}

// ------------------------------------------------------- boundary treatment

void modu() {
    const int ni = cgrid2.ni, nj = cgrid2.nj, nim1 = cgrid2.nim1, njm1 = cgrid2.njm1;
    auto& u = cvar2.u;
    // 1. No slip at the wall: shear over the half cell to the wall face.
    double yp = cgrid1.yv(nj) - cgrid1.y(njm1);
    for (int i = 3; i <= nim1; ++i) {
        double viscos = 0.5 * (cprop.vis(i - 1, njm1) + cprop.vis(i, njm1));
        double tmult = viscos / yp;
        ccoef.sp(i, njm1) -= tmult * cgrid1.sewu(i) * cgrid1.rv(nj);
        ccoef.an(i, njm1) = 0;
    }
    // 2. Symmetry on the axis.
    for (int i = 2; i <= ni; ++i) {
        u(i, 1) = u(i, 2);
        ccoef.as(i, 2) = 0;
    }
    // 3. Outlet: last interior profile shifted so that outflow equals inflow.
    // Both flows are measured as the continuity equation of the end cells
    // measures them: with the current densities (they change as the
    // temperature field develops) and the outlet face density of the last cell.
    double ardent = 0, flow = 0, inflow = 0;
    for (int j = 2; j <= njm1; ++j) {
        double area = cgrid1.r(j) * cgrid1.sns(j);
        double arden = 0.5 * (cprop.den(nim1, j) + cprop.den(ni, j)) * area;
        ardent += arden;
        flow += u(nim1, j) * arden;
        inflow += 0.5 * (cprop.den(1, j) + cprop.den(2, j)) * area * u(2, j);
    }
    double uinc = (inflow - flow) / ardent;
    for (int j = 2; j <= njm1; ++j) u(ni, j) = u(nim1, j) + uinc;
    // 4. Buoyancy relative to the area-weighted mean temperature of the section.
    const double yw2 = cgrid1.yv(nj) * cgrid1.yv(nj);
    for (int i = 2; i <= nim1; ++i) {
        double tbar = 0;
        for (int j = 2; j <= njm1; ++j) {
            double a = cgrid1.yv(j + 1) * cgrid1.yv(j + 1) - cgrid1.yv(j) * cgrid1.yv(j);
            tbar += a * cvar2.t(i, j);
        }
        tbar /= yw2;
        for (int j = 2; j <= njm1; ++j) {
            double vol = cgrid1.r(j) * cgrid1.sns(j) * cgrid1.sewu(i);
            double denb = 0.5 * (cprop.den(i, j) + cprop.den(i - 1, j));
            double tmpb = 0.5 * (cvar2.t(i, j) + cvar2.t(i - 1, j));
            ccoef.su(i, j) -= vol * denb * 9.81 * (tmpb / tbar - 1.0);
        }
    }
}

void modv() {
    const int nim1 = cgrid2.nim1, njm1 = cgrid2.njm1;
    for (int i = 2; i <= nim1; ++i) ccoef.an(i, njm1) = 0;  // wall face at rest
    for (int i = 2; i <= nim1; ++i) ccoef.as(i, 3) = 0;     // axis face at rest
    for (int j = 3; j <= njm1; ++j) ccoef.ae(nim1, j) = 0;  // outflow
}

void modp() {}

namespace {

// Boundary conditions shared by the temperature and vapour equations:
// symmetry on the axis, zero gradient at the outlet, and a conduction link
// over the half cell between the last node and the fixed wall value.
void mod_scalar(CCoef& a, FArr2& phi, const FArr2& gam) {
    const int ni = cgrid2.ni, nj = cgrid2.nj, nim1 = cgrid2.nim1, njm1 = cgrid2.njm1;
    for (int i = 2; i <= nim1; ++i) {
        phi(i, 1) = phi(i, 2);
        a.as(i, 2) = 0;
    }
    for (int j = 2; j <= njm1; ++j) {
        phi(ni, j) = phi(nim1, j);
        a.ae(nim1, j) = 0;
    }
    const double dyw = cgrid1.yv(nj) - cgrid1.y(njm1);
    for (int i = 2; i <= nim1; ++i) {
        double dn = gam(i, njm1) * cgrid1.sew(i) * cgrid1.rv(nj) / dyw;
        a.su(i, njm1) += dn * phi(i, nj);
        a.sp(i, njm1) -= dn;
        a.an(i, njm1) = 0;
    }
}

}  // namespace

void modt(CCoef& a) {
    mod_scalar(a, cvar2.t, cprop.gamh);
    if (cdf_other.antot > cgen.tiny) {
        // Latent heat released by condensation, explicit in the source.
        const double thcap = phys::CP_AIR;
        const int nt = threads::for_work(double(cgrid2.nim1 - 1) * (cgrid2.njm1 - 1), threads::FLOW_NODES_PER_THREAD,
                                         threads::limit());
        threads::parallel_for(nt, 2, cgrid2.njm1 + 1, [&](int j, int) {
            for (int i = 2; i <= cgrid2.nim1; ++i) {
                double t = cvar2.t(i, j);
                double dhvap = phys::latent_heat(t);
                double htvap = cdf_other.mww * dhvap / thcap;
                a.su(i, j) += cpar.dncel(i, j) * htvap;
            }
        });
    }
}

void modc(CCoef& a) {
    mod_scalar(a, cvar2.c, cprop.gamc);
    if (cdf_other.antot > cgen.tiny) {
        // Vapour taken up by the droplets (density-weighted equation). The
        // mass-fraction form removes dncel moles at the fixed reference density
        // that scales its variable.
        const bool frac = io_opts1.vapfrac;
        const double rhoref = vapour_reference_density();
        for (int j = 2; j <= cgrid2.njm1; ++j)
            for (int i = 2; i <= cgrid2.nim1; ++i)
                a.su(i, j) -= cpar.dncel(i, j) * (frac ? rhoref : cprop.den(i, j));
    }
}

double vapour_reference_density() {
    return cprob1.presf * cdf_other.mwa / (cdf_other.rgas * cprob1.tina);
}

void vapour_carried(bool to_carried) {
    // The mass fraction w = c Mw / rho, scaled by rhoref / Mw so that it reads
    // as a molar concentration at the reference density: c rhoref / rho, with
    // rho the air density of the node's own temperature and pressure (wall and
    // inlet values included).
    const double rhoref = vapour_reference_density();
    for (int j = 1; j <= cgrid2.nj; ++j)
        for (int i = 1; i <= cgrid2.ni; ++i) {
            double rho = node_air_density(i, j);
            cvar2.c(i, j) *= to_carried ? rhoref / rho : rho / rhoref;
        }
}
