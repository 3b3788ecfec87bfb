#!/usr/bin/env python3
"""Makes other.inp, the fast search's second benchmark batch: observations
produced by this program in growth mode at known alphas (0.03, 0.3, 1.2) at
flows, pressures and sheath ratios other than the alpha example's.

Usage: make_batch.py EXE"""
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent))
from growth_made import DP, N, write_observations  # noqa: E402

CASES = [  # run, Q (L/min), P (mbar), SS (%), SAR, alpha
    (301, 1.0, 850.0, 0.3, 8.0, 0.03), (302, 1.0, 850.0, 0.6, 8.0, 0.3), (303, 1.0, 850.0, 0.9, 8.0, 1.2),
    (304, 0.3, 700.0, 0.25, 12.0, 0.3), (305, 0.3, 700.0, 0.5, 12.0, 1.2), (306, 0.3, 700.0, 0.8, 12.0, 0.03)]


def main(exe):
    runs = [dict(run=r, Q_Lmin=q, P_mbar=p, So_pct=s, SAR=sar, Tin_K=298.15, Tmin_K=298.15, kappa=0.6, alpha=a,
                 N_cm3=N, Dp_nm=DP) for r, q, p, s, sar, a in CASES]
    write_observations(here, runs, "other.inp", "Growth-made observations at alphas 0.03, 0.3, 1.2 (flows 1.0 and "
                       "0.3 L/min, 850 and 700 mbar)", exe, ACCURATE=False, FASTGRW=True)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
