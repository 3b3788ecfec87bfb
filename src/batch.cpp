/*
 * Turns run outcomes into the batch's text outputs, and carries them through shard files so that a
 * split batch ends in the same writer as a serial one. ShardWriter stores each RunOutcome as
 * tagged tokens behind a header; merge_shards reads them back through ShardReader, orders them by
 * ordinal and hands them to BatchWriter::add. The first good run settles the table layout for
 * those after it, so outcomes must arrive in file order. A separate part saves the program's
 * records once and restores them before a run, keeping the input just read for it.
 */
#include "batch.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "CALCALPHA_DEPL.h"
#include "alpha_budget.h"
#include "CFD_CCNCOREd.h"
#include "GROW2CDF.h"
#include "flow_coupled.h"
#include "records.h"
#include "textfile.h"

BatchOptions batch_options;

// ------------------------------------------------------------ result layout

namespace {

// The result tables of both modes and both run kinds share their first and
// last columns; the kind changes the first four, the mode the middle ones.
const char* const kHeadSs = "RunID, So (%), Sref (%), Sp (%), Tmax (K), ";
const char* const kHeadT = "RunID, Tmaxo (K), Sref (%), Sp (%), Tmaxp (K), ";
const char* const kConditions = "Tmin (K), Tin (K), P (mbar), Q (L/min), SAR, ";
const char* const kGrowthMiddle = "CCN (1/cm3), DAVG (um), SIG (um)";
const char* const kAlphaMiddle = "CCNo (1/cm3), CCNp (1/cm3), DAVGo (um), DAVGp (um), SIGo (um), SIGp (um), Alpha";
const char* const kTail = ", NSEC, NSEC x DN (1/cm3), NSEC x DAQ (um), NOPC, NOPC x DN (1/cm3)";

// The edit descriptors must match the header columns one for one: the run number, then nine values
// (3F10.6, 4F10.4 and 2F9.4 here). With the middle part, RunOutcome::base therefore holds 12
// values in a growth run and 16 in an alpha run.
const char* const kFmtHeadSs = "(1X,I6,3F10.6,4F10.4,2F9.4,";
const char* const kFmtHeadT = "(1X,I6,F10.4,2F10.6,4F10.4,2F9.4,";
// The closing I4 of either middle format prints NSEC, the length of the droplet list, which add()
// appends after the base columns.
const char* const kFmtGrowthMiddle = "3E15.7E2,I4";
const char* const kFmtAlphaMiddle = "6E15.7E2,F9.5,I4";

std::string count_field(int n) { return n <= 9999 ? fmt_i(n, 4) : std::to_string(n); }

// Result-line format: the base columns, then the droplet list and the OPC
// spectrum with run-time repeat counts.
std::string result_format(const std::string& base, int ndout, int nopc) {
    // A group whose count is zero is left out, since a repeat count of 0 would not be a usable
    // descriptor, but both counts are still printed. With 3 droplets and 2 OPC channels the tail
    // holds 6E15.7E2 (3 numbers, then 3 diameters), I4 and 2E15.7E2; with no droplets it is I4 and
    // 2E15.7E2.
    if (ndout > 0 && nopc > 0)
        return base + "," + count_field(2 * ndout) + "E15.7E2,I4," + count_field(nopc) + "E15.7E2)";
    if (ndout > 0) return base + "," + count_field(2 * ndout) + "E15.7E2,I4)";
    if (nopc > 0) return base + ",I4," + count_field(nopc) + "E15.7E2)";
    return base + ",I4)";
}

}  // namespace

// A failed run leaves only its log and iteration lines and the failure count. A good one also
// gives a row in the result file and in each centreline table, with side-file lines where it has
// some.
void BatchWriter::add(const RunOutcome& r) {
    if (iodat_file)
        for (const std::string& l : r.lines.iodat) put_line_checked(iodat_file, IODAT_NAME, l);
    for (const std::string& l : r.lines.log) log_line(l);
    if (!r.good) {
        ++nfail;
        return;
    }
    ++ngood;
    const bool first = ngood == 1;
    std::string text;
    if (first) {
        // The limit is all or nothing: with maxdaqout = 100, a first good run of 100 slots gives
        // lists of 100, and one of 101 gives no list in the whole batch. The length then stays
        // fixed, because the header and fmtstr_ are not built again.
        ndout_ = r.nslots <= io_opts1.maxdaqout ? static_cast<int>(r.nslots) : 0;
        std::string header = std::string(r.sskind ? kHeadSs : kHeadT) + kConditions +
                             (alpha_ ? kAlphaMiddle : kGrowthMiddle) + kTail;
        text = listw({"November 29, 2011 version: \"" + header}) + "\n";
        fmtstr_ = result_format(std::string(r.sskind ? kFmtHeadSs : kFmtHeadT) +
                                    (alpha_ ? kFmtAlphaMiddle : kFmtGrowthMiddle),
                                ndout_, io_opts1.nopc);
    }
    for (int f = 0; f < 3; ++f) write_table(CENTRELINE_FILES[f], first ? 0 : 1, r.centreline[static_cast<std::size_t>(f)]);

    // The droplet list: the batch's length, zeros past the run's droplets,
    // sorted by diameter when asked for.
    const int k = static_cast<int>(r.daq.size());
    // Copies, because r is const and the padding and sorting below change both vectors.
    std::vector<double> daq = r.daq, dn = r.dn;
    if (k < ndout_) {
        daq.resize(static_cast<std::size_t>(ndout_), 0.0);
        dn.resize(static_cast<std::size_t>(ndout_), 0.0);
    }
    // Only the run's own droplets are sorted, so the padding stays at the end: with ndout_ = 5 and
    // k = 3, the first 3 entries are ordered and the 2 zeros keep their place. Numbers and
    // diameters go in together to stay paired.
    if (ndout_ > 0 && io_opts1.sortdaqout) sortdrops(daq.data(), dn.data(), std::min(ndout_, k));

    // The order of the values has to follow fmtstr_: run number, base, droplet count, numbers,
    // diameters, OPC count, spectrum.
    std::vector<FArg> values{r.id};
    for (double v : r.base) values.emplace_back(v);
    values.emplace_back(ndout_);
    // From m-3 to cm-3, so 2e8 becomes 200; the diameters below go from m to um, so 5e-6 becomes
    // 5.
    for (int m = 0; m < ndout_; ++m) values.emplace_back(dn[static_cast<std::size_t>(m)] * 1e-6);
    for (int m = 0; m < ndout_; ++m) values.emplace_back(daq[static_cast<std::size_t>(m)] * 1e6);
    values.emplace_back(io_opts1.nopc);
    // Needs at least nopc entries in r.opc; merge_shards checks this for outcomes read from shard
    // files.
    for (int m = 0; m < io_opts1.nopc; ++m) values.emplace_back(r.opc[static_cast<std::size_t>(m)] * 1e-6);
    text += fformat(fmtstr_, values);
    // A line that does not reach the disk whole stops the batch.
    write_lines_checked(trim_right(resfile_), first ? "w" : "a", text);
    // the alpha-interval and alpha-budget files beside the result file
    const std::string sided = io_opts1.onesided ? SIDED_HEADER : "";
    side_file("alu", (ALPHA_INTERVAL_HEADER + sided).c_str(), r.interval, interval_started_);
    side_file("alb", (ALPHA_BUDGET_HEADER + sided).c_str(), r.budget, budget_started_);
    side_file("roots", ROOTS_HEADER, r.roots, roots_started_);
}

// Lines of a side file PREFIX.ext, started with its header by the first run
// that has any.
void BatchWriter::side_file(const char* ext, const char* header, const std::string& lines, bool& started) {
    // Returning before `started` is set leaves the header to a later run that does have lines; a
    // batch without such lines writes no side file.
    if (lines.empty()) return;
    std::string name = trim_right(resfile_);
    // Swaps the last three characters, so the result file's name must end in a three-letter
    // extension: runA.res gives runA.alu.
    name = name.substr(0, name.size() - 3) + ext;
    write_lines_checked(name, started ? "a" : "w", started ? lines : std::string(header) + "\n" + lines);
    started = true;
}

void BatchWriter::finish() {
    log_line(listw({" Good runs:  ", ngood}));
    log_line(listw({" Failed runs:", nfail}));
}

void open_iteration_file() {
    // When the option is off iodat_file is not opened here, and add() skips the iteration lines
    // while that pointer is null.
    if (io_opts1.opt_iof <= 0) return;
    // Cleared so that the error reported below belongs to this fopen and not to an earlier call.
    errno = 0;
    iodat_file = std::fopen(staged_name(IODAT_NAME).c_str(), "w");
    if (!iodat_file) stop_write_failure(IODAT_NAME, errno);
    put_line_checked(iodat_file, IODAT_NAME,
                     "%  ID    alpha       error        CCNo   DAVGo        CCNp   DAVGp         CNo CN DAVG");
}

void close_iteration_file() { close_checked(iodat_file, IODAT_NAME); }

// ------------------------------------------------------------ initial state

namespace {
RecordsSnapshot initial;
bool have_initial = false;
}  // namespace

void keep_initial_state() {
    initial.save();
    have_initial = true;
}

// Sets aside the four records the reader fills, puts the whole snapshot back, then copies the
// input fields over it. An input field added to the reader must be added to these copies too, or
// the run would see its initial value instead.
void restore_initial_state() {
    // Without a saved state the records are left as the previous run made them.
    if (!have_initial) return;
    // What the reader has just read for this run (and what it keeps from
    // earlier records, such as diameters reused by an empty file name).
    struct ReaderRecords {
        FldProps fldprops;
        AerParsD aerparsd;
        AerParsAq aerparsaq;
        ModelIo modelio;
    };
    static auto run = std::make_unique<ReaderRecords>();  // large: on the heap, kept for every run
    run->fldprops = fldprops, run->aerparsd = aerparsd, run->aerparsaq = aerparsaq, run->modelio = modelio;
    // Overwrites the live records, so the copy above has to be taken first.
    initial.restore();
    const FldProps& f = run->fldprops;
    fldprops.qobs = f.qobs, fldprops.pobs = f.pobs, fldprops.ssobs = f.ssobs, fldprops.sarobs = f.sarobs;
    fldprops.tinobs = f.tinobs, fldprops.tminobs = f.tminobs, fldprops.tmaxobs = f.tmaxobs;
    const AerParsD& d = run->aerparsd;
    aerparsd.nsec = d.nsec, aerparsd.ntdry = d.ntdry, aerparsd.dpdry = d.dpdry, aerparsd.ndry = d.ndry;
    aerparsd.kappavec = d.kappavec, aerparsd.alphavec = d.alphavec;
    const AerParsAq& q = run->aerparsaq;
    aerparsaq.ccno = q.ccno, aerparsaq.davgo = q.davgo, aerparsaq.sigo = q.sigo;
    modelio.kappak = run->modelio.kappak;
    // the alpha of a growth run is read; an alpha search starts from the initial one
    if (io_opts1.alphacalc == 0) modelio.alphak = run->modelio.alphak;
    // state kept outside the records: the flow set-up reuse (the solvers'
    // work arrays need none: each solve writes every cell it reads first)
    reset_cfdinit();
    reset_coupled_flow();
}

// ------------------------------------------------------------- shard files

namespace {

// The merge compares the whole first line with this text. Change it whenever the layout of the
// file changes, so that shards written in the older layout are refused rather than misread.
const char* const kShardMagic = "ccnmodel shard file 2";

// The length goes first so that the text may itself hold blanks and line breaks: "a b" is stored
// as S 3, a line break, then a b.
void put_text(std::FILE* f, const std::string& s) { std::fprintf(f, "S %zu\n%s\n", s.size(), s.c_str()); }

// An empty vector is written as R 0. The values 0.5 and 3 are typically written as R 2 0x1p-1
// 0x1.8p+1, which strtod reads back to the same bits.
void put_reals(std::FILE* f, const std::vector<double>& v) {
    std::fprintf(f, "R %zu", v.size());
    for (double x : v) std::fprintf(f, " %a", x);  // exact: hexadecimal significand
    std::fputc('\n', f);
}

// Sequential reader of a shard file's tokens and texts.
class ShardReader {
public:
    // Loads the whole file at once, so the token methods work on one string and a position p_. An
    // empty file still counts as ok here and is refused by the first line() call.
    ShardReader(const std::string& name) : name_(name) {
        std::ifstream in(name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        s_ = ss.str();
        ok_ = static_cast<bool>(in) || !s_.empty();
    }
    bool ok() const { return ok_; }
    // Returns what is left of the current line, which is an empty string when the last token ended
    // it. A last line without its line break counts as damage.
    std::string line() {
        std::size_t e = s_.find('\n', p_);
        if (e == std::string::npos) bad();
        std::string l = s_.substr(p_, e - p_);
        p_ = e + 1;
        return l;
    }
    // Stops on the separator behind the word without consuming it; text() relies on finding the
    // line break there.
    std::string word() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n')) ++p_;
        std::size_t b = p_;
        while (p_ < s_.size() && s_[p_] != ' ' && s_[p_] != '\n') ++p_;
        if (b == p_) bad();
        return s_.substr(b, p_ - b);
    }
    long number() {
        std::string w = word();
        char* end = nullptr;
        long v = std::strtol(w.c_str(), &end, 10);
        // Refuses a token with trailing characters, such as 12x. Negative numbers pass, so callers
        // check the range where it matters.
        if (*end != '\0') bad();
        return v;
    }
    void expect(const std::string& w) {
        if (word() != w) bad();
    }
    std::string text() {
        expect("S");
        long n = number();
        // The position must be on the line break after the length, and n is tested for a negative
        // value before it is converted to an unsigned size. For S 3 and abc, the 3 characters
        // start one past the break and p_ moves on by 4, onto the closing break that the next
        // word() skips.
        if (p_ >= s_.size() || s_[p_] != '\n' || n < 0 || p_ + 1 + static_cast<std::size_t>(n) > s_.size()) bad();
        std::string t = s_.substr(p_ + 1, static_cast<std::size_t>(n));
        p_ += 1 + static_cast<std::size_t>(n);
        return t;
    }
    std::vector<double> reals() {
        expect("R");
        long n = number();
        // Bounds the count before the loop, so a damaged number is reported at once.
        if (n < 0 || n > 10000000) bad();
        std::vector<double> v;
        for (long m = 0; m < n; ++m) {
            std::string w = word();
            char* end = nullptr;
            v.push_back(std::strtod(w.c_str(), &end));
            if (*end != '\0') bad();
        }
        return v;
    }
    [[noreturn]] void bad() { stop_program("Shard file " + name_ + " is damaged or incomplete - Abort."); }

private:
    std::string name_, s_;
    std::size_t p_ = 0;
    bool ok_ = false;
};

// The options that shape the merged files; every shard must have run with them.
std::string layout_options() {
    // Written into each shard header and compared as text at the merge. The accurate flag matters
    // for reading as well as for layout: it decides whether a roots text follows each good run.
    return listw({io_opts1.maxdaqout, io_opts1.sortdaqout, io_opts1.nopc, io_opts1.opt_iof, io_opts1.savecss,
                  io_opts1.savecdaq, io_opts1.savecu, io_opts1.davgerr}) +
           (io_opts1.accurate ? " accurate" : "") + (io_opts1.onesided ? " onesided" : "");
}

}  // namespace

std::string file_checksum(const std::string& name) {
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return "";
    std::uint64_t h = 1469598103934665603ULL;
    // c is an int so that EOF stays distinct from a byte of value 255. The product wraps modulo
    // 2^64, and the result is padded to 16 digits, which makes it a single token in the shard
    // header.
    for (int c; (c = std::fgetc(f)) != EOF;) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    std::fclose(f);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016" PRIx64, h);
    return buf;
}

// merge_shards both parses this pattern and rebuilds it to check a name, so the two must change
// together. Shard 2 of 8 ends in shard-2-of-8.
std::string shard_file_name(const std::string& prefix, int k, int n) {
    return prefix + "shard-" + std::to_string(k) + "-of-" + std::to_string(n);
}

ShardWriter::ShardWriter(const std::string& name, const std::string& runfil, bool alpha, int k, int n) : name_(name) {
    errno = 0;
    f_ = std::fopen(name.c_str(), "w");
    if (!f_) stop_write_failure(name, errno);
    // The order of these lines is the order in which merge_shards expects them. The run file's
    // name is there for the reader's eye; the merge compares only the checksum.
    std::fprintf(f_, "%s\nrunfile %s %s\nshard %d %d\nmode %d\noptions%s\n", kShardMagic,
                 file_checksum(runfil).c_str(), std::filesystem::path(runfil).filename().c_str(), k, n,
                 alpha ? 1 : 0, layout_options().c_str());
}

// Closes a file that finish() did not reach. It then lacks the end line, and the merge refuses it.
ShardWriter::~ShardWriter() {
    if (f_) std::fclose(f_);
}

void ShardWriter::add(const RunOutcome& r) {
    // The two line counts come first because the reader needs them to know how many texts follow.
    std::fprintf(f_, "run %d %d %d %zu %zu\n", r.ordinal, r.id, r.good ? 1 : 0, r.lines.log.size(),
                 r.lines.iodat.size());
    for (const std::string& l : r.lines.log) put_text(f_, l);
    for (const std::string& l : r.lines.iodat) put_text(f_, l);
    if (r.good) {
        std::fprintf(f_, "good %d %ld\n", r.sskind ? 1 : 0, r.nslots);
        put_reals(f_, r.base);
        put_reals(f_, r.dn);
        put_reals(f_, r.daq);
        put_reals(f_, r.opc);
        for (const TableLines& t : r.centreline) {
            put_text(f_, t.header);
            put_text(f_, t.row);
        }
        put_text(f_, r.interval);
        put_text(f_, r.budget);
        if (io_opts1.accurate) put_text(f_, r.roots);
    }
    errno = 0;
    // Flushing after each run makes a full disk stop the shard at the run concerned instead of at
    // the close.
    if (std::fflush(f_) != 0 || std::ferror(f_)) stop_write_failure(name_, errno);
}

// total_records counts the records of the whole run file, not those of this shard: the merge
// requires the same total from every shard and looks for each ordinal up to it.
void ShardWriter::finish(int total_records) {
    std::fprintf(f_, "end %d\n", total_records);
    close_checked(f_, name_);  // fails too when the line above was not written
}

// ------------------------------------------------------------------- merge

void merge_shards(const std::string& runfil, const std::string& prefix, bool alpha) {
    namespace fs = std::filesystem;
    // Shard files beside the run file: PREFIX shard-K-of-N.
    fs::path dir = fs::path(prefix).parent_path();
    std::string stem = fs::path(prefix).filename().string();
    std::map<int, std::string> files;
    int n = 0;
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty loop and ends in the
    // "No shard files" message below.
    for (const auto& e : fs::directory_iterator(dir.empty() ? fs::path(".") : dir, ec)) {
        std::string name = e.path().filename().string();
        int k = 0, nn = 0;
        char tail = 0;
        std::string pat = stem + "shard-";
        if (name.compare(0, pat.size(), pat) != 0) continue;
        // The %c catches anything behind the second number: 2-of-8 converts two items and is kept,
        // 2-of-8.bak converts three and is skipped.
        if (std::sscanf(name.c_str() + pat.size(), "%d-of-%d%c", &k, &nn, &tail) != 2) continue;
        // Rebuilding the name rejects spellings that sscanf accepts, such as 02-of-8, which would
        // otherwise claim the same key as 2-of-8.
        if (name != fs::path(shard_file_name(stem, k, nn)).string()) continue;
        if (n != 0 && nn != n)
            stop_program("Shard files of different splits (of " + std::to_string(n) + " and of " +
                         std::to_string(nn) + ") beside " + runfil + " - Abort.");
        n = nn;
        files[k] = (dir.empty() ? fs::path(name) : dir / name).string();
    }
    if (n == 0) stop_program("No shard files of " + runfil + " found (" + prefix + "shard-K-of-N) - Abort.");
    std::string missing;
    for (int k = 1; k <= n; ++k)
        if (!files.count(k)) missing += (missing.empty() ? "" : ", ") + std::to_string(k);
    // The size test catches a shard number outside 1 to n, such as 5 of 4, when none of the
    // expected ones is missing.
    if (!missing.empty() || static_cast<int>(files.size()) != n)
        stop_program("Incomplete shard set of " + runfil + ": shard(s) " + missing + " of " + std::to_string(n) +
                     " missing - Abort.");

    const std::string sum = file_checksum(runfil);
    const std::string opts = layout_options();
    // Keyed by ordinal, so iterating gives file order although each shard holds only every n-th
    // record.
    std::map<int, RunOutcome> runs;
    int total = -1;
    for (const auto& [k, name] : files) {
        ShardReader rd(name);
        if (!rd.ok() || rd.line() != kShardMagic) rd.bad();
        rd.expect("runfile");
        std::string fsum = rd.word();
        // Skips the rest of the line, since the run file's name may contain blanks.
        rd.line();
        if (fsum != sum)
            stop_program("Shard file " + name + " comes from another run file (or " + runfil +
                         " changed since) - Abort.");
        rd.expect("shard");
        // The numbers inside must agree with the file name, so a renamed shard is refused.
        if (rd.number() != k || rd.number() != n) rd.bad();
        rd.expect("mode");
        if (rd.number() != (alpha ? 1 : 0)) rd.bad();
        // Steps over the line break that number() left; without it the next line() would return an
        // empty string instead of the options.
        rd.line();
        std::string l = rd.line();
        if (l != "options" + opts)
            stop_program("Shard file " + name + " was made with other output options than " +
                         "GrowthModelInputs.dat holds now - Abort.");
        for (;;) {
            std::string w = rd.word();
            if (w == "end") {
                int t = static_cast<int>(rd.number());
                if (total >= 0 && t != total) rd.bad();
                total = t;
                break;
            }
            if (w != "run") rd.bad();
            RunOutcome r;
            r.ordinal = static_cast<int>(rd.number());
            r.id = static_cast<int>(rd.number());
            r.good = rd.number() != 0;
            long nlog = rd.number(), niodat = rd.number();
            for (long m = 0; m < nlog; ++m) r.lines.log.push_back(rd.text());
            for (long m = 0; m < niodat; ++m) r.lines.iodat.push_back(rd.text());
            if (r.good) {
                rd.expect("good");
                r.sskind = rd.number() != 0;
                r.nslots = rd.number();
                r.base = rd.reals();
                r.dn = rd.reals();
                r.daq = rd.reals();
                r.opc = rd.reals();
                // add() walks numbers and diameters with one length and reads nopc channels, so
                // the sizes are checked before the outcome is kept.
                if (r.dn.size() != r.daq.size() || static_cast<int>(r.opc.size()) < io_opts1.nopc) rd.bad();
                for (TableLines& t : r.centreline) {
                    t.header = rd.text();
                    t.row = rd.text();
                }
                r.interval = rd.text();
                r.budget = rd.text();
                if (io_opts1.accurate) r.roots = rd.text();
            }
            // Shard 2 of 3 may hold ordinals 2, 5, 8: (5 - 2) % 3 is 0, while 6 leaves 1 and is
            // refused, as is an ordinal already read.
            if ((r.ordinal - k) % n != 0 || runs.count(r.ordinal)) rd.bad();
            runs[r.ordinal] = std::move(r);
        }
    }
    for (int m = 1; m <= total; ++m)
        if (!runs.count(m)) stop_program("Run record " + std::to_string(m) + " is in no shard file - Abort.");

    // The outputs, as the serial batch writes them, each to a temporary
    // renamed into place once all are written: a merge that fails leaves
    // the files of an earlier merge as they were.
    begin_staging();
    BatchWriter w(prefix + "res", alpha);
    try {
        open_failed_log(prefix + "log");
        if (alpha) open_iteration_file();
        for (const auto& [ordinal, r] : runs) w.add(r);
        w.finish();
        close_iteration_file();
        close_checked(failed_log, failed_log_name);
    } catch (...) {
        // Both streams are closed and their pointers cleared before the staged files are given up,
        // and the exception then goes on to the caller.
        if (failed_log) std::fclose(failed_log), failed_log = nullptr;
        if (iodat_file) std::fclose(iodat_file), iodat_file = nullptr;
        abandon_staging();
        throw;
    }
    // Reached only after the log and iteration file have passed their checked closes.
    commit_staging();
    conw({"Merged", n, "shards of", runfil + ":", total, "runs"});
    conw({" Good runs:  ", w.ngood});
    conw({" Failed runs:", w.nfail});
}
