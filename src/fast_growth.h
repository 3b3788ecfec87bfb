// The fast growth path (FASTGRW=T): an exponential Rosenbrock integrator of
// the growth law that advances several (section, trajectory) pairs side by
// side. Each pair gets exactly the operations it would get alone.
#pragma once

#include <array>
#include <optional>

#include "GROWCCN.h"
#include "growth_pass.h"
#include "records.h"

namespace growth_detail {

// The fast path over a list of pairs. Each pair is integrated as it would
// be alone (the same operations in the same order, so the same bits);
// FAST_LANES pairs are advanced together, one step each per round and phase
// by phase, because a pair's steps form one long chain of dependent
// operations (rate, phi functions, rate, error control) whose latency the
// processor can hide only behind the independent chains of other pairs.
constexpr int FAST_LANES = 8;

class FastPairs {
public:
    GrowthStats stats;

    void run(const PairJob* jobs, int n);

private:
    struct Lane {
        bool active = false;
        // the pair
        PairJob job{};
        double ddry = 0, kappa = 0, alpha = 0;
        int first = ODE_SUCCESS;
        // the cell i and its rate; t1 its end time
        int i = 0;
        std::optional<CellRate> rate;
        double t1 = 0;
        // the integration: time, diameter, next step size, rate and slope
        // at y (when have_f0), steps in this cell, failed rates in a row
        double t = 0, y = 0, h = 0, f0 = 0, jac = 0;
        bool have_f0 = false;
        long steps = 0;
        int bad_rates = 0;
        // the step under way: its size, and whether it reaches the cell's end
        double hs = 0;
        bool last = false;
    };
    std::array<Lane, FAST_LANES> lanes_;

    void load(Lane& l, const PairJob& job);

    // Cell i of the pair from the end of the previous one; past the last
    // cell, the pair's results.
    void start_cell(Lane& l, int i);

    // The cell ends with state code; then the next cell.
    void end_cell(Lane& l, int code);

    // Up to the size of the next step; false when the cell ended instead
    // (the lane is then in its next cell, or done).
    bool prepare(Lane& l);

    // Takes the step to y1 when its estimate e is within the tolerance, or
    // rejects it; the next step size from the factor fac.
    void finish_step(Lane& l, double y1, double e, double fac);
};

}  // namespace growth_detail
