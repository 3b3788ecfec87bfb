"""Validation of the model against theory: each topic runs the program on
cases of its own, computes its reference from theory in this module (never
typed in), compares with a stated tolerance and gives a table (and a figure)
for the report docs/validation.md.

    python3 -m ccnmodel.validation [--fast] [-o docs]

exits 1 when a check leaves its tolerance. --fast runs the small subset that
make test runs."""
from __future__ import annotations

import argparse
import math
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pandas as pd

from . import campaign, readers
from .theory import (  # noqa: F401 (the theory's names stay importable from here)
    CP_AIR, LENGTH, M_AIR, M_AIR_GROWTH, M_W, M_W_GROWTH, R, RADIUS, _centre_temperature, conductivity,
    critical_supersaturation, development_length, diffusivity, fd_reference, growth_law_terms, latent_heat, p_sat,
    surface_tension, water_density,
)


@dataclass
class Check:
    topic: str
    case: str
    model: float
    reference: float
    tolerance: float          # on the relative difference (None: reported only)
    note: str = ""

    @property
    def difference(self):
        return (self.model - self.reference) / self.reference if self.reference else math.nan

    @property
    def ok(self):
        return self.tolerance is None or bool(abs(self.difference) <= self.tolerance)


@dataclass
class Topic:
    title: str
    text: str
    checks: list = field(default_factory=list)


def _write_batch(folder: Path, rows, grid, options=None, solve_velocity=False, name="v.ion"):
    """Settings, options and run file of a validation batch in ``folder``;
    the run file's path (its extension chooses the mode)."""
    folder.mkdir(parents=True, exist_ok=True)
    campaign.write_settings(folder, grid=grid, solve_velocity=solve_velocity)
    campaign.write_options(folder, **(options or {}))
    return campaign.write_runs(pd.DataFrame(rows), folder / name, title="validation")


def _run_batch(folder: Path, rows, grid, options=None, exe=None, solve_velocity=False, name="v.ion"):
    path = _write_batch(folder, rows, grid, options, solve_velocity, name)
    return campaign.run(path, executable=exe, progress=False)


FD_CASES_FAST = [(0.5, 1000, 1.0), (0.5, 1000, 2.0), (1.0, 1000, 1.0), (0.5, 650, 1.0), (0.3, 1000, 1.0)]
FD_CASES_FULL = [(1.0, 1020, 2.0), (0.5, 1000, 6.0), (0.5, 1000, 17.0), (0.3, 650, 4.0)]


def _fd_runs(work, exe, fast, vapfrac):
    """Outlet-end centreline supersaturation (%) of the particle-free
    fully developed cases, by case."""
    cases = FD_CASES_FAST + ([] if fast else FD_CASES_FULL)
    grid = (60, 30) if fast else (120, 60)
    rows = [dict(run=k + 1, Q_Lmin=q, P_mbar=p, Tmax_K=298.15 + dt, SAR=10.0, Tin_K=298.15, Tmin_K=298.15,
                 kappa=0.6, alpha=1.0, N_cm3=1e-3, Dp_nm=100.0) for k, (q, p, dt) in enumerate(cases)]
    folder = work / f"fd-{'w' if vapfrac else 'c'}"
    _run_batch(folder, rows, grid, dict(CALCDPL=False, SAVESSC=True, VAPFRAC=vapfrac), exe)
    cl = readers.read_centreline(folder / "CenterlineSS.txt")
    # last interior node
    return grid, {case: float(cl[cl["run"] == k + 1]["S_pct"].iloc[-2]) for k, case in enumerate(cases)}


def topic_fully_developed(work, exe, fast, figures=None):
    grid, molar = _fd_runs(work, exe, fast, False)
    _, frac = _fd_runs(work, exe, fast, True)
    t = Topic("Fully developed centreline supersaturation",
              "For Poiseuille flow with the wall warming linearly (gradient G = ΔT/L) the centre lags the wall "
              "by 3QG/(8πα) in temperature and by 3QG/(8πD) in the vapour variable φ, so to first order "
              "s = (3QG/8π)(1/α − 1/D)·d ln φ_sat/dT. The model value is the centreline supersaturation at "
              f"the outlet end of a {grid[0]} × {grid[1]} column (particle-free, depletion off). By default the "
              "program carries the molar concentration c with a mass-weighted operator and matches the formula "
              "for φ = c; with `VAPFRAC=T` it carries the vapour mass fraction w, what a binary mixture at "
              "uniform pressure conserves, and matches the formula for φ = w. Each is checked against its own "
              "form (within 3 % at ΔT ≤ 2 K, where the first order holds, and where the column is at least 3 "
              "development lengths U R²/α long) and reported against the other. The deviation grows with ΔT "
              "(second order: the properties and the volumetric flow vary across the radius) and where the "
              "column is short against U R²/α (high flow, low pressure): the lag of the centre, which starts "
              "at zero at the inlet, has not reached its fully developed value by the outlet.")
    points = []
    for (q, p, dt), s_c_model in molar.items():
        s_w_model = frac[(q, p, dt)]
        s_c, s_w = fd_reference(q, p, dt)
        ratio = LENGTH / development_length(q, p)
        name = f"Q {q} L/min, P {p} hPa, ΔT {dt} K (L = {ratio:.1f} U R²/α)"
        # checked where the first order holds and the column is long enough
        # for the lag to develop
        tol = 0.03 if dt <= 2 and ratio >= 3 else None
        t.checks.append(Check(t.title, name + ", c carried, against φ = c", s_c_model, s_c, tol))
        t.checks.append(Check(t.title, name + ", c carried, against φ = w", s_c_model, s_w, None))
        t.checks.append(Check(t.title, name + ", w carried (VAPFRAC=T), against φ = w", s_w_model, s_w, tol))
        points.append((s_c, s_w, s_c_model, s_w_model, ratio >= 3))
    if figures is not None:
        figures.append(_fd_figure(points))

    # exponents of s in Q, P and dT from pairs of cases, against the formula's
    sc = Topic("Scaling of the fully developed supersaturation",
               "Local exponents d ln s / d ln x of the outlet-end centreline supersaturation (c carried) between "
               "two cases that differ in one of flow rate, pressure and wall temperature difference, against "
               "the exponents of the first-order formula (φ = c) between the same cases. To first order s is "
               "proportional to Q and to ΔT, and to P (1/α and 1/D both grow with the density); the formula's "
               "exponents differ a little from 1 through the properties at the centre temperature. Checked "
               "within 5 % where both cases are long against U R²/α; the exponent in Q between 0.5 and 1 L/min "
               "is reported: at 1 L/min the column is only 2 development lengths long.")
    pairs = [("Q", (0.3, 1000, 1.0), (0.5, 1000, 1.0)), ("Q", (0.5, 1000, 1.0), (1.0, 1000, 1.0)),
             ("P", (0.5, 650, 1.0), (0.5, 1000, 1.0)), ("ΔT", (0.5, 1000, 1.0), (0.5, 1000, 2.0))]
    if not fast:
        pairs.append(("ΔT", (0.5, 1000, 2.0), (0.5, 1000, 6.0)))
    for var, a, b in pairs:
        k = {"Q": 0, "P": 1, "ΔT": 2}[var]
        lx = math.log(b[k] / a[k])
        model = math.log(molar[b] / molar[a]) / lx
        ref = math.log(fd_reference(*b)[0] / fd_reference(*a)[0]) / lx
        long_enough = min(LENGTH / development_length(*a[:2]), LENGTH / development_length(*b[:2])) >= 3
        tol = 0.05 if long_enough and max(a[2], b[2]) <= 2 else None
        sc.checks.append(Check(sc.title, f"{var}: {a[k]:g} → {b[k]:g} (others {tuple(x for i, x in enumerate(a) if i != k)})",
                               model, ref, tol))
    return [t, sc]


def _axes(size=(5.5, 4.5)):
    """A new figure and its axes (no display needed)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt.subplots(figsize=size)


def _finished(fig, ax, xlabel, ylabel, name):
    ax.set_xlabel(xlabel)
    if ylabel:
        ax.set_ylabel(ylabel)
    ax.legend(fontsize=8)
    fig.tight_layout()
    return name, fig


def _fd_figure(points):
    fig, ax = _axes()
    pts = np.array([p[:4] for p in points])
    long_ = np.array([p[4] for p in points])
    for k, (ref, model, label, mk) in enumerate([(0, 2, "c carried vs formula φ = c", "o"),
                                                 (1, 3, "w carried (VAPFRAC=T) vs formula φ = w", "s"),
                                                 (1, 2, "c carried vs formula φ = w", "x")]):
        ax.loglog(pts[:, ref], pts[:, model], mk, label=label, mfc="none" if mk != "x" else None)
    ax.loglog(pts[~long_, 0], pts[~long_, 2], ".", color="k", label="column < 3 U R²/α long")
    lim = [pts[:, :4].min() * 0.8, pts[:, :4].max() * 1.25]
    ax.plot(lim, lim, "k-", lw=0.8)
    return _finished(fig, ax, "first-order formula, s (%)", "model, outlet-end centreline s (%)",
                     "validation-fully-developed.png")


# ------------------------------------------------------- grid convergence

def topic_grid(work, exe, fast, figures=None):
    grids = [25, 50, 100] if fast else [25, 50, 100, 200]
    row = dict(run=1, Q_Lmin=0.5, P_mbar=1000.0, So_pct=0.4, SAR=10.0, Tin_K=298.15, Tmin_K=298.15, kappa=0.6,
               alpha=1.0, N_cm3=[200.0, 200.0, 200.0], Dp_nm=[40.0, 80.0, 160.0])
    vals = {}
    for n in grids:
        r = _run_batch(work / f"grid{n}", [row], (min(n, 200), n), None, exe).results.iloc[0]
        vals[n] = dict(Sref=r["Sref_pct"], Sp=r["Sp_pct"], Tmax=r["Tmax_K"] - 298.15, DAVG=r["DAVG_um"])
    t = Topic("Grid convergence",
              "A growth run given by its supersaturation (0.4 %) on n × n grids. Tmax is shown as the wall "
              "temperature difference. The observed order p = log2((f(n/4) − f(n/2))/(f(n/2) − f(n))) from the "
              "three finest grids and the Richardson estimate f* = f(n) + (f(n) − f(n/2))/(2^p − 1); the table "
              "gives each grid's value against f* (reported; the default 50 × 50 grid's error is its line).")
    f3 = grids[-3:]
    for q in ("Sp", "Tmax", "DAVG"):
        a, b, c = (vals[n][q] for n in f3)
        if (a - b) * (b - c) > 0 and b != c:
            p = math.log2((a - b) / (b - c))
            est = c + (c - b) / (2 ** p - 1)
        else:
            p, est = math.nan, c
        for n in grids:
            t.checks.append(Check(t.title, f"{q}, {n} × {n} (observed order {p:.2f})", vals[n][q], est, None))
    if figures is not None:
        figures.append(_grid_figure(t, grids))
    return t


def _grid_figure(topic, grids):
    fig, ax = _axes()
    for q, mk in (("Sp", "o"), ("Tmax", "s"), ("DAVG", "^")):
        err = [abs(c.difference) for c in topic.checks if c.case.startswith(q + ",")]
        ax.loglog(grids, np.maximum(err, 1e-6), mk + "-", label="wall ΔT" if q == "Tmax" else q)
    h = np.array(grids, dtype=float)
    ax.loglog(h, 0.01 * (50 / h), "k:", lw=0.8, label="first order")
    return _finished(fig, ax, "nodes in each direction, n", "|difference from the Richardson estimate|",
                     "validation-grid.png")


OPC_CUT = 0.75e-6  # the program's default smallest counted droplet, m


def topic_activation(work, exe, fast):
    diameters = [30.0, 60.0, 120.0] if fast else [20.0, 30.0, 50.0, 80.0, 120.0, 200.0]
    kappa = 0.61
    grid = (30, 20)
    rows, k = [], 0
    plan = {}
    for dp in diameters:
        sc = critical_supersaturation(dp, kappa, 298.15)
        for f in np.linspace(0.3, 2.0, 18):
            k += 1
            plan[k] = dp
            rows.append(dict(run=k, Q_Lmin=0.5, P_mbar=1000.0, So_pct=float(sc * f), SAR=10.0, Tin_K=298.15,
                             Tmin_K=298.15, kappa=kappa, alpha=1.0, N_cm3=1.0, Dp_nm=dp))
    r = _run_batch(work / "act", rows, grid, dict(CALCDPL=False), exe).results
    t = Topic("Activation threshold against kappa-Köhler theory",
              "A monodisperse ammonium sulphate section (kappa 0.61, 1 cm⁻³, depletion off) at a range of "
              f"supersaturations on a {grid[0]} × {grid[1]} column; the model's threshold is the peak "
              "supersaturation Sp at which half of the particles grow past the OPC cut (0.75 µm), "
              "interpolated between runs. The reference is the critical supersaturation of kappa-Köhler "
              "theory at the run's hot-end wall temperature. Checked within 20 % from 30 nm up to the size "
              "whose critical wet diameter reaches the cut: the droplets must also grow past the cut in the "
              "residence time, so the threshold lies a little above the critical supersaturation. Beyond "
              "that size (about 100 nm for kappa 0.61) haze droplets in equilibrium already exceed 0.75 µm "
              "below the critical supersaturation, so the OPC cut counts unactivated particles and marks "
              "no activation threshold: a limit of the counted CCN, not of the growth model.")
    for dp in diameters:
        d = r[r["run"].map(plan) == dp].sort_values("Sp_pct")
        frac = (d["CCN_cm3"] / 1.0).to_numpy()
        sp = d["Sp_pct"].to_numpy()
        above = np.flatnonzero(frac >= 0.5)
        sc, dc = critical_supersaturation(dp, kappa, 298.15, diameter=True)
        # where the critical wet diameter exceeds the cut, unactivated haze
        # droplets are counted too: the cut marks no threshold (reported)
        checked = dp >= 30 and dc < OPC_CUT
        if len(above) == 0 or above[0] == 0:
            t.checks.append(Check(t.title, f"{dp:g} nm (critical diameter {dc * 1e6:.2f} µm): half counted at "
                                  "every supersaturation run", math.nan, sc, 0.20 if checked else None))
            continue
        i = above[0]
        s50 = sp[i - 1] + (0.5 - frac[i - 1]) * (sp[i] - sp[i - 1]) / (frac[i] - frac[i - 1])
        tmax = float(d["Tmax_K"].iloc[i])
        sc = critical_supersaturation(dp, kappa, tmax)
        t.checks.append(Check(t.title, f"{dp:g} nm (critical diameter {dc * 1e6:.2f} µm)", s50, sc,
                              0.20 if checked else None))
    return t


def topic_droplet_growth(work, exe, fast):
    q, p, dt, dmin = 0.5, 1000.0, 17.0, 8e-6
    grid = (60, 30) if fast else (100, 50)
    rows = [dict(run=1, Q_Lmin=q, P_mbar=p, Tmax_K=298.15 + dt, SAR=10.0, Tin_K=298.15, Tmin_K=298.15,
                 kappa=0.6, alpha=1.0, N_cm3=1e-3, Dp_nm=100.0)]
    folder = work / "growth-law"
    _run_batch(folder, rows, grid, dict(CALCDPL=False, SAVESSC=True, SAVEDPC=True, SAVEUVC=True), exe)
    ss = readers.read_centreline(folder / "CenterlineSS.txt")["S_pct"].to_numpy() / 100
    dd = readers.read_centreline(folder / "CenterlineDaq.txt")["D_m"].to_numpy()
    uu = readers.read_centreline(folder / "CenterlineU.txt")
    xu, u = uu["x_m"].to_numpy(), uu["U_m_s"].to_numpy()
    # cell i (1-based, 2..n-1) spans faces xu(i)..xu(i+1); the droplet has
    # diameter dd(i-1) entering it and dd(i) leaving it
    lhs = lhs_d2 = rhs = 0.0
    for i in range(2, len(u)):
        d0, d1 = dd[i - 2], dd[i - 1]
        if d0 < dmin:
            continue
        ua, ub = u[i - 1], u[i]
        tau = 0.5 * (xu[i] - xu[i - 1]) * (ua + ub) / (ua * ub)
        a, b = growth_law_terms(_centre_temperature(q, p, dt, 0.5 * (xu[i - 1] + xu[i])), p * 100)
        lhs += a / 2 * (d1 * d1 - d0 * d0) + b * (d1 - d0)
        lhs_d2 += a / 2 * (d1 * d1 - d0 * d0)
        rhs += ss[i - 1] * tau
    t = Topic("Droplet growth against the large-droplet limit",
              f"A 100 nm particle on the centreline trajectory at Q {q} L/min, P {p:g} hPa, ΔT {dt:g} K "
              f"({grid[0]} × {grid[1]}, alpha 1), over the cells where it is larger than {dmin * 1e6:g} µm "
              f"(outlet {dd[-1] * 1e6:.1f} µm). Where the Kelvin and solute terms vanish the growth law "
              "integrates in closed form: a/2 (D₁² − D₀²) + b (D₁ − D₀) = s Δt, a = F_d + F_k (vapour "
              "diffusion and heat conduction), b their gas-kinetic corrections; the D-squared law "
              "(D dD/dt = s/a) when b is dropped. Both sides from the centreline files (supersaturation, "
              "diameter, velocity for the residence times); the temperature is the wall's less the fully "
              "developed lag of the centre. Checked within 3 % with the kinetic term (the Kelvin term, "
              "about 2 % of s at 10 µm, remains); the pure D-squared law is reported, to show how much the "
              "gas kinetics still matter at these sizes. Alpha's own effect is the next topic.")
    t.checks.append(Check(t.title, "a/2 ΔD² + b ΔD against ∫ s dt", lhs, rhs, 0.03))
    t.checks.append(Check(t.title, "a/2 ΔD² (D-squared law) against ∫ s dt", lhs_d2, rhs, None))
    return t


def topic_alpha(work, exe, fast):
    alphas = [0.01, 0.05, 0.1, 0.2, 0.5, 1.0]
    rows = [dict(run=k + 1, Q_Lmin=0.5, P_mbar=1000.0, So_pct=0.4, SAR=10.0, Tin_K=298.15, Tmin_K=298.15,
                 kappa=0.6, alpha=a, N_cm3=100.0, Dp_nm=100.0) for k, a in enumerate(alphas)]
    r = _run_batch(work / "alpha", rows, (30, 20), dict(CALCDPL=False), exe).results
    ref = float(r["DAVG_um"].iloc[-1])
    t = Topic("Droplet growth and the uptake coefficient",
              "Outlet mean diameter of a 100 nm section at 0.4 % for a range of alpha, against alpha = 1. "
              "Gas kinetics limits the vapour flux only when the droplet is not large against the mean free "
              "path divided by alpha, so the outlet size hardly depends on alpha above about 0.2 (checked within "
              "3 % from 0.5 on; about 5 % smaller at 0.2) and is strongly reduced below 0.1 (reported).")
    for a, d in zip(alphas, r["DAVG_um"]):
        t.checks.append(Check(t.title, f"alpha {a:g}", float(d), ref, 0.03 if a >= 0.5 else None))
    return t


# ------------------------------------------- velocity solving vs imposed

def _centreline_velocity(path):
    """Axis velocity (m/s) at the last node, by run, from CenterlineU.txt."""
    out = {}
    lines = Path(path).read_text().splitlines()
    for line in lines[1:]:
        t = line.split()
        if t:
            out[int(t[0])] = float(t[-1])
    return out


def topic_velocity(work, exe, fast, figures=None):
    env = [(0.5, 1020, 2.0), (0.5, 1020, 17.0)] if fast else \
        [(q, p, dt) for q in (0.5, 1.0) for p in (650, 1020) for dt in (2.0, 6.0, 17.0)]
    grid = (60, 30) if fast else (100, 50)
    rows = [dict(run=k + 1, Q_Lmin=q, P_mbar=p, Tmax_K=298.15 + dt, SAR=10.0, Tin_K=298.15, Tmin_K=298.15,
                 kappa=0.6, alpha=1.0, N_cm3=1e-3, Dp_nm=100.0) for k, (q, p, dt) in enumerate(env)]
    res, axis = {}, {}
    for solved in (False, True):
        folder = work / f"velocity-{'solved' if solved else 'imposed'}"
        r = _run_batch(folder, rows, grid, dict(CALCDPL=False, SAVEUVC=True, FASTFLW=solved), exe, solved).results
        res[solved] = dict(zip(r["run"], r["Sref_pct"]))
        axis[solved] = _centreline_velocity(folder / "CenterlineU.txt")
    t = Topic("Imposed velocity profile against velocity solving",
              "Runs given by their wall temperature over the calibration envelope (particle-free, "
              f"{grid[0]} × {grid[1]}), once with the imposed parabolic profile carried unchanged down the "
              "column and once with velocity and pressure solved (settings line 14, `FASTFLW=T`), which adds "
              "buoyancy and the expansion of the warming gas. Model: velocity solving; reference: the imposed "
              "profile (reported). The differences grow with ΔT and with pressure (the buoyancy force grows with "
              "the density difference, and so with both) and hardly depend on the flow rate over 0.5–1 L/min.")
    diffs = []
    for k, (q, p, dt) in enumerate(env):
        run = k + 1
        name = f"Q {q} L/min, P {p} hPa, ΔT {dt} K"
        t.checks.append(Check(t.title, name + ": Sref (%)", res[True][run], res[False][run], None))
        t.checks.append(Check(t.title, name + ": axis velocity at the outlet (m/s)", axis[True][run],
                              axis[False][run], None))
        diffs.append((name, res[True][run] / res[False][run] - 1, axis[True][run] / axis[False][run] - 1))
    if figures is not None:
        figures.append(_velocity_figure(diffs))
    return t


def _velocity_figure(diffs):
    fig, ax = _axes((7, 0.35 * len(diffs) + 1.5))
    y = np.arange(len(diffs))
    ax.barh(y - 0.2, [100 * d[1] for d in diffs], 0.4, label="Sref")
    ax.barh(y + 0.2, [100 * d[2] for d in diffs], 0.4, label="axis velocity at the outlet")
    ax.set_yticks(y, [d[0] for d in diffs], fontsize=7)
    ax.axvline(0, color="k", lw=0.8)
    return _finished(fig, ax, "velocity solving against the imposed profile (%)", None,
                     "validation-velocity.png")


# ------------------------------------------------------ vapour mass balance

BALANCE_LINE = "Vapour balance (mol/s)"


def _balances(folder, exe):
    """Runs the batch in ``folder`` printing the vapour balance of every run
    (OPTPRNT=3) and returns one dict per run, in run order."""
    out = subprocess.run([campaign.find_executable(exe), "v.ion"], cwd=folder, capture_output=True, text=True,
                         encoding="latin-1", stdin=subprocess.DEVNULL)
    if out.returncode != 0:
        raise RuntimeError(f"{folder}: exit status {out.returncode}: {out.stderr}")
    lines = out.stdout.splitlines()
    names = ("inlet", "wall", "outlet", "removed", "sink", "droplets")
    return [dict(zip(names, map(float, lines[i + 1].split()))) for i, line in enumerate(lines)
            if BALANCE_LINE in line]


def topic_mass_balance(work, exe, fast):
    cases = [(0.5, 1000, 0.4, 1.0), (1.0, 700, 1.0, 0.1)]
    rows = [dict(run=k + 1, Q_Lmin=q, P_mbar=p, So_pct=ss, SAR=10.0, Tin_K=298.15, Tmin_K=298.15, kappa=0.6,
                 alpha=a, N_cm3=[3000.0, 3000.0], Dp_nm=[80.0, 150.0]) for k, (q, p, ss, a) in enumerate(cases)]
    t = Topic("Water vapour balance with depletion",
              "Runs with 6000 cm⁻³ particles and depletion on (60 × 30, printed by `OPTPRNT=3`). Vapour "
              "removed from the gas is what enters at the inlet and through the wet wall less what leaves at "
              "the outlet, as mass fluxes of the converged field (mol/s); it is compared with the condensation "
              "sink that the vapour equation was given (the table: the outlet flux that conservation implies, "
              "inlet + wall − sink, against the field's, so the difference is the imbalance per vapour "
              "leaving), and that sink with the water the droplets gained (number flux at the inlet × growth "
              "of each droplet from its inlet wet size). Carrying the mass fraction with solved velocity, the "
              "field removes exactly its sink (checked within 1e-4 of the outlet flux). The imposed profile "
              "keeps the velocity while the warming gas expands, so its mass flow is not conserved down the "
              "column, and the carried molar concentration is not a conserved per-mass quantity: either way "
              "the gas balance misses by 0.3–2.9 % of the outlet flux, 4 to 33 times the sink (reported). "
              "The droplets gain their sink within 1 % with the imposed profile (checked); with solved "
              "velocity they gain less than the sink by the change of the velocity along their path, because "
              "the sink takes the particles' number concentration as constant along it (reported).")
    for solved in (False, True):
        for vapfrac in (False, True):
            folder = work / f"balance-{int(solved)}{int(vapfrac)}"
            _write_batch(folder, rows, (60, 30), dict(CALCDPL=True, OPTPRNT=3, FASTFLW=solved, VAPFRAC=vapfrac),
                         solved)
            bal = _balances(folder, exe)
            if len(bal) != len(cases):
                raise RuntimeError(f"{folder}: {len(bal)} balances for {len(cases)} runs")
            how = ("solved velocity" if solved else "imposed profile") + (", w carried" if vapfrac else ", c carried")
            for (q, p, ss, a), b in zip(cases, bal):
                name = f"Q {q} L/min, P {p} hPa, S {ss} %, alpha {a}, {how}"
                # the outlet flux that conservation implies (inlet + wall -
                # sink) against the field's: the imbalance per vapour leaving
                t.checks.append(Check(t.title, name + ": outlet flux, inlet + wall − sink vs field",
                                      b["inlet"] + b["wall"] - b["sink"], b["outlet"],
                                      1e-4 if solved and vapfrac else None))
                t.checks.append(Check(t.title, name + ": gained by the droplets vs sink", b["droplets"], b["sink"],
                                      0.01 if not solved else None))
    return t


# ------------------------------------------- the vapour variable's effect

def topic_vapfrac(work, exe, fast):
    runs = [("S", 0.2), ("S", 0.4), ("S", 1.0), ("ΔT", 2.0), ("ΔT", 6.0), ("ΔT", 12.0)]
    if fast:
        runs = [("S", 0.4), ("ΔT", 6.0)]
    rows = []
    for k, (kind, x) in enumerate(runs):
        row = dict(run=k + 1, Q_Lmin=0.5, P_mbar=1000.0, SAR=10.0, Tin_K=298.15, Tmin_K=298.15, kappa=0.6,
                   alpha=0.2, N_cm3=[500.0, 500.0], Dp_nm=[60.0, 150.0])
        row["So_pct" if kind == "S" else "Tmax_K"] = x if kind == "S" else 298.15 + x
        rows.append(row)
    grid = (30, 20) if fast else (50, 50)
    res = {}
    for vapfrac in (False, True):
        res[vapfrac] = _run_batch(work / f"vapfrac-{int(vapfrac)}", rows, grid, dict(CALCDPL=True, VAPFRAC=vapfrac),
                               exe).results.set_index("run")
    t = Topic("The vapour variable: molar concentration or mass fraction",
              f"The same growth runs ({grid[0]} × {grid[1]}, depletion on, two sections of 500 cm⁻³, alpha "
              "0.2) with the vapour equation carrying the molar concentration (default; reference) and the "
              "mass fraction (`VAPFRAC=T`; model). A run given by its supersaturation keeps Sref and needs a "
              "smaller wall temperature difference; a run given by its wall temperature reaches a higher "
              "supersaturation; the droplets grow accordingly. Then an alpha fit: the mean diameter of the "
              "default path at alpha 0.2 as the observation, fitted with either vapour variable (reported).")
    for k, (kind, x) in enumerate(runs):
        run = k + 1
        a, b = res[False].loc[run], res[True].loc[run]
        name = f"given {kind} = {x:g}{' %' if kind == 'S' else ' K'}"
        for col, label in (("Sref_pct", "Sref (%)"), ("Tmax_K", "wall ΔT (K)"), ("DAVG_um", "DAVG (µm)")):
            ma, mb = float(a[col]), float(b[col])
            if col == "Tmax_K":
                ma, mb = ma - 298.15, mb - 298.15
            t.checks.append(Check(t.title, f"{name}: {label}", mb, ma, None))
    if not fast:
        obs = res[False].loc[2]
        arow = dict(run=1, Q_Lmin=0.5, P_mbar=1000.0, So_pct=0.4, SAR=10.0, Tin_K=298.15, Tmin_K=298.15,
                    kappa=0.6, N_cm3=[500.0, 500.0], Dp_nm=[60.0, 150.0], CCNo_cm3=float(obs["CCN_cm3"]),
                    DAVGo_um=float(obs["DAVG_um"]), SIGo_um=float(obs["SIG_um"]))
        fit = {}
        for vapfrac in (False, True):
            fit[vapfrac] = float(_run_batch(work / f"vapfrac-alpha-{int(vapfrac)}", [arow], grid,
                                         dict(CALCDPL=True, VAPFRAC=vapfrac), exe, name="a.inp").results["Alpha"].iloc[0])
        t.checks.append(Check(t.title, "fitted alpha (0.4 %, DAVG of the default path at alpha 0.2)", fit[True],
                              fit[False], None))
    return t


# ------------------------------------------------------------ the report

def report(topics, outdir: Path, figures=()):
    lines = ["# Validation against theory", "",
             "Written by `make validate` (`python3 -m ccnmodel.validation`); every reference is computed by "
             "the validation code from theory. A check with a tolerance fails the command when it leaves it; "
             "the others are reported.", ""]
    for t in topics:
        lines += [f"## {t.title}", "", t.text, "", "| case | model | reference | difference | tolerance | |",
                  "|---|---|---|---|---|---|"]
        for c in t.checks:
            tol = "–" if c.tolerance is None else f"{100 * c.tolerance:.2g} %"
            mark = "" if c.tolerance is None else ("ok" if c.ok else "**FAILED**")
            d = 100 * c.difference
            diff = "–" if math.isnan(d) else (f"{d:+.2f} %" if abs(d) >= 0.01 or d == 0 else f"{d:+.1e} %")
            model = "–" if math.isnan(c.model) else f"{c.model:.6g}"
            lines.append(f"| {c.case} | {model} | {c.reference:.6g} | {diff} | {tol} | {mark} |")
        lines.append("")
    outdir.mkdir(parents=True, exist_ok=True)
    if figures:
        lines += ["## Figures", ""]
        for name, fig in figures:
            fig.savefig(outdir / name, dpi=110)
            lines += [f"![{name}]({name})", ""]
    (outdir / "validation.md").write_text("\n".join(lines))
    return outdir / "validation.md"


def run_all(fast=False, outdir=None, exe=None, workdir=None):
    figures = [] if outdir else None
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(workdir or tmp)
        topics = topic_fully_developed(work, exe, fast, figures)
        topics += [topic_grid(work, exe, fast, figures), topic_activation(work, exe, fast),
                   topic_droplet_growth(work, exe, fast), topic_alpha(work, exe, fast), topic_velocity(work, exe, fast, figures),
                   topic_mass_balance(work, exe, fast), topic_vapfrac(work, exe, fast)]
    failed = [c for t in topics for c in t.checks if not c.ok]
    path = report(topics, Path(outdir), figures) if outdir else None
    return topics, failed, path


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m ccnmodel.validation", description=__doc__.splitlines()[0])
    ap.add_argument("--fast", action="store_true", help="the small subset (make test)")
    ap.add_argument("-o", "--outdir", default="docs", help="folder of validation.md (default docs)")
    a = ap.parse_args(argv)
    topics, failed, path = run_all(a.fast, a.outdir)
    for c in failed:
        print(f"FAILED {c.topic}: {c.case}: model {c.model:.6g}, reference {c.reference:.6g}, "
              f"difference {100 * c.difference:+.2f} % beyond {100 * c.tolerance:.1f} %", file=sys.stderr)
    print(f"{sum(len(t.checks) for t in topics)} checks, {len(failed)} failed; report {path}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())