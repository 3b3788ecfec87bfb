#!/usr/bin/env python3
"""Makes calibration.txt: a synthetic ammonium-sulphate calibration (kappa
0.61) of five wall temperature differences at two flow rates, made by this
program in growth mode with the wall's thermal efficiency set to ETA
(WALLEFF=), as the alpha example's observations were made. Each setting is a
growth run of monodisperse sections (no vapour depletion: calibration
aerosol is dilute); its activation diameter is computed from the droplets
the way the program defines it (ccnmodel.activation_diameter), first on a
coarse grid of dry diameters, then on 300 sections within 30 % of it.

Usage: make_calibration.py [EXE] [--grid NI NJ] [--out FILE]
"""
import argparse
import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parents[1] / "python"))
import ccnmodel  # noqa: E402

ETA = 0.85
KAPPA, KAPPA_ERR = 0.61, 0.05
SETTINGS = [(q, dt) for q in (0.5, 1.0) for dt in (4.0, 6.0, 8.0, 10.0, 12.0)]  # L/min, K
P, SAR, T = 1000.0, 10.0, 298.15


def growth(work, dp_rows, exe):
    """The droplets of one growth run per setting, sections dp_rows[i]."""
    runs = [dict(run=i + 1, Q_Lmin=q, P_mbar=P, Tmax_K=T + dt, SAR=SAR, Tin_K=T, Tmin_K=T, kappa=KAPPA,
                 alpha=1.0, N_cm3=[1.0] * len(dp), Dp_nm=list(dp))
            for i, ((q, dt), dp) in enumerate(zip(SETTINGS, dp_rows))]
    ccnmodel.write_runs(runs, work / "scan.ion")
    out = ccnmodel.run(work / "scan.ion", executable=exe, progress=False)
    return [out.droplets[out.droplets["run"] == i + 1] for i in range(len(SETTINGS))]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("exe", nargs="?", default=None, help="the ccnmodel executable")
    ap.add_argument("--grid", nargs=2, type=int, default=None, help="grid of the growth runs (default: settings.inp)")
    ap.add_argument("--out", default=str(here / "calibration.txt"))
    a = ap.parse_args(argv)
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        if a.grid:
            ccnmodel.write_settings(work, grid=tuple(a.grid))
        else:
            shutil.copy(here / "settings.inp", work)
        ccnmodel.write_options(work, FASTGRW=True, CALCDPL=False, WALLEFF=ETA, MAXDOUT=60000)
        coarse = np.geomspace(5.0, 1000.0, 40)
        d1 = [ccnmodel.activation_diameter(d, coarse) for d in growth(work, [coarse] * len(SETTINGS), a.exe)]
        fine = [np.geomspace(d / 1.3, d * 1.3, 300) for d in d1]
        d50 = [ccnmodel.activation_diameter(d, f) for d, f in zip(growth(work, fine, a.exe), fine)]
    lines = ["RunID Q(L/min) P(mbar) SAR Tin(K) Tmin(K) Tmax(K) kappa kappa_err d50(nm) d50_err(nm)",
             f"* made in growth mode with WALLEFF={ETA} by make_calibration.py; d50_err 2 %"]
    for i, ((q, dt), d) in enumerate(zip(SETTINGS, d50)):
        lines.append(f"{i + 1} {q:g} {P:g} {SAR:g} {T:.2f} {T:.2f} {T + dt:.2f} {KAPPA:g} {KAPPA_ERR:g} "
                     f"{d:.4f} {0.02 * d:.4f}")
    Path(a.out).write_text("\n".join(lines) + "\n")
    print(f"wrote {a.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
