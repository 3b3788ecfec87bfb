// Console dialogue and batch frame: banner, run-file name, mode from the
// extension, side files beside the run file; the per-run loops of growth and
// alpha batches with their result tables and failed-runs log.
#include "main_driver.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <iostream>
#include <vector>

#include "CALCALPHA_DEPL.h"
#include "CFD_PROBd.h"
#include "common.h"
#include "console.h"
#include "inprun_alpha.h"
#include "inprun_growth.h"
#include "records.h"
#include "textfile.h"

namespace {

// ------------------------------------------------------ shared driver state

struct DriverState {
    int irun = 0, ngood = 0, nfail = 0;
    int ndout = 0;
    std::string fmtstr;
};

Array1<double, MAXDAQ> daqvec, dnvec, opc;

// Moves a given maximum temperature out of the supersaturation entry.
void split_ss_tmax() {
    if (fldprops.ssobs > 273.15) {
        fldprops.tmaxobs = fldprops.ssobs;
        fldprops.ssobs = -1000;
    } else {
        fldprops.tmaxobs = -1000;
    }
}

// Checks and echo; the first run of a batch asks for confirmation.
void check_and_echo(const DriverState& st, int id) {
    int i = 0;
    testinputs(i);
    if (i != 0 && st.irun == 0) {
        conw({});
        conw({"Stop calculations?"});
        pause_program();
    }
    if (st.irun == 0 || io_opts1.iprnt > 0) {
        printinputs(id);
        if (st.irun == 0) pause_program();
    }
}

// Gathers the outlet droplets of all sections and trajectories and condenses
// them into statistics, OPC spectrum and the (sorted) per-droplet list.
void condense_droplets(const DriverState& st) {
    int k = gather_droplets(daqvec.data(), dnvec.data());
    // A run with fewer droplets than the batch's list length writes zeros.
    for (int m = k + 1; m <= st.ndout; ++m) daqvec(m) = dnvec(m) = 0;
    calcdstravg(dnvec.data(), daqvec.data(), k, io_opts1.opcdcut, aerparsaq.ccnp, aerparsaq.davgp, aerparsaq.sigp);
    if (io_opts1.nopc > 0) calcopcdistr(dnvec.data(), daqvec.data(), MAXDAQ, k, opc.data());
    if (st.ndout > 0 && io_opts1.sortdaqout) sortdrops(daqvec.data(), dnvec.data(), std::min(st.ndout, k));
}

std::string count_field(int n) { return n <= 9999 ? fmt_i(n, 4) : std::to_string(n); }

// Result-line format: the base columns, then the droplet list and the OPC
// spectrum with run-time repeat counts.
std::string result_format(const std::string& tmpstr, int ndout, int nopc) {
    if (ndout > 0 && nopc > 0)
        return tmpstr + "," + count_field(2 * ndout) + "E15.7E2,I4," + count_field(nopc) + "E15.7E2)";
    if (ndout > 0) return tmpstr + "," + count_field(2 * ndout) + "E15.7E2,I4)";
    if (nopc > 0) return tmpstr + ",I4," + count_field(nopc) + "E15.7E2)";
    return tmpstr + ",I4)";
}

// Appends one result line (the file is created with its header at the first
// successful run) and closes the file again. A line that does not reach the
// disk whole stops the batch: a result is never counted as good unwritten.
void write_result(const std::string& outfil, DriverState& st, bool sskind, const std::string& header_ss,
                  const std::string& header_t, const std::string& base_ss, const std::string& base_t,
                  std::vector<FArg> values) {
    std::string name = trim_right(outfil);
    std::string text;
    if (st.ngood == 1) {
        text = listw({"November 29, 2011 version: \"" + (sskind ? header_ss : header_t)}) + "\n";
        st.fmtstr = result_format(sskind ? base_ss : base_t, st.ndout, io_opts1.nopc);
    }
    values.emplace_back(st.ndout);
    for (int k = 1; k <= st.ndout; ++k) values.emplace_back(dnvec(k) * 1e-6);
    for (int k = 1; k <= st.ndout; ++k) values.emplace_back(daqvec(k) * 1e6);
    values.emplace_back(io_opts1.nopc);
    for (int k = 1; k <= io_opts1.nopc; ++k) values.emplace_back(opc(k) * 1e-6);
    text += fformat(st.fmtstr, values);
    write_lines_checked(name, st.ngood == 1 ? "w" : "a", text);
}

void fix_ndout(DriverState& st) {
    if (st.ngood != 1) return;
    long n = static_cast<long>(cgridv.njaer - 1) * aerparsd.nsec;
    st.ndout = n <= io_opts1.maxdaqout ? static_cast<int>(n) : 0;
}

void end_of_runs(const DriverState& st) {
    close_unit(RUN_UNIT);
    conw({"End of runs - Normal Termination"});
    conw({" Good runs:  ", st.ngood});
    conw({" Failed runs:", st.nfail});
    log_line(listw({" Good runs:  ", st.ngood}));
    log_line(listw({" Failed runs:", st.nfail}));
}

// The first value columns shared by both result tables.
std::vector<FArg> condition_columns(int id, double sref) {
    if (fldprops.ssobs <= -100) fldprops.ssobs = fldprops.tmaxobs;
    return {id,
            fldprops.ssobs,
            sref,
            fldprops.ssfld,
            fldprops.tmaxfld,
            fldprops.tminobs,
            fldprops.tinobs,
            fldprops.pobs / 100.0,
            fldprops.qobs * 60000.0,
            fldprops.sarobs};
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

// Logs a computed run whose results are not all finite as failed.
bool reject_nonfinite(DriverState& st, int id, double sref) {
    std::string what = nonfinite_result(sref);
    if (what.empty()) return false;
    conw({"Result not finite: " + what});
    log_line(run_log("(A4,I5,A)", id, " failed: result not finite (" + what + ")"));
    ++st.nfail;
    return true;
}

}  // namespace

// ------------------------------------------------------------- growth runs

void growthmain(const std::string& outfil) {
    DriverState st;
    int eof = 0, id = 0, unit = RUN_UNIT;
    for (;;) {
        inprungrowth(eof, unit, id);
        if (eof != 0) break;
        split_ss_tmax();
        check_and_echo(st, id);
        ++st.irun;
        run_banner(st.irun, id, true);
        rewind_solver_msgs();
        double ssref = -999;
        int ierr = 0;
        calcssflddepl(ssref, ierr, 40, 1.0, 0.0001);
        if (ierr != 0) {
            if (ierr == 1) {
                conw({"Failed to calculate supersaturation field!"});
                log_line(run_log("(A4,I5,A)", id, " failed: CFD model failed"));
            } else if (ierr >= 2) {
                conw({"Failed to find field to match with given SSmax!"});
                log_line(run_log("(A4,I5,A)", id, " failed: could not find Tmax for given SSmax"));
            } else {
                conw({"Solver state:", odepars.istate});
                log_line(fformat("(A4,I5,A,I2)", {"Run ", id, " failed: ODE solver error, ISTATE=", odepars.istate}));
            }
            ++st.nfail;
            continue;
        }
        if (reject_nonfinite(st, id, ssref)) continue;
        ++st.ngood;
        fix_ndout(st);
        additouputs(id, st.ngood > 1 ? 1 : 0);
        condense_droplets(st);
        con(fformat("(A,2E11.3E2)", {"  ...completed, final CCNp & DAVGp:", aerparsaq.ccnp, aerparsaq.davgp}));
        bool sskind = fldprops.ssobs > -100;  // the run gave a supersaturation
        std::vector<FArg> v = condition_columns(id, ssref);
        v.insert(v.end(), {aerparsaq.ccnp * 1e-6, aerparsaq.davgp * 1e6, aerparsaq.sigp * 1e6});
        write_result(outfil, st, sskind,
                     "RunID, So (%), Sref (%), Sp (%), Tmax (K), Tmin (K), Tin (K), P (mbar), Q (L/min), SAR, "
                     "CCN (1/cm3), DAVG (um), SIG (um), NSEC, NSEC x DN (1/cm3), NSEC x DAQ (um), NOPC, "
                     "NOPC x DN (1/cm3)",
                     "RunID, Tmaxo (K), Sref (%), Sp (%), Tmaxp (K), Tmin (K), Tin (K), P (mbar), Q (L/min), SAR, "
                     "CCN (1/cm3), DAVG (um), SIG (um), NSEC, NSEC x DN (1/cm3), NSEC x DAQ (um), NOPC, "
                     "NOPC x DN (1/cm3)",
                     "(1X,I6,3F10.6,4F10.4,2F9.4,3E15.7E2,I4", "(1X,I6,F10.4,2F10.6,4F10.4,2F9.4,3E15.7E2,I4", v);
    }
    end_of_runs(st);
}

// -------------------------------------------------------------- alpha runs

void alphamain(const std::string& outfil) {
    if (io_opts1.opt_iof > 0) {
        errno = 0;
        iodat_file = std::fopen(IODAT_NAME, "w");
        if (!iodat_file) stop_write_failure(IODAT_NAME, errno);
        put_line_checked(iodat_file, IODAT_NAME,
                         "%  ID    alpha       error        CCNo   DAVGo        CCNp   DAVGp         CNo CN DAVG");
    }
    DriverState st;
    int eof = 0, id = 0, unit = RUN_UNIT;
    for (;;) {
        inprunalpha(eof, unit, id);
        if (eof != 0) break;
        split_ss_tmax();
        check_and_echo(st, id);
        ++st.irun;
        run_banner(st.irun, id, false);
        double ss = 0, errdist = 0;
        int iaerr = 0;
        calcalpha_md(ss, errdist, iaerr, id);
        auto& aq = aerparsaq;
        if (iaerr != 0) {
            switch (iaerr) {
            case -1:
                conw({"Iteration failed: ODE solver error during the last iteration"});
                log_line(run_log("(A4,I5,A)", id, " failed: ODE solver error during the last iteration"));
                break;
            case 1:
                conw({"Iteration failed: no droplets or dry particles observed"});
                conw({"  CCNo,NTDRY:", aq.ccno, aerparsd.ntdry});
                log_line(fformat("(A4,I5,A,2E15.7E2)", {"Run ", id, " failed: no droplets or dry particles observed (CCN,Ntot)",
                                                          aq.ccno, aerparsd.ntdry}));
                break;
            case 2:
            case 3: {
                const char* what = iaerr == 2 ? "larger" : "smaller";
                conw({std::string("Iteration failed: droplets always ") + what + " than seen in OPC"});
                conw({"  DAVGo,DAVGp:", aq.davgo, aq.davgp});
                log_line(fformat("(A4,I5,A,2F10.4)", {"Run ", id,
                                                       std::string(" failed: droplets always ") + what +
                                                           " than seen in OPC (obs, pred): ",
                                                       aq.davgo * 1e6, aq.davgp * 1e6}));
                break;
            }
            case 4:
                conw({"Iteration failed: no convergence"});
                log_line(run_log("(A4,I5,A)", id, " failed: no convergence"));
                break;
            default:
                conw({"Iteration failed: field not found"});
                log_line(run_log("(A4,I5,A)", id, " failed: field not found"));
                break;
            }
            ++st.nfail;
            continue;
        }
        if (reject_nonfinite(st, id, ss)) continue;
        ++st.ngood;
        fix_ndout(st);
        // the centreline files start anew with the first successful run
        additouputs(id, st.ngood > 1 ? 1 : 0);
        condense_droplets(st);
        con(fformat("(A,3F8.4)",
                    {"  ...completed, final DAVGo, DAVGp and alpha:", aq.davgo * 1e6, aq.davgp * 1e6, modelio.alphak}));
        bool sskind = fldprops.ssobs > -100;  // the run gave a supersaturation
        std::vector<FArg> v = condition_columns(id, ss);
        v.insert(v.end(), {aq.ccno * 1e-6, aq.ccnp * 1e-6, aq.davgo * 1e6, aq.davgp * 1e6, aq.sigo * 1e6,
                           aq.sigp * 1e6, modelio.alphak});
        write_result(outfil, st, sskind,
                     "RunID, So (%), Sref (%), Sp (%), Tmax (K), Tmin (K), Tin (K), P (mbar), Q (L/min), SAR, "
                     "CCNo (1/cm3), CCNp (1/cm3), DAVGo (um), DAVGp (um), SIGo (um), SIGp (um), Alpha, NSEC, "
                     "NSEC x DN (1/cm3), NSEC x DAQ (um), NOPC, NOPC x DN (1/cm3)",
                     "RunID, Tmaxo (K), Sref (%), Sp (%), Tmaxp (K), Tmin (K), Tin (K), P (mbar), Q (L/min), SAR, "
                     "CCNo (1/cm3), CCNp (1/cm3), DAVGo (um), DAVGp (um), SIGo (um), SIGp (um), Alpha, NSEC, "
                     "NSEC x DN (1/cm3), NSEC x DAQ (um), NOPC, NOPC x DN (1/cm3)",
                     "(1X,I6,3F10.6,4F10.4,2F9.4,6E15.7E2,F9.5,I4",
                     "(1X,I6,F10.4,2F10.6,4F10.4,2F9.4,6E15.7E2,F9.5,I4", v);
    }
    end_of_runs(st);
    if (iodat_file) {
        std::FILE* f = iodat_file;
        iodat_file = nullptr;
        errno = 0;
        if (std::fclose(f) != 0) stop_write_failure(IODAT_NAME, errno);
    }
}

// ------------------------------------------------------ input checks, echo

void testinputs(int& istat) {
    const auto& fp = fldprops;
    const auto& ad = aerparsd;
    istat = 1;
    double q = fp.qobs, p = fp.pobs, sar = fp.sarobs, tin = fp.tinobs, tmin = fp.tminobs;
    double ss = fp.ssobs, tmax = fp.tmaxobs;
    bool ok1 = 1e-6 < q && q <= 0.0001 && 1000 < p && p <= 200000 && 2 < sar && sar <= 15 && 273.15 < tmin &&
               tmin <= 373.15 && std::fabs(tin - tmin) <= 10;
    if (ss > -100) ok1 = ok1 && 0.001 < ss && ss <= 4;
    if (tmax > -100) ok1 = ok1 && tmin <= tmax && tmax <= 373.15;
    if (ss <= 0 && tmax <= 0) ok1 = false;
    if (!ok1) {
        conw({"  Q (m3/s): ", q});
        conw({"  P (Pa):   ", p});
        conw({"  SAR:      ", sar});
        conw({"  Tinlet:   ", tin});
        conw({"  Tcool (K):", tmin});
        if (ss > -100) conw({"  SS (%):   ", ss});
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
    istat = 0;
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

int run_program() {
    banner();
    conw({"Run file (growth=*.ion or alpha=*.inp)?"});
    std::cout.flush();
    std::string answer;
    if (!std::getline(std::cin, answer)) stop_program("No run file name given (end of input) - Abort.");
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    std::string runfil = trim_right(answer);
    if (!file_exists(runfil)) stop_program("Run file doesn't exist - Abort.");

    std::size_t pos = runfil.find(".ion");
    if (pos != std::string::npos) {
        io_opts1.alphacalc = 0;
    } else {
        pos = runfil.find(".inp");
        if (pos == std::string::npos) stop_program("Unknown file type: *.ion or *.inp expected!");
        io_opts1.alphacalc = 1;
    }
    std::string prefix = runfil.substr(0, pos + 1);  // up to and including the dot
    if (!unit_in(RUN_UNIT).open(runfil)) stop_program("Run file " + runfil + " cannot be opened - Abort.");

    std::clock_t tstart = std::clock();
    readsetopts();
    std::string setfile = "settings.inp";
    input(setfile);

    std::string outfil = prefix + "log";
    errno = 0;
    failed_log = std::fopen(outfil.c_str(), "w");
    if (!failed_log) stop_write_failure(outfil, errno);
    failed_log_name = outfil;
    log_line(listw({"A log file containing a list of failed runs"}));
    std::string solverfil = prefix + "run";
    solver_msgs = std::fopen(solverfil.c_str(), "w+");
    if (!solver_msgs) stop_program("Cannot create the solver message file " + solverfil + " - Abort.");
    outfil = prefix + "res";

    if (io_opts1.alphacalc != 0) alphamain(outfil);
    else growthmain(outfil);

    std::FILE* log = failed_log;
    failed_log = nullptr;
    errno = 0;
    if (std::fclose(log) != 0) stop_write_failure(failed_log_name, errno);
    std::fclose(solver_msgs);
    solver_msgs = nullptr;
    delete_file(solverfil);

    std::clock_t tstop = std::clock();
    print_total_time(static_cast<double>(tstop - tstart) / CLOCKS_PER_SEC);
    return 0;
}

}  // namespace

int ccn_main() {
    try {
        return run_program();
    } catch (const ProgramStop& s) {
        std::cout.flush();
        if (!s.msg.empty()) std::cerr << "STOP: " << s.msg << std::endl;
        if (failed_log) std::fflush(failed_log);
        if (solver_msgs) std::fflush(solver_msgs);
        return s.status;
    } catch (const std::exception& e) {
        // a fault of the program itself (never expected): say so, fail loudly
        std::cout.flush();
        std::cerr << "STOP: internal error: " << e.what() << std::endl;
        return 4;
    }
}
