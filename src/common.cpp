// Program options, the per-run centreline files, the condensed droplet
// statistics and the coupling loop that feeds the droplets' vapour uptake and
// latent heat back into the chamber fields until the supersaturation settles.
#include "common.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "budget_inputs.h"
#include "CFD_CCNCOREd.h"
#include "GROW2CDF.h"
#include "GROWCCN.h"
#include "console.h"
#include "listread.h"
#include "textfile.h"

// ------------------------------------------------------------------ options

namespace {
std::string pad(const std::string& s, std::size_t n) {
    std::string r = s.substr(0, std::min(s.size(), n));
    r.resize(n, ' ');
    return r;
}
}  // namespace

void readsetopts() {
    const std::string optfile = "GrowthModelInputs.dat";
    bool saveopc = false, readopc = false;
    std::string opcfile(248, ' ');
    if (!file_exists(optfile)) {
        conw({});
        conw({"Options file not found, defaults used"});
    } else {
        TextIn f(optfile);
        int i = 0, n = 0;
        std::string raw;
        // ACCURATE=T brings the fast search and the fast growth with it,
        // unless their own keys say otherwise
        bool fastfit_given = false, fastgrw_given = false;
        for (LineStatus ls; (ls = f.read_line(raw)) != LineStatus::End;) {
            ++i;
            std::string line = pad(raw, 256);  // only 256 columns are looked at
            // a value outside its range also says which range
            auto fail = [&](const char* range = nullptr) {
                conw({"IO error when interpreting line ", i});
                conw({line});
                if (range) conw({std::string(" ") + range});
                stop_program();
            };
            if (ls != LineStatus::Ok) fail();  // unreadable or not text
            if (line[0] == '*') continue;
            std::string key = line.substr(0, 8);
            std::string val = line.substr(8);
            // the budget's keys and FITTOL= are shorter than the 8-column
            // key field: the value follows their "="
            auto short_key = [&](const char* k) {
                if (line.compare(0, std::strlen(k), k) != 0) return false;
                key = k;
                val = line.substr(std::strlen(k));
                return true;
            };
            const BudgetInput* budget_key = nullptr;
            for (const BudgetInput& b : BUDGET_INPUTS)
                if (short_key(b.key)) budget_key = &b;
            for (const char* k : {"FITTOL=", "OPCFIT=", "OPCRES="}) short_key(k);
            auto logical = [&](bool& dst) {
                char c = val[0];  // column 9 of an 8-column key
                if (c == 'T' || c == 't') dst = true;
                else if (c == 'F' || c == 'f') dst = false;
                else fail();
                ++n;
            };
            auto real = [&](double& dst) {
                double v = 0;
                if (listread_str(val, {v}) != ReadStatus::Ok) fail();
                dst = v;
                ++n;
            };
            auto integer = [&](int& dst) {
                int v = 0;
                if (listread_str(val, {v}) != ReadStatus::Ok) fail();
                dst = v;
                ++n;
            };
            // a relative uncertainty is finite, not negative and below 1 (at 1
            // or more the lower end of the input would be zero or negative)
            auto uncertainty = [&](double& dst) {
                real(dst);
                if (dst < 0 || dst >= 1) fail();
            };
            // an 8-letter key fills the key field: its "=" is in column 9
            auto eight_letter_key = [&] {
                if (val[0] != '=') fail();
                val = val.substr(1);
            };
            if (key == "OPCFILE=") {
                opcfile = val;
                std::size_t p = opcfile.find("  ");
                readopc = p != std::string::npos && p > 0;
                ++n;
            } else if (key == "CALCDPL=") logical(io_opts1.calcssdepl);
            else if (key == "USECENT=") logical(io_opts1.clineonly);
            else if (key == "ALPHATK=") {
                // 0 would stop the heat flow to a droplet: infinite terms
                real(modelio.alphat);
                if (modelio.alphat == 0)
                    fail("ALPHATK= is positive, or negative for the mass accommodation coefficient; not 0");
            }
            else if (key == "OPCDCUT=") {
                // metres: within the sizes an optical counter sizes
                real(io_opts1.opcdcut);
                if (!(io_opts1.opcdcut >= OPCDCUT_MIN && io_opts1.opcdcut <= OPCDCUT_MAX))
                    fail("OPCDCUT= is in metres and lies in [1e-7, 2e-5] (0.1 to 20 um)");
            }
            else if (key == "MAXDOUT=") integer(io_opts1.maxdaqout);
            else if (key == "SORTDAQ=") logical(io_opts1.sortdaqout);
            else if (key == "SAVEOPC=") logical(saveopc);
            else if (key == "OPTPRNT=") integer(io_opts1.iprnt);
            else if (key == "SAVESSC=") logical(io_opts1.savecss);
            else if (key == "SAVEDPC=") logical(io_opts1.savecdaq);
            else if (key == "SAVEUVC=") logical(io_opts1.savecu);
            else if (key == "ALPHAMN=") real(io_opts1.alphamn);
            else if (key == "ALPHAMX=") real(io_opts1.alphamx);
            else if (key == "OPTDATA=") integer(io_opts1.opt_iof);
            else if (key == "FASTFLW=") logical(io_opts1.fastflw);
            else if (key == "FASTGRW=") logical(io_opts1.fastgrw), fastgrw_given = true;
            else if (key == "VAPFRAC=") logical(io_opts1.vapfrac);
            else if (key == "FASTFIT=") logical(io_opts1.fastfit), fastfit_given = true;
            else if (key == "ACCURATE") {
                eight_letter_key();
                logical(io_opts1.accurate);
            }
            else if (key == "OPCSCALE") {
                // the counter's sizing scale g (it reports g D): a
                // refractive-index mismatch of tens of percent at most
                eight_letter_key();
                real(io_opts1.opcscale);
                if (!(io_opts1.opcscale >= OPCSCALE_MIN && io_opts1.opcscale <= OPCSCALE_MAX))
                    fail("OPCSCALE= is the counter's sizing scale and lies in [0.5, 2]");
            }
            else if (key == "ONESIDE=") logical(io_opts1.onesided);
            else if (key == "ALPHAREF") {
                // the reference aerosol's uptake coefficient, lo,hi: 0 < lo <= hi <= 1
                eight_letter_key();
                double lo = 0, hi = 0;
                if (listread_str(val, {lo, hi}) != ReadStatus::Ok) fail();
                if (!(lo > 0 && lo <= hi && hi <= 1))
                    fail("ALPHAREF= gives the reference aerosol's alpha as lo,hi with 0 < lo <= hi <= 1");
                io_opts1.alpharef_lo = lo, io_opts1.alpharef_hi = hi;
                ++n;
            }
            else if (key == "DAVGERR=") uncertainty(io_opts1.davgerr);
            else if (key == "ALLCORN=") logical(io_opts1.allcorn);
            else if (key == "WALLEFF=") {
                // a thermal efficiency: positive, at most 1.5
                real(io_opts1.walleff);
                if (!(io_opts1.walleff > 0 && io_opts1.walleff <= 1.5)) fail();
            }
            else if (key == "OPCFIT=") logical(io_opts1.opcfit);
            else if (key == "OPCRES=") {
                // the counter's sizing width in um: 0 (sharp bins) to 5 um
                real(io_opts1.opcres);
                if (!(io_opts1.opcres >= 0 && io_opts1.opcres <= 5)) fail();
                io_opts1.opcres *= 1e-6;
            }
            else if (key == "FITTOL=") {
                // a field tolerance in percentage points: positive and at
                // most the bracketing level's own
                real(io_opts1.fittol);
                if (!(io_opts1.fittol > 0 && io_opts1.fittol <= 1e-3)) fail();
            }
            else if (budget_key) uncertainty(io_opts1.*budget_key->field);
            else conw({"Old/unknown option ignored: " + key});
        }
        f.close();
        if (io_opts1.accurate) {
            if (!fastfit_given) io_opts1.fastfit = true;
            if (!fastgrw_given) io_opts1.fastgrw = true;
            csolv2.alpha = ACCURATE_SIP_ALPHA;
        }
        // an empty or reversed alpha range: no alpha to search, or none > 0
        if (!(io_opts1.alphamn > 0 && io_opts1.alphamx > io_opts1.alphamn)) {
            conw({"Alpha search range not valid: 0 < ALPHAMN= < ALPHAMX= expected"});
            stop_program();
        }
        conw({});
        if (n > 0) conw({"Options loaded (", n, ")"});
        else conw({"No options loaded, defaults used"});
        if (saveopc) {
            if (readopc) readopcbins(opcfile, io_opts1.nopc);
            else io_opts1.nopc = 20;
        } else if (io_opts1.opcfit && readopc) {
            int nbins = 0;  // the estimate's bins, without a spectrum written
            readopcbins(opcfile, nbins);
        }
    }
    conw({" Calculate water vapor depletion: ", io_opts1.calcssdepl});
    conw({" Centerline only: ", io_opts1.clineonly});
    conw({" Minimum droplet size (um):  ", static_cast<float>(io_opts1.opcdcut * 1e6)});
    conw({" Thermal accommodation coefficient:", static_cast<float>(modelio.alphat)});
    conw({" Maximum number of output droplet sizes:", io_opts1.maxdaqout});
    conw({" Sort output droplet sizes: ", io_opts1.sortdaqout});
    conw({" Save OPC spectrum: ", saveopc});
    if (saveopc) {
        if (readopc) conw({"   Input bin limit file name: ", upto_double_blank(opcfile)});
        else conw({"   Default OPC bins used"});
        conw({"   Number of OPC bins: ", io_opts1.nopc});
    }
    conw({" Print info about iteration:", io_opts1.iprnt});
    conw({" Save centerline supersaturations:", io_opts1.savecss});
    conw({" Save centerline droplet size:    ", io_opts1.savecdaq});
    conw({" Save centerline velocity:        ", io_opts1.savecu});
    conw({" Minimum alpha value:", static_cast<float>(io_opts1.alphamn)});
    conw({" Maximum alpha value:", static_cast<float>(io_opts1.alphamx)});
    conw({" Optional alpha outputs:", io_opts1.opt_iof});
    if (io_opts1.fastflw) conw({" Fast velocity-pressure coupling: ", io_opts1.fastflw});
    if (io_opts1.accurate) conw({" Fits and fields converged to the solution of the equations: ", io_opts1.accurate});
    if (io_opts1.fastgrw) conw({" Fast droplet growth integration: ", io_opts1.fastgrw});
    if (io_opts1.vapfrac) conw({" Vapour equation in mass fraction: ", io_opts1.vapfrac});
    if (io_opts1.fastfit) conw({" Fast alpha search along the growth law: ", io_opts1.fastfit});
    if (io_opts1.davgerr > 0)
        conw({" Relative uncertainty of observed DAVG (alpha interval):", static_cast<float>(io_opts1.davgerr)});
    for (const BudgetInput& b : BUDGET_INPUTS)
        if (io_opts1.*b.field > 0) conw({b.echo, static_cast<float>(io_opts1.*b.field)});
    if (io_opts1.allcorn) conw({" Alpha budget from every corner of the inputs: ", io_opts1.allcorn});
    if (io_opts1.walleff != 1)
        conw({" Thermal efficiency of the wall (runs given by Tmax):", static_cast<float>(io_opts1.walleff)});
    if (io_opts1.opcfit) {
        conw({" Predicted CCN, DAVG and SIG through the OPC bins: ", io_opts1.opcfit});
        conw({"   OPC sizing response width (um):", static_cast<float>(io_opts1.opcres * 1e6)});
    }
    if (io_opts1.fittol > 0)
        conw({" Field tolerance of every alpha search level (%):", static_cast<float>(io_opts1.fittol)});
    if (io_opts1.onesided) conw({" One-sided bounds where the diameter is flat: ", io_opts1.onesided});
    if (io_opts1.opcscale != 1)
        conw({" Counter's sizing scale (reports g D):", static_cast<float>(io_opts1.opcscale)});
    if (io_opts1.alpharef_lo != IoOpts1{}.alpharef_lo || io_opts1.alpharef_hi != IoOpts1{}.alpharef_hi)
        conw({" Reference aerosol's alpha (calibration):", static_cast<float>(io_opts1.alpharef_lo),
              static_cast<float>(io_opts1.alpharef_hi)});
}

std::string opc_bin_file;

void readopcbins(const std::string& fname, int& n) {
    std::string name = upto_double_blank(fname);
    opc_bin_file = name;
    if (!file_exists(name)) {
        conw({"Error: file " + name + " not found!"});
        stop_program();
    }
    TextIn f(name);
    auto& b = opcprops.opcbindp;
    int nb = 0;
    double maxv = -1;
    for (;;) {
        double v = 0;
        ReadStatus st = listread_file(f, {v});
        if (st == ReadStatus::End) break;
        if (st == ReadStatus::Error) {
            conw({"Error while reading file " + name + "!"});
            stop_program();
        }
        b(++nb) = v;
        if (v < 0) {
            conw({"Error: positive OPC bins limits expected!"});
            stop_program();
        }
        maxv = std::max(maxv, v);
        if (nb == MAXOPC) {
            conw({"Warning: maximum number of OPC bins (1000) red!"});
            break;
        }
    }
    f.close();
    opcprops.nbopc = nb;
    if (nb < 2) {
        conw({"Error: at least two OPC bin limits needed!"});
        stop_program();
    }
    // One unit for the whole file, chosen by its largest limit.
    double scale = maxv < 0.0001 ? 1.0 : (maxv < 100 ? 1e-6 : 1e-9);
    for (int k = 1; k <= nb - 1; ++k) {
        if (b(k) >= b(k + 1)) {
            conw({"Error: OPC bins not monotonically increasing!"});
            stop_program();
        }
        b(k) *= scale;
    }
    b(nb) *= scale;
    n = nb - 1;
}

// -------------------------------------------------------- centreline files

namespace {
// One table: a header row of axial positions (written when the file is
// started) and the run's row; n = ni - 1 stations, row format built from n.
TableLines table(int id, const char* field, const std::vector<FArg>& header, const std::vector<FArg>& row) {
    int n = static_cast<int>(row.size());
    std::string fmt = "(I6," + fformat("(I3)", {n}) + field + ")";
    std::vector<FArg> h{FArg(0)};
    h.insert(h.end(), header.begin(), header.end());
    std::vector<FArg> r{FArg(id)};
    r.insert(r.end(), row.begin(), row.end());
    return {fformat(fmt, h), fformat(fmt, r)};
}

std::vector<FArg> cell_centres(int n) {
    std::vector<FArg> v;
    for (int i = 1; i <= n; ++i) v.emplace_back(static_cast<float>((cgridv.xu(i) + cgridv.xu(i + 1)) / 2.0));
    return v;
}
}  // namespace

TableLines centreline_ss(int id) {
    if (aerparsad.trajs(2, 2) < NO_PROFILE) return {};
    int n = cgridv.ni - 1;
    std::vector<FArg> row;
    for (int i = 1; i <= n; ++i) row.emplace_back(aerparsad.trajs(i, 2));
    return table(id, "F10.5", cell_centres(n), row);
}

TableLines centreline_daq(int id) {
    if (aerparsad.trajd(2, 2) < 0) return {};
    int n = cgridv.ni - 1;
    std::vector<FArg> row;
    for (int i = 1; i <= n; ++i) row.emplace_back(aerparsad.trajd(i, 2));
    return table(id, "E13.5E2", cell_centres(n), row);
}

TableLines centreline_u(int id) {
    if (cgridv.u(2, 2) <= 0) return {};
    int n = cgridv.ni - 1;
    std::vector<FArg> header, row;
    for (int i = 1; i <= n; ++i) {
        header.emplace_back(cgridv.xu(i));
        row.emplace_back(cgridv.u(i, 2));
    }
    return table(id, "F10.5", header, row);
}

void write_table(const std::string& name, int append, const TableLines& t) {
    if (t.row.empty()) return;
    write_lines_checked(name, append != 0 ? "a" : "w", append != 0 ? t.row : t.header + "\n" + t.row);
}

void savecenterliness(const std::string& name, int append, int id) { write_table(name, append, centreline_ss(id)); }
void savecenterlinedaq(const std::string& name, int append, int id) { write_table(name, append, centreline_daq(id)); }
void savecenterlineu(const std::string& name, int append, int id) { write_table(name, append, centreline_u(id)); }

void additouputs(int id, int appnd) {
    if (io_opts1.savecss) savecenterliness(CENTRELINE_FILES[0], appnd, id);
    if (io_opts1.savecdaq) savecenterlinedaq(CENTRELINE_FILES[1], appnd, id);
    if (io_opts1.savecu) savecenterlineu(CENTRELINE_FILES[2], appnd, id);
}

// ------------------------------------------------------ droplet statistics

int gather_droplets(DropletList& daqvec, DropletList& dnvec) {
    int k = 0;
    for (int i = 1; i <= aerparsd.nsec; ++i) {
        for (int j = 2; j <= cgridv.njaer; ++j) {
            ++k;
            daqvec(k) = aerparsd.ddrop(i, j);
            dnvec(k) = aerparsd.ndrop(i, j);
        }
    }
    return k;
}

void calcdstravg(const double* npart, const double* dpart, int ndrops, double dcut, double& ccn, double& davg,
                 double& sig) {
    ccn = davg = sig = 0;
    for (int k = 0; k < ndrops; ++k) {
        if (dpart[k] >= dcut) {
            ccn += npart[k];
            davg += npart[k] * dpart[k];
            sig += dpart[k] * dpart[k] * npart[k];
        }
    }
    if (ccn <= 1e-30) {
        davg = 0;
        sig = 0;
        return;
    }
    davg /= ccn;
    double m2 = sig / ccn;  // mean square diameter
    sig = davg * davg >= m2 ? 0.0 : std::sqrt(m2 - davg * davg);
}

void calcopcdistr(const double* npart, const double* dpart, int nmax, int n, double* opc) {
    for (int k = 0; k < nmax; ++k) opc[k] = 0;
    const auto& b = opcprops.opcbindp;
    const int nb = opcprops.nbopc;
    for (int i = 0; i < n; ++i) {
        double d = dpart[i];
        if (d < b(1) || d > b(nb)) continue;
        int j = 1;  // bin j holds b(j) <= d < b(j+1)
        while (j < nb && d >= b(j + 1)) ++j;
        if (j <= nmax) opc[j - 1] += npart[i];
    }
}

void opc_response(const double* npart, const double* dpart, int n, double res, double* opc) {
    const auto& b = opcprops.opcbindp;
    const int nbins = opcprops.nbopc - 1;
    if (res <= 0) {
        // sharp bins; a droplet on the last limit lies past the last bin
        std::vector<double> all(static_cast<std::size_t>(nbins) + 1);
        calcopcdistr(npart, dpart, nbins + 1, n, all.data());
        std::copy(all.begin(), all.begin() + nbins, opc);
        return;
    }
    std::fill(opc, opc + nbins, 0.0);
    // P(l <= measured < u) = Phi((u - D)/res) - Phi((l - D)/res); Phi at
    // each limit once per droplet, beyond 8 widths taken as 0 or 1 (no
    // counts of 1e-200 in a bin far from every droplet)
    const double rsqrt2 = 1.0 / std::sqrt(2.0);
    std::vector<double> cdf(static_cast<std::size_t>(nbins) + 1);
    for (int i = 0; i < n; ++i) {
        if (npart[i] == 0) continue;
        const double d = dpart[i];
        if (b(1) - d > 8 * res || d - b(nbins + 1) > 8 * res) continue;
        for (int j = 0; j <= nbins; ++j) {
            const double z = (b(j + 1) - d) / res;
            cdf[static_cast<std::size_t>(j)] = z < -8 ? 0.0 : (z > 8 ? 1.0 : 0.5 * std::erfc(-z * rsqrt2));
        }
        for (int j = 0; j < nbins; ++j)
            opc[j] += npart[i] * (cdf[static_cast<std::size_t>(j) + 1] - cdf[static_cast<std::size_t>(j)]);
    }
}

void opc_statistics(const double* opc, double dcut, double& ccn, double& davg, double& sig) {
    const auto& b = opcprops.opcbindp;
    const int nbins = opcprops.nbopc - 1;
    ccn = davg = sig = 0;
    double m2 = 0;
    for (int j = 1; j <= nbins; ++j) {
        // the cut and a bin limit given in different units may differ in
        // the last bits
        if (b(j) < dcut * (1 - 1e-9)) continue;
        const double mid = 0.5 * (b(j) + b(j + 1));
        ccn += opc[j - 1];
        davg += opc[j - 1] * mid;
        m2 += opc[j - 1] * mid * mid;
    }
    if (ccn <= 1e-30) {
        davg = 0;
        return;
    }
    davg /= ccn;
    m2 /= ccn;
    sig = davg * davg >= m2 ? 0.0 : std::sqrt(m2 - davg * davg);
}

const double* counter_diameters(const double* dpart, int n, std::vector<double>& buf) {
    if (io_opts1.opcscale == 1) return dpart;
    buf.assign(dpart, dpart + n);
    for (double& d : buf) d *= io_opts1.opcscale;
    return buf.data();
}

void droplet_statistics(const double* npart, const double* dpart_true, int n, double& ccn, double& davg, double& sig,
                        double* spectrum) {
    std::vector<double> scaled;
    const double* dpart = counter_diameters(dpart_true, n, scaled);
    if (!io_opts1.opcfit) {
        calcdstravg(npart, dpart, n, io_opts1.opcdcut, ccn, davg, sig);
        return;
    }
    std::vector<double> own;
    if (!spectrum) own.resize(static_cast<std::size_t>(opcprops.nbopc)), spectrum = own.data();
    opc_response(npart, dpart, n, io_opts1.opcres, spectrum);
    opc_statistics(spectrum, io_opts1.opcdcut, ccn, davg, sig);
}

void sortdrops(double* daq, double* dn, int n) {
    // Stable insertion sort by ascending diameter, numbers moving along.
    for (int i = 1; i < n; ++i) {
        double d = daq[i], m = dn[i];
        int k = i - 1;
        while (k >= 0 && daq[k] > d) {
            daq[k + 1] = daq[k];
            dn[k + 1] = dn[k];
            --k;
        }
        daq[k + 1] = d;
        dn[k + 1] = m;
    }
}

// ------------------------------------------------------ depletion coupling

namespace {
GArr2 dcwdt_new, dcwdt_old;

void print_vapour_balance() {
    VapourBalance b = vapour_balance();
    conw({"  Vapour balance (mol/s): inlet, wall, outlet, removed from the gas, sink, gained by droplets"});
    con(fformat("(2X,6E13.5)", {b.inlet, b.wall, b.outlet, b.removed(), b.sink, b.droplets}));
}
}  // namespace

// ACCURATE=T: the coupling settled in the droplets' uptake itself, not in
// the peak supersaturation alone. Where the uptake is strong the sink swings
// between the upper and the lower column from coupling to coupling (more
// uptake upstream leaves less vapour and less uptake downstream, and back)
// while the peak supersaturation stands still: with 8,000 particles per cm3
// at 0.76 % the mean diameter still swung by 5 % when the peak had settled
// to 1e-6, and where the coupling stopped depended on where it started. So
// the uptake s itself is iterated to its fixed point s = G(s), G the uptake
// of droplets grown in the field that s makes, by Anderson mixing: the next
// s is the combination of the last few whose residuals r = G(s) - s cancel
// best (least squares). It ends when the rms residual is below the
// tolerance times the rms uptake; the mean diameter then lies within some
// 0.05 of the tolerance of the settled one, whatever the start.
namespace {
std::vector<double> g_settled_uptake, g_start_uptake;
double g_uptake_rtol = ACCURATE_UPTAKE_TOLERANCE;
constexpr int MIXING_DEPTH = 5;

// Solves the m x m system a x = b (row-major, small, symmetric positive
// semi-definite) in place by Gaussian elimination with partial pivoting;
// false when singular.
bool solve_small(std::vector<double>& a, std::vector<double>& b, int m) {
    for (int c = 0; c < m; ++c) {
        int p = c;
        for (int r = c + 1; r < m; ++r)
            if (std::fabs(a[r * m + c]) > std::fabs(a[p * m + c])) p = r;
        if (!(std::fabs(a[p * m + c]) > 0)) return false;
        if (p != c) {
            for (int k = 0; k < m; ++k) std::swap(a[c * m + k], a[p * m + k]);
            std::swap(b[c], b[p]);
        }
        for (int r = c + 1; r < m; ++r) {
            const double f = a[r * m + c] / a[c * m + c];
            for (int k = c; k < m; ++k) a[r * m + k] -= f * a[c * m + k];
            b[r] -= f * b[c];
        }
    }
    for (int c = m - 1; c >= 0; --c) {
        for (int k = c + 1; k < m; ++k) b[c] -= a[c * m + k] * b[k];
        b[c] /= a[c * m + c];
    }
    return true;
}

// One coupling's step, shared by both loops: the fields with the sink
// dcwdt_new fed back, then the droplets grown in them; false (ierr set)
// where either fails.
bool fields_and_growth(int& ierr) {
    auto& fp = fldprops;
    setcondens(dcwdt_new, NXG, NXG, false, io_opts1.clineonly);
    calcfldtmax(fp.qobs, fp.pobs, fp.sarobs, fp.tinobs, fp.tminobs, fp.tmaxfld, fp.ssfld, io_opts1.clineonly);
    if (fp.ssfld <= 0) {
        ierr = FIELD_NOT_FOUND;
        return false;
    }
    growccn();
    if (odepars.istate != ODE_SUCCESS) {
        ierr = FIELD_ODE_FAILED;
        return false;
    }
    return true;
}

// `guess`: the uptake to start from (empty: the droplets' grown in the
// field before).
void couple_accurate(std::vector<double> guess, int maxiter, double ssatol, int& ierr, bool pr) {
    auto& fp = fldprops;
    // (a supersaturation tolerance of 1e-6 percentage points goes with 1e-5
    // of the uptake: the uptake lowers the peak by a tenth or less)
    const double rtol = std::max(g_uptake_rtol, 10 * ssatol);
    const int ni = cgridv.ni, nj = cgridv.njaer;
    const std::size_t n = static_cast<std::size_t>(std::max(0, ni - 1)) * static_cast<std::size_t>(std::max(0, nj - 1));
    auto at = [&](int i, int j) { return static_cast<std::size_t>(j - 2) * static_cast<std::size_t>(ni - 1) + (i - 2); };
    std::vector<double> s(n), r(n), s_last(n), r_last(n);
    std::vector<std::vector<double>> ds, dr;  // the last differences of sinks and of residuals
    auto dot = [n](const std::vector<double>& a, const std::vector<double>& b) {
        double t = 0;
        for (std::size_t k = 0; k < n; ++k) t += a[k] * b[k];
        return t;
    };
    for (int iter = 1; iter <= maxiter; ++iter) {
        if (iter == 1 && guess.size() == n) {
            s = std::move(guess);
        } else if (iter == 1) {
            // the uptake of the droplets grown in the field before
            for (int j = 2; j <= nj; ++j)
                for (int i = 2; i <= ni; ++i) s[at(i, j)] = fp.dcwdt(i, j);
        } else {
            // (r: the residual of s, from the step before)
            if (iter > 2) {
                std::vector<double> a(n), b(n);
                for (std::size_t k = 0; k < n; ++k) a[k] = s[k] - s_last[k], b[k] = r[k] - r_last[k];
                ds.push_back(std::move(a)), dr.push_back(std::move(b));
                if (static_cast<int>(ds.size()) > MIXING_DEPTH) ds.erase(ds.begin()), dr.erase(dr.begin());
            }
            s_last = s, r_last = r;
            // least squares: the combination gamma of the residuals'
            // differences nearest the residual
            const int m = static_cast<int>(dr.size());
            std::vector<double> g(static_cast<std::size_t>(m)), h(static_cast<std::size_t>(m * m));
            double trace = 0;
            for (int p = 0; p < m; ++p) {
                g[p] = dot(dr[p], r);
                for (int q = 0; q <= p; ++q) h[p * m + q] = h[q * m + p] = dot(dr[p], dr[q]);
                trace += h[p * m + p];
            }
            for (int p = 0; p < m; ++p) h[p * m + p] += 1e-12 * trace;
            if (m == 0 || !solve_small(h, g, m)) g.assign(static_cast<std::size_t>(m), 0.0);
            for (std::size_t k = 0; k < n; ++k) {
                double v = s[k] + r[k];
                for (int p = 0; p < m; ++p) v -= g[p] * (ds[p][k] + dr[p][k]);
                s[k] = v;
            }
        }
        for (int j = 2; j <= nj; ++j)
            for (int i = 2; i <= ni; ++i) dcwdt_new(i, j) = s[at(i, j)];
        if (!fields_and_growth(ierr)) return;
        if (pr) con(fformat("(A,I3,F8.5)", {"    Iter, SSfld:", iter, fp.ssfld}));
        double size = 0;
        for (int j = 2; j <= nj; ++j)
            for (int i = 2; i <= ni; ++i) {
                r[at(i, j)] = fp.dcwdt(i, j) - s[at(i, j)];
                size += fp.dcwdt(i, j) * fp.dcwdt(i, j);
            }
        if (dot(r, r) <= rtol * rtol * size) {
            g_settled_uptake = s;
            if (pr) conw({"  ... completed"});
            if (io_opts1.iprnt > 2) print_vapour_balance();
            return;
        }
    }
    ierr = DEPLETION_NOT_SETTLED;
    if (pr) conw({"  ... failed"});
}
}  // namespace

const std::vector<double>& settled_uptake() { return g_settled_uptake; }
void start_coupling_from(std::vector<double> uptake) { g_start_uptake = std::move(uptake); }
UptakeTolerance::UptakeTolerance(double rtol) : before(g_uptake_rtol) { g_uptake_rtol = rtol; }
UptakeTolerance::~UptakeTolerance() { g_uptake_rtol = before; }

bool alpha_budget_wanted() {
    for (const BudgetInput& b : BUDGET_INPUTS)
        if (io_opts1.*b.field > 0) return true;
    return false;
}

double effective_wall_temperature(double tmin, double tmax) {
    // the set value itself at the default efficiency 1, bit for bit
    return io_opts1.walleff == 1 ? tmax : tmin + io_opts1.walleff * (tmax - tmin);
}

void calcssflddepl(double& ssref, int& ierr, int maxiter, double ssrtol, double ssatol, double field_atol) {
    const bool pr = io_opts1.iprnt > 1;
    auto& fp = fldprops;
    ierr = FIELD_OK;
    if (pr) conw({" Starting supersaturation calculations"});
    // Particle-free fields.
    if (ssref < GIVEN_LIMIT) {  // SSREF_NONE: no particle-free field yet
        if (pr) conw({"  a) Calculating particle free fields"});
        setcondens(fp.dcwdt, NXG, NXG, true, io_opts1.clineonly);
        if (fp.ssobs < GIVEN_LIMIT) {
            fp.tmaxfld = effective_wall_temperature(fp.tminobs, fp.tmaxobs);
            calcfldtmax(fp.qobs, fp.pobs, fp.sarobs, fp.tinobs, fp.tminobs, fp.tmaxfld, fp.ssfld, io_opts1.clineonly);
        } else {
            fp.tmaxfld = -1;
            iterfldss(fp.qobs, fp.pobs, fp.sarobs, fp.tinobs, fp.tminobs, fp.ssobs, fp.ssfld, fp.tmaxfld,
                      io_opts1.clineonly, ssrtol, field_atol > 0 ? field_atol : ssatol, pr);
        }
        if (fp.ssfld <= 0) {
            if (pr) conw({"   ... failed"});
            ierr = FIELD_NOT_FOUND;
            return;
        }
        ssref = fp.ssfld;
        if (pr) con(fformat("(A,F8.5,F8.3)", {"   ... completed; SSfld & Tmax:", fp.ssfld, fp.tmaxfld}));
    } else if (pr) {
        con(fformat("(A,F8.5,F8.3)",
                    {"   a) Particle free fields from previous iteration; SSfld & Tmax:", fp.ssfld, fp.tmaxfld}));
    }
    // (ACCURATE=T with a first guess of the uptake: the droplets are grown
    // first in the field that the guess makes; a guess serves this call
    // alone, whatever becomes of it)
    std::vector<double> guess;
    guess.swap(g_start_uptake);
    const bool guessed = io_opts1.accurate && io_opts1.calcssdepl && maxiter > 0 &&
                         guess.size() == static_cast<std::size_t>(std::max(0, cgridv.ni - 1)) *
                                             static_cast<std::size_t>(std::max(0, cgridv.njaer - 1));
    if (!guessed) {
        guess.clear();
        growccn();
        if (odepars.istate != ODE_SUCCESS) {
            ierr = FIELD_ODE_FAILED;
            return;
        }
        if (!io_opts1.calcssdepl || maxiter == 0) return;
    }

    // Depletion: relaxed condensation rate as sink and latent-heat source.
    if (pr) conw({"  b) Calculating fields with particles"});
    if (io_opts1.accurate) {
        couple_accurate(std::move(guess), maxiter, ssatol, ierr, pr);
        return;
    }
    // The sink is relaxed, half the new rate and half the old.
    for (int iter = 1; iter <= maxiter; ++iter) {
        const double wn = iter == 1 ? 1.0 : 0.5;
        for (int j = 2; j <= cgridv.njaer; ++j) {
            for (int i = 2; i <= cgridv.ni; ++i) {
                dcwdt_new(i, j) = iter == 1 ? fp.dcwdt(i, j) : wn * fp.dcwdt(i, j) + (1 - wn) * dcwdt_old(i, j);
                dcwdt_old(i, j) = dcwdt_new(i, j);
            }
        }
        const double ss = fp.ssfld;
        if (!fields_and_growth(ierr)) return;
        if (pr) con(fformat("(A,I3,F8.5)", {"    Iter, SSfld:", iter, fp.ssfld}));
        if (std::fabs(fp.ssfld / ss - 1.0) <= ssrtol && std::fabs(fp.ssfld - ss) <= ssatol) {
            if (pr) conw({"  ... completed"});
            if (io_opts1.iprnt > 2) print_vapour_balance();
            return;
        }
    }
    ierr = DEPLETION_NOT_SETTLED;
    if (pr) conw({"  ... failed"});
}
