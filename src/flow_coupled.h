// Coupled velocity-pressure step of the flow model (the fast coupling of the
// options key FASTFLW=): momentum and continuity solved together instead of
// the segregated pressure correction.
#pragma once

// One outer step for u, v and p: assembles both momentum equations (their
// summed residual magnitudes go to cterm.resoru and resorv, the summed mass
// imbalance of the current fields to cterm.resorm), then solves the
// linearised momentum and continuity equations jointly for the corrections
// and applies them. The reference cell's pressure does not change. When
// the system cannot be factorised, cterm.resorm is set to NaN so that the
// outer iteration ends as not converged.
void coupled_uvp_step();

// Drops the kept factorisation (program-start state).
void reset_coupled_flow();

struct CoupledFlowStats {
    long steps = 0;           // coupled steps since the last reset
    long factorisations = 0;  // of which renewed the factorisation
};
CoupledFlowStats coupled_flow_stats();
