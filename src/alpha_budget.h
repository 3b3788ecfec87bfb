// The interval and the budget of a fitted alpha: the fits of the run with
// its observation or its inputs at the ends of their stated uncertainties.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CALCALPHA_DEPL.h"
#include "GROW2CDF.h"
#include "alpha_search.h"
#include "budget_inputs.h"
#include "records.h"

// Uncertainty of a fitted alpha: the alphas whose predicted mean diameter is
// DAVGo (1 - e) and DAVGo (1 + e) (the fits of the record with its
// observation so moved, as the plain search would end them, within its
// bracket width), and d ln DAVG / d ln alpha at the fit.
// What a range bounds (ONESIDE=T): a side is open where its bound is the
// search range's limit, or where beyond the bound, out to that limit, the
// predicted mean diameter moves by less than the observation's own
// uncertainty (DAVGERR=): no alpha there can be told from the bound.
// The value is a mask of the open sides: 1 the upper (a lower bound only),
// 2 the lower (an upper bound only).
enum Sided : int { BOTH_SIDES = 0, UPPER_OPEN = 1, LOWER_OPEN = 2, NO_BOUND = UPPER_OPEN | LOWER_OPEN };
// With ONESIDE=T the lines of PREFIX.alu and PREFIX.alb end with it.
constexpr const char* SIDED_HEADER = " Bounded";
constexpr const char* SIDED_FORMAT = "(I8)";
struct AlphaInterval {
    double alpha = 0, lo = 0, hi = 0;
    int flag_lo = BOUND_FOUND, flag_hi = BOUND_FOUND;
    double sensitivity = 0;
    long evaluations = 0;
    int sided = BOTH_SIDES;
};

// After a successful search (the records hold its final evaluation and ss
// its reference supersaturation): the interval for a relative uncertainty e
// of the observed mean diameter. The records are left as the search left them.
// The fit is held between the bounds: a bound on the wrong side of the fit
// within the search's bracket width is the fit; beyond it, the fit flagged
// BOUND_NOT_MONOTONIC (the diameter turns within the interval).
AlphaInterval alpha_interval(double ss, double e);

// The budget of a fitted alpha over its inputs' stated relative
// uncertainties (options SSERR=, QERR=, PERR=, DPERR=, KAPERR=, DAVGERR=).
// A bound is the fit of the run with perturbed inputs (as the plain search
// of the edited record would end, within its bracket width); the flags are
// the interval's, plus BOUND_NOT_MONOTONIC.
constexpr int BOUND_NOT_MONOTONIC = 3;  // the prediction turns within the input's range, or the corner is not the extreme
// With several roots (ACCURATE=T): a found bound beyond the turns of the
// diameter around the fit, where the refit has gone over to another root.
constexpr int BOUND_OTHER_ROOT = 4;
struct BudgetLine {
    const char* source;     // DAVG SS Q P DP KAPPA ALL
    double relerr = 0;      // stated relative uncertainty (ALL: 0)
    double alpha = 0, lo = 0, hi = 0;
    int flag_lo = BOUND_FOUND, flag_hi = BOUND_FOUND;
    double sensitivity = 0; // d ln DAVG / d ln x at the fit (DAVG: d ln DAVG / d ln alpha; ALL: 0)
    int sided = BOTH_SIDES;  // (ONESIDE=T)
};
// The state an alpha search starts from, kept for the budget's refits
// (which start from it as the plain search of the edited record would): the
// records go where the budget's worker processes see them, the flow
// set-up's kept conditions here.
struct BudgetStart {
    CfdInitState flow;
    int slot = 0;  // where its records are kept (runs take the slots in turn)
    void save();
};
// After a successful search (ss its reference supersaturation): `start`
// holds the state before the search began. Leaves the records as the fit
// left them. With DAVGERR= on and `interval` given, the interval is
// computed here too, as alpha_interval would
// give it, and the DAVG line carries it; `evaluations` counts the budget's
// own. The refits of each phase (every input at both ends and the
// interval's; the corners) run side by side in worker processes when the
// thread limit allows, with the same results. Every line holds its fit
// between its bounds; the ALL line holds every per-source range too
// (BOUND_NOT_MONOTONIC where the sign rule's corner alone did not).
std::vector<BudgetLine> alpha_budget(double ss, const BudgetStart& start, AlphaInterval* interval, long& evaluations);
// The same budget computed while this process goes on with other work (the
// next run of a batch whose runs are independent): its refits run on the
// worker processes, this process keeping one thread, and end() gives what
// alpha_budget would have given. Needs the workers (possible()). The next
// run's budget may start before this one ends: the workers take its tasks
// where this one's stages leave them idle.
class BudgetInFlight {
public:
    static bool possible();
    // After a successful search, as alpha_budget; nothing runs yet.
    BudgetInFlight(double ss, const BudgetStart& start, bool interval);
    ~BudgetInFlight();
    BudgetInFlight(const BudgetInFlight&) = delete;
    BudgetInFlight& operator=(const BudgetInFlight&) = delete;
    // Back to this run's fit, as alpha_budget leaves the records.
    void back_to_fit();
    // The refits start on the workers; this call returns at once.
    void start();
    // Waits for the refits (a task no worker could do runs here), writes
    // their console lines and gives the lines of alpha_budget; the records
    // are left at this run's fit.
    std::vector<BudgetLine> end(AlphaInterval* interval, long& evaluations);
    struct Impl;  // (the stages, as the thread that serves the workers sees them)

private:
    std::unique_ptr<Impl> p_;
    bool started_ = false;
};
// Header and lines of the budget file PREFIX.alb.
constexpr const char* ALPHA_BUDGET_HEADER = "RunID Source RelErr Alpha Alpha_lo Alpha_hi Flag_lo Flag_hi Sensitivity";
std::string budget_line_text(int id, const BudgetLine& b);
