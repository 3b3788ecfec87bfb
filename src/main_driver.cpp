// Console dialogue and command line, batch frame (banner, run-file name,
// mode from the extension, side files beside the run file) and the one
// per-run loop of growth and alpha batches: read, check and echo, compute,
// hand the outcome to the batch writer (or a shard file).
#include "main_driver.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <array>
#include <climits>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include <unistd.h>


#include "alpha_budget.h"
#include "CFD_PROBd.h"
#include "batch.h"
#include "calibration.h"
#include "common.h"
#include "console.h"
#include "inprun_alpha.h"
#include "inprun_growth.h"
#include "listread.h"
#include "records.h"
#include "textfile.h"
#include "threads.h"

#ifndef CCN_VERSION
#define CCN_VERSION "unknown"
#endif

namespace {

Array1<double, MAXDAQ> daqvec, dnvec, opc;

// Moves a given maximum temperature out of the supersaturation entry.
void split_ss_tmax() {
    if (fldprops.ssobs > 273.15) {
        fldprops.tmaxobs = fldprops.ssobs;
        fldprops.ssobs = NOT_GIVEN;
    } else {
        fldprops.tmaxobs = NOT_GIVEN;
    }
}

// Checks and echo; the first run of a batch asks for confirmation.
void check_and_echo(int irun, int id) {
    int i = INPUTS_OK;
    testinputs(i);
    if (i != INPUTS_OK && irun == 0) {
        conw({});
        conw({"Stop calculations?"});
        pause_program();
    }
    if (irun == 0 || io_opts1.iprnt > 0) {
        printinputs(id);
        if (irun == 0) pause_program();
    }
}

// The first value columns shared by both result tables, after the run number.
std::vector<double> condition_columns(double sref) {
    if (fldprops.ssobs <= GIVEN_LIMIT) fldprops.ssobs = fldprops.tmaxobs;
    const auto& f = fldprops;
    return {f.ssobs, sref, f.ssfld, f.tmaxfld, f.tminobs, f.tinobs, f.pobs / 100.0, f.qobs * 60000.0, f.sarobs};
}

void run_banner(int irun, int id, bool formatted) {
    conw({});
    if (formatted) con(fformat("(1X,A,I5,A,I5,A)", {"Run (#,ID) [(", irun, ",", id, ")] starting..."}));
    else conw({"Run (#,ID) [(", irun, ",", id, ")] starting..."});
}

std::string run_log(const char* fmt, int id, const std::string& text) { return fformat(fmt, {"Run ", id, text}); }

// Name of the first result of a computed run that is not a finite number, or
// "" when all are; the statistics of the growth mode follow from the droplets.
std::string nonfinite_result(double sref) {
    auto bad = [](double x) { return !std::isfinite(x); };
    if (bad(sref)) return "Sref";
    if (bad(fldprops.ssfld)) return "Sp";
    if (bad(fldprops.tmaxfld)) return "Tmax";
    for (int k = 1; k <= aerparsd.nsec; ++k)
        for (int j = 2; j <= cgridv.njaer; ++j) {
            if (bad(aerparsd.ddrop(k, j))) return "droplet diameter";
            if (bad(aerparsd.ndrop(k, j))) return "droplet number";
        }
    if (io_opts1.alphacalc != 0) {
        const auto& aq = aerparsaq;
        if (bad(aq.ccnp)) return "CCNp";
        if (bad(aq.davgp)) return "DAVGp";
        if (bad(aq.sigp)) return "SIGp";
        if (bad(modelio.alphak)) return "Alpha";
    }
    return "";
}

// A computed run whose results are not all finite is a failed run.
bool reject_nonfinite(int id, double sref) {
    std::string what = nonfinite_result(sref);
    if (what.empty()) return false;
    conw({"Result not finite: " + what});
    log_line(run_log("(A4,I5,A)", id, " failed: result not finite (" + what + ")"));
    return true;
}

// The droplets, their statistics, OPC spectrum and centreline rows of a
// successful run, into its outcome.
void collect_droplets(RunOutcome& out, double sref) {
    int k = gather_droplets(daqvec, dnvec);
    // with OPCFIT=T the spectrum written is the one the counter sees, from
    // which the statistics come
    droplet_statistics(dnvec.data(), daqvec.data(), k, aerparsaq.ccnp, aerparsaq.davgp, aerparsaq.sigp, opc.data());
    if (io_opts1.nopc > 0) {
        if (!io_opts1.opcfit) {
            std::vector<double> scaled;
            calcopcdistr(dnvec.data(), counter_diameters(daqvec.data(), k, scaled), MAXDAQ, k, opc.data());
        }
        out.opc.assign(opc.data(), opc.data() + io_opts1.nopc);
    }
    out.good = true;
    out.nslots = static_cast<long>(cgridv.njaer - 1) * aerparsd.nsec;
    out.daq.assign(daqvec.data(), daqvec.data() + k);
    out.dn.assign(dnvec.data(), dnvec.data() + k);
    if (io_opts1.savecss) out.centreline[0] = centreline_ss(out.id);
    if (io_opts1.savecdaq) out.centreline[1] = centreline_daq(out.id);
    if (io_opts1.savecu) out.centreline[2] = centreline_u(out.id);
    out.sskind = fldprops.ssobs > GIVEN_LIMIT;  // the run gave a supersaturation
    out.base = condition_columns(sref);
}

// ------------------------------------------------------------- growth runs

void compute_growth(RunOutcome& out) {
    const int id = out.id;
    rewind_solver_msgs();
    double ssref = SSREF_NONE;
    int ierr = FIELD_OK;
    // the relative tolerance 1.0 never acts: the absolute one decides
    // (ACCURATE=T: converged as tightly as a fit's final evaluation)
    if (io_opts1.accurate)
        calcssflddepl(ssref, ierr, MAX_DEPLETION_COUPLINGS, 1.0, alpha_field_tolerance(2), particle_free_tolerance(2));
    else
        calcssflddepl(ssref, ierr, MAX_DEPLETION_COUPLINGS, 1.0, FINAL_FIELD_TOLERANCE);
    // The log keeps the program's historic texts; what each code means:
    switch (ierr) {
    case FIELD_OK:
        break;
    case FIELD_NOT_FOUND:  // no field (or no wall temperature for the target)
        conw({"Failed to calculate supersaturation field!"});
        log_line(run_log("(A4,I5,A)", id, " failed: CFD model failed"));
        return;
    case DEPLETION_NOT_SETTLED:  // the supersaturation with droplets did not settle
        conw({"Failed to find field to match with given SSmax!"});
        log_line(run_log("(A4,I5,A)", id, " failed: could not find Tmax for given SSmax"));
        return;
    default:  // FIELD_ODE_FAILED
        conw({"Solver state:", odepars.istate});
        log_line(fformat("(A4,I5,A,I2)", {"Run ", id, " failed: ODE solver error, ISTATE=", odepars.istate}));
        return;
    }
    if (reject_nonfinite(id, ssref)) return;
    collect_droplets(out, ssref);
    const auto& aq = aerparsaq;
    con(fformat("(A,2E11.3E2)", {"  ...completed, final CCNp & DAVGp:", aq.ccnp, aq.davgp}));
    out.base.insert(out.base.end(), {aq.ccnp * 1e-6, aq.davgp * 1e6, aq.sigp * 1e6});
}

// -------------------------------------------------------------- alpha runs

// The search of an alpha run, `start` kept before it (null: not wanted);
// A run whose observation lies beyond what the search's range reaches.
void log_beyond_reach(int id, int iaerr) {
    const auto& aq = aerparsaq;
    const char* what = iaerr == ALPHA_ALWAYS_LARGER ? "larger" : "smaller";
    conw({std::string("Iteration failed: droplets always ") + what + " than seen in OPC"});
    conw({"  DAVGo,DAVGp:", aq.davgo, aq.davgp});
    log_line(fformat("(A4,I5,A,2F10.4)", {"Run ", id,
                                           std::string(" failed: droplets always ") + what +
                                               " than seen in OPC (obs, pred): ",
                                           aq.davgo * 1e6, aq.davgp * 1e6}));
}

// (ONESIDE=T with a budget) The observation lies beyond what the search's
// range reaches, but may lie within the inputs' uncertainty of it: the run
// is taken at the range's end (droplets too small: ALPHAMX=; too large:
// ALPHAMN=), evaluated there at the final tolerance as a fit is, and its
// budget's corners tell whether a bound exists on the other side. False
// when that evaluation fails.
bool take_range_end(int iaerr, double& ss) {
    const double x = iaerr == ALPHA_ALWAYS_SMALLER ? io_opts1.alphamx : io_opts1.alphamn;
    int k = 0;
    if (alpha_search::evaluate(x, ss, 2, k) != ALPHA_OK || !(aerparsaq.davgp > 0)) return false;
    con(fformat("(A,F9.5,A)", {"  ...observation beyond the search range: taken at alpha", x,
                               " for the budget's one-sided bound"}));
    return true;
}

// true when it found a fit (ss its reference supersaturation), which the
// interval, the budget and the droplets then follow.
bool search_alpha(RunOutcome& out, double& ss, BudgetStart* start) {
    const int id = out.id;
    double errdist = 0;
    int iaerr = ALPHA_OK;
    if (start) start->save();  // the budget's refits start where the fit started
    if (io_opts1.fastfit && io_opts1.accurate) calcalpha_roots(ss, errdist, iaerr, id);
    else if (io_opts1.fastfit) calcalpha_fast(ss, errdist, iaerr, id);
    else calcalpha_md(ss, errdist, iaerr, id);
    auto& aq = aerparsaq;
    if (iaerr != ALPHA_OK) {
        switch (iaerr) {
        case ALPHA_ODE_FAILED:
            conw({"Iteration failed: ODE solver error during the last iteration"});
            log_line(run_log("(A4,I5,A)", id, " failed: ODE solver error during the last iteration"));
            break;
        case ALPHA_NOTHING_OBSERVED:
            conw({"Iteration failed: no droplets or dry particles observed"});
            conw({"  CCNo,NTDRY:", aq.ccno, aerparsd.ntdry});
            log_line(fformat("(A4,I5,A,2E15.7E2)", {"Run ", id, " failed: no droplets or dry particles observed (CCN,Ntot)",
                                                      aq.ccno, aerparsd.ntdry}));
            break;
        case ALPHA_ALWAYS_LARGER:
        case ALPHA_ALWAYS_SMALLER:
            if (io_opts1.onesided && start && take_range_end(iaerr, ss)) {
                out.beyond = iaerr;
                return true;
            }
            log_beyond_reach(id, iaerr);
            break;
        case ALPHA_NO_CONVERGENCE:
            conw({"Iteration failed: no convergence"});
            log_line(run_log("(A4,I5,A)", id, " failed: no convergence"));
            break;
        default:  // ALPHA_FIELD_NOT_FOUND
            conw({"Iteration failed: field not found"});
            log_line(run_log("(A4,I5,A)", id, " failed: field not found"));
            break;
        }
        return false;
    }
    if (reject_nonfinite(id, ss)) return false;
    // every root the search found, the fit marked (the accurate path)
    if (io_opts1.fastfit && io_opts1.accurate) {
        out.roots = roots_lines(id, last_roots());
        out.flat = (last_roots().flag & ROOTS_FLAT) != 0;
    }
    return true;
}

// A run taken at the search range's end (out.beyond): its one-sided result
// when the budget's combined corner found a bound inside the range; every
// line's side towards the range's end is open. False when none was found.
bool one_sided_beyond(RunOutcome& out, AlphaInterval& in, std::vector<BudgetLine>& lines) {
    if (lines.empty()) return false;
    const bool smaller = out.beyond == ALPHA_ALWAYS_SMALLER;
    const BudgetLine& all = lines.back();
    const int flag = smaller ? all.flag_lo : all.flag_hi;
    const double bound = smaller ? all.lo : all.hi;
    if (flag == BOUND_OPEN || flag == BOUND_FAILED || bound == all.alpha) return false;
    // the range's end is no bound: every range is open towards it
    const int end = smaller ? UPPER_OPEN : LOWER_OPEN;
    for (BudgetLine& b : lines) b.sided |= end;
    in.sided |= end;
    const auto& aq = aerparsaq;
    con(fformat("(A,F9.5)",
                {smaller ? "  ...one-sided: alpha above" : "  ...one-sided: alpha below", bound}));
    if (io_opts1.fastfit && io_opts1.accurate)
        out.roots = fformat("(I7,I5,F10.5,E14.5E2,2F11.5,I7,I5)",
                            {out.id, 0, all.alpha, aq.ccnp * 1e-6, aq.davgp * 1e6, aq.sigp * 1e6, 1, ROOTS_BEYOND});
    return true;
}

// After a fit: the interval's and the budget's lines (n the budget's
// evaluations), the droplets and the run's values.
void end_alpha(RunOutcome& out, double ss, AlphaInterval in, std::vector<BudgetLine> lines, long n,
               double davgerr) {
    const int id = out.id;
    auto& aq = aerparsaq;
    if (out.beyond && !one_sided_beyond(out, in, lines)) {
        log_beyond_reach(id, out.beyond);  // beyond even the corners: a failed run, as without the budget
        return;
    }
    if (out.flat) {
        // no alpha in the range can be told from the fit: every range open
        auto open = [](double& lo, int& flag_lo, double& hi, int& flag_hi, int& sided) {
            lo = io_opts1.alphamn, hi = io_opts1.alphamx, flag_lo = flag_hi = BOUND_OPEN, sided = NO_BOUND;
        };
        open(in.lo, in.flag_lo, in.hi, in.flag_hi, in.sided);
        for (BudgetLine& b : lines) open(b.lo, b.flag_lo, b.hi, b.flag_hi, b.sided);
    }
    if (davgerr > 0) {
        con(fformat("(A,3F9.5,A,I4,A)", {"  ...alpha interval (fit, low, high):", in.alpha, in.lo, in.hi, " (",
                                         static_cast<int>(in.evaluations), " evaluations)"}));
        out.interval = fformat(ALPHA_INTERVAL_FORMAT, {id, in.alpha, in.lo, in.hi, in.flag_lo, in.flag_hi,
                                                       in.sensitivity, aq.davgo * 1e6, davgerr});
        if (io_opts1.onesided) out.interval += fformat(SIDED_FORMAT, {in.sided});
    }
    if (!lines.empty()) {
        const BudgetLine& all = lines.back();
        con(fformat("(A,3F9.5,A,I4,A)", {"  ...alpha budget, all inputs (fit, low, high):", all.alpha, all.lo, all.hi,
                                         " (", static_cast<int>(n), " evaluations)"}));
        for (const BudgetLine& b : lines) {
            if (!out.budget.empty()) out.budget += "\n";
            out.budget += budget_line_text(id, b);
        }
    }
    collect_droplets(out, ss);
    con(fformat("(A,3F8.4)",
                {"  ...completed, final DAVGo, DAVGp and alpha:", aq.davgo * 1e6, aq.davgp * 1e6, modelio.alphak}));
    out.base.insert(out.base.end(), {aq.ccno * 1e-6, aq.ccnp * 1e-6, aq.davgo * 1e6, aq.davgp * 1e6, aq.sigo * 1e6,
                                     aq.sigp * 1e6, modelio.alphak});
}

// What follows a fit, computed here: the budget computes the interval
// among its own refits.
void finish_alpha(RunOutcome& out, double ss, const BudgetStart* start) {
    AlphaInterval in;
    long n = 0;
    std::vector<BudgetLine> lines;
    if (start) {
        lines = alpha_budget(ss, *start, io_opts1.davgerr > 0 ? &in : nullptr, n);
    } else if (io_opts1.davgerr > 0) {
        in = alpha_interval(ss, io_opts1.davgerr);
    }
    end_alpha(out, ss, in, lines, n, io_opts1.davgerr);
}

void compute_alpha(RunOutcome& out) {
    double ss = 0;
    BudgetStart start;
    BudgetStart* s = alpha_budget_wanted() ? &start : nullptr;
    if (search_alpha(out, ss, s)) finish_alpha(out, ss, s);
}

// ------------------------------------------------------------------ progress

// One updating line on standard error: runs done of the total, failed so
// far, elapsed and estimated remaining time.
class Progress {
public:
    explicit Progress(int total) : total_(total), t0_(std::chrono::steady_clock::now()) {}
    void update(int done, int failed) {
        double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
        std::string left = "?";
        if (done > 0 && total_ >= done) left = clock_text(el / done * (total_ - done));
        std::cerr << "\r runs " << done << "/" << (total_ >= 0 ? std::to_string(total_) : "?") << ", failed "
                  << failed << ", elapsed " << clock_text(el) << ", left " << left << "   " << std::flush;
    }
    void end() { std::cerr << "\n" << std::flush; }

private:
    int total_;
    std::chrono::steady_clock::time_point t0_;
    static std::string clock_text(double s) {
        long t = static_cast<long>(s + 0.5);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
        return buf;
    }
};

// Run records of the file, counted with the reader itself (console quiet,
// records untouched); -1 when the file cannot be read through.
int count_run_records(const std::string& runfil, bool alpha) {
    constexpr int unit = RUN_UNIT + 1;
    RecordsSnapshot before;
    before.save();
    int n = 0, fmt = -1;
    console_muted = true;
    try {
        if (!unit_in(unit).open(runfil)) n = -1;
        for (int eof = 0, id = 0; n >= 0;) {
            inprun_record(alpha, fmt, eof, unit, id);
            if (eof != 0) break;
            ++n;
        }
    } catch (const ProgramStop&) {
        n = -1;
    }
    console_muted = false;
    close_unit(unit);
    before.restore();
    return n;
}

// ---------------------------------------------------------------- the loop

// While alive, log and iteration-file lines go into one run's outcome.
struct LinesOfRun {
    explicit LinesOfRun(RunLines& l) { run_lines = &l; }
    ~LinesOfRun() { run_lines = nullptr; }
    LinesOfRun(const LinesOfRun&) = delete;
    LinesOfRun& operator=(const LinesOfRun&) = delete;
};

struct BatchFiles {
    std::string runfil, prefix;
    bool alpha = false;
};

// Relative uncertainties of the budget per run, from the side file
// PREFIX.unc beside the run file (an alpha batch): one line per run, its
// number, then DAVGERR SSERR QERR PERR DPERR KAPERR as the option keys give
// them for the whole batch ("-": the options' value); a run not listed
// keeps the options' values.
struct RunUncertainties {
    std::map<int, std::array<double, 6>> by_run;
    std::array<double, 6> batch{};  // the options' values
    bool wanted = false;            // some run asks for an interval or a budget
    static double& field(int k) { return k == 0 ? io_opts1.davgerr : io_opts1.*BUDGET_INPUTS[k - 1].field; }
    // The records' values for run `id`.
    void apply(int id) const {
        const auto it = by_run.find(id);
        for (int k = 0; k < 6; ++k) field(k) = it != by_run.end() ? it->second[k] : batch[k];
    }
};

RunUncertainties read_run_uncertainties(const std::string& name) {
    RunUncertainties u;
    for (int k = 0; k < 6; ++k) u.batch[k] = RunUncertainties::field(k);
    if (!file_exists(name)) return u;
    TextIn f(name);
    std::string line;
    int n = 0;
    auto bad = [&](const std::string& why) {
        stop_program("Uncertainty file " + name + ", line " + std::to_string(n) + ": " + why + " - Abort.");
    };
    for (LineStatus ls; (ls = f.read_line(line)) != LineStatus::End;) {
        ++n;
        if (ls != LineStatus::Ok) bad("unreadable");
        const std::size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos || line[at] == '*') continue;  // blank, a comment
        std::istringstream in(line);
        int id = 0;
        std::array<double, 6> v{};
        std::string word;
        if (n == 1) {
            // the header, never read as values; a file that starts with a
            // run's values lacks it, and its first run would be lost
            std::vector<std::string> w;
            while (in >> word) w.push_back(word);
            bool values = w.size() == 7;
            for (std::size_t k = 0; values && k < w.size(); ++k) {
                std::size_t used = 0;
                try {
                    if (w[k] != "-") std::stod(w[k], &used);
                } catch (const std::exception&) {
                    used = 0;
                }
                values = w[k] == "-" ? k > 0 : used == w[k].size();
            }
            if (values) bad("a header line expected (this one reads as a run's uncertainties)");
            continue;
        }
        if (!(in >> word)) bad("a run number and six relative uncertainties expected");
        // (a run number as run files write it: a whole number)
        {
            std::size_t used = 0;
            long long x = 0;
            try {
                x = std::stoll(word, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used != word.size() || x < INT_MIN || x > INT_MAX) bad("the run number is not a whole number: " + word);
            id = static_cast<int>(x);
        }
        for (int k = 0; k < 6; ++k) {
            if (!(in >> word)) bad("a run number and six relative uncertainties expected");
            if (word == "-") {
                v[k] = u.batch[k];
                continue;
            }
            std::size_t used = 0;
            try {
                v[k] = std::stod(word, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used != word.size()) bad("not a number: " + word);
        }
        if (in >> word) bad("more than a run number and six relative uncertainties");
        for (double x : v)
            if (!(std::isfinite(x) && x >= 0 && x < 1)) bad("a relative uncertainty lies in [0, 1)");
        if (!u.by_run.emplace(id, v).second) bad("run " + std::to_string(id) + " listed twice");
        for (double x : v) u.wanted = u.wanted || x > 0;
    }
    conw({" Relative uncertainties of the alpha budget per run (" + name + "):", static_cast<int>(u.by_run.size())});
    return u;
}

void run_batch(const BatchFiles& b) {
    const bool alpha = b.alpha;
    const bool shard = batch_options.shard_n > 0;
    std::unique_ptr<ShardWriter> shardw;
    std::unique_ptr<BatchWriter> writer;
    if (shard) {
        shardw = std::make_unique<ShardWriter>(shard_file_name(b.prefix, batch_options.shard_k, batch_options.shard_n),
                                               b.runfil, alpha, batch_options.shard_k, batch_options.shard_n);
    } else {
        if (alpha) open_iteration_file();
        writer = std::make_unique<BatchWriter>(b.prefix + "res", alpha);
    }
    std::unique_ptr<Progress> progress;
    if (batch_options.progress) progress = std::make_unique<Progress>(count_run_records(b.runfil, alpha));
    if (batch_options.independent || shard) keep_initial_state();

    int irun = 0, ordinal = 0, ngood = 0, nfail = 0, done = 0;
    auto add = [&](const RunOutcome& out) {
        (out.good ? ngood : nfail) += 1;
        if (shard) shardw->add(out);
        else writer->add(out);
        if (progress) progress->update(++done, nfail);
    };
    // Runs that start from the batch's initial state are independent: a
    // run's budget refits on the workers while the next runs are searched,
    // and the run is written (its console lines, then those of the runs
    // after it, held meanwhile) once they are done, as if in turn.
    const RunUncertainties unc = alpha ? read_run_uncertainties(b.prefix + "unc") : RunUncertainties{};
    const bool overlap = alpha && (batch_options.independent || shard) && (alpha_budget_wanted() || unc.wanted);
    struct Flight {
        RunOutcome out;
        double ss = 0;
        std::unique_ptr<BudgetInFlight> budget;
        double davgerr = 0;  // the run's own
    };
    std::unique_ptr<Flight> flight;
    std::vector<std::string> held;
    // Writes the run in flight; `then` (the next run's budget) starts first,
    // so that its tasks fill the workers that the last stages of the run in
    // flight leave idle.
    auto land = [&](BudgetInFlight* then) {
        if (then) then->start();
        if (!flight) return;
        std::unique_ptr<Flight> f = std::move(flight);
        console_capture = nullptr;
        AlphaInterval in;
        long n = 0;
        {
            LinesOfRun capture(f->out.lines);
            const std::vector<BudgetLine> lines = f->budget->end(f->davgerr > 0 ? &in : nullptr, n);
            end_alpha(f->out, f->ss, in, lines, n, f->davgerr);
        }
        add(f->out);
        for (const std::string& l : held) con(l);
        held.clear();
    };
    int eof = 0, id = 0, unit = RUN_UNIT;
    try {
        for (;;) {
            if (alpha) inprunalpha(eof, unit, id);
            else inprungrowth(eof, unit, id);
            if (eof != 0) break;
            ++ordinal;
            if (shard && (ordinal - batch_options.shard_k) % batch_options.shard_n != 0) continue;
            split_ss_tmax();
            if (batch_options.independent || shard) restore_initial_state();
            if (!unc.by_run.empty()) unc.apply(id);
            check_and_echo(irun, id);
            ++irun;
            run_banner(irun, id, !alpha);
            RunOutcome out;
            out.ordinal = ordinal;
            out.id = id;
            std::unique_ptr<BudgetInFlight> next;
            double ss = 0;
            {
                LinesOfRun capture(out.lines);
                if (!alpha) {
                    compute_growth(out);
                } else if (!overlap) {
                    compute_alpha(out);
                } else {
                    BudgetStart start;
                    const bool budget = alpha_budget_wanted();
                    if (search_alpha(out, ss, budget ? &start : nullptr)) {
                        if (budget && BudgetInFlight::possible())
                            next = std::make_unique<BudgetInFlight>(ss, start, io_opts1.davgerr > 0);
                        else
                            finish_alpha(out, ss, budget ? &start : nullptr);
                    }
                }
            }
            land(next.get());  // the run before is written first
            if (next) {
                next->back_to_fit();
                flight = std::make_unique<Flight>(Flight{std::move(out), ss, std::move(next), io_opts1.davgerr});
                console_capture = &held;
            } else {
                add(out);
            }
        }
        land(nullptr);
    } catch (...) {
        // what the run in flight found is written before the batch stops
        land(nullptr);
        throw;
    }
    if (progress) progress->end();
    close_unit(RUN_UNIT);
    conw({"End of runs - Normal Termination"});
    conw({" Good runs:  ", ngood});
    conw({" Failed runs:", nfail});
    if (shard) {
        shardw->finish(ordinal);
    } else {
        writer->finish();
        close_iteration_file();
    }
}

}  // namespace

// ------------------------------------------------------ input checks, echo

void testinputs(int& istat) {
    const auto& fp = fldprops;
    const auto& ad = aerparsd;
    istat = INPUTS_OUT_OF_RANGE;
    double q = fp.qobs, p = fp.pobs, sar = fp.sarobs, tin = fp.tinobs, tmin = fp.tminobs;
    double ss = fp.ssobs, tmax = fp.tmaxobs;
    bool ok1 = 1e-6 < q && q <= 0.0001 && 1000 < p && p <= 200000 && 2 < sar && sar <= 15 && 273.15 < tmin &&
               tmin <= 373.15 && std::fabs(tin - tmin) <= 10;
    if (ss > GIVEN_LIMIT) ok1 = ok1 && 0.001 < ss && ss <= 4;
    if (tmax > GIVEN_LIMIT) ok1 = ok1 && tmin <= tmax && tmax <= 373.15;
    if (ss <= 0 && tmax <= 0) ok1 = false;
    if (!ok1) {
        conw({"  Q (m3/s): ", q});
        conw({"  P (Pa):   ", p});
        conw({"  SAR:      ", sar});
        conw({"  Tinlet:   ", tin});
        conw({"  Tcool (K):", tmin});
        if (ss > GIVEN_LIMIT) conw({"  SS (%):   ", ss});
        else conw({"  Tmax (K): ", tmax});
        return;
    }
    const bool alpha = io_opts1.alphacalc != 0;
    if (ad.nsec <= 0) {
        conw({"  NSEC: ", ad.nsec});
        return;
    }
    if (ad.ntdry <= 0) {
        conw({"  Ntot (1/m3): ", ad.ntdry});
        return;
    }
    for (int i = 1; i <= ad.nsec; ++i) {
        bool bad = ad.kappavec(i) < 0 || ad.kappavec(i) > 5 || ad.dpdry(i) < 1e-9 || ad.dpdry(i) > 5e-6 ||
                   ad.ndry(i) < 0 || ad.ndry(i) > 1e40;
        if (!alpha) bad = bad || ad.alphavec(i) < 1e-5 || ad.alphavec(i) > 4;
        if (bad) {
            conw({"  Section", i, " of ", ad.nsec});
            conw({"  kappa:    ", ad.kappavec(i)});
            if (!alpha) conw({"  alpha:    ", ad.alphavec(i)});
            conw({"  Dp (m):   ", ad.dpdry(i)});
            conw({"  N (1/cm3):", ad.ndry(i)});
            return;
        }
    }
    if (alpha) {
        const auto& aq = aerparsaq;
        bool ok3 = 0 <= aq.ccno && aq.ccno <= 1e40 && 1e-9 <= aq.davgo && aq.davgo <= 1.5e-05 && 0 <= aq.sigo &&
                   aq.sigo <= 4e-05;
        if (!ok3) {
            conw({"  CCN (1/m3): ", aq.ccno});
            conw({"  DAVG (m):   ", aq.davgo});
            conw({"  STD (m):    ", aq.sigo});
            return;
        }
    }
    istat = INPUTS_OK;
}

void printinputs(int idnro) {
    const auto& fp = fldprops;
    const auto& ad = aerparsd;
    conw({});
    conw({"Inputs for run", idnro});
    con(fformat("(A,2E11.3,F6.2,F7.4)", {"  Q (m3/s), P (Pa), SAR: ", fp.qobs, fp.pobs, fp.sarobs}));
    if (fp.tmaxobs > 0)
        con(fformat("(A,3F8.2)", {"  Tmax (K), Tmin (K), Tinlet (K): ", fp.tmaxobs, fp.tminobs, fp.tinobs}));
    else
        con(fformat("(A,F8.4,2F8.2)", {"  SS (%), Tmin (K), Tinlet (K): ", fp.ssobs, fp.tminobs, fp.tinobs}));
    con(fformat("(A,I5)", {"  NSEC:", ad.nsec}));
    con(fformat("(A,E10.3E2)", {"  CN tot:", ad.ntdry}));
    auto vec_line = [&](const char* label, const Array1<double, MAXSEC>& v) {
        int n = ad.nsec;
        if (n > 6) {
            con(fformat("(A,3E10.3E2,A,3E10.3E2)", {label, v(1), v(2), v(3), "...", v(n - 1), v(n)}));
        } else if (n >= 1) {
            std::vector<FArg> a{label};
            for (int k = 1; k <= n; ++k) a.emplace_back(v(k));
            con(fformat(fformat("(A,I1,A)", {"(A,", n, "E10.3E2)"}), a));
        } else {
            con(label);
        }
    };
    vec_line("  dN:", ad.ndry);
    vec_line("  Dp:", ad.dpdry);
    if (io_opts1.alphacalc != 0) {
        con(fformat("(A,3E10.3E2)", {"  CCNo, DAVGo, SIGo:", aerparsaq.ccno, aerparsaq.davgo, aerparsaq.sigo}));
        con(fformat("(A,F9.5)", {"  kappa:", modelio.kappak}));
    } else {
        con(fformat("(A,2F9.5)", {"  alpha and kappa:", modelio.alphak, modelio.kappak}));
    }
}

// --------------------------------------------------------------- entry point

void print_total_time(double t) {
    if (t < 100) {
        con(fformat("(1X,A,F6.2,A)", {"Total time:", t, " s"}));
        return;
    }
    int thour = static_cast<int>(t / 3600);
    int tmin = static_cast<int>((t - 3600.0 * thour) / 60);
    int tsec = static_cast<int>(t - 3600.0 * thour - 60.0 * tmin);
    if (t < 3600) con(fformat("(1X,A,I2,' min ',BZ,I2,' s')", {"Total time: ", tmin, tsec}));
    else con(fformat("(1X,A,I3,' h ',BZ,I2,' min ',BZ,I2,' s')", {"Total time:", thour, tmin, tsec}));
}

namespace {

void banner() {
    conw({});
    conw({"------------------------------------------------------"});
    conw({"* Uptake Coefficient optimizer and growth model      *"});
    conw({"*                                                    *"});
    conw({"* Kappa-Kohler CCN chamber model: growth and uptake  *"});
    conw({"* coefficient fits for thermal-gradient CCN columns  *"});
    conw({"*                                                    *"});
    con(fformat("(1X,A,I5,A)", {"* Maximum sections in all populations: ", MAXSEC, "         *"}));
    conw({"* +Kappa-Kohler version                              *"});
    conw({"* +Fields and water vapor depletion calculated       *"});
    conw({"* +Kappa, alpha, d and N for each dry particle       *"});
    conw({"*                                                    *"});
    conw({"*  November 29, 2011                                 *"});
    conw({"------------------------------------------------------"});
    conw({});
}

const char* const kUsage =
    "Usage: ccnmodel                      console dialogue (asks for the run file)\n"
    "       ccnmodel [OPTIONS] RUNFILE    run the batch RUNFILE without asking or pausing\n"
    "       ccnmodel merge RUNFILE        combine the shard files of RUNFILE\n"
    "       ccnmodel calibrate CALFILE    thermal efficiency of the column from activation diameters\n"
    "\n"
    "Uptake Coefficient optimizer and growth model of a thermal-gradient CCN column.\n"
    "RUNFILE is a growth batch (*.ion) or an alpha batch (*.inp).\n"
    "\n"
    "Options:\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "  --threads N        threads of the growth pass and of large flow grids (default: the first\n"
    "                     number of OMP_NUM_THREADS, else all cores this process may use; with\n"
    "                     --shard: 1). Short passes run on one thread whatever N is.\n"
    "  --independent      start every run from the program's initial state, so that a run's\n"
    "                     result does not depend on the runs before it\n"
    "  --shard K/N        compute only the run records K, K+N, K+2N, ... (1 <= K <= N), always\n"
    "                     independent; writes PREFIX.shard-K-of-N for `ccnmodel merge`\n"
    "\n"
    "Files read (working directory): GrowthModelInputs.dat (options), settings.inp (chamber\n"
    "settings); the run file and the dry-diameter files it names.\n"
    "Files written beside the run file PREFIX.ion / PREFIX.inp: PREFIX.res (results), PREFIX.log\n"
    "(failed runs), PREFIX.run (solver messages, deleted at the end), and as the options ask\n"
    "PREFIX.alu (DAVGERR=: the interval of each fit), PREFIX.alb (SSERR= ... KAPERR=: the budget),\n"
    "PREFIX.roots (ACCURATE=T: every root); read: PREFIX.unc (per-run uncertainties) where it is;\n"
    "in the working directory: CenterlineSS.txt, CenterlineDaq.txt, CenterlineU.txt, iodat.tmp.\n"
    "ccnmodel calibrate CALFILE writes PREFIX.cal (efficiency, sizing scale, bounds).\n"
    "\n"
    "Exit status (with a RUNFILE argument):\n"
    "  0  normal end (failed runs are results, listed in PREFIX.log)\n"
    "  1  stopped on a bad input file (message on standard error, after \"STOP: \")\n"
    "  2  bad command line\n"
    "  3  an output file could not be written\n"
    "  4  internal error\n"
    "Started without arguments, the program ends with status 0 after an input stop, as it always did.\n"
    "\n"
    "Documentation: README.md and docs/ in the source tree, or PREFIX/share/doc/ccnmodel once\n"
    "installed: docs/input-files.md (run, dry-diameter, options and settings files),\n"
    "docs/outputs.md (every file and every variable of results.nc), docs/output-files.md,\n"
    "docs/uncertainty.md, docs/narrow-alpha.md (how narrow an alpha can be), docs/accuracy.md,\n"
    "docs/calibration.md (ccnmodel calibrate, WALLEFF=, OPCSCALE=), docs/instruments.md (the\n"
    "counter's and SMPS files to a campaign), docs/campaigns.md, docs/fast-paths.md, docs/python.md,\n"
    "docs/command-line.md (this help, failures and exit status).\n";

// Mode, side files and the batch itself, for the run file `runfil`.
int start_batch(const std::string& runfil, bool merge) {
    if (!file_exists(runfil)) stop_program("Run file doesn't exist - Abort.");
    BatchFiles b;
    b.runfil = runfil;
    std::size_t pos = runfil.find(".ion");
    if (pos != std::string::npos) {
        io_opts1.alphacalc = 0;
    } else {
        pos = runfil.find(".inp");
        if (pos == std::string::npos) stop_program("Unknown file type: *.ion or *.inp expected!");
        io_opts1.alphacalc = 1;
    }
    b.alpha = io_opts1.alphacalc != 0;
    b.prefix = runfil.substr(0, pos + 1);  // up to and including the dot
    // Every file the batch will write (the options tell which); none of
    // them may be an input.
    auto declare_outputs = [&]() {
        auto& outs = batch_output_files();
        outs.clear();
        for (const char* ext : {"res", "log", "run", "alu", "alb", "roots"}) outs.push_back(b.prefix + ext);
        if (batch_options.shard_n > 0) {
            const std::string shard = shard_file_name(b.prefix, batch_options.shard_k, batch_options.shard_n);
            outs.push_back(shard);
            outs.push_back(shard + ".run");
        }
        if (b.alpha && io_opts1.opt_iof > 0) outs.push_back(IODAT_NAME);
        const bool centre[3] = {io_opts1.savecss, io_opts1.savecdaq, io_opts1.savecu};
        for (int k = 0; k < 3; ++k)
            if (centre[k]) outs.push_back(CENTRELINE_FILES[k]);
        refuse_output_over(runfil, "run file");
        if (!opc_bin_file.empty()) refuse_output_over(opc_bin_file, "OPC bin limit file");
        if (b.alpha) refuse_output_over(b.prefix + "unc", "uncertainty file");
        refuse_output_over("settings.inp", "settings file");
        refuse_output_over("GrowthModelInputs.dat", "options file");
    };
    if (merge) {
        readsetopts();
        declare_outputs();
        merge_shards(runfil, b.prefix, b.alpha);
        return 0;
    }
    if (!unit_in(RUN_UNIT).open(runfil)) stop_program("Run file " + runfil + " cannot be opened - Abort.");

    std::clock_t tstart = std::clock();
    readsetopts();
    declare_outputs();
    std::string setfile = "settings.inp";
    input(setfile);

    const bool shard = batch_options.shard_n > 0;
    std::string solverfil = b.prefix + "run";
    if (shard) {
        solverfil = shard_file_name(b.prefix, batch_options.shard_k, batch_options.shard_n) + ".run";
    } else {
        open_failed_log(b.prefix + "log");
    }
    errno = 0;
    solver_msgs = std::fopen(solverfil.c_str(), "w+");
    if (!solver_msgs) stop_write_failure(solverfil, errno);

    run_batch(b);

    close_checked(failed_log, failed_log_name);
    std::fclose(solver_msgs);
    solver_msgs = nullptr;
    delete_file(solverfil);

    std::clock_t tstop = std::clock();
    print_total_time(static_cast<double>(tstop - tstart) / CLOCKS_PER_SEC);
    return 0;
}

int run_dialogue() {
    banner();
    conw({"Run file (growth=*.ion or alpha=*.inp)?"});
    std::cout.flush();
    std::string answer;
    if (!std::getline(std::cin, answer)) stop_program("No run file name given (end of input) - Abort.");
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    return start_batch(trim_right(answer), false);
}

// Command line: options, then the run file (or `merge` and the run file).
struct CommandLine {
    std::string runfil;
    bool merge = false;
    bool calibrate = false;
    int threads = 0;
};

[[noreturn]] void usage_error(const std::string& msg) {
    throw ProgramStop{msg + " (ccnmodel --help shows the usage)", 2};
}

int parse_positive(const std::string& text, const std::string& what) {
    std::size_t used = 0;
    int v = 0;
    try {
        v = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || used == 0 || v < 1) usage_error(what + " must be a positive integer, not '" + text + "'");
    return v;
}

// Returns false when the program is done (help or version shown).
bool parse_command_line(int argc, char** argv, CommandLine& cl) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> pos;
    for (std::size_t a = 0; a < args.size(); ++a) {
        const std::string& s = args[a];
        auto value = [&](const std::string& opt) {
            std::size_t eq = s.find('=');
            if (eq != std::string::npos) return s.substr(eq + 1);
            if (a + 1 >= args.size()) usage_error("option " + opt + " needs a value");
            return args[++a];
        };
        if (s == "-h" || s == "--help") {
            std::cout << kUsage;
            return false;
        } else if (s == "-V" || s == "--version") {
            std::cout << "ccnmodel " << CCN_VERSION << " (growth and uptake model of November 29, 2011)\n";
            return false;
        } else if (s == "--independent") {
            batch_options.independent = true;
        } else if (s == "--threads" || s.rfind("--threads=", 0) == 0) {
            cl.threads = parse_positive(value("--threads"), "--threads");
        } else if (s == "--shard" || s.rfind("--shard=", 0) == 0) {
            std::string v = value("--shard");
            std::size_t slash = v.find('/');
            if (slash == std::string::npos) usage_error("--shard takes K/N, not '" + v + "'");
            int k = parse_positive(v.substr(0, slash), "--shard K");
            int n = parse_positive(v.substr(slash + 1), "--shard N");
            if (k > n) usage_error("--shard K/N needs K <= N, not " + v);
            batch_options.shard_k = k;
            batch_options.shard_n = n;
        } else if (s == "--") {
            pos.insert(pos.end(), args.begin() + static_cast<long>(a) + 1, args.end());
            break;
        } else if (s.size() > 1 && s[0] == '-') {
            usage_error("unknown option " + s);
        } else {
            pos.push_back(s);
        }
    }
    if (!pos.empty() && pos[0] == "merge") {
        cl.merge = true;
        pos.erase(pos.begin());
        if (batch_options.shard_n > 0) usage_error("merge takes no --shard");
    } else if (!pos.empty() && pos[0] == "calibrate") {
        cl.calibrate = true;
        pos.erase(pos.begin());
        if (batch_options.shard_n > 0) usage_error("calibrate takes no --shard");
        if (pos.empty()) usage_error("no calibration file given");
    }
    if (pos.empty()) usage_error("no run file given");
    if (pos.size() > 1) usage_error("one run file expected, got " + std::to_string(pos.size()) + " arguments");
    cl.runfil = pos[0];
    return true;
}

int run_command_line(int argc, char** argv) {
    CommandLine cl;
    if (!parse_command_line(argc, argv, cl)) return 0;
    pauses_wait = false;
    if (batch_options.shard_n > 0) batch_options.independent = true;
    batch_options.progress = ::isatty(2) != 0;
    threads::set_limit(threads::batch_limit(cl.threads, std::getenv("OMP_NUM_THREADS"), batch_options.shard_n > 0,
                                            threads::cores()));
    if (!cl.merge) banner();
    if (cl.calibrate) return run_calibration(cl.runfil);
    return start_batch(cl.runfil, cl.merge);
}

}  // namespace

int ccn_main(int argc, char** argv) {
    const bool args = argc > 1;
    try {
        return args ? run_command_line(argc, argv) : run_dialogue();
    } catch (const ProgramStop& s) {
        std::cout.flush();
        if (!s.msg.empty()) std::cerr << (s.status == 2 ? "ccnmodel: " : "STOP: ") << s.msg << std::endl;
        if (failed_log) std::fflush(failed_log);
        if (solver_msgs) std::fflush(solver_msgs);
        // with a run file argument every stop is a failure scripts can see
        return args && s.status == 0 ? 1 : s.status;
    } catch (const std::exception& e) {
        // a fault of the program itself (never expected): say so, fail loudly
        std::cout.flush();
        std::cerr << "STOP: internal error: " << e.what() << std::endl;
        return 4;
    }
}

int ccn_main() {
    char name[] = "ccnmodel";
    char* argv[] = {name, nullptr};
    return ccn_main(1, argv);
}
