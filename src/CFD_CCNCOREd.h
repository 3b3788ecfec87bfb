// Finite-volume core of the chamber model: grid geometry, the discretised
// transport equations (momentum, pressure correction, heat, water vapour),
// the linear solvers and the outer iteration.
#pragma once

#include "records.h"

void grid1(FArr1& x, int ii, double xstart, double xlength, int istart, int iend);
void geom();

// Coefficients (ccoef an..aw, su, sp, du or dv) of the axial and radial
// momentum equations from the current fields, boundary conditions included.
void assemble_u();
void assemble_v();
void calcu();
void calcv();
void calcp();

// Face areas (per radian, m2) and face densities (kg/m3) of scalar cell (i, j).
struct ScalarCellFaces {
    double arean, areas, areaew, denn, dens, dene, denw;
};
ScalarCellFaces scalar_cell_faces(int i, int j);
// Net mass outflow of scalar cell (i, j) with the current velocities, kg/s per radian.
double cell_mass_imbalance(const ScalarCellFaces& f, int i, int j);
// Residual of cell (i, j) of the equation assembled in ccoef, with the current field.
double cell_residual(const FArr2& phi, int i, int j);
void calct();
void calcc();

// The strongly implicit procedure's parameter on the accurate path
// (ACCURATE=T), where the default's is 0.8: its incomplete factorisation
// then follows the smooth fields of this column more closely, and each
// solver iteration gains more (8 % fewer instructions for a budget; the
// guard against an uphill step still sets it to 0 for good).
constexpr double ACCURATE_SIP_ALPHA = 0.95;

void adisol(int istart, int jstart, int iend, int jend, FArr2& phi, int liter, double sor);
void lisoli(int istart, int jstart, int iend, int jend, FArr2& phi);
void lisolj(int istart, int jstart, int iend, int jend, FArr2& phi);
void simsol(int istart, int jstart, int iend, int jend, FArr2& phi, int iter);

void contro();
