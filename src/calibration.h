// Calibration of the column with size-selected particles of a known
// hygroscopicity (ammonium sulphate): for every instrument setting, the
// thermal efficiency eta of the wall (the inner wall sees eta times the set
// temperature difference) at which the model's activation diameter equals
// the observed one, with bounds from the observation's and kappa's errors,
// and the supersaturations that follow.
#pragma once

#include <string>
#include <vector>

// One record of a calibration file: an instrument setting and its observed
// activation diameter.
struct CalRecord {
    int id = 0;
    double q_lmin = 0, p_mbar = 0, sar = 0;  // flow rate (L/min), pressure (mbar), sheath-to-aerosol ratio
    double tin = 0, tmin = 0, tmax = 0;      // inlet and set wall temperatures at both ends, K
    double kappa = 0, kappa_err = 0;         // the reference aerosol's hygroscopicity and its absolute error
    double d50_nm = 0, d50_err_nm = 0;       // observed activation diameter and its standard error, nm
    int line = 0;                            // line in the file
    // The reference aerosol's droplets, where the record carries them: a dry
    // diameter of the scan well above d50 (nm), the mean droplet diameter
    // the counter reports for it and that mean's standard error (um).
    bool drops = false;
    double dd_nm = 0, davgo_um = 0, davgo_err_um = 0;
};

// Reads a calibration file: a header line, then one record per line
// (RunID Q P SAR Tin Tmin Tmax kappa kappa_err d50 d50_err, optionally
// followed by Dd DAVGo DAVGo_err; blanks or commas). Lines that do not start with an integer are skipped; a line that
// does but is no valid record stops the program with a message naming it.
std::vector<CalRecord> read_calibration_file(const std::string& path);

// The model's activation diameter: the dry diameter at which half of the
// particles, counted number-weighted over the sample stream's trajectories,
// leave the column larger than the counter's cut (OPCDCUT=), on the
// particle-free field with the hot-end wall at tmin + eta (tmax - tmin).
struct Activation {
    bool ok = false;   // false: no field, or the growth failed
    double d50 = 0;    // m; +inf when fewer than half activate at any size tried, 0 when half do at the smallest
    double sref = 0;   // the field's peak supersaturation, %
};
// The cut is the counter's (OPCDCUT=), sized with the sizing scale
// OPCSCALE= in force: a droplet counts when g D reaches it.
Activation model_activation(const CalRecord& r, double eta, double kappa);

// The mean droplet diameter (um) the counter reports for the record's
// droplets of dry diameter dd_nm, grown at uptake coefficient alpha on the
// particle-free field at efficiency eta and sized with scale g, as a batch
// reports DAVG (OPCFIT=, OPCRES=, OPCDCUT= in force); NaN when the field or
// the growth fails or no droplet is counted.
struct ReferenceDroplets {
    bool ok = false;
    std::vector<double> d, n;  // the droplets' true diameters (m) and numbers
};
ReferenceDroplets reference_droplets(const CalRecord& r, double eta, double kappa, double alpha);
double reported_davg_um(const ReferenceDroplets& drops, double g);

// Critical supersaturation (%) of a dry particle of diameter ddry (m) and
// hygroscopicity kappa at temperature t (K), kappa-Koehler theory.
double kohler_critical_ss(double ddry, double kappa, double t);

// How a search for eta ended.
enum CalFlag : int {
    CAL_FOUND = 0,
    CAL_OUT_OF_RANGE = 1,  // the observation is not reached for eta in (0, 1.5]: eta is that end, flagged
    CAL_FAILED = 2,        // a field or a growth could not be computed
    CAL_WIDENED = 3,       // a bound widened to contain the single-source bounds
    CAL_NO_DROPLETS = 4,   // (the sizing scale) the record carries no droplets: OPCSCALE= as given
};

struct CalResult {
    double eta = 0, eta_lo = 0, eta_hi = 0;
    int flag = CAL_FAILED, flag_lo = CAL_FAILED, flag_hi = CAL_FAILED;
    // the counter's sizing scale and its bounds (records with droplets);
    // the mean diameter the model's counter reports at eta and g, um
    double g = 1, g_lo = 1, g_hi = 1;
    int flag_g = CAL_NO_DROPLETS, flag_g_lo = CAL_NO_DROPLETS, flag_g_hi = CAL_NO_DROPLETS;
    double davg_model_um = -1;
    // what a batch's sizing takes from it: the scale's relative error from
    // DAVGo's alone (eta's own error goes with the supersaturation's), and
    // ln g's shift over the reference's alpha range (ALPHAREF=)
    double g_own = 0, g_ref = 0;
    double sref = 0, sref_lo = 0, sref_hi = 0;  // % at eta, eta_lo, eta_hi
    double ss_kohler = 0;                       // %, of the observed d50 at the inlet temperature
    double d50_model_nm = 0;                    // the model's activation diameter at eta
    double sref_at_mean = 0;                    // % at the group's mean eta (the summary)
    long evaluations = 0;
};
// Thermal efficiency of one record: eta from d50; eta_lo and eta_hi from
// d50 -+ its error and kappa -+ its error together, widened to contain the
// ranges of each alone. A record with droplets fits eta and the counter's
// sizing scale g together (the cut is sized by the same counter), with the
// reference's alpha at the upper end of ALPHAREF= and both bounds from
// every source together (d50, kappa, DAVGo, the reference's alpha over
// ALPHAREF=), widened to contain each alone.
CalResult calibrate_record(const CalRecord& r);

// `ccnmodel calibrate CALFILE`: reads the options and settings files of the
// working directory, calibrates every record and writes PREFIX.cal; returns
// the exit status.
int run_calibration(const std::string& calfile);

// The name of the calibration file's side file.
std::string calibration_output_name(const std::string& calfile);
