// What a batch produces, run by run, and where it goes: the outcome of one
// run, the writer that turns outcomes into the result file, failed-runs log,
// centreline files and iteration file (in the serial batch and when shards
// are merged, so both give the same bytes), the shard files, and the
// program's initial state for order-independent runs.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "common.h"
#include "console.h"

// How the batch is run (set from the command line).
struct BatchOptions {
    bool independent = false;  // every run starts from the program's initial state
    int shard_k = 0;           // with shard_n > 0: compute only run records whose
    int shard_n = 0;           // ordinal is congruent to shard_k modulo shard_n
    bool progress = false;     // an updating progress line on standard error
};
extern BatchOptions batch_options;

// Everything the output files need of one run.
struct RunOutcome {
    int ordinal = 0;  // position among the run records of the file (1, 2, ...)
    int id = 0;       // run number
    bool good = false;
    RunLines lines;   // failed-runs log lines and iteration-file lines
    // successful runs only
    bool sskind = false;             // the run gave a supersaturation (not a temperature)
    std::vector<double> base;        // result columns after the run number
    long nslots = 0;                 // trajectories x sections of the run
    std::vector<double> dn, daq;     // outlet droplet numbers (m-3) and diameters (m), unsorted
    std::vector<double> opc;         // OPC spectrum, m-3
    std::array<TableLines, 3> centreline;  // rows of the three centreline tables
    std::string interval;            // line of the alpha-interval file (empty: none)
    std::string budget;              // lines of the alpha-budget file (empty: none)
    std::string roots;               // lines of the roots file (empty: none)
    // (ONESIDE=T with a budget) the search's failure when the observation
    // lies beyond what its range reaches (ALPHA_ALWAYS_SMALLER or _LARGER),
    // the run then taken at the range's end for its budget; 0 otherwise
    int beyond = 0;
    // (ACCURATE=T) the fit's written diameter is the same at 10 % less and
    // more alpha: its interval and budget are open on both sides
    bool flat = false;
};

// Turns outcomes, in file order, into the output files. The result file is
// started by the first successful run, whose kind chooses the header and the
// layout and whose size the droplet-list length; the centreline tables are
// started anew by it too.
class BatchWriter {
public:
    BatchWriter(std::string resfile, bool alpha) : resfile_(std::move(resfile)), alpha_(alpha) {}
    void add(const RunOutcome& r);
    void finish();  // the closing counts of the failed-runs log
    int ngood = 0, nfail = 0;

private:
    std::string resfile_;
    bool alpha_;
    bool interval_started_ = false;
    bool budget_started_ = false;
    bool roots_started_ = false;
    void side_file(const char* ext, const char* header, const std::string& lines, bool& started);
    int ndout_ = 0;
    std::string fmtstr_;
};

// Header of the alpha-interval file PREFIX.alu.
constexpr const char* ALPHA_INTERVAL_HEADER =
    " RunID, Alpha, Alpha_lo, Alpha_hi, Flag_lo, Flag_hi, dlnDAVG/dlnAlpha, DAVGo (um), DAVGerr";
// Its lines: run number, fitted alpha, the bounds, their flags (0 found,
// 1 open at the search range's limit, 2 an evaluation failed), sensitivity,
// observed mean diameter (um), relative uncertainty.
constexpr const char* ALPHA_INTERVAL_FORMAT = "(1X,I6,3F10.5,2I8,E18.4E2,F11.4,F8.4)";

// Writes the iteration-file header when the file is asked for (alpha mode).
void open_iteration_file();
void close_iteration_file();

// Remembers the records as the set-up leaves them (before the first run), and
// puts them back before a run of an order-independent batch, keeping what the
// reader has just read for that run.
void keep_initial_state();
void restore_initial_state();

// Shard file of the run file `runfil`: prefix + "shard-K-of-N".
std::string shard_file_name(const std::string& prefix, int k, int n);

// Collects the outcomes of a shard and writes them, at full precision, with
// a check of the run file they came from.
class ShardWriter {
public:
    ShardWriter(const std::string& name, const std::string& runfil, bool alpha, int k, int n);
    ~ShardWriter();
    void add(const RunOutcome& r);
    void finish(int total_records);  // marks the file complete

private:
    std::string name_;
    std::FILE* f_ = nullptr;
};

// Combines the complete set of shard files of `runfil` into the outputs the
// serial order-independent batch writes. Stops with a message naming what is
// missing or foreign.
void merge_shards(const std::string& runfil, const std::string& prefix, bool alpha);

// Checksum of a file's bytes (FNV-1a, 64 bit), hex; empty when unreadable.
std::string file_checksum(const std::string& name);
