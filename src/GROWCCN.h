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
// Right-hand side in the integrator's calling form: qdot(1) = calcqdot(q(1)).
void model(const int& neq, const double& tim, double* q, double* qdot, double* rpar, int* ipar);
// Jacobian hook; the integrator forms the Jacobian by difference quotients.
void jac();

// Grows all sections along trajectories j = 2..njaer through the growth grid.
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
