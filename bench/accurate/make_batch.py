#!/usr/bin/env python3
"""Makes roundtrip.inp, the accurate path's benchmark batch: observations
produced by this program in growth mode with ACCURATE=T at known alphas
(0.01 to 0.9) at flows, pressures and supersaturations (0.1 to 1 %) other
than the examples'. Fitted back with ACCURATE=T, each run should return
its alpha (the round trip); fitted with the tight search it is the third
batch of the accuracy comparison.

Usage: make_batch.py EXE"""
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent))
from growth_made import DP, N, write_observations  # noqa: E402

CASES = [  # run, Q (L/min), P (mbar), SS (%), SAR, alpha
    (401, 0.5, 1000.0, 0.1, 10.0, 0.05), (402, 0.5, 1000.0, 0.15, 10.0, 0.9), (403, 0.8, 900.0, 0.3, 10.0, 0.02),
    (404, 0.8, 900.0, 1.0, 10.0, 0.01), (405, 0.4, 800.0, 0.6, 11.0, 0.3), (406, 0.4, 800.0, 0.2, 11.0, 0.1),
    (407, 1.0, 950.0, 0.5, 9.0, 0.6), (408, 0.6, 700.0, 0.8, 10.0, 0.03)]


def main(exe):
    runs = [dict(run=r, Q_Lmin=q, P_mbar=p, So_pct=s, SAR=sar, Tin_K=298.15, Tmin_K=298.15, kappa=0.6, alpha=a,
                 N_cm3=N, Dp_nm=DP) for r, q, p, s, sar, a in CASES]
    write_observations(here, runs, "roundtrip.inp", "ACCURATE=T growth-made observations at alphas", exe, ACCURATE=True)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
