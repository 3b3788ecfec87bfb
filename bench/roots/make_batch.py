#!/usr/bin/env python3
"""Makes roots.inp, the roots benchmark's batch: observations produced by
this program in growth mode with ACCURATE=T where the mean diameter is not
monotonic in alpha (low supersaturations, droplets of 1-1.5 um next to the
counter's 0.75 um cut: a larger alpha brings a whole section over the cut,
and its small droplets pull the mean down), at several flows, pressures and
aerosols, and two where it is monotonic.

Usage: make_batch.py EXE"""
import sys
import tempfile
import shutil
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parents[1] / "python"))
import ccnmodel  # noqa: E402

DP = [40.0, 50.3, 63.4, 79.7, 100.3, 126.3, 158.9, 200.0]
N = [193.64, 245.48, 257.93, 224.62, 162.13, 96.99, 48.09, 19.76]
CASES = [  # run, Q (L/min), P (mbar), SS (%), kappa, alpha
    (501, 0.8, 900.0, 0.3, 0.6, 0.02), (502, 1.0, 850.0, 0.2, 0.6, 0.028), (503, 1.0, 850.0, 0.2, 0.6, 0.02),
    (504, 0.8, 900.0, 0.3, 0.3, 0.03), (505, 0.5, 1000.0, 0.1, 0.6, 0.3), (506, 0.8, 900.0, 0.3, 0.6, 0.3)]


def main(exe):
    runs = [dict(run=r, Q_Lmin=q, P_mbar=p, So_pct=s, SAR=10.0, Tin_K=298.15, Tmin_K=298.15, kappa=k, alpha=a,
                 N_cm3=N, Dp_nm=DP) for r, q, p, s, k, a in CASES]
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(here / "settings.inp", tmp)
        ccnmodel.write_options(tmp, ACCURATE=True)
        ccnmodel.write_runs(runs, Path(tmp) / "g.ion")
        res = ccnmodel.run(Path(tmp) / "g.ion", executable=exe, progress=False).results
    alphas = []
    for run, (_, r) in zip(runs, res.iterrows()):
        alphas.append(run.pop("alpha"))
        run.update(CCNo_cm3=r["CCN_cm3"], DAVGo_um=r["DAVG_um"], SIGo_um=r["SIG_um"])
    ccnmodel.write_runs(runs, here / "roots.inp",
                        title="ACCURATE=T growth-made observations at alphas " + " ".join(f"{a:g}" for a in alphas))
    print(f"wrote {here / 'roots.inp'}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
