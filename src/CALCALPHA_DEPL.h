// Search of the water-vapour uptake coefficient alpha whose predicted mean
// droplet diameter matches the observed one.
#pragma once

#include <cstdio>

// Iteration file "iodat.tmp" of the alpha driver; null when not written.
extern std::FILE* iodat_file;
// Name of the iteration file (working directory).
constexpr const char* IODAT_NAME = "iodat.tmp";

void calcs(double x, double& y, double& ss, int& iaerr, int idnro, int level);
void calcalpha_md(double& ss, double& errdist, int& iaerr, int idnro);

// Number of evaluations made by calcs since program start.
long alpha_evaluations();
