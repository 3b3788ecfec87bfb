// The alpha search's primitives, below both the search drivers
// (CALCALPHA_DEPL.h) and the interval and budget of a fit (alpha_budget.h):
// the tolerances by search level, one evaluation at an alpha, and the
// search along the growth law that the fast search and the refits share.
#pragma once

#include <cmath>

#include "common.h"
#include "records.h"

// Field tolerance of the final alpha evaluation and of a growth run,
// percentage points of the peak supersaturation.
constexpr double FINAL_FIELD_TOLERANCE = 1e-4;
// With ACCURATE=T: the particle-free field's wall temperature is found to
// ACCURATE_FIELD_TOLERANCE (by false position, which makes it cheap; the
// flow solution's own convergence leaves some 1e-7 points), and the
// coupling with the droplets settles to ACCURATE_COUPLING_TOLERANCE wherever
// an answer is read off (a fit's short steps, its final evaluation, a growth
// run). Where the mean diameter is flat in alpha, a field error of 1e-4
// points moves the fitted alpha by several per cent; at these it stays
// below 0.1 %.
constexpr double ACCURATE_FIELD_TOLERANCE = 1e-6;
constexpr double ACCURATE_COUPLING_TOLERANCE = 1e-6;
// Most couplings of the droplets' vapour uptake with the fields in one run.
constexpr int MAX_DEPLETION_COUPLINGS = 40;

// Outcome of the alpha search (iaerr).
enum AlphaCode : int {
    ALPHA_OK = 0,
    ALPHA_ODE_FAILED = -1,        // the growth failed in the last evaluation
    ALPHA_NOTHING_OBSERVED = 1,   // no observed CCN or no dry particles
    ALPHA_ALWAYS_LARGER = 2,      // predicted droplets larger than observed at every alpha
    ALPHA_ALWAYS_SMALLER = 3,     // ... smaller at every alpha
    ALPHA_NO_CONVERGENCE = 4,     // the bisection did not narrow the bracket
    ALPHA_FIELD_NOT_FOUND = 5,    // a field (or its depletion) could not be computed
};

// Field tolerance of an evaluation by search level (percentage points of
// the peak supersaturation): bracketing (level <= 0), bisection (1), the
// final evaluation (2 and above).
double alpha_field_tolerance(int level);
// Tolerance of the particle-free field's wall-temperature search made by an
// evaluation at that level (FITTOL= wins, then ACCURATE=T).
double particle_free_tolerance(int level);

// Number of evaluations made by calcs since program start.
long alpha_evaluations();

// How a bound of the uncertainty interval ended.
enum BoundFlag : int {
    BOUND_FOUND = 0,   // the predicted diameter reaches the target there
    BOUND_OPEN = 1,    // not reached inside [ALPHAMN=, ALPHAMX=]: the bound is that limit
    BOUND_FAILED = 2,  // an evaluation failed: the bound is the fitted alpha
};
// (a search along the growth law that did not end in 100 evaluations; a
// bound so ended is reported as failed)
constexpr int BOUND_UNCONVERGED = -1;

// What the search drivers share with the interval and the budget of a
// fitted alpha (alpha_budget.h), whose refits are searches of edited records.
namespace alpha_search {
// What every alpha search does first: false (iaerr set) where the run has
// nothing to fit; otherwise its first evaluation computes the
// particle-free fields (ss reset).
bool start_search(double& ss, double& errdist, int& iaerr);
// Fields, growth and depletion with every section at alpha x, and the
// predicted statistics (aerparsaq) of the droplets, of which there are k.
// A particle-free field found here is found at the tolerance of
// field_level when it is given, of level otherwise. With `uncoupled` the
// droplets grow in the field as it stands (the particle-free one, at a
// search's first point) without their vapour uptake fed back.
// Returns an AlphaCode: a failed growth still gives a diameter.
int evaluate(double x, double& ss, int level, int& k, int field_level = -1, bool uncoupled = false);
// The count alpha_evaluations() gives (tasks run elsewhere add theirs).
long& evaluation_count();
// While one lives, evaluations write no progress lines.
struct Quiet {
    Quiet();
    ~Quiet();
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
};
// While one lives (ACCURATE=T without FITTOL=), the final tolerance is
// `tol` points instead of ACCURATE_COUPLING_TOLERANCE: a refit chooses it
// from the fit's sensitivity (see bound_tolerance).
struct FinalTolerance {
    explicit FinalTolerance(double tol);
    ~FinalTolerance();
    FinalTolerance(const FinalTolerance&) = delete;
    FinalTolerance& operator=(const FinalTolerance&) = delete;
    double before;
};
// The field tolerance (points) that moves a bound by at most some 0.05 %
// of alpha, from d ln DAVG / d ln alpha = s at the fit and its reference
// supersaturation ss (%), within [ACCURATE_COUPLING_TOLERANCE, 1e-4].
double bound_tolerance(double s, double ss);
// Width of the alpha search's final bracket at alpha a: a fit lies within it
// of the root the search resolves, and so does a bound.
double fit_width(double a);
// A droplet's growth with a kinetic length l = L / alpha, in units of the
// observed diameter: D^2 + 2 l D = C over its time in the column.
namespace growth_law {
// L through (alpha x, diameter D) with d ln D / d ln alpha = s (NaN: none)
double scale(double x, double D, double s);
// L through two points of the curve (NaN: none)
double scale(double x1, double D1, double x2, double D2);
// ln alpha from (x, D) to D = 1 (+inf: not reached at any alpha)
double step(double x, double D, double L);
}  // namespace growth_law
struct Refit {
    double alpha = 0;
    int flag = BOUND_FAILED;
    double scale = std::nan("");  // the growth law's L where the refit ended (NaN: unknown)
    // the evaluated point nearest the observation (|y| least), and the
    // outcome of the last evaluation (an AlphaCode)
    double best_alpha = 0, best_y = INFINITY;
    int iaerr = ALPHA_OK;
    // the fit is the last point, evaluated at the final tolerance (y final_y)
    bool final_evaluated = false;
    double final_y = 0;
    // the bracket closed on a jump of the counted mean, no root
    bool jump = false;
};
// How a search along the law runs: quiet (a refit) or with the progress
// lines of run idnro; an earlier point (prior) that joins the bracket.
struct LawSearch {
    bool quiet = true;
    int idnro = 0;
    bool prior = false;
    double prior_u = 0, prior_y = 0;
    // long steps at far_level, short ones (to a settled point) at the
    // bisection's tolerance; a search (final_level > 0) makes its short
    // steps at final_level, and such a point ends it when its own
    // correction is accepted
    int far_level = 1, final_level = 0;
    // > 0 (the accurate path's refits): a step of at most trust_ln in ln
    // alpha is evaluated at final_level, and from such a point a correction
    // along the law of at most accept_ln ends the search at the corrected
    // alpha (the law's error over so short a step is a fraction of it)
    double trust_ln = 0, accept_ln = 0;
    // the first point (ug, yg) was evaluated at final_level: its own
    // correction may end the search
    bool first_final = false;
};
// The fit of the record the records hold, from its point (alpha e^ug,
// relative diameter error yg) with the growth law's scale L, stepping along
// the law within a bracket (see the definition); a refit is quiet.
Refit law_search(double a, double ug, double yg, double& ss, double L, const LawSearch& how);
Refit refit_from(double a, double ug, double yg, double& ss, double L, bool first_final = false);
// Relative error of the predicted mean diameter the records hold.
double diameter_error();
}  // namespace alpha_search
