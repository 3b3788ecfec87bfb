// Droplet growth by diffusion of water vapour with kappa-Koehler equilibrium,
// latent-heat limitation and gas-kinetic corrections (mass and thermal
// accommodation). Each axial cell step integrates dD/dt over the residence
// time in the cell with CVODE (variable-order BDF, Newton iteration, dense
// difference-quotient Jacobian), restarted from the diameter reached.
#include "GROWCCN.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include "console.h"
#include "records.h"

// ------------------------------------------------------------ thermodynamics

double vpres(const double& t) {
    constexpr double a1 = 6.10779961, a2 = 0.4436518521, a3 = 0.01428945805,
                     a4 = 0.0002650648471, a5 = 3.031240396e-06, a6 = 2.034080948e-08,
                     a7 = 6.136820929e-11;
    double tc = t - 273.15;
    return a1 + tc * (a2 + tc * (a3 + tc * (a4 + tc * (a5 + tc * (a6 + tc * a7)))));
}

double sft(const double& t) { return 0.0761 - 0.000155 * (t - 273.0); }

namespace {
// Equilibrium saturation ratio: Kelvin term over the kappa water activity.
inline double seq_kohler(double d, double a, double kappa, double ddry) {
    double r = d / ddry;
    return std::exp(a / d) / (1.0 + kappa / (r * r * r - 1.0));
}
}  // namespace

void kohler_new(const double& s, const double& a, const double& kappa, const double& ddry, double& daq) {
    double dmin = 1.0001 * ddry;
    double smin = seq_kohler(dmin, a, kappa, ddry);
    if (smin >= s) {
        daq = dmin;
        return;
    }
    // Upper end near the critical diameter sqrt(3 kappa ddry^3 / A).
    double r = std::sqrt(3.0 * kappa * ddry / a);
    double dmax = r < 2.0 ? 2.0 * ddry : r * ddry;
    double smax = seq_kohler(dmax, a, kappa, ddry);
    if (smax < s) {
        for (int k = 0; k < 10 && smax < s; ++k) {
            dmin = dmax;
            dmax = 2.0 * dmax;
            smax = seq_kohler(dmax, a, kappa, ddry);
        }
        if (smax < s) {
            daq = -1.0;
            return;
        }
    }
    for (int k = 0; k < 50; ++k) {
        double dnew = 0.5 * (dmin + dmax);
        double snew = seq_kohler(dnew, a, kappa, ddry);
        if (snew > s) dmax = dnew;
        else dmin = dnew;
        if (std::fabs(dmin / dmax - 1.0) <= 1e-4) {
            daq = 0.5 * (dmin + dmax);
            return;
        }
    }
    daq = -1.0;
}

// --------------------------------------------------------------- growth rate

double calcqdot(double& daq) {
    const double dd = modelio.ddry;
    if (!(daq > dd)) daq = dd;
    const double d = daq;
    const double t = modelio.tpar;
    const double p = modelio.press;
    const double mw = modelio.mww, ma = modelio.mwa;
    const double rg = otherpars.rgas, pi = otherpars.pi;
    const double alpha = modelio.alphak;

    double tc = t - 273.15;
    double rhow = 999.84 + 0.086 * tc - 0.0108 * tc * tc;
    modelio.denw = rhow;
    double dhv = 2.5e6 * std::pow(273.15 / t, 0.167 + 0.000367 * t);  // J/kg
    double dv = 0.0001 * (0.211 / (p / 101325.0)) * std::pow(t / 273.0, 1.94);  // m2/s
    double dvp = dv / (1.0 + (2.0 * dv / (alpha * d)) * std::sqrt(2.0 * pi * mw / (rg * t)));
    double rhoa = p * ma / (rg * t);
    modelio.denair = rhoa;
    const double cp = 1006.1;  // J/(kg K)
    double alphat = modelio.alphat >= 0.0 ? modelio.alphat : alpha;
    double ka = 0.001 * (4.39 + 0.071 * t);  // W/(m K)
    double kap = ka / (1.0 + (2.0 * ka / (alphat * d * rhoa * cp)) * std::sqrt(2.0 * pi * ma / (rg * t)));
    double seq = 0.0;
    if (d > dd) {
        double sigma = sft(t);
        double r = d / dd;
        seq = std::exp(4.0 * mw * sigma / (rhow * rg * t * d)) / (1.0 + modelio.kappak / (r * r * r - 1.0));
    }
    double fd = rhow * rg * t / (4.0 * modelio.psatp * dvp * mw);
    double fk = (rhow * dhv / (4.0 * kap * t)) * (dhv * mw / (rg * t) - 1.0);
    return (modelio.satr - seq) / (d * (fd + fk));
}

void model(const int& /*neq*/, const double& /*tim*/, double* q, double* qdot, double* /*rpar*/, int* /*ipar*/) {
    qdot[0] = calcqdot(q[0]);
}

void jac() {}

// ---------------------------------------------------------------- integrator

namespace {

GrowthStats g_stats;
long g_max_steps = 500;
long g_cell_step_cap = CELL_STEP_CAP;

// The integrator owns the CVODE context, state vector, matrix, linear solver
// and memory; it is built once and re-initialised for every cell step.
class Integrator {
public:
    Integrator() {
        SUNContext_Create(nullptr, &ctx_);
        y_ = N_VNew_Serial(1, ctx_);
        NV_Ith_S(y_, 0) = 1e-7;
        mem_ = CVodeCreate(CV_BDF, ctx_);
        CVodeInit(mem_, rhs, 0.0, y_);
        CVodeSStolerances(mem_, odepars.rtol, odepars.atol);
        a_ = SUNDenseMatrix(1, 1, ctx_);
        ls_ = SUNLinSol_Dense(y_, a_, ctx_);
        CVodeSetLinearSolver(mem_, ls_, a_);  // no Jacobian routine: difference quotients
        CVodeSetMaxNumSteps(mem_, g_max_steps);
        steps_ = g_max_steps;
    }
    ~Integrator() {
        CVodeFree(&mem_);
        SUNLinSolFree(ls_);
        SUNMatDestroy(a_);
        N_VDestroy(y_);
        SUNContext_Free(&ctx_);
    }
    Integrator(const Integrator&) = delete;
    Integrator& operator=(const Integrator&) = delete;

    void set_errfile(std::FILE* f) {
        if (f != errf_) {
            CVodeSetErrFile(mem_, f);
            errf_ = f;
        }
        if (steps_ != g_max_steps) {
            CVodeSetMaxNumSteps(mem_, g_max_steps);
            steps_ = g_max_steps;
        }
    }

    // Fresh start at t0 from diameter q.
    void reinit(double t0, double q) {
        NV_Ith_S(y_, 0) = q;
        CVodeReInit(mem_, t0, y_);
        t_ = t0;
        ++g_stats.integrations;
    }

    // Advances to tout; returns the state code (2 success, -1 step limit,
    // -2..-6 failures) and the diameter reached in q.
    int integrate(double tout, double& q) {
        if (tout == t_) {
            q = NV_Ith_S(y_, 0);
            return 2;
        }
        long nfe0 = 0, nfe1 = 0;
        CVodeGetNumRhsEvals(mem_, &nfe0);
        double tret = t_;
        int flag = CVode(mem_, tout, y_, &tret, CV_NORMAL);
        CVodeGetNumRhsEvals(mem_, &nfe1);
        g_stats.rhs_evals += nfe1 - nfe0;
        q = NV_Ith_S(y_, 0);
        return map_flag(flag);
    }

    // Internal steps taken since the last fresh start.
    long steps_since_start() {
        long n = 0;
        CVodeGetNumSteps(mem_, &n);
        return n;
    }

private:
    SUNContext ctx_ = nullptr;
    N_Vector y_ = nullptr;
    SUNMatrix a_ = nullptr;
    SUNLinearSolver ls_ = nullptr;
    void* mem_ = nullptr;
    std::FILE* errf_ = nullptr;
    long steps_ = 500;
    double t_ = 0;

    static int rhs(realtype t, N_Vector y, N_Vector ydot, void*) {
        // The rate raises a diameter below the dry size; the integrator's own
        // state must not see that, so the rate works on a copy.
        double q = NV_Ith_S(y, 0);
        double qd = 0;
        int neq = 1;
        double tim = t;
        model(neq, tim, &q, &qd, nullptr, nullptr);
        NV_Ith_S(ydot, 0) = qd;
        return std::isfinite(qd) ? 0 : -1;
    }

    static int map_flag(int flag) {
        switch (flag) {
        case CV_SUCCESS:
        case CV_TSTOP_RETURN:
        case CV_ROOT_RETURN:
            return 2;
        case CV_TOO_MUCH_WORK:
            return -1;
        case CV_TOO_MUCH_ACC:
            return -2;
        case CV_ERR_FAILURE:
            return -4;
        case CV_CONV_FAILURE:
        case CV_LINIT_FAIL:
        case CV_LSETUP_FAIL:
        case CV_LSOLVE_FAIL:
        case CV_RHSFUNC_FAIL:
        case CV_FIRST_RHSFUNC_ERR:
        case CV_REPTD_RHSFUNC_ERR:
        case CV_UNREC_RHSFUNC_ERR:
        case CV_NLS_INIT_FAIL:
        case CV_NLS_SETUP_FAIL:
        case CV_NLS_FAIL:
            return -5;
        case CV_VECTOROP_ERR:
            return -6;
        default:
            return -3;  // illegal input and everything else
        }
    }
};

Integrator& integrator() {
    static Integrator integ;
    return integ;
}

}  // namespace

GrowthStats growth_stats() { return g_stats; }

void set_growth_max_steps(long n) { g_max_steps = n; }

void set_growth_cell_step_cap(long n) { g_cell_step_cap = n; }

// ------------------------------------------------------------------ growccn

void growccn() {
    Integrator& integ = integrator();
    integ.set_errfile(solver_msgs ? solver_msgs : stderr);

    const int ni = cgridv.ni;
    const int njaer = cgridv.njaer;
    const double rgas = otherpars.rgas;
    const double mww = modelio.mww;
    const double rhia = cgridv.rhia;

    // 1. Kelvin parameter at the inlet aerosol temperature.
    double tc = cgridv.tina - 273.15;
    modelio.denw = 999.84 + 0.086 * tc - 0.0108 * tc * tc;
    const double akel = 4.0 * mww * sft(cgridv.tina) / (rgas * cgridv.tina * modelio.denw);
    // State code of the pass: the first failure of any cell step is kept, so
    // a run is never taken as good with a diameter the integrator did not reach.
    int pass_state = 2;

    for (int k = 1; k <= aerparsd.nsec; ++k) {
        solver_line(" ");
        solver_line(listw({"Section:", k}));
        modelio.alphak = aerparsd.alphavec(k);
        modelio.kappak = aerparsd.kappavec(k);
        modelio.ddry = aerparsd.dpdry(k);

        // Inlet wet size: Koehler equilibrium at the aerosol's inlet humidity.
        double dpwt = 0;
        kohler_new(rhia, akel, modelio.kappak, modelio.ddry, dpwt);
        if (aerparsd.dpdry(k) >= dpwt) {
            solver_line("Error: CALCKOH failed in this section.");
            conw({"Initial droplet size not found (I, RH, Dp(I)):", k, rhia, aerparsd.dpdry(k)});
            dpwt = aerparsd.dpdry(k);
        }
        aerparsd.ddrop(k, 1) = 0;
        aerparsd.ndrop(k, 1) = aerparsd.ndry(k);

        for (int j = 2; j <= njaer; ++j) {
            double q = dpwt;
            double t1 = 0;
            aerparsad.trajr(1, j) = static_cast<float>(0.5 * (cgridv.yv(j) + cgridv.yv(j + 1)));
            aerparsad.trajs(1, j) = static_cast<float>((rhia - 1.0) * 100.0);
            aerparsad.trajd(1, j) = static_cast<float>(q);

            for (int i = 2; i <= ni - 1; ++i) {
                // Conditions of the cell, constant over the residence time.
                modelio.press = cgridv.p(i, j) + cgridv.presf;
                modelio.tpar = cgridv.t(i, j);
                modelio.psatp = 100.0 * vpres(modelio.tpar);
                modelio.satr = cgridv.c(i, j) * rgas * modelio.tpar / modelio.psatp;

                double ua = cgridv.u(i, j), ub = cgridv.u(i + 1, j);
                double dt = 0.5 * (cgridv.xu(i + 1) - cgridv.xu(i)) * (ua + ub) / (ua * ub);
                double tstr = t1;
                t1 = t1 + dt;

                odepars.istate = 1;
                integ.reinit(tstr, q);
                int code = integ.integrate(t1, q);
                // Continue past the per-call step limit, but not without end:
                // a cell step that needs more internal steps than any sound
                // integration (a stalled, stiff insoluble particle) fails.
                while (code == -1 && integ.steps_since_start() < g_cell_step_cap) {
                    ++g_stats.continuations;
                    odepars.istate = 2;  // continue the same integration
                    code = integ.integrate(t1, q);
                }
                g_stats.max_cell_steps = std::max(g_stats.max_cell_steps, integ.steps_since_start());
                odepars.istate = code;
                if (code != 2) {
                    conw({"Error: ", code});
                    if (pass_state == 2) pass_state = code;
                }

                aerparsad.trajr(i, j) = aerparsad.trajr(i - 1, j);
                aerparsad.trajs(i, j) = static_cast<float>((modelio.satr - 1.0) * 100.0);
                aerparsad.trajd(i, j) = static_cast<float>(q);
                if (k == 1) fldprops.dcwdt(i, j) = 0;

                // Condensation rate at the step's end (also raises q to the dry size).
                double qdot = calcqdot(q);
                fldprops.dcwdt(i, j) += (otherpars.pi / 2.0) * aerparsd.ndry(k) * q * q * qdot * modelio.denw / mww;
            }
            aerparsd.ddrop(k, j) = q;
            aerparsd.ndrop(k, j) = cgridv.vflfrac(j) * aerparsd.ndry(k);
            aerparsd.ddrop(k, 1) += cgridv.vflfrac(j) * q;
        }
    }
    odepars.istate = pass_state;
}
