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

void calcs(double x, double& y, double& ss, int& iaerr, int idnro, int level) {
    ++n_eval;
    // The relative tolerance 1.0 never acts: only the absolute one decides.
    const double ssrtol = 1.0;
    const int maxiter = MAX_DEPLETION_COUPLINGS;
    const double ssatol = alpha_field_tolerance(level);

    modelio.alphak = x;
    for (int i = 1; i <= aerparsd.nsec; ++i) aerparsd.alphavec(i) = x;
    iaerr = ALPHA_OK;
    int ierr = FIELD_OK;
    calcssflddepl(ss, ierr, maxiter, ssrtol, ssatol);
    if (ierr == FIELD_NOT_FOUND || ierr == DEPLETION_NOT_SETTLED) {
        iaerr = ALPHA_FIELD_NOT_FOUND;
        return;
    }
    // a failed growth still gives a diameter; the search goes on and only a
    // failure in its last evaluation fails the run
    if (ierr == FIELD_ODE_FAILED) iaerr = ALPHA_ODE_FAILED;

    int k = gather_droplets(daqvec, dnvec);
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
