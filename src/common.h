// Options and OPC bins, centreline profile files, droplet statistics and the
// OPC spectrum, and the water-vapour depletion coupling of fields and growth.
#pragma once

#include <vector>
#include <string>

#include "records.h"

void readsetopts();
void readopcbins(const std::string& fname, int& n);
// The OPC bin limit file read ("" when none).
extern std::string opc_bin_file;

// The three centreline tables (supersaturation, droplet size, velocity).
constexpr const char* CENTRELINE_FILES[3] = {"CenterlineSS.txt", "CenterlineDaq.txt", "CenterlineU.txt"};

// Header row and run row of a centreline table for the current records;
// empty when the run has no such row.
struct TableLines {
    std::string header, row;
};
TableLines centreline_ss(int id);
TableLines centreline_daq(int id);
TableLines centreline_u(int id);
// Starts the file with the header (append 0) or appends the row.
void write_table(const std::string& name, int append, const TableLines& t);

void additouputs(int id, int appnd);
void savecenterliness(const std::string& name, int append, int id);
void savecenterlinedaq(const std::string& name, int append, int id);
void savecenterlineu(const std::string& name, int append, int id);

// The range of OPCDCUT= (m): the sizes an optical particle counter sizes.
constexpr double OPCDCUT_MIN = 1e-7, OPCDCUT_MAX = 2e-5;
// The range of OPCSCALE=: the counter's sizing scale g.
constexpr double OPCSCALE_MIN = 0.5, OPCSCALE_MAX = 2.0;

// Outlet droplet lists: diameters (m) and number concentrations (m-3).
using DropletList = Array1<double, MAXDAQ>;

// Collects the outlet droplets of all sections (outer) and trajectories
// j = 2..njaer (inner) into daqvec(1..n) and dnvec(1..n); returns n.
int gather_droplets(DropletList& daqvec, DropletList& dnvec);

// Number (ccn), mean diameter and standard deviation of the ndrops droplets
// npart[0..ndrops) of diameters dpart at or above the cut dcut (m).
void calcdstravg(const double* npart, const double* dpart, int ndrops, double dcut, double& ccn, double& davg,
                 double& sig);
void calcopcdistr(const double* npart, const double* dpart, int nmax, int n, double* opc);

// The counter's view of n droplets: each droplet spread over the OPC bins by
// a normal sizing response of standard deviation res (m) about its diameter
// (res = 0: the sharp bins of calcopcdistr); opc[0..nbopc-1) per bin, m-3.
void opc_response(const double* npart, const double* dpart, int n, double res, double* opc);
// The counter's estimator on a binned spectrum: over the bins whose lower
// limit is at or above dcut, their count (ccn), the count-weighted mean of
// their midpoints (davg) and its population standard deviation (sig).
void opc_statistics(const double* opc, double dcut, double& ccn, double& davg, double& sig);
// The diameters the counter reports for n droplets of diameters dpart: g D
// with the sizing scale g (OPCSCALE=); dpart itself at g = 1, else a scaled
// copy held in buf.
const double* counter_diameters(const double* dpart, int n, std::vector<double>& buf);
// The predicted ccn, davg and sig of the run's n droplets: exact
// (calcdstravg), or with OPCFIT=T as the counter reports them, from the
// spectrum it sees (kept in `spectrum`, nbopc - 1 bins, where given).
void droplet_statistics(const double* npart, const double* dpart, int n, double& ccn, double& davg, double& sig,
                        double* spectrum = nullptr);
void sortdrops(double* daq, double* dn, int n);

// Outcome of the field and depletion coupling (ierr of calcssflddepl).
enum FieldCode : int {
    FIELD_OK = 0,
    FIELD_NOT_FOUND = 1,        // a field could not be computed, or no wall temperature gives the target
    DEPLETION_NOT_SETTLED = 2,  // the supersaturation with droplets did not settle in maxiter couplings
    FIELD_ODE_FAILED = -1,      // the droplet growth failed (odepars.istate holds the integrator's code)
};

// Sentinel of ssref: no particle-free field yet (compute it first).
constexpr double SSREF_NONE = -999;

// Fields with the droplets' vapour uptake until the peak supersaturation
// settles: maxiter couplings at most, ssrtol relative and ssatol absolute
// (percentage points) tolerance, both of which must hold; maxiter 0: the
// droplets grown in the field as it stands, without coupling.
// field_atol, when positive, replaces ssatol for the particle-free field
// search alone.
void calcssflddepl(double& ssref, int& ierr, int maxiter, double ssrtol, double ssatol, double field_atol = 0);
// ACCURATE=T: the droplets' uptake (mol m-3 s-1 over the growth grid) of the
// last settled coupling, and a first guess of it for the next coupling to
// start from (empty: from the uptake of the droplets grown in the field as
// it stands). A guess saves couplings, not accuracy: the coupling settles
// to the same uptake from any start.
const std::vector<double>& settled_uptake();
void start_coupling_from(std::vector<double> uptake);
// The coupling settles when the uptake's residual is below this part of
// the uptake (rms over the grid): the mean diameter is then settled to some
// 0.05 of it.
constexpr double ACCURATE_UPTAKE_TOLERANCE = 1e-5;
// A looser settling for a scope (the scan of an alpha search, whose points
// only guide it).
struct UptakeTolerance {
    explicit UptakeTolerance(double rtol);
    ~UptakeTolerance();
    UptakeTolerance(const UptakeTolerance&) = delete;
    UptakeTolerance& operator=(const UptakeTolerance&) = delete;
    double before;
};
// The hot-end wall temperature (K) the inner wall sees when the set
// temperatures are tmin and tmax: tmin + WALLEFF= (tmax - tmin).
double effective_wall_temperature(double tmin, double tmax);

