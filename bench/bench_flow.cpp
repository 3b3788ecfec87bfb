// One flow calculation of the column at default settings (50 x 50 nodes):
// from a fresh start, and from the converged field of a neighbouring hot-end
// temperature (+0.3 K); with the imposed velocity profile, and with velocity
// solving by the segregated pressure correction and by the fast coupling. Q = 0.5 L/min, P = 1000 mbar, SAR = 10, inlet and
// cold end 298.15 K, hot end 304.15 K. The neighbour's calculation also on
// smaller and larger grids at one and two threads (heat and vapour sweeps
// side by side from 64 interior nodes), for the grid from which the
// second thread pays.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "CFD_CCNCOREd.h"
#include "GROW2CDF.h"
#include "flow_coupled.h"
#include "records.h"
#include "threads.h"

namespace {

const double q = 0.5 / 60000, p = 1e5, sar = 10, t0 = 298.15, thot = 304.15;

// Field of hot-end temperature th, starting from program-start records
// (velocity solving on when `uvp`, by the coupled solve when `fast`);
// returns the peak centreline supersaturation.
double fresh_field(double th, bool uvp = false, bool fast = false, int nodes = 0) {
    reset_records();
    reset_cfdinit();
    reset_coupled_flow();
    if (nodes > 0) cgrid2.ni = cgrid2.nj = nodes;
    cvar1.incalu = cvar1.incalv = cvar1.incalp = uvp;
    io_opts1.fastflw = fast;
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

// The neighbour's calculation on a grid of range(0) nodes per direction at
// one and at two threads, alternately, range(1) pairs: the median of the
// pairs' ratios (two threads over one) is steadier on a shared host than
// times taken apart.
void BM_FlowTwoThreadsOverOne(benchmark::State& state) {
    const int nodes = static_cast<int>(state.range(0)), pairs = static_cast<int>(state.range(1));
    auto timed = [&](int nthreads) {
        fresh_field(thot, false, false, nodes);
        threads::set_limit(nthreads);
        double ss = 0;
        const auto start = std::chrono::steady_clock::now();
        calcfldtmax(q, p, sar, t0, t0, thot + 0.3, ss, true);
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        threads::set_limit(0);
        return dt;
    };
    std::vector<double> ratio, one;
    for (auto _ : state) {
        for (int k = 0; k < pairs; ++k) {
            const double t1 = timed(1), t2 = timed(2);
            one.push_back(t1);
            ratio.push_back(t2 / t1);
            state.SetIterationTime(t1 + t2);
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["one_thread_ms"] = 1e3 * median(one);
    state.counters["two_over_one"] = median(ratio);
}

void BM_FlowFreshWithVelocity(benchmark::State& state) {
    double ss = 0;
    for (auto _ : state) ss = fresh_field(thot, true);
    report(state, ss);
}

// The same with the fast coupling (FASTFLW=T); the factorisation is made
// within the timed calculation.
void BM_FlowFreshWithVelocityFast(benchmark::State& state) {
    double ss = 0;
    for (auto _ : state) ss = fresh_field(thot, true, true);
    report(state, ss);
    state.counters["factorisations"] = coupled_flow_stats().factorisations;
}

// Fast coupling from the converged field of a neighbouring hot-end
// temperature (+0.3 K), with the factorisation kept from there.
void BM_FlowFromNeighbourWithVelocityFast(benchmark::State& state) {
    double ss = 0;
    long factorisations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fresh_field(thot, true, true);
        long before = coupled_flow_stats().factorisations;
        state.ResumeTiming();
        calcfldtmax(q, p, sar, t0, t0, thot + 0.3, ss, true);
        factorisations = coupled_flow_stats().factorisations - before;
    }
    report(state, ss);
    state.counters["factorisations"] = static_cast<double>(factorisations);
}

}  // namespace

BENCHMARK(BM_FlowFresh)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FlowFromNeighbour)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FlowTwoThreadsOverOne)
    ->ArgsProduct({{8, 10, 20, 50, 80}, {60}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_FlowFreshWithVelocity)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FlowFreshWithVelocityFast)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FlowFromNeighbourWithVelocityFast)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
