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

void BM_FlowFresh(benchmark::State& state) {
    double ss = 0;
    int niter = 0;
    for (auto _ : state) {
        reset_records();
        reset_cfdinit();
        calcfldtmax(q, p, sar, t0, t0, thot, ss, true);
        niter = cterm.niter;
    }
    state.counters["outer_iterations"] = niter;
    state.counters["peak_centreline_ss_percent"] = ss;
    state.counters["converged"] = iconopt.iconv == 2;
}

void BM_FlowFromNeighbour(benchmark::State& state) {
    double ss = 0;
    int niter = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_records();
        reset_cfdinit();
        calcfldtmax(q, p, sar, t0, t0, thot, ss, true);
        state.ResumeTiming();
        calcfldtmax(q, p, sar, t0, t0, thot + 0.3, ss, true);
        niter = cterm.niter;
    }
    state.counters["outer_iterations"] = niter;
    state.counters["peak_centreline_ss_percent"] = ss;
    state.counters["fields_restarted"] = cfdinit_last_decision().fld;
}

void BM_FlowFreshWithVelocity(benchmark::State& state) {
    double ss = 0;
    int niter = 0;
    for (auto _ : state) {
        reset_records();
        reset_cfdinit();
        cvar1.incalu = cvar1.incalv = cvar1.incalp = true;
        calcfldtmax(q, p, sar, t0, t0, thot, ss, true);
        niter = cterm.niter;
    }
    state.counters["outer_iterations"] = niter;
    state.counters["peak_centreline_ss_percent"] = ss;
}

}  // namespace

BENCHMARK(BM_FlowFresh)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FlowFromNeighbour)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FlowFreshWithVelocity)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
