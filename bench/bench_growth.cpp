// One growth pass: 20 sections (20 to 200 nm, kappa 0.6, alpha 1) along the
// trajectories of a 50 x 50 column whose field peaks near 0.45 % (hot end
// 6 K above the cold end, Q = 0.5 L/min, 1000 mbar, SAR 10).
#include <benchmark/benchmark.h>

#include <cmath>
#include "threads.h"

#include "GROW2CDF.h"
#include "GROWCCN.h"
#include "records.h"

namespace {

// n sections from 20 to 200 nm, log-spaced, kappa 0.6, alpha 1, 100 cm-3 each.
void sections(int n) {
    aerparsd.nsec = n;
    for (int k = 1; k <= n; ++k) {
        aerparsd.dpdry(k) = 20e-9 * std::pow(10.0, (k - 1) / (n - 1.0));
        aerparsd.ndry(k) = 1e8;
        aerparsd.kappavec(k) = 0.6;
        aerparsd.alphavec(k) = 1.0;
    }
}

void BM_GrowthPass(benchmark::State& state) {
    reset_records();
    reset_cfdinit();
    double ss = 0;
    calcfldtmax(0.5 / 60000, 1e5, 10, 298.15, 298.15, 304.15, ss, false);
    sections(20);
    GrowthStats before = growth_stats();
    long passes = 0;
    for (auto _ : state) {
        growccn();
        ++passes;
    }
    GrowthStats after = growth_stats();
    double integ = static_cast<double>(after.integrations - before.integrations);
    state.counters["field_ss_percent"] = ss;
    state.counters["integrations_per_pass"] = integ / passes;
    state.counters["integrations_per_s"] = benchmark::Counter(integ, benchmark::Counter::kIsRate);
    state.counters["rhs_per_integration"] = (after.rhs_evals - before.rhs_evals) / integ;
    state.counters["trajectories"] = cgridv.njaer - 1;
    state.counters["outlet_d_um_200nm"] = aerparsd.ddrop(20, 1) * 1e6;
}

// The largest kind of pass: a 200 x 100 column, 30 sections, on 1 or 2
// threads (the argument); the field is computed once.
void BM_GrowthPassLarge(benchmark::State& state) {
    static bool ready = false;
    static double ss = 0;
    if (!ready) {
        reset_records();
        reset_cfdinit();
        cgrid2.ni = 200;
        cgrid2.nj = 100;
        calcfldtmax(0.5 / 60000, 1e5, 10, 298.15, 298.15, 304.15, ss, false);
        sections(30);
        ready = true;
    }
    threads::set_limit(static_cast<int>(state.range(0)));
    for (auto _ : state) growccn();
    state.counters["field_ss_percent"] = ss;
    state.counters["trajectories"] = cgridv.njaer - 1;
    state.counters["cells"] = cgridv.ni - 2;
}

// One evaluation of the growth rate, as the fast path makes them: a step
// evaluates the rate once with its slope and once without (a cell's end once
// more without), over droplets from haze to activated sizes: the cost the
// rate-evaluation floor is counted in (the mean of the two kinds).
void BM_RateEvaluation(benchmark::State& state) {
    reset_records();
    const double t = 300.0, psat = 100.0 * vpres(t);
    CellConditions cell(1e5, t, psat, 1.004);
    CellRate rate(cell, 50e-9, 0.6, 1.0, -1.0);
    double d[64];
    for (int i = 0; i < 64; ++i) d[i] = 50e-9 * std::pow(200.0, i / 63.0);
    double sum = 0, slope = 0;
    for (auto _ : state)
        for (double x : d) {
            sum += rate.qdot_slope(x, slope);
            benchmark::DoNotOptimize(slope);
            double y = x;
            sum += rate.qdot(y);
        }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 128);
}

}  // namespace

BENCHMARK(BM_RateEvaluation);
BENCHMARK(BM_GrowthPass)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GrowthPassLarge)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
