// One flow calculation of the column at default settings (50 x 50 nodes):
// from a fresh start, and from the converged field of a neighbouring hot-end
// temperature (+0.3 K). Q = 0.5 L/min, P = 1000 mbar, SAR = 10, inlet and
// cold end 298.15 K, hot end 304.15 K.
#include <benchmark/benchmark.h>

#include "CFD_CCNCOREd.h"
#include "GROW2CDF.h"
#include "records.h"

namespace {

const double q = 0.5 / 60000, p = 1e5, sar = 10, t0 = 298.15, thot = 304.15;

// Field of hot-end temperature th, starting from program-start records
// (velocity solving on when `uvp`); returns the peak centreline supersaturation.
double fresh_field(double th, bool uvp = false) {
    reset_records();
    reset_cfdinit();
    cvar1.incalu = cvar1.incalv = cvar1.incalp = uvp;
    double ss = 0;
    calcfldtmax(q, p, sar, t0, t0, th, ss, true);
    return ss;
}

void report(benchmark::State& state, double ss) {
    state.counters["outer_iterations"] = cterm.niter;
    state.counters["peak_centreline_ss_percent"] = ss;
    state.counters["converged"] = iconopt.iconv == 2;
}

void BM_FlowFresh(benchmark::State& state) {
    double ss = 0;
    for (auto _ : state) ss = fresh_field(thot);
    report(state, ss);
}

void BM_FlowFromNeighbour(benchmark::State& state) {
    double ss = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fresh_field(thot);
        state.ResumeTiming();
        calcfldtmax(q, p, sar, t0, t0, thot + 0.3, ss, true);
    }
    report(state, ss);
    state.counters["fields_restarted"] = cfdinit_last_decision().fld;
}

void BM_FlowFreshWithVelocity(benchmark::State& state) {
    double ss = 0;
    for (auto _ : state) ss = fresh_field(thot, true);
    report(state, ss);
}

}  // namespace

BENCHMARK(BM_FlowFresh)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FlowFromNeighbour)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FlowFreshWithVelocity)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
