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
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pandas as pd

from . import campaign, readers

# The program's constants and property correlations (the theory's inputs):
# gas constant, molar masses of air (flow model) and water, heat capacity of
# air, column length and radius.
R = 8.314
M_AIR = 0.029
M_W = 0.018
CP_AIR = 1006.1
LENGTH = 0.5
RADIUS = 0.01135


def p_sat(t):
    """Saturation vapour pressure over water, Pa (Lowe and Ficke, 1974)."""
    a = (6.10779961, 0.4436518521, 0.01428945805, 0.0002650648471, 3.031240396e-06, 2.034080948e-08,
         6.136820929e-11)
    tc = t - 273.15
    return 100.0 * (a[0] + tc * (a[1] + tc * (a[2] + tc * (a[3] + tc * (a[4] + tc * (a[5] + tc * a[6]))))))


def conductivity(t):
    return 0.001 * (4.39 + 0.071 * t)


def diffusivity(p, t):
    return 1e-4 * (0.211 / (p / 101325.0)) * (t / 273.0) ** 1.94


def surface_tension(t):
    return 0.0761 - 0.000155 * (t - 273.0)


def water_density(t):
    tc = t - 273.15
    return 999.84 + 0.086 * tc - 0.0108 * tc * tc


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


def _growth(folder: Path, rows, grid, options=None, exe=None):
    folder.mkdir(parents=True, exist_ok=True)
    campaign.write_settings(folder, grid=grid)
    campaign.write_options(folder, **(options or {}))
    campaign.write_runs(pd.DataFrame(rows), folder / "v.ion", title="validation")
    return campaign.run(folder / "v.ion", executable=exe, progress=False)


# ------------------------------------------------- fully developed theory

def fd_reference(q_lpm, p_mbar, dt, tin=298.15):
    """First-order centreline supersaturation (%) of fully developed
    Poiseuille flow with the wall warming linearly (gradient G = dT/L): the
    centre lags the wall by 3 Q G / (8 pi a) in temperature (a = k/(rho c_p))
    and by 3 Q G / (8 pi D) in the transported vapour variable phi, so
    s = (3 Q G / 8 pi)(1/a - 1/D) d ln phi_sat/dT. Returns s for phi = c
    (molar concentration, what the program carries) and phi = w (mass or
    mole fraction at uniform pressure), at the outlet wall temperature, with
    Q the volumetric flow at the local temperature."""
    p = p_mbar * 100.0
    g = dt / LENGTH
    tw = tin + dt
    # properties at the centre, which lags the wall: two fixed-point passes
    tc = tw
    for _ in range(3):
        rho = p * M_AIR / (R * tc)
        a = conductivity(tc) / (rho * CP_AIR)
        q = q_lpm / 60000.0 * tc / tin
        tc = tw - 3 * q * g / (8 * math.pi * a)
    d = diffusivity(p, tc)
    h = 1e-3
    dlnp = (math.log(p_sat(tc + h)) - math.log(p_sat(tc - h))) / (2 * h)
    lag = 3 * q * g / (8 * math.pi) * (1 / a - 1 / d)
    return 100 * lag * (dlnp - 1 / tc), 100 * lag * dlnp


def development_length(q_lpm, p_mbar, tin=298.15):
    """U R^2 / alpha (m): the distance scale over which the temperature lag
    of the centre, zero at the inlet, grows to its fully developed value
    (the time R^2/alpha of radial conduction, travelled at the mean
    velocity U)."""
    rho = p_mbar * 100.0 * M_AIR / (R * tin)
    a = conductivity(tin) / (rho * CP_AIR)
    u = q_lpm / 60000.0 / (math.pi * RADIUS ** 2)
    return u * RADIUS ** 2 / a


def topic_fully_developed(work, exe, fast):
    cases = [(0.5, 1000, 1.0), (0.5, 1000, 2.0), (1.0, 1000, 1.0), (0.5, 650, 1.0)]
    if not fast:
        cases += [(0.3, 1000, 1.0), (1.0, 1020, 2.0), (0.5, 1000, 6.0), (0.5, 1000, 17.0), (0.3, 650, 4.0)]
    grid = (60, 30) if fast else (120, 60)
    rows = [dict(run=k + 1, Q_Lmin=q, P_mbar=p, Tmax_K=298.15 + dt, SAR=10.0, Tin_K=298.15, Tmin_K=298.15,
                 kappa=0.6, alpha=1.0, N_cm3=1e-3, Dp_nm=100.0) for k, (q, p, dt) in enumerate(cases)]
    _growth(work / "fd", rows, grid, dict(CALCDPL=False, SAVESSC=True), exe)
    cl = readers.read_centreline(work / "fd" / "CenterlineSS.txt")
    t = Topic("Fully developed centreline supersaturation",
              "For Poiseuille flow with the wall warming linearly (gradient G = ΔT/L) the centre lags the wall "
              "by 3QG/(8πα) in temperature and by 3QG/(8πD) in the vapour variable φ, so to first order "
              "s = (3QG/8π)(1/α − 1/D)·d ln φ_sat/dT. The model value is the centreline supersaturation at "
              f"the outlet end of a {grid[0]} × {grid[1]} column (particle-free, depletion off). The program "
              "carries the molar concentration c with a mass-weighted operator; the table compares it with the "
              "formula for φ = c (checked: within 3 % at ΔT ≤ 2 K, where the first order holds, and where the "
              "column is at least 3 development lengths U R²/α long) and for φ = mass fraction (reported). "
              "The deviation grows with ΔT (second order: the properties and the volumetric flow vary across "
              "the radius) and where the column is short against U R²/α (high flow, low pressure): the lag "
              "of the centre, which starts at zero at the inlet, has not reached its fully developed value "
              "by the outlet.")
    for k, (q, p, dt) in enumerate(cases):
        prof = cl[cl["run"] == k + 1]
        s_model = float(prof["S_pct"].iloc[-2])  # last interior node
        s_c, s_w = fd_reference(q, p, dt)
        ratio = LENGTH / development_length(q, p)
        name = f"Q {q} L/min, P {p} hPa, ΔT {dt} K (L = {ratio:.1f} U R²/α)"
        # checked where the first order holds and the column is long enough
        # for the lag to develop
        checked = dt <= 2 and ratio >= 3
        t.checks.append(Check(t.title, name + " (φ = c)", s_model, s_c, 0.03 if checked else None))
        t.checks.append(Check(t.title, name + " (φ = w)", s_model, s_w, None))
    return t


# ------------------------------------------------------- grid convergence

def topic_grid(work, exe, fast):
    grids = [25, 50, 100] if fast else [25, 50, 100, 200]
    row = dict(run=1, Q_Lmin=0.5, P_mbar=1000.0, So_pct=0.4, SAR=10.0, Tin_K=298.15, Tmin_K=298.15, kappa=0.6,
               alpha=1.0, N_cm3=[200.0, 200.0, 200.0], Dp_nm=[40.0, 80.0, 160.0])
    vals = {}
    for n in grids:
        r = _growth(work / f"grid{n}", [row], (min(n, 200), n), None, exe).results.iloc[0]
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
    return t


# ------------------------------------------------------- Koehler theory

def critical_supersaturation(d_dry_nm, kappa, t, diameter=False):
    """Critical supersaturation (%) of kappa-Koehler theory: the maximum over
    the wet diameter D of S_eq = exp(A/D) / (1 + kappa/((D/Dd)^3 - 1)), A =
    4 M_w sigma / (R T rho_w), found by golden-section search in ln D."""
    dd = d_dry_nm * 1e-9
    a = 4 * M_W * surface_tension(t) / (R * t * water_density(t))

    def seq(d):
        return math.exp(a / d) / (1 + kappa / ((d / dd) ** 3 - 1))
    lo, hi = math.log(dd * 1.0001), math.log(dd * 1e4)
    g = (math.sqrt(5) - 1) / 2
    for _ in range(200):
        m1, m2 = hi - g * (hi - lo), lo + g * (hi - lo)
        if seq(math.exp(m1)) < seq(math.exp(m2)):
            lo = m1
        else:
            hi = m2
    dc = math.exp(0.5 * (lo + hi))
    return (100 * (seq(dc) - 1), dc) if diameter else 100 * (seq(dc) - 1)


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
    r = _growth(work / "act", rows, grid, dict(CALCDPL=False), exe).results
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


def topic_alpha(work, exe, fast):
    alphas = [0.01, 0.05, 0.1, 0.2, 0.5, 1.0]
    rows = [dict(run=k + 1, Q_Lmin=0.5, P_mbar=1000.0, So_pct=0.4, SAR=10.0, Tin_K=298.15, Tmin_K=298.15,
                 kappa=0.6, alpha=a, N_cm3=100.0, Dp_nm=100.0) for k, a in enumerate(alphas)]
    r = _growth(work / "alpha", rows, (30, 20), dict(CALCDPL=False), exe).results
    ref = float(r["DAVG_um"].iloc[-1])
    t = Topic("Droplet growth and the uptake coefficient",
              "Outlet mean diameter of a 100 nm section at 0.4 % for a range of alpha, against alpha = 1. "
              "Gas kinetics limits the vapour flux only when the droplet is not large against the mean free "
              "path divided by alpha, so the outlet size hardly depends on alpha above about 0.2 (checked within "
              "3 % from 0.5 on; about 5 % smaller at 0.2) and is strongly reduced below 0.1 (reported). The large-droplet limit of the growth "
              "law (D dD/dt constant when the Kelvin and solute terms vanish) is checked by the unit test "
              "Growth.LargeDropletFollowsTheDSquaredLaw.")
    for a, d in zip(alphas, r["DAVG_um"]):
        t.checks.append(Check(t.title, f"alpha {a:g}", float(d), ref, 0.03 if a >= 0.5 else None))
    return t


# ------------------------------------------------------------ the report

def report(topics, outdir: Path):
    lines = ["# Validation against theory", "",
             "Written by `make validate` (`python3 -m ccnmodel.validation`); every reference is computed by "
             "the validation code from theory. A check with a tolerance fails the command when it leaves it; "
             "the others are reported.", ""]
    for t in topics:
        lines += [f"## {t.title}", "", t.text, "", "| case | model | reference | difference | tolerance | |",
                  "|---|---|---|---|---|---|"]
        for c in t.checks:
            tol = "–" if c.tolerance is None else f"{100 * c.tolerance:.1f} %"
            mark = "" if c.tolerance is None else ("ok" if c.ok else "**FAILED**")
            diff = "–" if math.isnan(c.difference) else f"{100 * c.difference:+.2f} %"
            model = "–" if math.isnan(c.model) else f"{c.model:.6g}"
            lines.append(f"| {c.case} | {model} | {c.reference:.6g} | {diff} | {tol} | {mark} |")
        lines.append("")
    outdir.mkdir(parents=True, exist_ok=True)
    (outdir / "validation.md").write_text("\n".join(lines))
    return outdir / "validation.md"


def run_all(fast=False, outdir=None, exe=None, workdir=None):
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(workdir or tmp)
        topics = [topic_fully_developed(work, exe, fast), topic_grid(work, exe, fast),
                  topic_activation(work, exe, fast), topic_alpha(work, exe, fast)]
    failed = [c for t in topics for c in t.checks if not c.ok]
    path = report(topics, Path(outdir)) if outdir else None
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
