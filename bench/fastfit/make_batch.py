#!/usr/bin/env python3
"""Makes other.inp, the fast search's second benchmark batch: observations
produced by this program in growth mode at known alphas (0.03, 0.3, 1.2) at
flows, pressures and sheath ratios other than the alpha example's.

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
    (301, 1.0, 850.0, 0.3, 8.0, 0.03), (302, 1.0, 850.0, 0.6, 8.0, 0.3), (303, 1.0, 850.0, 0.9, 8.0, 1.2),
    (304, 0.3, 700.0, 0.25, 12.0, 0.3), (305, 0.3, 700.0, 0.5, 12.0, 1.2), (306, 0.3, 700.0, 0.8, 12.0, 0.03)]


def main(exe):
    runs = [dict(run=r, Q_Lmin=q, P_mbar=p, So_pct=s, SAR=sar, Tin_K=298.15, Tmin_K=298.15, kappa=0.6, alpha=a,
                 N_cm3=N, Dp_nm=DP) for r, q, p, s, sar, a in CASES]
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(here / "settings.inp", tmp)
        ccnmodel.write_options(tmp, FASTGRW=True)
        ccnmodel.write_runs(runs, Path(tmp) / "g.ion")
        res = ccnmodel.run(Path(tmp) / "g.ion", executable=exe, progress=False).results
    for run, (_, r) in zip(runs, res.iterrows()):
        run.pop("alpha")
        run.update(CCNo_cm3=r["CCN_cm3"], DAVGo_um=r["DAVG_um"], SIGo_um=r["SIG_um"])
    ccnmodel.write_runs(runs, here / "other.inp",
                        title="Growth-made observations at alphas 0.03, 0.3, 1.2 (flows 1.0 and 0.3 L/min, 850 and 700 mbar)")
    print(f"wrote {here / 'other.inp'}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
