// Chamber settings file, set-up of the column (inlet streams, grid, wall and
// inlet values, initial fields), gas properties and the boundary treatment
// of the momentum, pressure-correction, heat and vapour equations.
#pragma once

#include <string>

#include "records.h"

// Reads the 31-line chamber settings file (when it exists) and echoes it.
void input(const std::string& probfil);

void init1();  // inlet stream velocities, sample-stream radius, grid, geometry
void init2();  // wall row and inlet column
void init3();  // initial interior fields
void init4();  // properties, inlet flow integrals, residual normalisers
void props();  // gas properties from temperature and pressure

void modu();
void modv();
void modp();
// Boundary treatment and sources of the heat and vapour equations assembled in `a`.
void modt(CCoef& a = ccoef);
void modc(CCoef& a = ccoef);

// Vapour equation in mass fraction (option VAPFRAC=): the carried variable is
// c rhoref / rho, rho the local air density, rhoref that of the inlet aerosol
// stream. vapour_carried(true) turns the molar concentration field into it,
// (false) back.
double vapour_reference_density();
void vapour_carried(bool to_carried);

// False when the last geometry set-up could not be built (empty radial zone,
// non-positive flow or flow ratio, too few nodes); the outer iteration then
// reports the calculation as not converged.
bool setup_ok();

// Saturation vapour concentration of water at temperature t, mol/m3.
double csat(double t);

// Air density at node (i, j) from its own temperature and pressure, kg/m3.
double node_air_density(int i, int j);
