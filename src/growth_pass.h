// What the two growth paths share: the (section, trajectory) pairs of a
// growth pass, the conditions of a trajectory's cells, the messages a pair
// makes, and what is done at the ends of a pair and of its cells. Internal
// to the growth module and its fast path.
#pragma once

#include <string>
#include <vector>

#include "GROWCCN.h"

namespace growth_detail {

// Most internal steps of one cell step before the pair fails, and the
// factor on both paths' tolerances (tests).
extern long g_cell_step_cap;
extern double g_tolerance_scale;

// Messages of one (section, trajectory) pair, kept in the order they were
// made so that a threaded pass writes them in the serial order.
struct Message {
    // Console; Solver: the solver message file (dropped when it is not
    // open); Integrator: the integrator's own diagnostics (to standard error
    // when the file is not open).
    enum Dest { Console, Solver, Integrator } dest;
    std::string text;
};
using Messages = std::vector<Message>;

// Conditions and residence times of the cells i = 2..ni-1 of one trajectory:
// the same for every section, so computed once per pass.
struct Column {
    std::vector<CellConditions> cells;
    std::vector<double> dt;
};

// A (section, trajectory) pair to grow: where its results go.
struct PairJob {
    const Column* col;
    int k, j;
    double dpwt;      // inlet wet diameter, m
    Messages* msgs;
    double* rate_out;  // condensation rate of every cell
    int* state;        // first failure code of the pair
};

// What both paths do at the ends of a pair and of its cells.
// The pair's start at inlet wet diameter q: the profiles of the last
// section's trajectory begin.
void begin_pair(const PairJob& job, double q);
// The end of cell i with state code and diameter q: a failure's message (and
// the pair's first failure), the last section's profiles, and the cell's
// condensation rate at its end (the rate raises q to the dry size).
void close_cell(const PairJob& job, int i, int code, const CellRate& rate, double& q, int& first, GrowthStats& stats);
// The pair's outlet droplet and its first failure code.
void end_pair(const PairJob& job, double q, int first);

}  // namespace growth_detail
