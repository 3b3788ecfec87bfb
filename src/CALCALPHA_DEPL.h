// Search of the water-vapour uptake coefficient alpha whose predicted mean
// droplet diameter matches the observed one.
#pragma once

#include <cstdio>

#include "common.h"

// Field tolerance of the final alpha evaluation and of a growth run,
// percentage points of the peak supersaturation.
constexpr double FINAL_FIELD_TOLERANCE = 1e-4;
// Most couplings of the droplets' vapour uptake with the fields in one run.
constexpr int MAX_DEPLETION_COUPLINGS = 40;

// Iteration file "iodat.tmp" of the alpha driver; null when not written.
extern std::FILE* iodat_file;
// Name of the iteration file (working directory).
constexpr const char* IODAT_NAME = "iodat.tmp";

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

// One evaluation at alpha x: the relative error y of the predicted mean
// diameter, with fields, growth and depletion.
void calcs(double x, double& y, double& ss, int& iaerr, int idnro, int level);
void calcalpha_md(double& ss, double& errdist, int& iaerr, int idnro);

// Number of evaluations made by calcs since program start.
long alpha_evaluations();

// How a bound of the uncertainty interval ended.
enum BoundFlag : int {
    BOUND_FOUND = 0,   // the predicted diameter reaches the target there
    BOUND_OPEN = 1,    // not reached inside [ALPHAMN=, ALPHAMX=]: the bound is that limit
    BOUND_FAILED = 2,  // an evaluation failed: the bound is the fitted alpha
};

// Uncertainty of a fitted alpha: the alphas whose predicted mean diameter is
// DAVGo (1 - e) and DAVGo (1 + e), and d ln DAVG / d ln alpha at the fit.
struct AlphaInterval {
    double alpha = 0, lo = 0, hi = 0;
    int flag_lo = BOUND_FOUND, flag_hi = BOUND_FOUND;
    double sensitivity = 0;
    long evaluations = 0;
};

// After a successful search (the records hold its final evaluation and ss
// its reference supersaturation): the interval for a relative uncertainty e
// of the observed mean diameter. The records are left as the search left them.
AlphaInterval alpha_interval(double ss, double e);
