// Search of the water-vapour uptake coefficient alpha whose predicted mean
// droplet diameter matches the observed one.
#pragma once

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "GROW2CDF.h"
#include "alpha_search.h"
#include "common.h"
#include "records.h"

// Iteration file "iodat.tmp" of the alpha driver; null when not written.
extern std::FILE* iodat_file;
// Name of the iteration file (working directory).
constexpr const char* IODAT_NAME = "iodat.tmp";

// One evaluation at alpha x: the relative error y of the predicted mean
// diameter, with fields, growth and depletion (without the depletion's
// coupling where `uncoupled`, as evaluate takes it).
void calcs(double x, double& y, double& ss, int& iaerr, int idnro, int level, bool uncoupled = false);
void calcalpha_md(double& ss, double& errdist, int& iaerr, int idnro);
// The fast search of FASTFIT=T: the same outcomes and records, stepping
// along the growth law from two evaluations.
void calcalpha_fast(double& ss, double& errdist, int& iaerr, int idnro);

// Every root (ACCURATE=T with the fast search): a scan of the whole range
// with the uptake fed back, the curve between its points read off the
// droplets, then every root, jump, tooth and turn it shows evaluated or
// solved; where there are several roots, the one whose predicted CCN and
// spread agree best with the observed ones is the fit (last_roots() tells
// them).
void calcalpha_roots(double& ss, double& errdist, int& iaerr, int idnro);

// One alpha at which the predicted mean diameter meets the observed one,
// with the other predictions there (CCN m-3, DAVG and SIG m).
struct AlphaRoot {
    double alpha = 0, ccn = 0, davg = 0, sig = 0;
};
// Flags of a run's roots (added): several roots, the fit chosen by CCN and
// spread; the fit's predicted CCN, spread or mean diameter disagrees with
// the observed one beyond ROOT_CCN_LIMIT, ROOT_SIG_LIMIT or ROOT_DAVG_LIMIT.
// ROOTS_BEYOND (ONESIDE=T with a budget): no root in the search range, the
// observation lies beyond what it reaches but within the inputs'
// uncertainty of it; the run is reported at the range's end, its budget's
// corners giving the one bound (its line is root 0).
// ROOTS_FLAT: the fit's written mean diameter is the same at 10 % less and
// more alpha: no fit can tell its alpha (its interval and budget are open).
enum RootFlag : int { ROOTS_SEVERAL = 4, ROOTS_DISAGREE = 8, ROOTS_BEYOND = 16, ROOTS_FLAT = 32 };
// |ln(CCNp / CCNo)|, |SIGp - SIGo| / (0.1 um + 0.1 SIGo) and
// |DAVGp / DAVGo - 1| beyond which the fit disagrees with the observation
// (the last: the observation falls in a jump of the counted mean).
// ROOT_DAVG_LIMIT is also what a root's settled diameter must meet: a tenth
// of the final bracket's step in alpha moves the diameter by at most some
// 1e-4, and the couplings' noise by some 1e-6.
constexpr double ROOT_CCN_LIMIT = 0.2, ROOT_SIG_LIMIT = 2.0, ROOT_DAVG_LIMIT = 2e-4;
// How a root's predictions miss the observed ones: |ln(CCNp / CCNo)| (large
// where either is none), |SIGp - SIGo| / (0.1 um + 0.1 SIGo) and
// |DAVGp / DAVGo - 1|. The choice among several roots takes the least
// (ccn / 0.1)^2 + sig^2.
struct RootMisfit {
    double ccn = 0, sig = 0, davg = 0;
    double mismatch() const { return (ccn / 0.1) * (ccn / 0.1) + sig * sig; }
    bool disagrees() const { return ccn > ROOT_CCN_LIMIT || sig > ROOT_SIG_LIMIT || davg > ROOT_DAVG_LIMIT; }
};
RootMisfit root_misfit(const AlphaRoot& r, double ccno, double davgo, double sigo);
struct RootsOutcome {
    std::vector<AlphaRoot> roots;  // ascending alpha; empty: no scan made
    int chosen = -1;               // index of the fit
    int flag = 0;                  // sum of RootFlag values
    // the fit's branch: the range between the extrema of the diameter
    // around it (the search range where there is one root)
    double branch_lo = 0, branch_hi = 0;
};
// The roots of the last calcalpha_roots.
const RootsOutcome& last_roots();
// Lines of the roots file PREFIX.roots for run `id` (empty: no scan made).
std::string roots_lines(int id, const RootsOutcome& r);
constexpr const char* ROOTS_HEADER = "RunID Root Alpha CCNp(cm-3) DAVGp(um) SIGp(um) Chosen Flag";

