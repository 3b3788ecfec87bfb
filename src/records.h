// Global model state: the records shared by every routine of the program.
// Growth-model records (options, aerosol, droplets, growth grid) and
// chamber-model records (geometry, grid, fields, coefficients, controls).
// Arrays are fixed-capacity and 1-based with the first index fastest, so
// code reads like the formulas: t(i,j), cgridv.u(i,j), aerparsd.ddrop(k,j).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#ifdef CCN_BOUNDS_CHECK
#define CCN_CHECK_INDEX(cond, what)                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            std::fprintf(stderr, "array index out of bounds: %s\n", what);     \
            std::abort();                                                      \
        }                                                                      \
    } while (0)
#else
#define CCN_CHECK_INDEX(cond, what) ((void)0)
#endif

template <class T, int N>
struct Array1 {
    std::array<T, N> d{};

    T& operator()(int i) {
        CCN_CHECK_INDEX(i >= 1 && i <= N, "Array1");
        return d[static_cast<std::size_t>(i - 1)];
    }
    const T& operator()(int i) const {
        CCN_CHECK_INDEX(i >= 1 && i <= N, "Array1");
        return d[static_cast<std::size_t>(i - 1)];
    }
    T* data() { return d.data(); }
    const T* data() const { return d.data(); }
    void fill(T v) { d.fill(v); }
    static constexpr int size() { return N; }
};

template <class T, int NI, int NJ>
struct Array2 {
    std::array<T, static_cast<std::size_t>(NI) * NJ> d{};

    T& operator()(int i, int j) {
        CCN_CHECK_INDEX(i >= 1 && i <= NI && j >= 1 && j <= NJ, "Array2");
        return d[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(NI) * (j - 1)];
    }
    const T& operator()(int i, int j) const {
        CCN_CHECK_INDEX(i >= 1 && i <= NI && j >= 1 && j <= NJ, "Array2");
        return d[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(NI) * (j - 1)];
    }
    T* data() { return d.data(); }
    void fill(T v) { d.fill(v); }
};

// Capacities of the system.
constexpr int MAXSEC = 300;   // aerosol sections
constexpr int NXF = 250;      // flow-model nodes per direction
constexpr int NXG = 200;      // growth-grid nodes per direction
constexpr int MAXOPC = 1000;  // OPC bin limits
constexpr int MAXDAQ = 60000; // droplets per run (sections x trajectories)

using FArr1 = Array1<double, NXF>;
using FArr2 = Array2<double, NXF, NXF>;
using GArr1 = Array1<double, NXG>;
using GArr2 = Array2<double, NXG, NXG>;

// Default OPC bin limits: 0.5, 0.75, 1.0, then 1.5 .. 10.0 um in 0.5 um steps, in m.
inline Array1<double, MAXOPC> default_opc_bins() {
    Array1<double, MAXOPC> b;
    // micrometre values are exact in binary; dividing by 1e6 gives the
    // nearest double to each limit in metres
    b(1) = 0.5 / 1e6;
    b(2) = 0.75 / 1e6;
    b(3) = 1.0 / 1e6;
    for (int k = 4; k <= 21; ++k) b(k) = (1.5 + 0.5 * (k - 4)) / 1e6;
    return b;
}

// ---------------------------------------------------------------- growth model

struct IoOpts1 {
    double opcdcut = 7.5e-7;  // OPC cut diameter, m
    double alphamn = 0.001;   // lower bound of the alpha search
    double alphamx = 1.5;     // upper bound of the alpha search
    int32_t maxdaqout = 300;  // max individual droplet sizes per result line
    int32_t iprnt = 0;        // verbosity
    int32_t opt_iof = 0;      // optional alpha outputs switch
    int32_t nopc = 0;         // OPC spectrum bins, 0 = none
    bool calcssdepl = true;   // water-vapour depletion by the droplets
    bool clineonly = false;   // centreline trajectory only
    bool sortdaqout = false;  // sort output droplet sizes
    bool savecss = false;     // centreline supersaturation file
    bool savecdaq = false;    // centreline droplet size file
    bool savecu = false;      // centreline velocity file
    int32_t alphacalc = 0;    // 0 growth batch, 1 alpha batch
    double davgerr = 0;       // relative uncertainty of the observed mean diameter (0: no interval)
    // relative uncertainties of the run's inputs for the alpha budget (0: off)
    double sserr = 0, qerr = 0, perr = 0, dperr = 0, kaperr = 0;
    bool fastflw = false;     // velocity and pressure by the coupled solve (when they are solved)
    bool fastgrw = false;     // droplet growth by the fast one-step integrator
    bool vapfrac = false;     // vapour equation carries the vapour mass fraction
    bool allcorn = false;     // alpha budget: the combined bounds from every corner of the inputs
    double fittol = 0;        // field tolerance of every alpha-search level, percentage points (0: the levels' own)
    double walleff = 1;       // thermal efficiency: the inner wall sees this fraction of the set temperature difference
    bool opcfit = false;      // predicted CCN, DAVG and SIG through the OPC bins, as the counter estimates them
    bool fastfit = false;     // alpha search along the growth law
    double opcres = 2e-7;     // width of the counter's sizing response (standard deviation), m; 0: sharp bins
    bool accurate = false;    // fits, budgets and growth runs converged to the solution of the equations
    double opcscale = 1;      // the counter's sizing scale: it reports g D for a droplet of diameter D
    bool onesided = false;    // interval and budget bounds where the diameter is flat told as one-sided
    // the reference aerosol's own uptake coefficient assumed by a calibration of the counter's sizing
    double alpharef_lo = 0.1, alpharef_hi = 1.0;
};

struct OpcProps {
    Array1<double, MAXOPC> opcbindp = default_opc_bins();  // bin limits, m
    int32_t nbopc = 21;                                     // limits in use
};

// Constants held twice, with different values: the growth model (OtherPars,
// ModelIo) uses pi = 3.1415927, R = 8.314 J/(mol K) and the molar masses
// 0.02897 (air) and 0.01802 kg/mol (water); the flow model (CGen, CdfOther)
// uses the same pi and R but rounded molar masses 0.029 and 0.018 kg/mol.
// The two models were written apart and every result depends on the values
// each uses, so both are kept as they are.
struct OtherPars {
    double rgas = 8.314;     // J/(mol K)
    double pi = 3.1415927;
};

struct ModelIo {
    double mwa = 0.02897;  // molar mass of air, kg/mol
    double mww = 0.01802;  // molar mass of water, kg/mol
    double denw = 1000;    // liquid water density, kg/m3
    double denair = 0;     // air density, kg/m3
    double ddry = 0;       // dry diameter of the section, m
    double kappak = 0;     // hygroscopicity of the section
    double alphak = 0;     // mass accommodation coefficient of the section
    double alphat = 1.0;   // thermal accommodation coefficient (<0: use alphak)
    double press = 0;      // local pressure, Pa
    double tpar = 0;       // local temperature, K
    double psatp = 0;      // saturation vapour pressure at tpar, Pa
    double satr = 0;       // local saturation ratio
};

// State codes of the droplet integrator (odepars.istate; shown in the log).
enum OdeState : int32_t {
    ODE_START = 1,
    ODE_SUCCESS = 2,
    ODE_TOO_MUCH_WORK = -1,      // step limit reached
    ODE_TOO_MUCH_ACCURACY = -2,  // tolerances beyond machine precision
    ODE_ILLEGAL_INPUT = -3,
    ODE_ERROR_TEST_FAILED = -4,  // repeated error-test failures
    ODE_CONVERGENCE_FAILED = -5, // repeated Newton failures, or the rate failed
    ODE_VECTOR_OP_FAILED = -6,
};

struct OdePars {
    double rtol = 1e-6;   // relative tolerance
    double atol = 1e-25;  // absolute tolerance, m
    int32_t itol = 1;
    int32_t itask = 1;
    int32_t istate = ODE_START;  // an OdeState: the first failure of the last growth pass
    int32_t iopt = 0;
    int32_t mf = 22;      // stiff BDF, dense difference-quotient Jacobian
};

struct AerParsD {
    double ntdry = 0;                           // total dry number, m-3
    Array1<double, MAXSEC> dpdry;               // dry diameters, m
    Array1<double, MAXSEC> ndry;                // number concentrations, m-3
    Array2<double, MAXSEC, NXG> ddrop;          // outlet droplet diameters (k,j), m
    Array2<double, MAXSEC, NXG> ndrop;          // matching numbers, m-3
    Array1<double, MAXSEC> kappavec;            // kappa per section
    Array1<double, MAXSEC> alphavec;            // uptake coefficient per section
    int32_t nsec = 0;
};

struct AerParsAd {
    Array2<float, NXG, NXG> trajr;  // radial position of trajectory j, m
    Array2<float, NXG, NXG> trajs;  // supersaturation along trajectory, %
    Array2<float, NXG, NXG> trajd;  // droplet diameter along trajectory, m
};

struct AerParsAq {
    double ccnp = 0;   // predicted CCN, m-3
    double davgp = 0;  // predicted mean diameter, m
    double sigp = 0;   // predicted standard deviation, m
    double ccno = 0;   // observed CCN, m-3
    double davgo = 0;  // observed mean diameter, m
    double sigo = 0;   // observed standard deviation, m
};

// Sentinels of the run conditions. A record gives either a target
// supersaturation or a hot-end temperature; the other is NOT_GIVEN. A value
// above GIVEN_LIMIT is a given one.
constexpr double NOT_GIVEN = -1000;
constexpr double GIVEN_LIMIT = -100;
// A trajectory supersaturation (%) below this marks a profile never computed.
constexpr double NO_PROFILE = -101;

struct FldProps {
    double ssfld = 0;    // peak supersaturation of the computed field, %
    double tmaxfld = 0;  // hot-end wall temperature of the field, K
    double qobs = 0;     // total flow, m3/s
    double pobs = 0;     // pressure, Pa
    double ssobs = 0;    // target supersaturation, % (NOT_GIVEN: none)
    double sarobs = 0;   // sheath-to-aerosol flow ratio
    double tinobs = 0;   // inlet temperature, K
    double tminobs = 0;  // inlet-end wall temperature, K
    double tmaxobs = 0;  // given hot-end wall temperature, K (NOT_GIVEN: none)
    GArr2 dcwdt;         // vapour loss to droplets, mol m-3 s-1
};

struct CGridV {
    int32_t ni = 0;     // axial nodes transferred
    int32_t njaer = 0;  // last radial node of the aerosol stream
    GArr1 xu;           // axial face positions, m
    GArr1 yv;           // radial face positions, m
    GArr2 u, v;         // axial and radial velocity, m/s
    GArr2 p;            // pressure relative to presf, Pa
    GArr2 t;            // temperature, K
    GArr2 c;            // water-vapour concentration, mol/m3
    double presf = 0;   // reference pressure, Pa
    double rhia = 0;    // saturation ratio of the entering aerosol
    double tina = 0;    // temperature of the entering aerosol, K
    GArr1 vflfrac;      // aerosol flow fraction of ring j
};

// --------------------------------------------------------------- chamber model

struct CProb1 {
    double radius = 0.01135;   // inner radius of the column, m
    double radinj = 0.002286;  // sample-stream radius at the inlet, m
    double tublen = 0.5;       // column length, m
    double uins = 0;           // inlet velocity of the sheath stream, m/s
    double uina = 0;           // inlet velocity of the aerosol stream, m/s
    double tins = 0;           // sheath inlet temperature, K
    double tina = 0;           // aerosol inlet temperature, K
    double rhins = 0.8;        // sheath inlet saturation ratio
    double rhina = 0.3;        // aerosol inlet saturation ratio
    double tcold = 0;          // wall temperature at x = 0, K
    double thot = 0;           // wall temperature at x = tublen, K
    double flowin = 0;         // inlet mass-flow integral (per radian)
    double presf = 0;          // reference pressure, Pa
    double vfl = 0;            // total volumetric flow, m3/s
    double rat = 0;            // sheath-to-aerosol flow ratio
};

struct CProb2 {
    bool uparab = true;  // parabolic inlet profile
    int32_t njaer = 0;   // last radial node inside the aerosol stream
};

struct CGrid2 {
    bool polar = true;  // axisymmetric metric
    int32_t ni = 50;    // axial nodes, mirror nodes included
    int32_t nj = 50;    // radial nodes, mirror nodes included
    int32_t nim1 = 0;   // ni - 1
    int32_t njm1 = 0;   // nj - 1
};

// Staggered grid, m: x, y node positions (axial, radial); xu, yv faces of
// the u and v cells; r, rv radius at nodes and v faces; rcv radius of the
// v cell centres; dxep, dxpw (dynp, dyps) distances from a node to its
// east, west (north, south) neighbour, with u-cell (v-cell) variants dxepu,
// dxpwu (dynpv, dypsv); sew, sns cell widths, sewu, snsv those of the u and v
// cells.
struct CGrid1 {
    FArr1 x, y, xu, yv, r, rv, rcv, dxep, dxpw, dxepu, dxpwu, sew, sewu, dynp, dyps,
        dynpv, dypsv, sns, snsv;
};

// Which equations the outer iteration solves.
struct CVar1 {
    bool incalu = false;  // axial momentum
    bool incalv = false;  // radial momentum
    bool incalp = false;  // pressure correction (continuity)
    bool incalt = true;   // heat
    bool incalc = true;   // water vapour
};

// The fields of the flow model.
struct CVar2 {
    FArr2 u, v;  // axial and radial velocity, m/s
    FArr2 p;     // pressure relative to the reference, Pa
    FArr2 pp;    // pressure correction of the current outer iteration, Pa
    FArr2 t;     // temperature, K
    FArr2 c;     // water-vapour concentration, mol/m3
};

// Coefficients of the discretised equation of the variable being solved:
// ap phi_P = an phi_N + as phi_S + ae phi_E + aw phi_W + su, with sp the
// linearised source part (folded into ap); du, dv the velocity corrections
// per unit pressure-correction difference (m2 s/kg).
struct CCoef {
    FArr2 ap, an, as, ae, aw, su, sp, du, dv;
};

struct CProp {
    FArr2 den;   // air density, kg/m3
    FArr2 vis;   // dynamic viscosity, kg/(m s)
    FArr2 gamh;  // heat diffusivity of the temperature equation, conductivity / c_p, kg/(m s)
    FArr2 gamc;  // vapour diffusivity of the concentration equation, density x D_v, kg/(m s)
    bool inpro = true;  // update the properties every outer iteration
};

// Under-relaxation factors of u, v, p, T and c.
struct CRelx {
    double urfu = 0.7, urfv = 0.7, urfp = 0.1, urft = 1.0, urfc = 1.0;
};

// Outer iteration: cap, count, threshold of the largest normalised
// residual; normalisers (inlet mass, momentum, enthalpy and vapour fluxes)
// and the residual sums of the last iteration.
struct CTerm {
    int32_t maxit = 5000;
    int32_t niter = 0;
    double sormax = 1e-7;
    double snorm = 1.0, snoru = 1.0, snorv = 1.0, snort = 1.0, snorc = 1.0;
    double resoru = 0, resorv = 0, resorm = 0, resort = 0, resorc = 0;
};

// Sweeps (line-by-line) or iterations (strongly implicit) of the linear
// solver per outer iteration, for u, v, p, T and c.
struct CTers1 {
    int32_t literu = 3, literv = 3, literp = 5, litert = 10, literc = 3;
};

// Absolute residual at which the linear solver of u, v, p, T, c stops early.
struct CTers2 {
    double soru = 1e-6, sorv = 1e-6, sorp = 1e-6, sort = 1e-6, sorc = 1e-6;
};

// Linear solvers of the flow model.
enum LinearSolver : int32_t {
    SOLVER_LINE_BY_LINE = 1,       // alternating line-by-line tridiagonal sweeps
    SOLVER_STRONGLY_IMPLICIT = 2,  // Stone's strongly implicit procedure
};

// Linear solver of u, v, p, T and c (a LinearSolver).
struct CSolv1 {
    int32_t islvu = SOLVER_LINE_BY_LINE, islvv = SOLVER_LINE_BY_LINE, islvp = SOLVER_LINE_BY_LINE,
            islvt = SOLVER_STRONGLY_IMPLICIT, islvc = SOLVER_STRONGLY_IMPLICIT;
};

struct CSolv2 {
    double alpha = 0.8;  // strongly implicit procedure parameter
};

// Node where the pressure is held at the reference.
struct CPres {
    int32_t ipref = 2, jpref = 2;
};

struct CGen {
    double tiny = 1e-30;   // smallest meaningful magnitude
    double pi = 3.1415927;
};

struct CdfOther {
    double rgas = 8.314;  // J/(mol K)
    double mwa = 0.029;   // kg/mol
    double mww = 0.018;   // kg/mol
    double antot = 0;     // condensation indicator of the depletion coupling
};

struct CPar {
    FArr2 dncel;  // vapour taken up by the droplets in each cell, mol/s per radian
};

struct IconOpt {
    int32_t iconv = -1;  // -1 none, 0 iterating, 1 cap reached, 2 converged
};

extern IoOpts1 io_opts1;
extern OpcProps opcprops;
extern OtherPars otherpars;
extern ModelIo modelio;
extern OdePars odepars;
extern AerParsD aerparsd;
extern AerParsAd aerparsad;
extern AerParsAq aerparsaq;
extern FldProps fldprops;
extern CGridV cgridv;

extern CProb1 cprob1;
extern CProb2 cprob2;
extern CGrid1 cgrid1;
extern CGrid2 cgrid2;
extern CVar1 cvar1;
extern CVar2 cvar2;
extern CCoef ccoef;
extern CProp cprop;
extern CRelx crelx;
extern CTerm cterm;
extern CTers1 cters1;
extern CTers2 cters2;
extern CSolv1 csolv1;
extern CSolv2 csolv2;
extern CPres cpres;
extern CGen cgen;
extern CdfOther cdf_other;
extern CPar cpar;
extern IconOpt iconopt;

// Applies f to every record, always in the same order.
template <class F>
void for_each_record(F&& f) {
    f(io_opts1), f(opcprops), f(otherpars), f(modelio), f(odepars), f(aerparsd), f(aerparsad), f(aerparsaq);
    f(fldprops), f(cgridv), f(cprob1), f(cprob2), f(cgrid1), f(cgrid2), f(cvar1), f(cvar2), f(ccoef), f(cprop);
    f(crelx), f(cterm), f(cters1), f(cters2), f(csolv1), f(csolv2), f(cpres), f(cgen), f(cdf_other), f(cpar);
    f(iconopt);
}

// Restores every record to its initial values (used between test cases).
void reset_records();

// A copy of every record, to put the program back into a saved state. Only
// the 4 KiB pieces that hold a nonzero byte are kept: most of the fixed-size
// arrays are zero beyond the grid and the sections in use, and copying them
// whole (with the page faults of a fresh 13 MB) cost more than a short run.
class RecordsSnapshot {
public:
    void save();
    void restore() const;  // after a save
    // The same stored form in memory of the caller's (memory that other
    // processes see): its size, the live records stored there and restored
    // from there (copying only what differs). The memory must start zeroed.
    static std::size_t bytes();
    static void store_to(unsigned char* dst);
    static void restore_from(const unsigned char* src);

private:
    struct Free {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char, Free> buf_;
};
