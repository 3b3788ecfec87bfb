#!/usr/bin/env python3
"""Makes calibration.txt: a synthetic ammonium-sulphate calibration (kappa
0.61) of five wall temperature differences at two flow rates, made by this
program in growth mode with the wall's thermal efficiency set to ETA
(WALLEFF=), as the alpha example's observations were made. Each setting is a
growth run of monodisperse sections (no vapour depletion: calibration
aerosol is dilute); its activation diameter is computed from the droplets
the way the program defines it (ccnmodel.activation_diameter), first on a
coarse grid of dry diameters, then on 300 sections within 30 % of it.

With --droplets every record also carries the reference aerosol's droplets
as the counter reports them: a growth run of monodisperse particles of 2.2
times d50 at the reference's alpha (--alpha-ref), seen by a counter whose
sizing scale is --scale (OPCSCALE=) through its bins (OPCFIT=T), with a
standard error of --davg-err of the mean.

Usage: make_calibration.py [EXE] [--grid NI NJ] [--out FILE]
       [--eta ETA] [--droplets [--scale G] [--alpha-ref A] [--davg-err F]]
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
# the reference's droplets: particles this many times d50, all activated
DROPLET_FACTOR = 2.2


def growth(work, dp_rows, exe, settings=SETTINGS, sar=SAR, alpha=1.0, results=False):
    """The droplets of one growth run per setting, sections dp_rows[i]
    (with results=True the runs' results instead)."""
    runs = [dict(run=i + 1, Q_Lmin=q, P_mbar=P, Tmax_K=T + dt, SAR=sar, Tin_K=T, Tmin_K=T, kappa=KAPPA,
                 alpha=alpha, N_cm3=[1.0] * len(dp), Dp_nm=list(dp))
            for i, ((q, dt), dp) in enumerate(zip(settings, dp_rows))]
    ccnmodel.write_runs(runs, work / "scan.ion")
    out = ccnmodel.run(work / "scan.ion", executable=exe, progress=False)
    if results:
        return out.results.set_index("run").loc[[i + 1 for i in range(len(settings))]]
    return [out.droplets[out.droplets["run"] == i + 1] for i in range(len(settings))]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("exe", nargs="?", default=None, help="the ccnmodel executable")
    ap.add_argument("--grid", nargs=2, type=int, default=None, help="grid of the growth runs (default: settings.inp)")
    ap.add_argument("--out", default=str(here / "calibration.txt"))
    ap.add_argument("--eta", type=float, default=ETA, help=f"the wall's thermal efficiency (default {ETA})")
    ap.add_argument("--droplets", action="store_true", help="add the reference aerosol's droplets to each record")
    ap.add_argument("--scale", type=float, default=1.0, help="the counter's sizing scale g (default 1)")
    ap.add_argument("--alpha-ref", type=float, default=1.0, help="the reference aerosol's alpha (default 1)")
    ap.add_argument("--d50-err", type=float, default=0.02, help="relative standard error of d50 (default 0.02)")
    ap.add_argument("--sar", type=float, default=SAR, help=f"sheath-to-aerosol ratio (default {SAR:g})")
    ap.add_argument("--flows", type=float, nargs="+", default=None, help="flow rates, L/min (default 0.5 1)")
    ap.add_argument("--kappa-err", type=float, default=KAPPA_ERR, help=f"kappa's error (default {KAPPA_ERR})")
    ap.add_argument("--davg-err", type=float, default=0.01,
                    help="relative standard error of the droplets' mean (default 0.01)")
    a = ap.parse_args(argv)
    cut_um = 0.75 / a.scale  # the counter reports g D: its cut in true diameters
    settings = [(q, dt) for q in a.flows for dt in (4.0, 6.0, 8.0, 10.0, 12.0)] if a.flows else SETTINGS
    how = dict(settings=settings, sar=a.sar)
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        if a.grid:
            ccnmodel.write_settings(work, grid=tuple(a.grid))
        else:
            shutil.copy(here / "settings.inp", work)
        ccnmodel.write_options(work, FASTGRW=True, CALCDPL=False, WALLEFF=a.eta, MAXDOUT=60000)
        coarse = np.geomspace(5.0, 1000.0, 40)
        d1 = [ccnmodel.activation_diameter(d, coarse, cut_um) for d in growth(work, [coarse] * len(settings), a.exe,
                                                                                  **how)]
        fine = [np.geomspace(d / 1.3, d * 1.3, 300) for d in d1]
        d50 = [ccnmodel.activation_diameter(d, f, cut_um) for d, f in zip(growth(work, fine, a.exe, **how), fine)]
        if a.droplets:
            ccnmodel.write_options(work, FASTGRW=True, CALCDPL=False, WALLEFF=a.eta, OPCFIT=True,
                                   OPCSCALE=a.scale)
            dd = [round(DROPLET_FACTOR * d, 2) for d in d50]
            davg = growth(work, [[x] for x in dd], a.exe, alpha=a.alpha_ref, results=True, **how)["DAVG_um"].to_numpy(
                float)
    head = "RunID Q(L/min) P(mbar) SAR Tin(K) Tmin(K) Tmax(K) kappa kappa_err d50(nm) d50_err(nm)"
    made = f"* made in growth mode with WALLEFF={a.eta:g} by make_calibration.py; d50_err {100 * a.d50_err:g} %"
    if a.droplets:
        head += " Dd(nm) DAVGo(um) DAVGo_err(um)"
        made += (f"; droplets of {DROPLET_FACTOR} x d50 at alpha {a.alpha_ref:g} through a counter of scale "
                 f"{a.scale:g} (OPCFIT=T), DAVGo_err {100 * a.davg_err:g} %")
    lines = [head, made]
    for i, ((q, dt), d) in enumerate(zip(settings, d50)):
        lines.append(f"{i + 1} {q:g} {P:g} {a.sar:g} {T:.2f} {T:.2f} {T + dt:.2f} {KAPPA:g} {a.kappa_err:g} "
                     f"{d:.4f} {a.d50_err * d:.4f}"
                     + (f" {dd[i]:.2f} {davg[i]:.5f} {a.davg_err * davg[i]:.5f}" if a.droplets else ""))
    Path(a.out).write_text("\n".join(lines) + "\n")
    print(f"wrote {a.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
