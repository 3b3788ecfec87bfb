// Runs one batch of the program in the current directory (run-file name and
// pause answers on standard input) and reports machine-independent counts:
// flow calculations, outer iterations, growth integrations and right-hand-
// side evaluations, alpha evaluations.
#include <cstdio>
#include <iostream>

#include "CALCALPHA_DEPL.h"
#include "GROW2CDF.h"
#include "GROWCCN.h"
#include "flow_coupled.h"
#include "main_driver.h"

int main() {
    int rc = ccn_main();
    GrowthStats g = growth_stats();
    std::fprintf(stderr,
                 "COUNTS flow_calculations=%ld outer_iterations=%ld integrations=%ld rhs_evals=%ld "
                 "cell_rate_evals=%ld alpha_evaluations=%ld max_cell_steps=%ld coupled_steps=%ld factorisations=%ld\n",
                 flow_calculations(), outer_iterations(), g.integrations, g.rhs_evals, g.cell_rate_evals,
                 alpha_evaluations(), g.max_cell_steps, coupled_flow_stats().steps, coupled_flow_stats().factorisations);
    return rc;
}
