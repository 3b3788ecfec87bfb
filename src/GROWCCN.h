// Water thermodynamics, the droplet growth rate and the growth of every
// aerosol section along the trajectories of the growth grid.
#pragma once


#include <cstdio>
#include <string>

// Saturation vapour pressure of water over a flat surface, hPa, for t in K.
double vpres(const double& t);
// Surface tension of water, N/m, for t in K.
double sft(const double& t);
// Kappa-Koehler equilibrium wet diameter (m) at saturation ratio s for a dry
// particle of diameter ddry (m), hygroscopicity kappa and Kelvin parameter a
// (m); daq = -1 when no equilibrium is found on the rising branch.
void kohler_new(const double& s, const double& a, const double& kappa, const double& ddry, double& daq);
// Equilibrium saturation ratio of a wet diameter d (m) over a dry particle
// of diameter ddry and hygroscopicity kappa: Kelvin term over the kappa
// water activity, with Kelvin parameter a (m).
double seq_kohler(double d, double a, double kappa, double ddry);
// Kelvin parameter 4 Mw sigma / (R T rho_w) (m) at temperature t (K).
double kelvin_parameter(double t);

// Growth rate dD/dt (m/s) of a droplet of wet diameter daq at the current
// point (modelio); a daq below the dry diameter is raised to it.
double calcqdot(double& daq);
// Conditions of one cell of the growth grid and the terms of the growth rate
// that depend on them alone: water and air density, vapour diffusivity,
// thermal conductivity, latent heat and the gas-kinetic factors. The same
// for every section grown through the cell.
struct CellConditions {
    // p (Pa), t (K), psatp the saturation vapour pressure (Pa), satr the
    // saturation ratio.
    CellConditions(double p, double t, double psatp, double satr);
    double satr, t;
    double rhow = 0;  // liquid water density, kg/m3
    double dv = 0, two_dv = 0, kin_v = 0, rhoa = 0, ka = 0, two_ka = 0, kin_t = 0;
    double kel_num = 0, rhow_rg_t = 0, four_psat = 0, mw_ = 0, rhow_dhv = 0, latent = 0;
};

// The growth rate of a section in one cell: qdot evaluates dD/dt for a
// droplet of diameter daq with the same expressions, in the same operand
// order, as calcqdot, and so gives the same bits without global state.
class CellRate {
public:
    // ddry (m), kappa, alpha; alphat_opt < 0 takes alpha as the thermal
    // accommodation coefficient.
    CellRate(const CellConditions& c, double ddry, double kappa, double alpha, double alphat_opt);
    double qdot(double& daq) const;  // dD/dt, m/s; raises daq to ddry
    // dD/dt (the growth law of qdot, rounded its own way; daq not raised)
    // and, in slope, its derivative with respect to D (1/s), analytic; 0
    // below the dry size.
    double qdot_slope(double daq, double& slope) const;
private:
    const CellConditions& c_;
    double dd_, kappa_, alpha_, alphat_;
};

// Right-hand side in the integrator's calling form: qdot(1) = calcqdot(q(1)).
void model(const int& neq, const double& tim, double* q, double* qdot, double* rpar, int* ipar);
// Jacobian hook; the integrator forms the Jacobian by difference quotients.
void jac();

// An integrator diagnostic as the program writes it (solver message file,
// else standard error): "\n[MODULE ERROR]  FUNCTION\n  MESSAGE\n\n".
std::string integrator_message_text(bool warning, const char* module, const char* function, const char* msg);

// Grows all sections along trajectories j = 2..njaer through the growth grid,
// with CVODE restarted at every cell or, with the option FASTGRW=T, with an
// exponential Rosenbrock method that carries its step size through the cells
// (several pairs advanced side by side). The (section, trajectory) pairs are
// shared out among the program's threads; every record ends as the serial
// pass leaves it, whatever the thread count.
void growccn();

// Inlet wet diameter (m) of section k in the last growth pass (0 before one).
double inlet_wet_diameter(int k);

// Counters of the growth integrations since program start (for benchmarks).
struct GrowthStats {
    long integrations = 0;  // fresh integrator starts
    long rhs_evals = 0;     // right-hand-side evaluations by the integrator
    long cell_rate_evals = 0; // rate evaluations at cell ends (condensation rates)
    long continuations = 0; // calls continued after the internal step limit
    long max_cell_steps = 0; // most internal steps one cell step needed
};
GrowthStats growth_stats();

// Limit of internal steps per integrator call (default 500); tests lower it
// to exercise the transparent continuation.
void set_growth_max_steps(long n);

// Internal steps one cell step may take in all before it is reported as
// failed (state -1). The example batches need at most a few hundred.
constexpr long CELL_STEP_CAP = 100000;
void set_growth_cell_step_cap(long n);

// Multiplies the relative and absolute tolerances of both growth paths
// (default 1): tests and benchmarks compute a tight reference solution with
// 1e-3; the accurate path's roots scan grows looser, and its refits as loose
// as their bounds allow.
void set_growth_tolerance_scale(double s);
// While one lives, the droplets grow at tolerances `scale` times the
// default ones (1 again after).
struct GrowthTolerance {
    explicit GrowthTolerance(double scale) { set_growth_tolerance_scale(scale); }
    ~GrowthTolerance() { set_growth_tolerance_scale(1); }
    GrowthTolerance(const GrowthTolerance&) = delete;
    GrowthTolerance& operator=(const GrowthTolerance&) = delete;
};
