// Droplet growth by diffusion of water vapour with kappa-Koehler equilibrium,
// latent-heat limitation and gas-kinetic corrections (mass and thermal
// accommodation). The growth law for the wet diameter D (m):
//
//   dD/dt = (S - S_eq(D)) / (D (F_d + F_k))
//   S_eq  = exp(4 M_w sigma / (rho_w R T D)) / (1 + kappa / ((D/D_dry)^3 - 1))
//   F_d   = rho_w R T / (4 p_sat(T) D_v' M_w)                      (vapour diffusion)
//   F_k   = (rho_w L / (4 k_a' T)) (L M_w / (R T) - 1)              (heat conduction)
//   D_v'  = D_v / (1 + (2 D_v / (alpha D)) sqrt(2 pi M_w / (R T)))   (mass accommodation alpha)
//   k_a'  = k_a / (1 + (2 k_a / (alpha_T D rho_a c_p)) sqrt(2 pi M_a / (R T)))
//
// with S the saturation ratio of the cell, L the latent heat, D_v the vapour
// diffusivity, k_a the conductivity of air, alpha_T the thermal accommodation
// coefficient. Each axial cell step integrates dD/dt over the residence time
// in the cell with CVODE (variable-order BDF, Newton iteration, dense
// difference-quotient Jacobian), restarted from the diameter reached.
#include "GROWCCN.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_config.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

// SUNDIALS 6 and 7 differ in how a context is made and where the
// integrator's error messages go; everything else the wrapper uses is common.
#if SUNDIALS_VERSION_MAJOR >= 7
#define CCN_SUNDIALS7 1
#endif

#include "console.h"
#include "fast_growth.h"
#include "growth_pass.h"
#include "physics.h"
#include "records.h"
#include "threads.h"

// ------------------------------------------------------------ thermodynamics

// Sixth-order polynomial in Celsius of Lowe and Ficke (1974), -50 to 50 degC.
double vpres(const double& t) {
    constexpr double a1 = 6.10779961, a2 = 0.4436518521, a3 = 0.01428945805,
                     a4 = 0.0002650648471, a5 = 3.031240396e-06, a6 = 2.034080948e-08,
                     a7 = 6.136820929e-11;
    double tc = t - 273.15;
    return a1 + tc * (a2 + tc * (a3 + tc * (a4 + tc * (a5 + tc * (a6 + tc * a7)))));
}

// Linear fit of the surface tension of water against air.
double sft(const double& t) { return 0.0761 - 0.000155 * (t - 273.0); }

double seq_kohler(double d, double a, double kappa, double ddry) {
    double r = d / ddry;
    return std::exp(a / d) / (1.0 + kappa / (r * r * r - 1.0));
}

double kelvin_parameter(double t) {
    return 4.0 * modelio.mww * sft(t) / (otherpars.rgas * t * phys::water_density(t));
}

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

    double rhow = phys::water_density(t);
    modelio.denw = rhow;
    double dhv = phys::latent_heat(t);          // J/kg
    double dv = phys::vapour_diffusivity(p, t);  // m2/s
    double dvp = dv / (1.0 + (2.0 * dv / (alpha * d)) * std::sqrt(2.0 * pi * mw / (rg * t)));
    double rhoa = p * ma / (rg * t);
    modelio.denair = rhoa;
    const double cp = phys::CP_AIR;
    double alphat = modelio.alphat >= 0.0 ? modelio.alphat : alpha;
    double ka = phys::air_conductivity(t);  // W/(m K)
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

// ------------------------------------------------------- per-cell growth rate

CellConditions::CellConditions(double p, double t, double psatp, double satr_) : satr(satr_), t(t) {
    const double mw = modelio.mww, ma = modelio.mwa;
    const double rg = otherpars.rgas, pi = otherpars.pi;
    // Every term below is the same expression, with the same operand order,
    // as in calcqdot, so the rate has the same bits.
    rhow = phys::water_density(t);
    double dhv = phys::latent_heat(t);
    dv = phys::vapour_diffusivity(p, t);
    two_dv = 2.0 * dv;
    kin_v = std::sqrt(2.0 * pi * mw / (rg * t));
    rhoa = p * ma / (rg * t);
    ka = phys::air_conductivity(t);
    two_ka = 2.0 * ka;
    kin_t = std::sqrt(2.0 * pi * ma / (rg * t));
    kel_num = 4.0 * mw * sft(t);
    rhow_rg_t = rhow * rg * t;
    four_psat = 4.0 * psatp;
    mw_ = mw;
    rhow_dhv = rhow * dhv;
    latent = dhv * mw / (rg * t) - 1.0;
}

CellRate::CellRate(const CellConditions& c, double ddry, double kappa, double alpha, double alphat_opt)
    : c_(c), dd_(ddry), kappa_(kappa), alpha_(alpha), alphat_(alphat_opt >= 0.0 ? alphat_opt : alpha) {}

double CellRate::qdot(double& daq) const {
    const CellConditions& c = c_;
    if (!(daq > dd_)) daq = dd_;
    const double d = daq;
    double dvp = c.dv / (1.0 + (c.two_dv / (alpha_ * d)) * c.kin_v);
    double kap = c.ka / (1.0 + (c.two_ka / (alphat_ * d * c.rhoa * phys::CP_AIR)) * c.kin_t);
    double seq = 0.0;
    if (d > dd_) {
        double r = d / dd_;
        seq = std::exp(c.kel_num / (c.rhow_rg_t * d)) / (1.0 + kappa_ / (r * r * r - 1.0));
    }
    double fd = c.rhow_rg_t / (c.four_psat * dvp * c.mw_);
    double fk = (c.rhow_dhv / (4.0 * kap * c.t)) * c.latent;
    return (c.satr - seq) / (d * (fd + fk));
}

double CellRate::qdot_slope(double daq, double& slope) const {
    if (!(daq > dd_)) {  // constant below the dry size
        slope = 0;
        double d = daq;
        return qdot(d);
    }
    const CellConditions& c = c_;
    const double d = daq;
    // d (F_d + F_k) = a d + b: the gas-kinetic corrections add b
    const double ad = c.rhow_rg_t / (c.four_psat * c.dv * c.mw_);
    const double ak = c.rhow_dhv * c.latent / (4.0 * c.ka * c.t);
    const double a = ad + ak;
    const double b = ad * c.two_dv * c.kin_v / alpha_ + ak * c.two_ka * c.kin_t / (alphat_ * c.rhoa * phys::CP_AIR);
    const double den = a * d + b;
    // S_eq and its slope: Kelvin term over the kappa water activity
    const double kel = c.kel_num / c.rhow_rg_t;
    const double r = d / dd_, r3m1 = r * r * r - 1.0;
    const double seq = std::exp(kel / d) / (1.0 + kappa_ / r3m1);
    const double dlnseq = -kel / (d * d) + 3.0 * kappa_ * r * r / (dd_ * r3m1 * (r3m1 + kappa_));
    const double q = (c.satr - seq) / den;
    slope = (-seq * dlnseq - q * a) / den;
    return q;
}

// ---------------------------------------------------------------- integrator

std::string integrator_message_text(bool warning, const char* module, const char* function, const char* msg) {
    return std::string("\n[") + module + (warning ? " WARNING]  " : " ERROR]  ") + function + "\n  " + msg + "\n\n";
}

namespace growth_detail {
long g_cell_step_cap = CELL_STEP_CAP;
double g_tolerance_scale = 1;  // both paths' tolerances times this (tests)
}  // namespace growth_detail
using namespace growth_detail;

namespace {

long g_max_steps = 500;
// Most condensation rates kept at once (doubles, 8 MB): a pass of many
// sections on a large grid is grown in blocks of sections.
constexpr long RATE_BUFFER = 1L << 20;

// The integrator owns the CVODE context, state vector, matrix, linear solver
// and memory; it is built once per thread and re-initialised for every cell
// step. The rate of the current cell comes in as user data.
class Integrator {
public:
    Integrator() {
#ifdef CCN_SUNDIALS7
        check(SUNContext_Create(SUN_COMM_NULL, &ctx_), "SUNContext_Create");
        // Errors come to this integrator's handler alone (the library's own
        // handler would also print them); warnings go to the library's
        // logger, kept off standard output so they never mix with the
        // program's console lines.
        check(SUNContext_ClearErrHandlers(ctx_), "SUNContext_ClearErrHandlers");
        check(SUNContext_PushErrHandler(ctx_, on_error7, this), "SUNContext_PushErrHandler");
#if SUNDIALS_LOGGING_LEVEL >= 2
        SUNLogger logger = nullptr;
        check(SUNContext_GetLogger(ctx_, &logger), "SUNContext_GetLogger");
        check(SUNLogger_SetWarningFilename(logger, "stderr"), "SUNLogger_SetWarningFilename");
#endif
#else
        check(SUNContext_Create(nullptr, &ctx_), "SUNContext_Create");
#endif
        y_ = N_VNew_Serial(1, ctx_);
        check_made(y_, "N_VNew_Serial");
        NV_Ith_S(y_, 0) = 1e-7;
        mem_ = CVodeCreate(CV_BDF, ctx_);
        check_made(mem_, "CVodeCreate");
        check(CVodeInit(mem_, rhs, 0.0, y_), "CVodeInit");
        apply_tolerances();
        a_ = SUNDenseMatrix(1, 1, ctx_);
        check_made(a_, "SUNDenseMatrix");
        ls_ = SUNLinSol_Dense(y_, a_, ctx_);
        check_made(ls_, "SUNLinSol_Dense");
        // no Jacobian routine: difference quotients
        check(CVodeSetLinearSolver(mem_, ls_, a_), "CVodeSetLinearSolver");
#ifndef CCN_SUNDIALS7
        check(CVodeSetErrHandlerFn(mem_, on_error, this), "CVodeSetErrHandlerFn");
#endif
        check(CVodeSetMaxNumSteps(mem_, g_max_steps), "CVodeSetMaxNumSteps");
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

    // Where the solver's messages of the following calls go.
    void set_messages(Messages* m) {
        msgs_ = m;
        if (rtol_ != odepars.rtol * g_tolerance_scale || atol_ != odepars.atol * g_tolerance_scale) apply_tolerances();
        if (steps_ != g_max_steps) {
            check(CVodeSetMaxNumSteps(mem_, g_max_steps), "CVodeSetMaxNumSteps");
            steps_ = g_max_steps;
        }
    }

    // Fresh start at t0 from diameter q with the rate of one cell.
    void reinit(double t0, double q, const CellRate* rate) {
        NV_Ith_S(y_, 0) = q;
        check(CVodeReInit(mem_, t0, y_), "CVodeReInit");
        check(CVodeSetUserData(mem_, const_cast<CellRate*>(rate)), "CVodeSetUserData");
        t_ = t0;
        ++stats.integrations;
    }

    // Advances to tout; returns the state code (2 success, -1 step limit,
    // -2..-6 failures) and the diameter reached in q.
    int integrate(double tout, double& q) {
        if (tout == t_) {
            q = NV_Ith_S(y_, 0);
            return ODE_SUCCESS;
        }
        long nfe0 = 0, nfe1 = 0;
        check(CVodeGetNumRhsEvals(mem_, &nfe0), "CVodeGetNumRhsEvals");
        double tret = t_;
        int flag = CVode(mem_, tout, y_, &tret, CV_NORMAL);
        check(CVodeGetNumRhsEvals(mem_, &nfe1), "CVodeGetNumRhsEvals");
        stats.rhs_evals += nfe1 - nfe0;
        q = NV_Ith_S(y_, 0);
        return map_flag(flag);
    }

    // Internal steps taken since the last fresh start.
    long steps_since_start() {
        long n = 0;
        check(CVodeGetNumSteps(mem_, &n), "CVodeGetNumSteps");
        return n;
    }

    GrowthStats stats;  // counts of this integrator, gathered after a pass

private:
    SUNContext ctx_ = nullptr;
    N_Vector y_ = nullptr;
    SUNMatrix a_ = nullptr;
    SUNLinearSolver ls_ = nullptr;
    void* mem_ = nullptr;
    Messages* msgs_ = nullptr;
    long steps_ = 500;
    double t_ = 0;
    double rtol_ = 0, atol_ = 0;  // tolerances in force

    void apply_tolerances() {
        rtol_ = odepars.rtol * g_tolerance_scale;
        atol_ = odepars.atol * g_tolerance_scale;
        check(CVodeSStolerances(mem_, rtol_, atol_), "CVodeSStolerances");
    }

    // A failed set-up call is a fault of the program or its library, never
    // of the input: the program stops, naming the call.
    static void check(int flag, const char* call) {
        if (flag < 0) stop_program(std::string("Integrator call ") + call + " failed (flag " + std::to_string(flag) + ") - Abort.");
    }
    static void check_made(const void* p, const char* call) {
        if (!p) stop_program(std::string("Integrator call ") + call + " failed (no object) - Abort.");
    }

    static int rhs(sunrealtype /*t*/, N_Vector y, N_Vector ydot, void* user) {
        // The rate raises a diameter below the dry size; the integrator's own
        // state must not see that, so the rate works on a copy.
        double q = NV_Ith_S(y, 0);
        double qd = static_cast<const CellRate*>(user)->qdot(q);
        NV_Ith_S(ydot, 0) = qd;
        return std::isfinite(qd) ? 0 : -1;
    }

    // The solver's own message layout, kept for the pair being integrated.
    void keep_message(bool warning, const char* module, const char* function, const char* msg) {
        if (!msgs_) return;
        msgs_->push_back({Message::Integrator, integrator_message_text(warning, module, function, msg)});
    }
#ifdef CCN_SUNDIALS7
    // SUNDIALS 7 hands over the C function that raised the error and its
    // source file. The messages keep the 6.x names: the module is CVLS for
    // the linear-solver interface and CVODE otherwise, and a failure that
    // CVode reports through its failure handler is named CVode.
    static void on_error7(int /*line*/, const char* func, const char* file, const char* msg, SUNErrCode /*code*/,
                          void* self, SUNContext /*ctx*/) {
        const char* module = file && std::strstr(file, "cvode_ls") ? "CVLS" : "CVODE";
        if (func && std::strcmp(func, "cvHandleFailure") == 0) func = "CVode";
        static_cast<Integrator*>(self)->keep_message(false, module, func ? func : "", msg ? msg : "");
    }
#else
    static void on_error(int code, const char* module, const char* function, char* msg, void* self) {
        static_cast<Integrator*>(self)->keep_message(code == CV_WARNING, module, function, msg);
    }
#endif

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
            return ODE_CONVERGENCE_FAILED;
        case CV_VECTOROP_ERR:
            return ODE_VECTOR_OP_FAILED;
        default:
            return ODE_ILLEGAL_INPUT;  // illegal input and everything else
        }
    }
};

// Conditions and residence times of the cells i = 2..ni-1 of trajectory j.
void prepare_column(Column& w, int j) {
    const int ni = cgridv.ni;
    const double rgas = otherpars.rgas;
    w.cells.clear();
    w.dt.clear();
    for (int i = 2; i <= ni - 1; ++i) {
        const double press = cgridv.p(i, j) + cgridv.presf;
        const double tpar = cgridv.t(i, j);
        const double psatp = 100.0 * vpres(tpar);
        const double satr = cgridv.c(i, j) * rgas * tpar / psatp;
        w.cells.emplace_back(press, tpar, psatp, satr);
        double ua = cgridv.u(i, j), ub = cgridv.u(i + 1, j);
        w.dt.push_back(0.5 * (cgridv.xu(i + 1) - cgridv.xu(i)) * (ua + ub) / (ua * ub));
    }
}

// What one section needs on every trajectory: its inlet wet size and the
// messages of its set-up.
struct SectionStart {
    double dpwt = 0;
    Messages msgs;
};

// Inlet wet sizes of the sections of the last growth pass.
std::vector<SectionStart> section_starts;

}  // namespace

// What both paths do at the ends of a pair and of its cells.
namespace growth_detail {

// The pair's start at inlet wet diameter q: the profiles of the last
// section's trajectory begin.
void begin_pair(const PairJob& job, double q) {
    if (job.k != aerparsd.nsec) return;
    const int j = job.j;
    aerparsad.trajr(1, j) = static_cast<float>(0.5 * (cgridv.yv(j) + cgridv.yv(j + 1)));
    aerparsad.trajs(1, j) = static_cast<float>((cgridv.rhia - 1.0) * 100.0);
    aerparsad.trajd(1, j) = static_cast<float>(q);
}

// The end of cell i with state code and diameter q: a failure's message (and
// the pair's first failure), the last section's profiles, and the cell's
// condensation rate at its end (the rate raises q to the dry size).
void close_cell(const PairJob& job, int i, int code, const CellRate& rate, double& q, int& first, GrowthStats& stats) {
    if (code != ODE_SUCCESS) {
        job.msgs->push_back({Message::Console, listw({"Error: ", code})});
        if (first == ODE_SUCCESS) first = code;
    }
    const CellConditions& cell = job.col->cells[static_cast<std::size_t>(i - 2)];
    const int j = job.j;
    if (job.k == aerparsd.nsec) {
        aerparsad.trajr(i, j) = aerparsad.trajr(i - 1, j);
        aerparsad.trajs(i, j) = static_cast<float>((cell.satr - 1.0) * 100.0);
        aerparsad.trajd(i, j) = static_cast<float>(q);
    }
    ++stats.cell_rate_evals;
    double qdot = rate.qdot(q);
    job.rate_out[i - 2] = (otherpars.pi / 2.0) * aerparsd.ndry(job.k) * q * q * qdot * cell.rhow / modelio.mww;
}

// The pair's outlet droplet and its first failure code.
void end_pair(const PairJob& job, double q, int first) {
    aerparsd.ddrop(job.k, job.j) = q;
    aerparsd.ndrop(job.k, job.j) = cgridv.vflfrac(job.j) * aerparsd.ndry(job.k);
    *job.state = first;
}

}  // namespace growth_detail

namespace {

// The default path: grows the pair through the cells i = 2..ni-1 with CVODE
// restarted at every cell.
void grow_pair(Integrator& integ, const PairJob& job) {
    const int ni = cgridv.ni;
    const int k = job.k;
    const double ddry = aerparsd.dpdry(k), kappa = aerparsd.kappavec(k), alpha = aerparsd.alphavec(k);
    integ.set_messages(job.msgs);
    int first = ODE_SUCCESS;
    double q = job.dpwt;
    double t1 = 0;
    begin_pair(job, q);
    for (int i = 2; i <= ni - 1; ++i) {
        // Conditions of the cell, constant over the residence time.
        const CellRate rate(job.col->cells[static_cast<std::size_t>(i - 2)], ddry, kappa, alpha, modelio.alphat);
        double tstr = t1;
        t1 = t1 + job.col->dt[static_cast<std::size_t>(i - 2)];

        integ.reinit(tstr, q, &rate);
        int code = integ.integrate(t1, q);
        // Continue past the per-call step limit, but not without end: a
        // cell step that needs more internal steps than any sound
        // integration (a stalled, stiff insoluble particle) fails.
        while (code == ODE_TOO_MUCH_WORK && integ.steps_since_start() < g_cell_step_cap) {
            ++integ.stats.continuations;
            code = integ.integrate(t1, q);
        }
        integ.stats.max_cell_steps = std::max(integ.stats.max_cell_steps, integ.steps_since_start());
        close_cell(job, i, code, rate, q, first, integ.stats);
    }
    end_pair(job, q, first);
    integ.set_messages(nullptr);
}

// Pairs per work item of a thread: enough to keep the lanes full.
constexpr int FAST_GROUP = 32;

// What one thread works with: its integrators.
struct ThreadWork {
    Integrator integ;
    FastPairs fast;
    std::vector<PairJob> jobs;
};

// One set per thread, kept for the whole program.
std::vector<std::unique_ptr<ThreadWork>>& workers(int n) {
    static std::vector<std::unique_ptr<ThreadWork>> v;
    while (static_cast<int>(v.size()) < n) v.push_back(std::make_unique<ThreadWork>());
    return v;
}

void emit(const Messages& msgs) {
    for (const Message& m : msgs) {
        if (m.dest == Message::Console) {
            con(m.text);
        } else if (solver_msgs) {
            std::fputs(m.text.c_str(), solver_msgs);
        } else if (m.dest == Message::Integrator) {
            std::fputs(m.text.c_str(), stderr);
        }
    }
}

}  // namespace

GrowthStats growth_stats() {
    GrowthStats s;
    for (const auto& w : workers(0))
        for (const GrowthStats* t : {&w->integ.stats, &w->fast.stats}) {
            s.integrations += t->integrations;
            s.rhs_evals += t->rhs_evals;
            s.cell_rate_evals += t->cell_rate_evals;
            s.continuations += t->continuations;
            s.max_cell_steps = std::max(s.max_cell_steps, t->max_cell_steps);
        }
    return s;
}

void set_growth_max_steps(long n) { g_max_steps = n; }

void set_growth_cell_step_cap(long n) { g_cell_step_cap = n; }

void set_growth_tolerance_scale(double s) { g_tolerance_scale = s; }

// ------------------------------------------------------------------ growccn

double inlet_wet_diameter(int k) {
    return k >= 1 && static_cast<std::size_t>(k) < section_starts.size() ? section_starts[static_cast<std::size_t>(k)].dpwt
                                                                          : 0.0;
}

void growccn() {
    const int ni = cgridv.ni;
    const int njaer = cgridv.njaer;
    const int nsec = aerparsd.nsec;
    const double rgas = otherpars.rgas;
    const double rhia = cgridv.rhia;

    // 1. Kelvin parameter at the inlet aerosol temperature.
    modelio.denw = phys::water_density(cgridv.tina);
    const double akel = kelvin_parameter(cgridv.tina);

    // 2. Inlet wet size of every section: Koehler equilibrium at the
    // aerosol's inlet humidity.
    auto& start = section_starts;
    start.resize(static_cast<std::size_t>(std::max(nsec, 0)) + 1);
    for (int k = 1; k <= nsec; ++k) {
        SectionStart& s = start[static_cast<std::size_t>(k)];
        s.msgs.clear();
        s.msgs.push_back({Message::Solver, " \n"});
        s.msgs.push_back({Message::Solver, listw({"Section:", k}) + "\n"});
        double dpwt = 0;
        kohler_new(rhia, akel, aerparsd.kappavec(k), aerparsd.dpdry(k), dpwt);
        if (aerparsd.dpdry(k) >= dpwt) {
            s.msgs.push_back({Message::Solver, "Error: CALCKOH failed in this section.\n"});
            s.msgs.push_back({Message::Console,
                              listw({"Initial droplet size not found (I, RH, Dp(I)):", k, rhia, aerparsd.dpdry(k)})});
            dpwt = aerparsd.dpdry(k);
        }
        s.dpwt = dpwt;
        aerparsd.ddrop(k, 1) = 0;
        aerparsd.ndrop(k, 1) = aerparsd.ndry(k);
    }

    // 3. Every (section, trajectory) pair is independent: pairs are shared
    // out among the threads, a block of sections at a time; each pair's
    // condensation rates are kept and summed afterwards over the sections in
    // their order, so the sums have the bits of the serial pass.
    const int ncols = std::max(njaer - 1, 0);
    const int ncells = std::max(ni - 2, 0);
    static std::vector<Column> columns;
    static std::vector<Messages> pair_msgs;
    static std::vector<int> pair_state;
    static std::vector<double> rates;
    const std::size_t npairs = static_cast<std::size_t>(ncols) * static_cast<std::size_t>(std::max(nsec, 0));
    pair_msgs.resize(npairs);
    pair_state.assign(npairs, ODE_SUCCESS);
    for (auto& m : pair_msgs) m.clear();
    columns.resize(static_cast<std::size_t>(ncols));
    auto pair = [ncols](int k, int j) { return static_cast<std::size_t>(k - 1) * ncols + (j - 2); };
    const bool fast = io_opts1.fastgrw;
    // Threads only where the pass is long enough to pay for them.
    const double steps = static_cast<double>(npairs) * ncells;
    const int nthreads = threads::for_work(steps, threads::GROWTH_CELL_STEPS_PER_THREAD, threads::limit());
    auto& work = workers(nthreads);
    // sections per block: the kept rates stay below RATE_BUFFER doubles
    const long per_section = std::max(1L, static_cast<long>(ncols) * ncells);
    const int block = static_cast<int>(std::max(1L, std::min<long>(nsec, RATE_BUFFER / per_section)));
    rates.resize(static_cast<std::size_t>(block) * static_cast<std::size_t>(per_section));
    std::string stop_msg;  // a stop inside the threads, raised after them
    std::mutex stop_mutex;
    threads::parallel_for(nthreads, 2, njaer + 1,
                          [](int j, int) { prepare_column(columns[static_cast<std::size_t>(j - 2)], j); });
    for (int k0 = 1; k0 <= nsec; k0 += block) {
        const int k1 = std::min(nsec, k0 + block - 1);
        const int n = (k1 - k0 + 1) * ncols;
        auto job = [&](int p) {
            const int k = k0 + p / ncols, j = 2 + p % ncols;
            return PairJob{&columns[static_cast<std::size_t>(j - 2)], k, j, start[static_cast<std::size_t>(k)].dpwt,
                           &pair_msgs[pair(k, j)],
                           rates.data() + static_cast<std::size_t>(p) * static_cast<std::size_t>(ncells),
                           &pair_state[pair(k, j)]};
        };
        // the fast path takes the pairs a group at a time
        const int group = fast ? FAST_GROUP : 1;
        threads::parallel_for_dynamic(nthreads, 0, (n + group - 1) / group, [&](int g, int tid) {
            try {
                ThreadWork& tw = *work[static_cast<std::size_t>(tid)];
                if (fast) {
                    tw.jobs.clear();
                    for (int p = g * group; p < std::min(n, (g + 1) * group); ++p) tw.jobs.push_back(job(p));
                    tw.fast.run(tw.jobs.data(), static_cast<int>(tw.jobs.size()));
                } else {
                    grow_pair(tw.integ, job(g));
                }
            } catch (const ProgramStop& s) {
                std::lock_guard<std::mutex> lk(stop_mutex);
                if (stop_msg.empty()) stop_msg = s.msg;
            }
        });
        // condensation rates of the block's sections, in section order
        threads::parallel_for(nthreads, 2, njaer + 1, [&](int j, int) {
            for (int k = k0; k <= k1; ++k) {
                const double* r =
                    rates.data() + static_cast<std::size_t>((k - k0) * ncols + (j - 2)) * static_cast<std::size_t>(ncells);
                for (int i = 2; i <= ni - 1; ++i) {
                    if (k == 1) fldprops.dcwdt(i, j) = 0;
                    fldprops.dcwdt(i, j) += r[i - 2];
                }
            }
        });
    }
    if (!stop_msg.empty()) stop_program(stop_msg);

    // 4. In the serial order (sections outer, trajectories inner): messages,
    // the flow-weighted mean outlet diameter, and the first failure.
    int pass_state = ODE_SUCCESS;
    for (int k = 1; k <= nsec; ++k) {
        emit(start[static_cast<std::size_t>(k)].msgs);
        for (int j = 2; j <= njaer; ++j) {
            emit(pair_msgs[pair(k, j)]);
            aerparsd.ddrop(k, 1) += cgridv.vflfrac(j) * aerparsd.ddrop(k, j);
            if (pass_state == ODE_SUCCESS) pass_state = pair_state[pair(k, j)];
        }
    }

    // 5. The point records hold what the last cell step left there: the
    // last section's properties and, after its last cell, its conditions.
    if (nsec >= 1) {
        modelio.alphak = aerparsd.alphavec(nsec);
        modelio.kappak = aerparsd.kappavec(nsec);
        modelio.ddry = aerparsd.dpdry(nsec);
        if (njaer >= 2 && ni - 1 >= 2) {
            const int i = ni - 1, j = njaer;
            modelio.press = cgridv.p(i, j) + cgridv.presf;
            modelio.tpar = cgridv.t(i, j);
            modelio.psatp = 100.0 * vpres(modelio.tpar);
            modelio.satr = cgridv.c(i, j) * rgas * modelio.tpar / modelio.psatp;
            double q = aerparsd.ddrop(nsec, j);
            calcqdot(q);  // leaves the water and air densities of that point
        }
    }
    odepars.istate = nsec >= 1 && ncols >= 1 && ni - 1 >= 2 ? pass_state : odepars.istate;
}
