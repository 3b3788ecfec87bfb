// Program options, the per-run centreline files, the condensed droplet
// statistics and the coupling loop that feeds the droplets' vapour uptake and
// latent heat back into the chamber fields until the supersaturation settles.
#include "common.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "alpha_budget.h"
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
                // the 8-letter key fills the key field: "=" in column 9
                if (val[0] != '=') fail();
                val = val.substr(1);
                logical(io_opts1.accurate);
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

void droplet_statistics(const double* npart, const double* dpart, int n, double& ccn, double& davg, double& sig,
                        double* spectrum) {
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
    growccn();
    if (odepars.istate != ODE_SUCCESS) {
        ierr = FIELD_ODE_FAILED;
        return;
    }
    if (!io_opts1.calcssdepl || maxiter == 0) return;

    // Depletion: relaxed condensation rate as sink and latent-heat source.
    if (pr) conw({"  b) Calculating fields with particles"});
    // The sink is relaxed, half the new rate and half the old. With
    // ACCURATE=T the weight w of the new rate follows the observed rate of
    // convergence q of the supersaturation: the uptake's own feedback is
    // g = 1 - (1 - q) / w, and w = 1 / (1 - g) would cancel it. Mostly the
    // feedback is weak (q near 1 - w, halving per coupling), and the
    // couplings a tight tolerance needs fall from some ten to a few.
    double w = io_opts1.accurate ? 1.0 : 0.5, step_before = 0;
    for (int iter = 1; iter <= maxiter; ++iter) {
        const double wn = iter == 1 ? 1.0 : w;
        for (int j = 2; j <= cgridv.njaer; ++j) {
            for (int i = 2; i <= cgridv.ni; ++i) {
                dcwdt_new(i, j) = iter == 1 ? fp.dcwdt(i, j) : wn * fp.dcwdt(i, j) + (1 - wn) * dcwdt_old(i, j);
                dcwdt_old(i, j) = dcwdt_new(i, j);
            }
        }
        setcondens(dcwdt_new, NXG, NXG, false, io_opts1.clineonly);
        double ss = fp.ssfld;
        calcfldtmax(fp.qobs, fp.pobs, fp.sarobs, fp.tinobs, fp.tminobs, fp.tmaxfld, fp.ssfld, io_opts1.clineonly);
        if (fp.ssfld <= 0) {
            ierr = FIELD_NOT_FOUND;
            return;
        }
        growccn();
        if (odepars.istate != ODE_SUCCESS) {
            ierr = FIELD_ODE_FAILED;
            return;
        }
        if (pr) con(fformat("(A,I3,F8.5)", {"    Iter, SSfld:", iter, fp.ssfld}));
        // (ACCURATE=T: the distance to the settled supersaturation is the
        // rest of the geometric series the last two steps make, q step /
        // (1 - q). The first coupling's sink is the droplets' grown in the
        // field before, so its step is a step of the same map as the next)
        double left = INFINITY;
        if (io_opts1.accurate) {
            const double step = fp.ssfld - ss;
            if (iter >= 2 && step_before != 0 && std::fabs(step) > 1e-9) {
                const double q = step / step_before;
                if (q < 1) {  // converging, or oscillating: the feedback is measurable
                    const double g = 1 - (1 - q) / wn;
                    w = std::clamp(1 / (1 - g), 0.2, 1.0);
                    left = std::fabs(step * q / (1 - q));
                }
            }
            step_before = step;
        }
        if (std::fabs(fp.ssfld / ss - 1.0) <= ssrtol && std::min(std::fabs(fp.ssfld - ss), left) <= ssatol) {
            if (pr) conw({"  ... completed"});
            if (io_opts1.iprnt > 2) print_vapour_balance();
            return;
        }
    }
    ierr = DEPLETION_NOT_SETTLED;
    if (pr) conw({"  ... failed"});
}
