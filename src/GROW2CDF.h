// Link between the chamber flow model and the droplet growth: set-up and
// reuse of flow calculations, transfer of a solution to the growth grid, the
// field supersaturation, the field searches and the condensation sources.
#pragma once

#include <algorithm>

#include "records.h"

void cfdinit();
void copyflddata(int jlast);
void copyflds(int njain, int njin, int niin, int nim, int njm, const FArr1& xud, const FArr1& yvd, const FArr2& ud,
              const FArr2& vd, const FArr2& pd, const FArr2& td, const FArr2& cd);
void setptrh(double pin, double tin, double rhin);

void calcsmax(double& savg, int nstack, int& jlast);

void calcfldtmax(double qin, double pin, double sar, double tinlet, double tmin, double tmax, double& ss,
                 bool centeronly);
void iterfldss(double qin, double pin, double sar, double tinlet, double tmin, double ssin, double& ssout,
               double& tmax, bool centeronly, double ssrtol, double ssatol, bool prntinf);
// The wall temperature difference (K) an empirical chamber sensitivity
// gives for the peak supersaturation ssin (%) at the conditions set.
double wall_difference_estimate(double ssin);
// With ACCURATE=T the next wall-temperature search starts from the estimate
// times r (a refit: its fit's difference over the fit's estimate).
void set_wall_difference_ratio(double r);

// Bracket of the wall temperature difference during the field search:
// expanding phase until results on both sides of the target exist, then
// bisection; two consecutive results outside the bracket restart the
// expansion from the current difference.
struct SsBracket {
    double ssin = 0;               // target field supersaturation, %
    double dtmin = 0, dtmax = 0;   // lower and upper differences, K
    static constexpr double NONE = -100;  // no result seen on that side yet
    double ssmin = NONE, ssmax = NONE;    // results seen below/above the target
    bool knownlim = false;         // both sides seen: bisection phase
    bool divgd = false;            // the previous bisection result fell outside
    // False position (Illinois) instead of bisection once both sides are
    // seen: the supersaturation is smooth and nearly linear in the
    // difference, so each step gains digits where bisection gains one bit
    bool secant = false;
    double wmin = 0, wmax = 0;     // Illinois weights: target misses at dtmin, dtmax
    int last = 0;                  // side replaced last (-1 dtmin, +1 dtmax)
    double next() const {
        if (secant && knownlim && wmax > wmin) {
            const double dt = dtmin - wmin * (dtmax - dtmin) / (wmax - wmin);
            const double w = dtmax - dtmin;  // kept inside, off the ends
            return std::clamp(dt, dtmin + 1e-3 * w, dtmax - 1e-3 * w);
        }
        return 0.5 * (dtmin + dtmax);
    }
    // What the search does after a result.
    enum Step : int { CONTINUE = 0, RECOMPUTE = 1, RESTART = 2 };
    // Takes the result sscalc of difference dtnew: RECOMPUTE when the same
    // field is to be computed again, RESTART when the expansion restarts.
    int update(double dtnew, double sscalc);
};

void setcondens(const GArr2& dcdt, int nrows, int ncols, bool reset, bool copycenter);

// Water vapour balance of the column (mol/s, whole column) from the converged
// fields, the condensation sink they were computed with and the droplets of
// the last growth pass. The field's terms are the fluxes of vapour mass
// (density x mass fraction): convected in at the inlet, diffused in through
// the wall, convected out at the outlet.
struct VapourBalance {
    double inlet = 0, wall = 0, outlet = 0;
    double removed() const { return inlet + wall - outlet; }  // taken from the gas
    double sink = 0;      // condensation sink applied to the vapour equation
    double droplets = 0;  // water gained by the droplets: number flux x growth
};
VapourBalance vapour_balance();

// What the last cfdinit did: rebuild the geometry (init1), restart the
// interior fields (init3).
struct CfdInitDecision {
    bool geom = false;
    bool fld = false;
};
CfdInitDecision cfdinit_last_decision();
// Forgets the conditions kept from the previous set-up (program start state).
void reset_cfdinit();
// The conditions kept from the previous set-up, to put back later: work
// that restores the records restores these too, so that its fields are
// reused (or not) as they would have been at the time saved.
struct CfdInitState {
    double kept[7] = {0, 0, 0, 0, 0, 0, 0};
    CfdInitDecision last;
};
CfdInitState cfdinit_state();
void set_cfdinit_state(const CfdInitState& s);
// Flow calculations (contro calls) made by the field drivers, and their
// outer iterations, since program start.
long flow_calculations();
long outer_iterations();
