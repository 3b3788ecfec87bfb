// Options and OPC bins, centreline profile files, droplet statistics and the
// OPC spectrum, and the water-vapour depletion coupling of fields and growth.
#pragma once

#include <string>

#include "records.h"

void readsetopts();
void readopcbins(const std::string& fname, int& n);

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

// Collects the outlet droplets of all sections (outer) and trajectories
// j = 2..njaer (inner) into a diameter and a number list; returns the count.
int gather_droplets(double* daqvec, double* dnvec);

void calcdstravg(const double* npart, const double* dpart, int nsec, double dcut, double& ccn, double& davg,
                 double& sig);
void calcopcdistr(const double* npart, const double* dpart, int nmax, int n, double* opc);
void sortdrops(double* daq, double* dn, int n);

void calcssflddepl(double& ssref, int& ierr, int maxiter, double ssrtol, double ssatol);
