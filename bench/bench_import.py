#!/usr/bin/env python3
"""Cost of the instruments' import: a day of the counter's 1 Hz record
(86,400 lines, stages of 30 minutes) and an SMPS export of 300 scans, read,
cut into stages and turned into runs. Prints the seconds of each step and
their sum (best of three)."""
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

root = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(root / "python"))
sys.path.insert(0, str(root / "examples" / "instrument"))
import make_instrument_data as mk  # noqa: E402
from ccnmodel import instruments  # noqa: E402


def day_files(folder: Path):
    rng = np.random.default_rng(1)
    n = 86400
    t = mk.DAY + pd.to_timedelta(np.arange(n), unit="s")
    stage = np.arange(n) // 1800
    ss = np.array([0.2, 0.4, 0.6, 0.8, 1.0])[stage % 5]
    df = pd.DataFrame(index=pd.DatetimeIndex(t, name="time"))
    df["ss_set_pct"] = ss
    df["temps_stabilized"] = ((np.arange(n) % 1800) > 60).astype(float)
    df["delta_t_C"] = mk.delta_t(ss)
    for k, frac in ((1, 0.0), (2, 0.5), (3, 1.0)):
        df[f"t{k}_set_C"] = mk.T1 + frac * df["delta_t_C"]
        df[f"t{k}_read_C"] = df[f"t{k}_set_C"] + rng.normal(0, 0.01, n)
    df["t_inlet_C"] = mk.T_INLET
    df["q_sample_ccm"] = mk.Q_SAMPLE + rng.normal(0, 0.2, n)
    df["q_sheath_ccm"] = mk.Q_SHEATH
    df["p_hPa"] = mk.P_HPA
    df["laser_current_mA"] = 85.0
    df["alarm"] = 0.0
    counts = rng.poisson(20.0, (n, 20))
    ccn = mk.write_ccnc(folder, df, counts)
    starts = [mk.DAY + pd.Timedelta(seconds=288 * i) for i in range(300)]
    _, mids, dnd = mk.smps_scans(rng)
    mk.write_smps(folder / "smps.txt", starts, mids, np.resize(dnd, (300, dnd.shape[1])))
    return ccn, folder / "smps.txt"


def main():
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        ccn_files, smps = day_files(folder)
        best = None
        for _ in range(3):
            t0 = time.perf_counter()
            ccn = instruments.read_ccnc(ccn_files)
            t1 = time.perf_counter()
            sm = instruments.read_smps(smps)
            t2 = time.perf_counter()
            st = instruments.stages(ccn)
            t3 = time.perf_counter()
            runs = instruments.to_runs(st, sm, 0.6)
            t4 = time.perf_counter()
            steps = (t1 - t0, t2 - t1, t3 - t2, t4 - t3)
            if best is None or sum(steps) < sum(best):
                best = steps
        print(f"import of {len(ccn)} counter lines, {sm['scan'].nunique()} SMPS scans, {len(st)} stages, "
              f"{len(runs)} runs:")
        print("  read_ccnc {:.2f} s, read_smps {:.2f} s, stages {:.2f} s, to_runs {:.2f} s; total {:.2f} s "
              "(target 10 s)".format(*best, sum(best)))


if __name__ == "__main__":
    main()
