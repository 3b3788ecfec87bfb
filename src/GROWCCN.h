// Water thermodynamics, the droplet growth rate and the growth of every
// aerosol section along the trajectories of the growth grid.
#pragma once

#include <cstdio>

// Saturation vapour pressure of water over a flat surface, hPa, for t in K.
double vpres(const double& t);
// Surface tension of water, N/m, for t in K.
double sft(const double& t);
// Kappa-Koehler equilibrium wet diameter (m) at saturation ratio s for a dry
// particle of diameter ddry (m), hygroscopicity kappa and Kelvin parameter a
// (m); daq = -1 when no equilibrium is found on the rising branch.
void kohler_new(const double& s, const double& a, const double& kappa, const double& ddry, double& daq);

// Growth rate dD/dt (m/s) of a droplet of wet diameter daq at the current
// point (modelio); a daq below the dry diameter is raised to it.
double calcqdot(double& daq);
// The growth rate of one cell: the terms that depend only on the cell's
// conditions and the section (densities, diffusivity, conductivity, latent
// heat, kinetic factors) are computed once; qdot evaluates the rate of a
// droplet of diameter daq with the same expressions, in the same operand
// order, as calcqdot, and so gives the same bits without touching global state.
class CellRate {
public:
    // ddry (m), kappa, alpha; alphat_opt < 0 takes alpha as the thermal
    // accommodation; p (Pa), t (K), psatp (Pa), satr the saturation ratio.
    CellRate(double ddry, double kappa, double alpha, double alphat_opt, double p, double t, double psatp,
             double satr);
    double qdot(double& daq) const;           // dD/dt, m/s; raises daq to ddry
    double water_density() const { return rhow_; }  // kg/m3
private:
    double dd_, kappa_, alpha_, satr_;
    double rhow_ = 0, dv_ = 0, two_dv_ = 0, kin_v_ = 0, rhoa_ = 0, alphat_ = 0, ka_ = 0, two_ka_ = 0, kin_t_ = 0;
    double kel_num_ = 0, rhow_rg_t_ = 0, four_psat_ = 0, mw_ = 0, rhow_dhv_ = 0, t_ = 0, latent_ = 0;
};

// Right-hand side in the integrator's calling form: qdot(1) = calcqdot(q(1)).
void model(const int& neq, const double& tim, double* q, double* qdot, double* rpar, int* ipar);
// Jacobian hook; the integrator forms the Jacobian by difference quotients.
void jac();

// Grows all sections along trajectories j = 2..njaer through the growth grid.
// Trajectories are shared out among OpenMP threads; every record ends as the
// serial pass leaves it, whatever the thread count.
void growccn();

// Counters of the growth integrations since program start (for benchmarks).
struct GrowthStats {
    long integrations = 0;  // fresh integrator starts
    long rhs_evals = 0;     // right-hand-side evaluations by the integrator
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
