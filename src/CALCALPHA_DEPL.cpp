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

void calcs(double x, double& y, double& ss, int& iaerr, int idnro, int level) {
    ++n_eval;
    const double ssrtol = 1.0;
    const int maxiter = 40;
    double ssatol = 1e-4;
    if (level <= 0) ssatol *= 10;
    else if (level == 1) ssatol *= 3;

    modelio.alphak = x;
    for (int i = 1; i <= aerparsd.nsec; ++i) aerparsd.alphavec(i) = x;
    iaerr = 0;
    int ierr = 0;
    calcssflddepl(ss, ierr, maxiter, ssrtol, ssatol);
    if (ierr > 0) {
        iaerr = 5;
        return;
    }
    if (ierr < 0) iaerr = -1;

    int k = gather_droplets(daqvec.data(), dnvec.data());
    auto& aq = aerparsaq;
    calcdstravg(dnvec.data(), daqvec.data(), k, io_opts1.opcdcut, aq.ccnp, aq.davgp, aq.sigp);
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
    iaerr = 0;
    if (aerparsaq.ccno <= 1e-6) {
        conw({"WARNING!!! No observed CCN activation:", aerparsaq.ccno});
        iaerr = 1;
        return;
    }
    if (aerparsd.ntdry <= 1e-6) {
        conw({"WARNING!!! No dry particles:", aerparsd.ntdry});
        iaerr = 1;
        return;
    }
    rewind_solver_msgs();
    aerparsaq.ccnp = -1;
    ss = -999;  // the first evaluation computes the particle-free fields
    fldprops.tmaxfld = -999;

    const double amn = io_opts1.alphamn, amx = io_opts1.alphamx;
    double x1 = 0, x2 = 0, x3 = 0, y1 = 0, y2 = 0, y3 = 0;
    auto larger = [] { return aerparsaq.davgp > aerparsaq.davgo; };
    bool bracket = false;

    // 1. From the run's own alpha and a step of 20 % towards the observation.
    if (amn <= modelio.alphak && modelio.alphak <= amx) {
        x1 = modelio.alphak;
        calcs(x1, y1, ss, iaerr, idnro, 0);
        if (iaerr == 5) return;
        x2 = larger() ? 0.8 * modelio.alphak : 1.2 * modelio.alphak;
        calcs(x2, y2, ss, iaerr, idnro, 0);
        if (iaerr == 5) return;
        bracket = y1 * y2 <= 0;
    }
    // 2. From fixed points inside the allowed range.
    if (!bracket) {
        x1 = 10 * amn;
        calcs(x1, y1, ss, iaerr, idnro, 0);
        if (iaerr == 5) return;
        if (larger()) {
            x2 = x1;
            y2 = y1;
            x1 = amn;
            calcs(x1, y1, ss, iaerr, idnro, 0);
            if (iaerr == 5) return;
            if (y1 * y2 > 0) {
                iaerr = 2;
                return;
            }
        } else {
            x2 = amx / 10;
            calcs(x2, y2, ss, iaerr, idnro, 0);
            if (iaerr == 5) return;
            if (y1 * y2 > 0) {
                x1 = x2;
                y1 = y2;
                x2 = amx;
                calcs(x2, y2, ss, iaerr, idnro, 0);
                if (iaerr == 5) return;
                if (y1 * y2 > 0) {
                    iaerr = 3;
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
        if (iaerr == 5) return;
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
        iaerr = 4;
        return;
    }
    // 4. Final evaluation at the midpoint, or at the better bracket end.
    modelio.alphak = 0.5 * (x1 + x2);
    calcs(modelio.alphak, errdist, ss, iaerr, idnro, 2);
    if (iaerr != 0) return;
    if (std::fabs(errdist) > std::min(std::fabs(y1), std::fabs(y2))) {
        modelio.alphak = std::fabs(y1) > std::fabs(y2) ? x2 : x1;
        calcs(modelio.alphak, errdist, ss, iaerr, idnro, 2);
    }
}
