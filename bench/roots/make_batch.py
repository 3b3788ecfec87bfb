#!/usr/bin/env python3
"""Makes roots.inp, the roots benchmark's batch: observations produced by
this program in growth mode with ACCURATE=T where the mean diameter is not
monotonic in alpha (low supersaturations, droplets of 1-1.5 um next to the
counter's 0.75 um cut: a larger alpha brings a whole section over the cut,
and its small droplets pull the mean down), at several flows, pressures and
aerosols, and two where it is monotonic.

Usage: make_batch.py EXE"""
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent))
from growth_made import DP, N, write_observations  # noqa: E402

CASES = [  # run, Q (L/min), P (mbar), SS (%), kappa, alpha
    (501, 0.8, 900.0, 0.3, 0.6, 0.02), (502, 1.0, 850.0, 0.2, 0.6, 0.028), (503, 1.0, 850.0, 0.2, 0.6, 0.02),
    (504, 0.8, 900.0, 0.3, 0.3, 0.03), (505, 0.5, 1000.0, 0.1, 0.6, 0.3), (506, 0.8, 900.0, 0.3, 0.6, 0.3)]


def main(exe):
    runs = [dict(run=r, Q_Lmin=q, P_mbar=p, So_pct=s, SAR=10.0, Tin_K=298.15, Tmin_K=298.15, kappa=k, alpha=a,
                 N_cm3=N, Dp_nm=DP) for r, q, p, s, k, a in CASES]
    write_observations(here, runs, "roots.inp", "ACCURATE=T growth-made observations at alphas", exe, ACCURATE=True)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
