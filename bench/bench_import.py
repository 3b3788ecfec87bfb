#!/usr/bin/env python3
"""Cost of the instruments' import: a day of the counter's 1 Hz record
(86,400 lines, stages of 30 minutes) and an SMPS export of 300 scans, read,
cut into stages and turned into runs. Prints the seconds of each step and
their sum (best of three).

--year [DIR]: a station's year instead, 365 daily files of the counter's
record (31.5 M lines, 11.8 GB, made once in DIR from the example's
generator and kept there) read as the campaign command reads them (the
stages' columns, compact types, files in parallel) and cut into its 17,520
stages, in a fresh process: prints the seconds of each step and the peak
memory of the reading process and of its largest worker."""
import json
import os
import resource
import subprocess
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


def make_year(folder: Path, days=365):
    """The year's daily files: the bench's day (made by the example's
    generator) as one file a day, each with its own date."""
    folder.mkdir(parents=True, exist_ok=True)
    first = mk.DAY - pd.Timedelta(days=days)
    names = [folder / f"CCN 100 data {(first + pd.Timedelta(days=d)).strftime('%y%m%d')}000000.csv"
             for d in range(days)]
    if all(n.exists() for n in names):
        return names
    with tempfile.TemporaryDirectory() as tmp:
        hourly, _ = day_files(Path(tmp))
        lines = []
        for i, f in enumerate(sorted(hourly)):
            text = f.read_text(encoding="latin-1").splitlines()
            lines += text if i == 0 else text[6:]
    at = next(i for i, ln in enumerate(lines) if ln.startswith("Date, "))
    body = ("\r\n".join(lines[at + 1:]) + "\r\n").encode("latin-1")
    top = ("\r\n".join(lines[:at]) + "\r\n").encode("latin-1")
    for d, name in enumerate(names):
        day = first + pd.Timedelta(days=d)
        tmp = name.with_suffix(".part")
        tmp.write_bytes(top + f"Date, {day.strftime('%m/%d/%y')}\r\n".encode() + body)
        tmp.rename(name)
    return names


def import_year(folder: Path):
    """The campaign command's import of the year, in this process."""
    from ccnmodel.io.ccnc import RECORD_COLUMNS
    t0 = time.perf_counter()
    ccn = instruments.read_ccnc(folder, columns=RECORD_COLUMNS, compact=True)
    t1 = time.perf_counter()
    st = instruments.stages(ccn)
    t2 = time.perf_counter()
    mb = ccn.memory_usage(deep=True).sum() / 2 ** 20
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    workers = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    print(json.dumps(dict(lines=len(ccn), files=len(list(folder.glob("*.csv"))), stages=len(st), read_s=t1 - t0,
                          stages_s=t2 - t1, record_mb=mb, peak_mb=rss, worker_peak_mb=workers)))


def year(folder):
    folder = Path(folder)
    t = time.perf_counter()
    make_year(folder)
    made = time.perf_counter() - t
    p = subprocess.run([sys.executable, __file__, "--import-year", str(folder)], capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(p.stderr)
    r = json.loads(p.stdout.strip().splitlines()[-1])
    print(f"a year of the counter's record: {r['files']} daily files, {r['lines']:,} lines, {r['stages']:,} stages "
          f"(files ready in {made:.0f} s)")
    print(f"  read_ccnc {r['read_s']:.1f} s, stages {r['stages_s']:.1f} s; total {r['read_s'] + r['stages_s']:.1f} s "
          "(target 120 s)")
    print(f"  the record {r['record_mb']:,.0f} MB; peak memory {r['peak_mb']:,.0f} MB (the reading process), "
          f"{r['worker_peak_mb']:,.0f} MB (its largest worker) (target: under 4 GB)")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--import-year":
        return import_year(Path(sys.argv[2]))
    if len(sys.argv) > 1 and sys.argv[1] == "--year":
        return year(sys.argv[2] if len(sys.argv) > 2 else os.path.join(tempfile.gettempdir(), "ccnmodel-year"))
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
