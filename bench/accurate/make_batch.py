#!/usr/bin/env python3
"""Makes roundtrip.inp, the accurate path's benchmark batch: observations
produced by this program in growth mode with ACCURATE=T at known alphas
(0.01 to 0.9) at flows, pressures and supersaturations (0.1 to 1 %) other
than the examples'. Fitted back with ACCURATE=T, each run should return
its alpha (the round trip); fitted with the tight search it is the third
batch of the accuracy comparison.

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
CASES = [  # run, Q (L/min), P (mbar), SS (%), SAR, alpha
    (401, 0.5, 1000.0, 0.1, 10.0, 0.05), (402, 0.5, 1000.0, 0.15, 10.0, 0.9), (403, 0.8, 900.0, 0.3, 10.0, 0.02),
    (404, 0.8, 900.0, 1.0, 10.0, 0.01), (405, 0.4, 800.0, 0.6, 11.0, 0.3), (406, 0.4, 800.0, 0.2, 11.0, 0.1),
    (407, 1.0, 950.0, 0.5, 9.0, 0.6), (408, 0.6, 700.0, 0.8, 10.0, 0.03)]


def main(exe):
    runs = [dict(run=r, Q_Lmin=q, P_mbar=p, So_pct=s, SAR=sar, Tin_K=298.15, Tmin_K=298.15, kappa=0.6, alpha=a,
                 N_cm3=N, Dp_nm=DP) for r, q, p, s, sar, a in CASES]
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(here / "settings.inp", tmp)
        ccnmodel.write_options(tmp, ACCURATE=True)
        ccnmodel.write_runs(runs, Path(tmp) / "g.ion")
        res = ccnmodel.run(Path(tmp) / "g.ion", executable=exe, progress=False).results
    alphas = []
    for run, (_, r) in zip(runs, res.iterrows()):
        alphas.append(run.pop("alpha"))
        run.update(CCNo_cm3=r["CCN_cm3"], DAVGo_um=r["DAVG_um"], SIGo_um=r["SIG_um"])
    ccnmodel.write_runs(runs, here / "roundtrip.inp",
                        title="ACCURATE=T growth-made observations at alphas " + " ".join(f"{a:g}" for a in alphas))
    print(f"wrote {here / 'roundtrip.inp'}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
