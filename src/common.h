// Options and OPC bins, centreline profile files, droplet statistics and the
// OPC spectrum, and the water-vapour depletion coupling of fields and growth.
#pragma once

#include <string>

#include "records.h"

void readsetopts();
void readopcbins(const std::string& fname, int& n);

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
