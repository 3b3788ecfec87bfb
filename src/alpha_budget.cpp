// The interval and the budget of a fitted alpha: refits of the run with its
// observation or its inputs moved to the ends of their stated uncertainties,
// each as the plain search of the edited record would end it, started from
// the states the search kept (origins) and run side by side on worker
// processes; and a run's budget computed while the next run is searched.
#include "alpha_budget.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "CALCALPHA_DEPL.h"
#include "GROW2CDF.h"
#include "GROWCCN.h"
#include "common.h"
#include "console.h"
#include "flow_coupled.h"
#include "forked_tasks.h"
#include "records.h"
#include "threads.h"

using namespace alpha_search;

namespace {

// Relative step of the central difference of the sensitivity.
constexpr double SENSITIVITY_STEP = 0.1;

// One stated input of the budget: its source name and uncertainty.
struct Input {
    const char* source;
    double err;
};

// The reference supersaturation of the fit being refitted (what the wall
// temperature of a run given by it gave).
double g_fit_ss = 0;

void scale_ss(double f) {
    // a run given by its wall temperature: the supersaturation that the
    // temperature gave at the fit is perturbed, and the temperature searched
    // again
    auto& fp = fldprops;
    if (fp.ssobs <= GIVEN_LIMIT) {
        fp.ssobs = g_fit_ss;
        fp.tmaxobs = NOT_GIVEN;
    }
    fp.ssobs *= f;
}
void scale_q(double f) { fldprops.qobs *= f; }
void scale_p(double f) { fldprops.pobs *= f; }
void scale_dp(double f) {
    for (int k = 1; k <= aerparsd.nsec; ++k) aerparsd.dpdry(k) *= f;
}
void scale_kappa(double f) {
    for (int k = 1; k <= aerparsd.nsec; ++k) aerparsd.kappavec(k) *= f;
}

// How each of BUDGET_INPUTS is moved, in their order, and whether it moves
// the particle-free field.
void (*const SCALERS[])(double) = {scale_ss, scale_q, scale_p, scale_dp, scale_kappa};
constexpr bool MOVES_FIELD[] = {true, true, true, false, false};
static_assert(std::size(SCALERS) == std::size(BUDGET_INPUTS) && std::size(MOVES_FIELD) == std::size(SCALERS));

// The states the interval's and the budget's evaluations start from: the
// state before the search (refits of inputs that move the particle-free
// field: they find it as the plain search of the edited record does), and
// the fit (the interval, and refits of the aerosol and the observation
// only: their particle-free field is the fit's own, which the plain search
// of such an edited record finds too, and the coupling with the droplets
// settles from the fit's).
// A run's budget may still be refitting on the workers while the next run
// is searched: each run with a budget keeps its origins in one of two
// slots, in turn; an interval computed on its own (a run without a budget
// beside one in flight) has a slot of its own.
enum Origin : int { BEFORE = 0, FITTED = 1, ORIGINS = 2 };
constexpr int BUDGET_SLOTS = 2, INTERVAL_SLOT = BUDGET_SLOTS, SLOTS = BUDGET_SLOTS + 1;
int origin_index(int slot, Origin o) { return slot * ORIGINS + o; }

// One piece of work, as data: a worker process is sent these bytes.
struct WorkItem {
    enum Kind : int { REFIT, LN_DIAMETER } kind = REFIT;
    int origin = BEFORE;                      // origin_index of the state it starts from
    CfdInitState flow;                        // the flow set-up's kept conditions at the origin
    double factor[std::size(BUDGET_INPUTS)];  // refit: multipliers of SS, Q, P, DP, kappa
    double davgo_factor = 1;                  // refit: multiplier of the observed mean diameter
    double a = 0;                             // the fitted alpha
    double x0 = 0, s_alpha = 0, retarget = 0; // refit: first alpha, d ln DAVG/d ln alpha, observation shift
    bool new_field = false;                   // refit: its inputs move the particle-free field
    double x = 0, ss = 0;                     // alpha of ln DAVG; the fit's reference supersaturation
    WorkItem() {
        for (double& f : factor) f = 1;
    }
};
static_assert(std::is_trivially_copyable_v<WorkItem>);

// How much looser a bound's droplets may grow than the fit's: the fast
// integrator's diameters lie within some 1.5e-6 of a tight solution per
// unit of the scale, which moves ln alpha by that over s; held to 2.5e-4
// (half a bound's share), at most 10 times.
double bound_growth_scale(double s) { return s > 0 ? std::clamp(2.5e-4 * s / 1.5e-6, 1.0, 10.0) : 1.0; }

// The records at each origin of each slot, where every worker sees them.
const unsigned char* g_origin[SLOTS * ORIGINS] = {};

// Puts the program into the state of `from`'s origin.
void start_from(const WorkItem& from) {
    RecordsSnapshot::restore_from(g_origin[from.origin]);
    set_cfdinit_state(from.flow);
    reset_coupled_flow();
}

// ln of the predicted mean diameter at alpha x, every evaluation at the final
// field tolerance from the fitted state; false when the evaluation failed.
bool ln_diameter(double x, double ss, const WorkItem& from, double& lnd) {
    start_from(from);
    int k = 0;
    bool ok = evaluate(x, ss, 2, k) == ALPHA_OK && aerparsaq.davgp > 0;
    lnd = ok ? std::log(aerparsaq.davgp) : 0.0;
    return ok;
}

// A refit: its record restored and edited, a first evaluation at alpha x0
// whose particle-free field is found at the bracketing tolerance, as the
// plain search finds it, and whose coupling with the droplets settles to
// the bisection tolerance (ln DAVG there gives the input's sensitivity),
// then refit_from, the growth law's scale taken through the fit. With
// `retarget` (the observation's relative shift, 0: none), the refit goes on
// to the record whose observation is moved too: DAVGo (1 - retarget) when
// this input's end lowers alpha, (1 + retarget) when it raises it, from the
// state the first refit left.
// Results: reals {alpha, ln DAVG at x0 (NaN: failed), alpha of the moved
// observation}, ints {flag, evaluations, its flag, -1 (lowered DAVGo) or +1}.
forked::TaskResult refit(const WorkItem& sp) {
    start_from(sp);
    double ss = sp.origin % ORIGINS == FITTED && !sp.new_field ? sp.ss : SSREF_NONE;
    g_fit_ss = sp.ss;
    // (a new particle-free field starts its wall temperature from the fit's)
    if (sp.new_field && sp.origin % ORIGINS == FITTED && fldprops.tmaxfld > cprob1.tcold)
        set_wall_difference_ratio((fldprops.tmaxfld - cprob1.tcold) / wall_difference_estimate(sp.ss));
    for (std::size_t m = 0; m < std::size(SCALERS); ++m)
        if (sp.factor[m] != 1) SCALERS[m](sp.factor[m]);
    aerparsaq.davgo *= sp.davgo_factor;
    const double a = sp.a;
    int k = 0;
    Refit r{a, BOUND_FAILED}, r2{a, BOUND_FAILED};
    // a bound's own field and growth tolerances from the fit's sensitivity (ACCURATE=T)
    const FinalTolerance tolerance(sp.s_alpha > 0 ? bound_tolerance(sp.s_alpha, sp.ss) : ACCURATE_COUPLING_TOLERANCE);
    const GrowthTolerance growth(io_opts1.accurate && io_opts1.fittol <= 0 ? bound_growth_scale(sp.s_alpha) : 1.0);
    // the growth law through the fit (where D is DAVGo), in units of this record's DAVGo
    const double L0 = growth_law::scale(a, 1.0, sp.s_alpha) / sp.davgo_factor;
    double lnd = std::nan("");
    int side = 0;
    // (ACCURATE=T: at the final tolerance, the bound's first step starts from it)
    if (evaluate(sp.x0, ss, io_opts1.accurate ? 2 : 1, k, 0) != ALPHA_FIELD_NOT_FOUND && aerparsaq.davgp > 0) {
        lnd = std::log(aerparsaq.davgp);
        const double y0 = diameter_error();
        r = refit_from(a, std::log(sp.x0), y0, ss, L0, io_opts1.accurate);
        if (sp.retarget > 0 && r.flag != BOUND_FAILED && aerparsaq.davgp > 0) {
            side = r.alpha < a ? -1 : 1;
            aerparsaq.davgo *= 1 + side * sp.retarget;
            const double y = diameter_error();
            const double L = std::isfinite(r.scale) ? r.scale : L0;
            r2 = refit_from(a, std::log(modelio.alphak), y, ss, L / (1 + side * sp.retarget));
        }
    }
    // (ACCURATE=T: a bound on a jump of the counted mean is flagged as a turn)
    auto flag_of = [](const Refit& x) {
        return io_opts1.accurate && x.jump && x.flag == BOUND_FOUND ? BOUND_NOT_MONOTONIC : x.flag;
    };
    return {{r.alpha, lnd, r2.alpha}, {flag_of(r), 0, flag_of(r2), side}, {}};
}

// Any task; ints[1] gives the evaluations it made.
forked::TaskResult run_task(const std::string& bytes) {
    WorkItem sp;
    std::memcpy(static_cast<void*>(&sp), bytes.data(), std::min(bytes.size(), sizeof sp));
    const long n0 = evaluation_count();
    forked::TaskResult r;
    switch (sp.kind) {
    case WorkItem::REFIT:
        r = refit(sp);
        break;
    case WorkItem::LN_DIAMETER: {
        double lnd = 0;
        const bool ok = ln_diameter(sp.x, sp.ss, sp, lnd);
        r = {{ok ? lnd : std::nan("")}, {0, 0}, {}};
        break;
    }
    }
    r.ints.at(1) = evaluation_count() - n0;
    return r;
}

// The workers, one per thread (this process waits while they work), forked
// at the first interval or budget of a threaded batch, with the memory of
// the origins; a batch on one thread keeps the origins in its own memory.
struct Workers {
    forked::SharedMemory origins;
    forked::Pool pool;
    explicit Workers(int n)
        : origins(SLOTS * ORIGINS * RecordsSnapshot::bytes()), pool((place(origins.data()), n), run_task) {}
    static void place(unsigned char* p) {
        for (int k = 0; k < SLOTS * ORIGINS; ++k)
            g_origin[k] = p + static_cast<std::size_t>(k) * RecordsSnapshot::bytes();
    }
};
std::unique_ptr<Workers> g_workers;

// Where the origins go, workers started when the thread limit asks for them.
void place_origins() {
    // (mapped memory: untouched until an origin is stored, zero until then)
    static std::unique_ptr<forked::SharedMemory> own;
    if (threads::limit() >= 2 && !g_workers) g_workers = std::make_unique<Workers>(threads::limit());
    if (g_workers) {
        Workers::place(g_workers->origins.data());
    } else {
        if (!own) own = std::make_unique<forked::SharedMemory>(SLOTS * ORIGINS * RecordsSnapshot::bytes());
        Workers::place(own->data());
    }
}
// The live records become origin k of `slot`.
void keep_origin(int slot, Origin k) {
    RecordsSnapshot::store_to(const_cast<unsigned char*>(g_origin[origin_index(slot, k)]));
}
// Back to the fit kept in `slot`, with the flow set-up's conditions there.
void back_to_fit(int slot, const CfdInitState& fitted_flow) {
    RecordsSnapshot::restore_from(g_origin[origin_index(slot, FITTED)]);
    set_cfdinit_state(fitted_flow);
    reset_coupled_flow();
}

// The tasks, side by side on the workers when there are any and more than
// one task, else here in order; their console lines are written in task
// order. Tasks run here count their evaluations themselves, those of the
// workers do not: the count is set from the tasks' own.
std::vector<std::string> task_bytes(const std::vector<WorkItem>& items) {
    std::vector<std::string> tasks;
    for (const WorkItem& sp : items) tasks.emplace_back(reinterpret_cast<const char*>(&sp), sizeof sp);
    return tasks;
}

bool flights_busy();

std::vector<forked::TaskResult> run_tasks(const std::vector<WorkItem>& items) {
    const std::vector<std::string> tasks = task_bytes(items);
    const long before = evaluation_count();
    std::vector<forked::TaskResult> rs;
    // (while budgets are in flight the workers are their serving thread's)
    if (g_workers && tasks.size() >= 2 && !flights_busy()) {
        rs = g_workers->pool.run(tasks);
    } else {
        for (const std::string& t : tasks) rs.push_back(forked::run_here(run_task, t));
    }
    long sum = 0;
    for (const forked::TaskResult& r : rs) {
        sum += r.ints.at(1);
        for (const std::string& l : r.lines) con(l);
    }
    evaluation_count() = before + sum;
    return rs;
}

// d ln DAVG / d ln alpha at the fitted alpha a by a central difference at
// +-SENSITIVITY_STEP inside the search range, the two evaluations side by
// side (none when the step leaves no room); the fit is origin FITTED of `slot`.
std::vector<WorkItem> sensitivity_items(int slot, double a, double ss, const CfdInitState& fitted_flow) {
    const double xp = std::min(a * (1 + SENSITIVITY_STEP), io_opts1.alphamx);
    const double xm = std::max(a * (1 - SENSITIVITY_STEP), io_opts1.alphamn);
    if (!(xp > xm)) return {};
    std::vector<WorkItem> items(2);
    for (int t = 0; t < 2; ++t) {
        items[t].kind = WorkItem::LN_DIAMETER, items[t].origin = origin_index(slot, FITTED), items[t].flow = fitted_flow;
        items[t].x = t == 0 ? xp : xm, items[t].ss = ss;
    }
    return items;
}
// The sensitivity from those evaluations; where one failed, the one-sided
// difference of the other with the fit itself (alpha a, ln DAVG lnd); NaN
// when both failed (or none were made).
double sensitivity_of(const std::vector<WorkItem>& items, const std::vector<forked::TaskResult>& rs, double a,
                      double lnd) {
    if (items.size() != 2) return std::nan("");
    const double lp = rs[0].reals[0], lm = rs[1].reals[0];
    if (std::isfinite(lp) && std::isfinite(lm)) return (lp - lm) / std::log(items[0].x / items[1].x);
    if (std::isfinite(lp) && items[0].x != a) return (lp - lnd) / std::log(items[0].x / a);
    if (std::isfinite(lm) && items[1].x != a) return (lnd - lm) / std::log(a / items[1].x);
    return std::nan("");
}

// Where the diameter is flat (ONESIDE=T): the predicted ln DAVG at the
// search range's limits and at bounds, from the fit; between the points
// evaluated (and the fit) ln DAVG is taken linear in ln alpha.
std::vector<WorkItem> flat_items(int slot, double ss, const CfdInitState& fitted_flow, std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    std::vector<WorkItem> items;
    for (double x : xs) {
        WorkItem w;
        w.kind = WorkItem::LN_DIAMETER, w.origin = origin_index(slot, FITTED), w.flow = fitted_flow;
        w.x = x, w.ss = ss;
        items.push_back(w);
    }
    return items;
}
struct FlatCurve {
    std::vector<std::pair<double, double>> pts;  // (ln alpha, ln DAVG), ascending
    FlatCurve(const std::vector<WorkItem>& items, const std::vector<forked::TaskResult>& rs, double a, double lnd) {
        pts.emplace_back(std::log(a), lnd);
        for (std::size_t t = 0; t < items.size(); ++t)
            if (std::isfinite(rs[t].reals[0]) && items[t].x != a) pts.emplace_back(std::log(items[t].x), rs[t].reals[0]);
        std::sort(pts.begin(), pts.end());
    }
    // the predicted DAVG at x; NaN outside the points evaluated
    double at(double x) const {
        const double u = std::log(x);
        for (std::size_t i = 0; i < pts.size(); ++i) {
            if (pts[i].first == u) return std::exp(pts[i].second);
            if (i > 0 && pts[i - 1].first < u && u < pts[i].first) {
                const double f = (u - pts[i - 1].first) / (pts[i].first - pts[i - 1].first);
                return std::exp(pts[i - 1].second + f * (pts[i].second - pts[i - 1].second));
            }
        }
        return std::nan("");
    }
};
// What the range [lo, hi] bounds: a side is open at the search range's
// limit (flag 1), or where from its bound to that limit the predicted mean
// diameter moves by less than e DAVGo; a failed bound (2) is no claim.
int sided_of(double lo, int flag_lo, double hi, int flag_hi, const FlatCurve& c, double davgo, double e,
             const IoOpts1& o) {
    auto flat = [&](double x, int flag, double limit) {
        if (flag == BOUND_OPEN) return true;
        if (flag == BOUND_FAILED || !(e > 0)) return false;
        const double dx = c.at(x), dl = c.at(limit);
        return std::isfinite(dx) && std::isfinite(dl) && std::fabs(dl - dx) < e * davgo;
    };
    return (flat(hi, flag_hi, o.alphamx) ? UPPER_OPEN : 0) | (flat(lo, flag_lo, o.alphamn) ? LOWER_OPEN : 0);
}

// The interval's refits: the record with its observation at DAVGo (1 - e)
// (the low bound) and at DAVGo (1 + e), from the fit, each starting where
// the growth law through the fit (alpha a, diameter d relative to DAVGo,
// sensitivity s) puts its root, within the search range of the options o.
std::vector<WorkItem> interval_items(const IoOpts1& o, int slot, double a, double d, double s, double ss,
                                     const CfdInitState& fitted_flow, double e) {
    std::vector<WorkItem> items(2);
    for (int t = 0; t < 2; ++t) {
        WorkItem& sp = items[t];
        sp.kind = WorkItem::REFIT, sp.origin = origin_index(slot, FITTED), sp.flow = fitted_flow;
        sp.a = a, sp.ss = ss, sp.s_alpha = s > 0 ? s : 0;
        sp.davgo_factor = t == 0 ? 1 - e : 1 + e;
        const double L = growth_law::scale(a, d, sp.s_alpha) / sp.davgo_factor;
        const double du = std::isfinite(L) ? growth_law::step(a, d / sp.davgo_factor, L) : 0.0;
        sp.x0 = std::clamp(a * std::exp(std::min(du, 10.0)), o.alphamn, o.alphamx);
    }
    return items;
}

// A bound that lies on the wrong side of the fit a: within the search's
// bracket width it is the fit; beyond, it is the fit too, flagged (the
// prediction turns within the input's range).
void hold_fit(double a, double& lo, int& flag_lo, double& hi, int& flag_hi) {
    if (lo > a) {
        if (lo - a > fit_width(a) && flag_lo != BOUND_FAILED) flag_lo = BOUND_NOT_MONOTONIC;
        lo = a;
    }
    if (hi < a) {
        if (a - hi > fit_width(a) && flag_hi != BOUND_FAILED) flag_hi = BOUND_NOT_MONOTONIC;
        hi = a;
    }
}

// The fit's branch where the run has several roots: the turns of the
// diameter around it (none: 0, 0).
struct Branch {
    double lo = 0, hi = 0;
    static Branch of_fit() {
        const RootsOutcome& r = last_roots();
        return io_opts1.accurate && r.roots.size() > 1 ? Branch{r.branch_lo, r.branch_hi} : Branch{};
    }
    // a found bound beyond the branch is flagged: another root's
    void flag(double x, int& f) const {
        if (hi > lo && f == BOUND_FOUND && (x < lo * (1 - 1e-9) || x > hi * (1 + 1e-9))) f = BOUND_OTHER_ROOT;
    }
};

// The interval's bounds from its two refits, the fit held between them.
void take_interval(AlphaInterval& r, const forked::TaskResult& lo, const forked::TaskResult& hi,
                   const Branch& branch) {
    r.lo = lo.reals[0], r.flag_lo = static_cast<int>(lo.ints[0]);
    r.hi = hi.reals[0], r.flag_hi = static_cast<int>(hi.ints[0]);
    hold_fit(r.alpha, r.lo, r.flag_lo, r.hi, r.flag_hi);
    branch.flag(r.lo, r.flag_lo);
    branch.flag(r.hi, r.flag_hi);
}

}  // namespace

AlphaInterval alpha_interval(double ss, double e) {
    AlphaInterval r;
    const long n0 = evaluation_count();
    const CfdInitState fitted_flow = cfdinit_state();
    place_origins();
    keep_origin(INTERVAL_SLOT, FITTED);
    const double a = modelio.alphak, d = aerparsaq.davgp / aerparsaq.davgo;
    r.alpha = a;
    const std::vector<WorkItem> si = sensitivity_items(INTERVAL_SLOT, a, ss, fitted_flow);
    r.sensitivity = sensitivity_of(si, run_tasks(si), a, std::log(aerparsaq.davgp));
    // the two bounds side by side
    const auto rs = run_tasks(interval_items(io_opts1, INTERVAL_SLOT, a, d, r.sensitivity, ss, fitted_flow, e));
    take_interval(r, rs[0], rs[1], Branch::of_fit());
    if (io_opts1.onesided) {
        const double lnd = std::log(aerparsaq.davgp), davgo = aerparsaq.davgo;
        const auto fi = flat_items(INTERVAL_SLOT, ss, fitted_flow, {io_opts1.alphamn, io_opts1.alphamx, r.lo, r.hi});
        const FlatCurve c(fi, run_tasks(fi), a, lnd);
        r.sided = sided_of(r.lo, r.flag_lo, r.hi, r.flag_hi, c, davgo, e, io_opts1);
    }
    r.evaluations = evaluation_count() - n0;
    back_to_fit(INTERVAL_SLOT, fitted_flow);
    return r;
}



namespace {
int g_next_slot = 0;  // the slot of the next run's origins
}  // namespace

void BudgetStart::save() {
    place_origins();
    slot = g_next_slot;
    g_next_slot = (g_next_slot + 1) % BUDGET_SLOTS;
    keep_origin(slot, BEFORE);
    flow = cfdinit_state();
}

namespace {
// A run's budget as three stages of independent refits: the sensitivity's
// two evaluations; every input at both ends of its range with the
// interval's refits; the corners. Each stage's tasks follow from the
// results of the stages before, so the stages may be driven from another
// thread while this process works on something else: nothing here touches
// the records between the constructor and lines().
class BudgetStages {
public:
    // After the search: the records hold the fit, which becomes origin FITTED of the start's slot.
    BudgetStages(double ss, const BudgetStart& start, bool want_interval) : o_(io_opts1), slot_(start.slot), ss_(ss) {
        start_flow_ = start.flow;
        fitted_flow_ = cfdinit_state();
        branch_ = Branch::of_fit();
        a_ = modelio.alphak, d_ = aerparsaq.davgp / aerparsaq.davgo;  // the fit, before any task moves the records
        lnd_fit_ = std::log(aerparsaq.davgp);
        for (std::size_t m = 0; m < std::size(BUDGET_INPUTS); ++m)
            if (o_.*BUDGET_INPUTS[m].field > 0) {
                inputs_.push_back({BUDGET_INPUTS[m].source, o_.*BUDGET_INPUTS[m].field});
                key_.push_back(m);
            }
        davg_ = o_.davgerr > 0 && want_interval;
        // With one input and the observation, the combined corners are that
        // input's ends with the observation moved: each refit of the inputs'
        // stage goes on to its corner from where it ended (the same
        // particle-free field).
        chain_ = davg_ && inputs_.size() == 1 && !o_.allcorn;
        // the fit where every process sees it (the start is there already)
        place_origins();
        keep_origin(slot_, FITTED);
        // d ln DAVG / d ln alpha at the fit (the interval's when it is wanted)
        items_ = sensitivity_items(slot_, a_, ss_, fitted_flow_);
        if (items_.empty()) take({});
    }
    // The current stage's tasks; none when every stage is done.
    const std::vector<WorkItem>& tasks() const { return items_; }
    bool done() const { return stage_ == DONE; }
    // The current stage's results, in task order; the next stage's tasks follow.
    void take(const std::vector<forked::TaskResult>& rs) {
        for (const forked::TaskResult& r : rs) evaluations_ += r.ints.at(1);
        switch (stage_) {
        case SENSITIVITY:
            sensitivity_ = sensitivity_of(items_, rs, a_, lnd_fit_);
            n_sensitivity_ = evaluations_;
            inputs_stage();
            break;
        case INPUTS:
            corners_stage(rs);
            break;
        case CORNERS:
            for (std::size_t t = 0; t < corners_.size(); ++t)
                take_corner(corners_[t], rs[t].reals[0], static_cast<int>(rs[t].ints[0]));
            p2_ = rs;
            stage_ = DONE;
            items_.clear();
            if (o_.onesided) flat_stage();
            break;
        case FLAT:
            p3_ = rs;
            stage_ = DONE;
            items_.clear();
            break;
        case DONE:
            break;
        }
        if (stage_ != DONE && items_.empty()) take({});
    }
    // The budget's lines (the ALL line last), once every stage is done;
    // the records go back to the fit. With the interval, it is set and the
    // DAVG line carries it; `evaluations` counts the budget's own.
    std::vector<BudgetLine> lines(AlphaInterval* interval, long& evaluations);
    int slot() const { return slot_; }
    const CfdInitState& fitted_flow() const { return fitted_flow_; }

private:
    enum Stage { SENSITIVITY, INPUTS, CORNERS, FLAT, DONE };
    const IoOpts1 o_;  // the options at the fit (the stages may go on beside the next run)
    WorkItem item(bool field, double x0, double retarget) const {
        WorkItem sp;
        sp.kind = WorkItem::REFIT;
        // (ACCURATE=T: a bound is the solution of the edited record's
        // equations whatever the path to it, and the fit's fields are the
        // nearest start of its new particle-free field too)
        const bool before = field && !o_.accurate;
        sp.origin = origin_index(slot_, before ? BEFORE : FITTED);
        sp.new_field = field;
        sp.a = a_, sp.x0 = x0, sp.s_alpha = s_alpha_, sp.retarget = retarget, sp.ss = ss_;
        sp.flow = before ? start_flow_ : fitted_flow_;
        return sp;
    }
    void note(double x, int flag) {
        if (flag != BOUND_FAILED) found_.push_back(x);
    }
    void take_corner(unsigned c, double x, int flag) {
        note(x, flag);
        if (c == c_lo_ && !have_lo_) all_.lo = x, all_.flag_lo = flag, have_lo_ = true;
        if (c == c_hi_ && !have_hi_) all_.hi = x, all_.flag_hi = flag, have_hi_ = true;
    }
    // Each input at both ends of its range, refitted from the fitted alpha,
    // and the interval's refits; those that search a particle-free field
    // first (the longest) lead.
    void inputs_stage() {
        stage_ = INPUTS;
        s_alpha_ = sensitivity_ > 0 ? sensitivity_ : 0;
        const std::size_t ni = inputs_.size();
        items_.clear();
        for (std::size_t t = 0; t < 2 * ni; ++t) {
            const std::size_t m = t / 2;
            WorkItem sp = item(MOVES_FIELD[key_[m]], a_, chain_ ? o_.davgerr : 0.0);
            sp.factor[key_[m]] = t % 2 == 0 ? 1 + inputs_[m].err : 1 - inputs_[m].err;
            items_.push_back(sp);
        }
        if (davg_)
            for (const WorkItem& sp : interval_items(o_, slot_, a_, d_, sensitivity_, ss_, fitted_flow_, o_.davgerr))
                items_.push_back(sp);
    }
    // The per-source lines from the inputs' stage, then the combined
    // bounds' corners: the stated inputs (and the observation) at the ends
    // of their ranges, the two corners of the sign rule (every input where
    // it pushes the prediction up, the observation down, and the reverse),
    // or with ALLCORN=T every corner. A corner's refit starts from the sum
    // of its inputs' shifts of ln alpha.
    void corners_stage(const std::vector<forked::TaskResult>& p1) {
        stage_ = CORNERS;
        const std::size_t ni = inputs_.size();
        const double a = a_;
        if (davg_) {
            AlphaInterval& in = interval_;
            in.alpha = a, in.sensitivity = sensitivity_;
            take_interval(in, p1[2 * ni], p1[2 * ni + 1], branch_);
            in.evaluations = n_sensitivity_ + p1[2 * ni].ints.at(1) + p1[2 * ni + 1].ints.at(1);
            lines_.push_back({"DAVG", o_.davgerr, in.alpha, in.lo, in.hi, in.flag_lo, in.flag_hi, in.sensitivity});
            note(in.lo, in.flag_lo);
            note(in.hi, in.flag_hi);
        }
        std::vector<int> push(ni, 0);                    // direction the input moves the prediction (+1 up)
        std::vector<double> du_up(ni, 0), du_dn(ni, 0);  // ln alpha shift of the input at +err and -err
        for (std::size_t m = 0; m < ni; ++m) {
            const Input& x = inputs_[m];
            const forked::TaskResult &rp = p1[2 * m], &rm = p1[2 * m + 1];
            const double at_p = rp.reals[0], at_m = rm.reals[0];
            const int flag_p = static_cast<int>(rp.ints[0]), flag_m = static_cast<int>(rm.ints[0]);
            note(at_p, flag_p);
            note(at_m, flag_m);
            const double lp = rp.reals[1], lm = rm.reals[1];
            // d ln DAVG / d ln(input) at the fit: central, or where one end's
            // first evaluation failed, one-sided with the fit itself (that
            // end is flagged failed, and the other keeps its bound); 0 where
            // both failed (both flagged)
            BudgetLine b{x.source, x.err, a, a, a, BOUND_FOUND, BOUND_FOUND, 0.0};
            if (std::isfinite(lp) && std::isfinite(lm)) {
                b.sensitivity = (lp - lm) / (std::log1p(x.err) - std::log1p(-x.err));
            } else if (std::isfinite(lp)) {
                b.sensitivity = (lp - lnd_fit_) / std::log1p(x.err);
            } else if (std::isfinite(lm)) {
                b.sensitivity = (lnd_fit_ - lm) / -std::log1p(-x.err);
            }
            const int dir = std::isfinite(lp) || std::isfinite(lm) ? (b.sensitivity > 0 ? 1 : -1) : 0;
            push[m] = dir;
            du_up[m] = std::log(at_p / a);
            du_dn[m] = std::log(at_m / a);
            // the input where it raises the prediction gives the low alpha
            const double at_up = dir >= 0 ? at_p : at_m, at_dn = dir >= 0 ? at_m : at_p;
            const int flag_up = dir >= 0 ? flag_p : flag_m, flag_dn = dir >= 0 ? flag_m : flag_p;
            b.lo = std::min(at_up, at_dn);
            b.hi = std::max(at_up, at_dn);
            b.flag_lo = at_up <= at_dn ? flag_up : flag_dn;
            b.flag_hi = at_up <= at_dn ? flag_dn : flag_up;
            if (at_up > at_dn) {  // the refits disagree with the prediction's direction
                if (b.flag_lo == BOUND_FOUND) b.flag_lo = BOUND_NOT_MONOTONIC;
                if (b.flag_hi == BOUND_FOUND) b.flag_hi = BOUND_NOT_MONOTONIC;
            }
            hold_fit(a, b.lo, b.flag_lo, b.hi, b.flag_hi);
            branch_.flag(b.lo, b.flag_lo);
            branch_.flag(b.hi, b.flag_hi);
            lines_.push_back(b);
        }
        const std::size_t k = ni + (davg_ ? 1 : 0);
        const double du_davg_lo = davg_ ? std::log(interval_.lo / a) : 0,
                     du_davg_hi = davg_ ? std::log(interval_.hi / a) : 0;
        // corner c: bit m set = input m at 1 + err (the observation at 1 - e for bit ni)
        auto corner_of_sign = [&](int sign) {
            unsigned c = 0;
            for (std::size_t m = 0; m < ni; ++m)
                if (sign * (push[m] != 0 ? push[m] : 1) > 0) c |= 1u << m;
            if (davg_ && sign > 0) c |= 1u << ni;
            return c;
        };
        c_lo_ = corner_of_sign(+1), c_hi_ = corner_of_sign(-1);
        all_ = {"ALL", 0, a, a, a, BOUND_FOUND, BOUND_FOUND, 0};
        if (chain_) {
            // the corner each end of the single input went on to
            for (int t = 0; t < 2; ++t) {
                const forked::TaskResult& r = p1[static_cast<std::size_t>(t)];
                const int side = static_cast<int>(r.ints[3]);
                if (side == 0) continue;
                const unsigned c = (t == 0 ? 1u : 0u) | (side < 0 ? 1u << ni : 0u);
                take_corner(c, r.reals[2], static_cast<int>(r.ints[2]));
            }
        } else if (ni == 1 && !davg_ && !o_.allcorn) {
            // the corners are the input's own ends
            take_corner(1u, p1[0].reals[0], static_cast<int>(p1[0].ints[0]));
            take_corner(0u, p1[1].reals[0], static_cast<int>(p1[1].ints[0]));
        }
        corners_.clear();
        if (o_.allcorn) {
            for (unsigned c = 0; c < (1u << k); ++c) corners_.push_back(c);
        } else {
            if (!have_lo_) corners_.push_back(c_lo_);
            if (!have_hi_) corners_.push_back(c_hi_);
        }
        items_.clear();
        for (unsigned c : corners_) {
            double du = 0;
            bool field = false;
            for (std::size_t m = 0; m < ni; ++m) {
                du += (c >> m & 1u) ? du_up[m] : du_dn[m];
                field = field || MOVES_FIELD[key_[m]];
            }
            if (davg_) du += (c >> ni & 1u) ? du_davg_lo : du_davg_hi;
            WorkItem sp = item(field, std::clamp(a * std::exp(du), o_.alphamn, o_.alphamx), 0.0);
            for (std::size_t m = 0; m < ni; ++m)
                sp.factor[key_[m]] = (c >> m & 1u) ? 1 + inputs_[m].err : 1 - inputs_[m].err;
            if (davg_) sp.davgo_factor = (c >> ni & 1u) ? 1 - o_.davgerr : 1 + o_.davgerr;
            items_.push_back(sp);
        }
    }

    // The predicted diameter at the search range's limits and at the
    // combined and the observation's bounds, for what the ranges bound.
    void flat_stage() {
        stage_ = FLAT;
        std::vector<double> xs{o_.alphamn, o_.alphamx};
        const BudgetLine all = combined(lines_);
        for (const BudgetLine& b : {all, davg_ ? lines_.front() : all})
            for (auto [x, flag] : {std::pair{b.lo, b.flag_lo}, std::pair{b.hi, b.flag_hi}})
                if (flag != BOUND_FAILED && flag != BOUND_OPEN && x != a_) xs.push_back(x);
        flat_ = flat_items(slot_, ss_, fitted_flow_, xs);
        items_ = flat_;
    }
    // The ALL line: the corners' bounds, widened to hold every line's.
    BudgetLine combined(const std::vector<BudgetLine>& lines) const;

    int slot_;
    Branch branch_;  // the fit's, where there are several roots
    double ss_, a_ = 0, d_ = 0, sensitivity_ = 0, s_alpha_ = 0, lnd_fit_ = 0;
    CfdInitState start_flow_, fitted_flow_;
    std::vector<Input> inputs_;
    std::vector<std::size_t> key_;  // index in BUDGET_INPUTS of each stated input
    bool davg_ = false, chain_ = false;
    Stage stage_ = SENSITIVITY;
    std::vector<WorkItem> items_;
    long evaluations_ = 0, n_sensitivity_ = 0;
    AlphaInterval interval_;
    std::vector<BudgetLine> lines_;
    std::vector<double> found_;  // every refit this run makes, for the combined bounds' invariants
    unsigned c_lo_ = 0, c_hi_ = 0;
    BudgetLine all_{"ALL", 0, 0, 0, 0, BOUND_FOUND, BOUND_FOUND, 0};
    bool have_lo_ = false, have_hi_ = false;
    std::vector<unsigned> corners_;
    std::vector<forked::TaskResult> p2_, p3_;
    std::vector<WorkItem> flat_;
};

BudgetLine BudgetStages::combined(const std::vector<BudgetLine>& lines) const {
    BudgetLine all = all_;
    for (const BudgetLine& b : lines) {
        if (b.flag_lo == BOUND_FAILED) all.flag_lo = BOUND_FAILED;
        if (b.flag_hi == BOUND_FAILED) all.flag_hi = BOUND_FAILED;
    }
    // The combined range holds the fit and every per-source range (and with
    // ALLCORN=T every corner). Where the sign rule's corner is not the
    // extreme, the bound is the most extreme alpha any refit of the run
    // found, flagged.
    const double a = a_;
    double need_lo = a, need_hi = a;
    for (const BudgetLine& b : lines) {
        need_lo = std::min(need_lo, b.lo);
        need_hi = std::max(need_hi, b.hi);
    }
    if (o_.allcorn)
        for (std::size_t t = 0; t < corners_.size(); ++t)
            if (static_cast<int>(p2_[t].ints[0]) != BOUND_FAILED) {
                need_lo = std::min(need_lo, p2_[t].reals[0]);
                need_hi = std::max(need_hi, p2_[t].reals[0]);
            }
    double most_lo = a, most_hi = a;
    for (double x : found_) {
        most_lo = std::min(most_lo, x);
        most_hi = std::max(most_hi, x);
    }
    // (short of it within the search's bracket width, the corner is the
    // extreme found twice)
    if (all.lo > need_lo) {
        const bool beyond = all.lo - need_lo > fit_width(need_lo);
        all.lo = o_.allcorn || !beyond ? need_lo : most_lo;
        if (beyond && all.flag_lo != BOUND_FAILED) all.flag_lo = BOUND_NOT_MONOTONIC;
    }
    if (all.hi < need_hi) {
        const bool beyond = need_hi - all.hi > fit_width(all.hi);
        all.hi = o_.allcorn || !beyond ? need_hi : most_hi;
        if (beyond && all.flag_hi != BOUND_FAILED) all.flag_hi = BOUND_NOT_MONOTONIC;
    }
    branch_.flag(all.lo, all.flag_lo);
    branch_.flag(all.hi, all.flag_hi);
    return all;
}

std::vector<BudgetLine> BudgetStages::lines(AlphaInterval* interval, long& evaluations) {
    std::vector<BudgetLine> lines = lines_;
    lines.push_back(combined(lines_));
    if (o_.onesided) {
        const FlatCurve c(flat_, p3_, a_, lnd_fit_);
        const double davgo = std::exp(lnd_fit_) / d_;
        for (BudgetLine& b : lines) b.sided = sided_of(b.lo, b.flag_lo, b.hi, b.flag_hi, c, davgo, o_.davgerr, o_);
        if (davg_) interval_.sided = lines.front().sided;
    }
    back_to_fit(slot_, fitted_flow_);
    if (davg_ && interval) *interval = interval_;
    evaluations = evaluations_ - (davg_ ? interval_.evaluations : 0);
    return lines;
}
}  // namespace

std::vector<BudgetLine> alpha_budget(double ss, const BudgetStart& start, AlphaInterval* interval, long& evaluations) {
    BudgetStages b(ss, start, interval != nullptr);
    while (!b.done()) b.take(run_tasks(b.tasks()));
    return b.lines(interval, evaluations);
}

// ------------------------------------------------ budgets in flight

struct BudgetInFlight::Impl {
    BudgetStages stages;
    // The current stage's tasks and their answers; written on the serving
    // thread under the flights' lock, read by the owner once it is done.
    std::vector<std::string> tasks;
    std::vector<std::optional<forked::TaskResult>> results;
    std::size_t sent = 0, answered = 0;
    bool done = false;
    // The console lines of the stages done, their evaluations, and a stage
    // that no worker could finish (its results so far) or what went wrong.
    std::vector<std::string> lines;
    long evaluations = 0;
    std::vector<std::optional<forked::TaskResult>> partial;
    std::exception_ptr error;

    Impl(double ss, const BudgetStart& start, bool interval) : stages(ss, start, interval) {}
    // A stage's results: their evaluations and console lines kept, the next
    // stage's tasks made.
    void take(const std::vector<forked::TaskResult>& rs) {
        for (const forked::TaskResult& r : rs) {
            evaluations += r.ints.at(1);
            lines.insert(lines.end(), r.lines.begin(), r.lines.end());
        }
        stages.take(rs);
    }
    // The tasks of the stage now due, or done.
    void next_stage() {
        tasks = stages.done() ? std::vector<std::string>{} : task_bytes(stages.tasks());
        results.assign(tasks.size(), std::nullopt);
        sent = answered = 0;
        done = tasks.empty();
    }
    // An answer; once the stage has them all, the next stage (a task no
    // worker could do leaves the stage to the owner).
    void answer(std::size_t t, forked::TaskResult* r) {
        if (r) results[t] = std::move(*r);
        if (++answered < tasks.size()) return;
        if (std::any_of(results.begin(), results.end(), [](const auto& x) { return !x; })) {
            partial = std::move(results);
            done = true;
            return;
        }
        try {
            std::vector<forked::TaskResult> full;
            for (auto& x : results) full.push_back(std::move(*x));
            take(full);
            next_stage();
        } catch (...) {
            error = std::current_exception();
            done = true;
        }
    }
};

namespace {
// The budgets in flight, oldest first, whose stages one thread serves to
// the workers: a worker that the older budget's stage leaves idle (its
// stages wait on each other) takes a task of the next one. While the main
// thread searches, `allowed` keeps one core for it.
class Flights : public forked::TaskSource {
public:
    std::atomic<int> allowed{1};
    ~Flights() override {
        if (thread_.joinable()) thread_.join();
    }
    void add(BudgetInFlight::Impl* f) {
        bool launch = false;
        {
            std::lock_guard<std::mutex> lock(m_);
            f->next_stage();
            list_.push_back(f);
            idle_ = false;
            launch = !serving_;
            serving_ = true;
        }
        if (launch) {
            if (thread_.joinable()) thread_.join();  // it has left serve() and says so
            thread_ = std::thread([this] { serve(); });
        } else {
            g_workers->pool.wake();
        }
    }
    // Waits until `f` is done and takes it off the list.
    void wait(BudgetInFlight::Impl* f) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return f->done; });
        list_.erase(std::find(list_.begin(), list_.end(), f));
    }
    // No budget has a task left to run.
    bool idle() const { return idle_.load(); }
    // Some budget is listed (the pool is the serving thread's).
    bool busy() {
        std::lock_guard<std::mutex> lock(m_);
        return serving_ || !list_.empty();
    }

    bool next(std::string& task, long& tag) override {
        std::lock_guard<std::mutex> lock(m_);
        for (BudgetInFlight::Impl* f : list_)
            if (!f->done && f->sent < f->tasks.size()) {
                tag = static_cast<long>(tags_.size());
                tags_.push_back({f, f->sent});
                task = f->tasks[f->sent++];
                return true;
            }
        return false;
    }
    void done(long tag, forked::TaskResult* r) override {
        std::lock_guard<std::mutex> lock(m_);
        const auto [f, t] = tags_[static_cast<std::size_t>(tag)];
        f->answer(t, r);
        if (f->done) cv_.notify_all();
    }
    bool finished() override {
        std::lock_guard<std::mutex> lock(m_);
        const bool all = std::all_of(list_.begin(), list_.end(), [](auto* f) { return f->done; });
        if (all) {
            stop_serving();
            finished_here_ = true;
        }
        return all;
    }

private:
    void serve() {
        finished_here_ = false;
        g_workers->pool.serve(*this, &allowed);
        if (finished_here_) return;  // (a budget added since is the next thread's)
        // no worker is left: what was not sent stays with each owner
        std::lock_guard<std::mutex> lock(m_);
        for (BudgetInFlight::Impl* f : list_)
            if (!f->done) {
                f->partial = std::move(f->results);
                f->done = true;
            }
        stop_serving();
        cv_.notify_all();
    }
    // (under the lock) nothing is in flight and no thread serves: an add()
    // from now on starts a new one
    void stop_serving() {
        idle_ = true;
        serving_ = false;
        tags_.clear();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::thread thread_;
    std::vector<BudgetInFlight::Impl*> list_;
    std::vector<std::pair<BudgetInFlight::Impl*, std::size_t>> tags_;
    bool serving_ = false;
    bool finished_here_ = false;  // the serving thread's own: its serve() ended finished
    std::atomic<bool> idle_{true};
};
Flights g_flights;
bool flights_busy() { return g_flights.busy(); }

// The search's own threads back once no budget in flight has a task left
// (before every evaluation of the search).
void reclaim_threads() {
    if (g_flights.idle()) threads::lend(0);
}
}  // namespace

// (while budgets are in flight the workers are their thread's to count:
// when none is left, the budgets leave their tasks to this process)
bool BudgetInFlight::possible() { return g_workers && (g_flights.busy() || g_workers->pool.live_workers() >= 1); }

BudgetInFlight::BudgetInFlight(double ss, const BudgetStart& start, bool interval)
    : p_(std::make_unique<Impl>(ss, start, interval)) {}

BudgetInFlight::~BudgetInFlight() {
    if (p_ && started_) g_flights.wait(p_.get());
}

void BudgetInFlight::back_to_fit() { ::back_to_fit(p_->stages.slot(), p_->stages.fitted_flow()); }

namespace {
// The next search keeps one of this process's threads, the workers (for
// the budgets in flight) have the others.
void share_with_search() {
    const int n = threads::limit();
    g_flights.allowed = std::max(1, n - 1);
    threads::lend(g_flights.idle() ? 0 : n - 1);
}
}  // namespace

void BudgetInFlight::start() {
    started_ = true;
    g_flights.add(p_.get());
    share_with_search();
    threads::set_checkpoint(reclaim_threads);
}

std::vector<BudgetLine> BudgetInFlight::end(AlphaInterval* interval, long& evaluations) {
    Impl& f = *p_;
    // every worker may take the budgets' tasks meanwhile
    g_flights.allowed = static_cast<int>(g_workers->pool.workers());
    g_workers->pool.wake();
    g_flights.wait(&f);
    started_ = false;
    share_with_search();  // (a budget still in flight goes on beside it)
    if (f.error) std::rethrow_exception(f.error);
    const long before = evaluation_count();
    if (!f.partial.empty()) {
        // what no worker could do, here
        std::vector<forked::TaskResult> full;
        for (std::size_t i = 0; i < f.tasks.size(); ++i)
            full.push_back(f.partial[i] ? std::move(*f.partial[i]) : forked::run_here(run_task, f.tasks[i]));
        f.partial.clear();
        f.take(full);
    }
    evaluation_count() = before + f.evaluations;
    for (const std::string& l : f.lines) con(l);
    while (!f.stages.done()) f.stages.take(run_tasks(f.stages.tasks()));
    return f.stages.lines(interval, evaluations);
}

std::string budget_line_text(int id, const BudgetLine& b) {
    return fformat("(I7,A7,F8.4,3F10.5,2I8,E14.4E2)",
                   {id, b.source, b.relerr, b.alpha, b.lo, b.hi, b.flag_lo, b.flag_hi, b.sensitivity}) +
           (io_opts1.onesided ? fformat(SIDED_FORMAT, {b.sided}) : std::string());
}
