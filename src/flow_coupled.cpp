// Coupled velocity-pressure step of the flow model.
//
// The segregated pressure correction converges slowly in this column: the
// cells are long and thin, radial viscous diffusion dominates every
// momentum diagonal, and the slowest velocity modes (smooth across the
// radius) are damped by the implicit under-relaxation only by about
// lambda/(lambda + 1/urf - 1) per iteration, with lambda ~ (pi dy/R)^2.
// Solving both momentum equations and continuity together removes that
// limit: each outer iteration solves the linearised (Picard) system
//
//   [ A_u  0    G_u ] [du]   [R_u]
//   [ 0    A_v  G_v ] [dv] = [R_v]
//   [ D_u  D_v  0   ] [dp]   [-m ]
//
// for the corrections, where A are the momentum coefficients exactly as
// assembled for the segregated solver (hybrid convection, viscous stress,
// wall friction, buoyancy), G the pressure-force areas, D the face mass
// fluxes per unit velocity and R, m the residuals of the current fields.
// The fixed point is therefore the same discrete solution. The matrix
// changes little from one iteration to the next, so its factorisation is
// kept (a chord iteration) and renewed only when the residuals stop
// falling quickly.
#include "flow_coupled.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <suitesparse/umfpack.h>

#include "CFD_CCNCOREd.h"
#include "records.h"

namespace {

// Unknown numbering: axial-velocity faces (i = 3..nim1, j = 2..njm1), then
// radial-velocity faces (i = 2..nim1, j = 3..njm1), then pressure nodes
// (i = 2..nim1, j = 2..njm1), the radial index running fastest.
struct Numbering {
    int njm1 = 0, nu = 0, nv = 0, np = 0;
    Numbering(int nim1, int njm1_) : njm1(njm1_) {
        nu = (nim1 - 2) * (njm1 - 1);
        nv = (nim1 - 1) * (njm1 - 2);
        np = (nim1 - 1) * (njm1 - 1);
    }
    int u(int i, int j) const { return (i - 3) * (njm1 - 1) + (j - 2); }
    int v(int i, int j) const { return nu + (i - 2) * (njm1 - 2) + (j - 3); }
    int p(int i, int j) const { return nu + nv + (i - 2) * (njm1 - 1) + (j - 2); }
    int n() const { return nu + nv + np; }
};

// Momentum rows of one velocity component, kept from its assembly: the
// solved faces (is..ie, js..je), the offset (di, dj) from a face's
// downstream pressure node to its upstream one, and the coefficients.
struct MomentumRows {
    int is, js, ie, je, di, dj;
    std::vector<double> an, as, ae, aw, ap, area;
};

// The kept factorisation and what decides its renewal.
struct Kept {
    int ni = -1, nj = -1;                // grid of the symbolic analysis
    void* symbolic = nullptr;
    void* numeric = nullptr;
    std::vector<int> ti, tj, map;          // matrix as triplets (row, column, value)
    std::vector<double> tx;
    std::vector<int> col_start, row_index;  // the same by columns
    std::vector<double> value;
    bool fast_since_factor = false;  // a quickly contracting step since the last factorisation
    double last_residual = 0;        // largest normalised flow residual of the previous step
    CoupledFlowStats stats;
    ~Kept() { release(); }
    void release() {
        if (numeric) umfpack_di_free_numeric(&numeric);
        if (symbolic) umfpack_di_free_symbolic(&symbolic);
        numeric = symbolic = nullptr;
        ni = nj = -1;
    }
};
Kept kept;

MomentumRows urows{3, 2, 0, 0, 1, 0, {}, {}, {}, {}, {}, {}};  // axial faces, pressure force along i
MomentumRows vrows{2, 3, 0, 0, 0, 1, {}, {}, {}, {}, {}, {}};  // radial faces, pressure force along j
std::vector<double> rhs, sol;

// A step whose residual falls by less than this factor counts as slow; a
// slow step after a fast one renews the factorisation.
constexpr double SLOW_CONTRACTION = 0.5;

// Keeps the assembled coefficients of the faces of `r` (up to ie, je), puts
// the residual of every face with the current field into the right-hand
// side at the face's unknown number, and returns the sum of the residual
// magnitudes.
template <class Index>
double momentum_residuals(MomentumRows& r, const FArr2& phi, const FArr2& area, int ie, int je, Index index) {
    auto& a = ccoef;
    r.ie = ie;
    r.je = je;
    std::size_t n = std::size_t(ie - r.is + 1) * std::size_t(je - r.js + 1);
    for (auto* v : {&r.an, &r.as, &r.ae, &r.aw, &r.ap, &r.area}) v->resize(n);
    double sum = 0;
    std::size_t k = 0;
    for (int i = r.is; i <= ie; ++i) {
        for (int j = r.js; j <= je; ++j, ++k) {
            double ap = a.an(i, j) + a.as(i, j) + a.ae(i, j) + a.aw(i, j) - a.sp(i, j);
            a.ap(i, j) = ap;
            double res = cell_residual(phi, i, j);
            rhs[index(i, j)] = res;
            sum += std::fabs(res);
            r.an[k] = a.an(i, j);
            r.as[k] = a.as(i, j);
            r.ae[k] = a.ae(i, j);
            r.aw[k] = a.aw(i, j);
            r.ap[k] = ap;
            r.area[k] = area(i, j);
        }
    }
    return sum;
}

void add(int row, int col, double val) {
    kept.ti.push_back(row);
    kept.tj.push_back(col);
    kept.tx.push_back(val);
}

// Momentum rows: ap du_P - sum anb du_nb + area (dp_P - dp_upstream) = residual;
// neighbours outside the solved faces are boundary faces, not corrected.
template <class Index>
void add_momentum_rows(const MomentumRows& r, const Numbering& m, Index index) {
    std::size_t k = 0;
    for (int i = r.is; i <= r.ie; ++i) {
        for (int j = r.js; j <= r.je; ++j, ++k) {
            int row = index(i, j);
            add(row, row, r.ap[k]);
            if (j < r.je) add(row, index(i, j + 1), -r.an[k]);
            if (j > r.js) add(row, index(i, j - 1), -r.as[k]);
            if (i < r.ie) add(row, index(i + 1, j), -r.ae[k]);
            if (i > r.is) add(row, index(i - 1, j), -r.aw[k]);
            add(row, m.p(i, j), r.area[k]);
            add(row, m.p(i - r.di, j - r.dj), -r.area[k]);
        }
    }
}

// Builds the coupled matrix from the kept momentum rows and the current
// densities and factorises it. False when the factorisation failed.
bool factorise(const Numbering& m) {
    const int nim1 = cgrid2.nim1, njm1 = cgrid2.njm1;
    kept.ti.clear();
    kept.tj.clear();
    kept.tx.clear();
    // Every structural entry is added, zero or not, so the pattern depends
    // only on the grid and one symbolic analysis serves all factorisations.
    add_momentum_rows(urows, m, [&](int i, int j) { return m.u(i, j); });
    add_momentum_rows(vrows, m, [&](int i, int j) { return m.v(i, j); });
    // Continuity; the inlet, outlet, axis and wall faces are not corrected.
    // The reference cell's equation follows from the others and the overall
    // balance, so it is replaced by dp = 0 there (only differences matter).
    for (int i = 2; i <= nim1; ++i) {
        for (int j = 2; j <= njm1; ++j) {
            int r = m.p(i, j);
            if (i == cpres.ipref && j == cpres.jpref) {
                add(r, r, 1.0);
                continue;
            }
            const ScalarCellFaces f = scalar_cell_faces(i, j);
            if (j + 1 <= njm1) add(r, m.v(i, j + 1), f.denn * f.arean);
            if (j >= 3) add(r, m.v(i, j), -f.dens * f.areas);
            if (i + 1 <= nim1) add(r, m.u(i + 1, j), f.dene * f.areaew);
            if (i >= 3) add(r, m.u(i, j), -f.denw * f.areaew);
        }
    }
    const int n = m.n();
    const int nz = static_cast<int>(kept.tx.size());
    kept.col_start.resize(n + 1);
    kept.row_index.resize(nz);
    kept.value.resize(nz);
    kept.map.resize(nz);
    if (kept.numeric) umfpack_di_free_numeric(&kept.numeric);
    if (umfpack_di_triplet_to_col(n, n, nz, kept.ti.data(), kept.tj.data(), kept.tx.data(), kept.col_start.data(),
                                  kept.row_index.data(), kept.value.data(), kept.map.data()) != UMFPACK_OK)
        return false;
    if (kept.ni != cgrid2.ni || kept.nj != cgrid2.nj) {
        kept.release();
        if (umfpack_di_symbolic(n, n, kept.col_start.data(), kept.row_index.data(), kept.value.data(),
                                &kept.symbolic, nullptr, nullptr) != UMFPACK_OK)
            return false;
        kept.ni = cgrid2.ni;
        kept.nj = cgrid2.nj;
    }
    ++kept.stats.factorisations;
    return umfpack_di_numeric(kept.col_start.data(), kept.row_index.data(), kept.value.data(), kept.symbolic,
                              &kept.numeric, nullptr, nullptr) == UMFPACK_OK;
}

}  // namespace

void coupled_uvp_step() {
    const int nim1 = cgrid2.nim1, njm1 = cgrid2.njm1;
    auto& u = cvar2.u;
    auto& v = cvar2.v;
    auto& p = cvar2.p;
    const Numbering m(nim1, njm1);
    rhs.assign(m.n(), 0.0);

    // Residuals of the current fields; the momentum rows are kept on every
    // step, since whether the factorisation is renewed is decided from them.
    assemble_u();
    cterm.resoru = momentum_residuals(urows, u, ccoef.du, nim1, njm1,
                                      [&](int i, int j) { return m.u(i, j); });
    assemble_v();
    cterm.resorv = momentum_residuals(vrows, v, ccoef.dv, nim1, njm1,
                                      [&](int i, int j) { return m.v(i, j); });
    double resorm = 0;
    for (int i = 2; i <= nim1; ++i) {
        for (int j = 2; j <= njm1; ++j) {
            double smp = cell_mass_imbalance(scalar_cell_faces(i, j), i, j);
            resorm += std::fabs(smp);
            if (!(i == cpres.ipref && j == cpres.jpref)) rhs[m.p(i, j)] = -smp;
        }
    }
    cterm.resorm = resorm;

    // Renew the factorisation when there is none for this grid, or when this
    // step's residual fell slowly after a fast step with the kept one (the
    // matrix has drifted); never twice in a row without a fast step between,
    // so a residual at its rounding floor does not refactorise every step.
    // The test starts at the third step of a calculation: the first sees
    // the fields of the previous one, the second the jump of the buoyancy
    // force after the first temperature step under the new wall values.
    double flow_res = std::max({resorm / cterm.snorm, cterm.resoru / cterm.snoru, cterm.resorv / cterm.snorv});
    // Below the convergence threshold the flow is done (the residual then
    // sits at its rounding floor while temperature or vapour converge) and
    // nothing is judged.
    bool tested = cterm.niter > 2 && flow_res > cterm.sormax;
    bool slow = tested && !(flow_res <= SLOW_CONTRACTION * kept.last_residual);
    if (tested && !slow) kept.fast_since_factor = true;
    kept.last_residual = flow_res;
    bool renew = !kept.numeric || kept.ni != cgrid2.ni || kept.nj != cgrid2.nj || (slow && kept.fast_since_factor);
    if (renew) kept.fast_since_factor = false;
    sol.assign(m.n(), 0.0);
    double control[UMFPACK_CONTROL];
    umfpack_di_defaults(control);
    control[UMFPACK_IRSTEP] = 0;  // refinement against an older matrix would not help
    if ((renew && !factorise(m)) ||
        umfpack_di_solve(UMFPACK_A, kept.col_start.data(), kept.row_index.data(), kept.value.data(), sol.data(),
                         rhs.data(), kept.numeric, control, nullptr) != UMFPACK_OK) {
        kept.release();
        // not computable: contro ends the calculation as not converged
        cterm.resorm = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    ++kept.stats.steps;
    for (int i = 3; i <= nim1; ++i)
        for (int j = 2; j <= njm1; ++j) u(i, j) += sol[m.u(i, j)];
    for (int i = 2; i <= nim1; ++i)
        for (int j = 3; j <= njm1; ++j) v(i, j) += sol[m.v(i, j)];
    for (int i = 2; i <= nim1; ++i)
        for (int j = 2; j <= njm1; ++j) p(i, j) += sol[m.p(i, j)];
}

void reset_coupled_flow() {
    kept.release();
    kept.fast_since_factor = false;
    kept.last_residual = 0;
    kept.stats = CoupledFlowStats{};
}

CoupledFlowStats coupled_flow_stats() { return kept.stats; }
