#!/usr/bin/env python3
"""Cost of a station's campaign through the one command: DAYS daily files
of the counter's 1 Hz record (the bench's day from the example's generator,
48 stages a day) and an SMPS export with a scan every five minutes, run
with the campaign command on a coarse grid (GRID nodes). Prints the import's
seconds, the batch's CPU seconds per run, the whole command's time, and the
projected time of a station-year (17,520 runs) on N cores.

Usage: bench_campaign.py EXE [--days 30] [--grid 12 10] [--dir DIR]
"""
import argparse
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
sys.path.insert(0, str(root / "bench"))
import make_instrument_data as mk  # noqa: E402
import bench_import  # noqa: E402
import ccnmodel  # noqa: E402


def smps_for(folder: Path, first: pd.Timestamp, days: int):
    """A scan every five minutes over the days, the example's aerosol."""
    _, mids, dnd = mk.smps_scans(np.random.default_rng(2))
    n = days * 288
    starts = [first + pd.Timedelta(minutes=5 * i) for i in range(n)]
    mk.write_smps(folder / "smps.txt", starts, mids, np.resize(dnd, (n, dnd.shape[1])))
    return folder / "smps.txt"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("exe")
    ap.add_argument("--days", type=int, default=30)
    ap.add_argument("--grid", type=int, nargs=2, default=(12, 10))
    ap.add_argument("--dir", default=os.path.join(tempfile.gettempdir(), "ccnmodel-campaign-bench"))
    a = ap.parse_args()
    folder = Path(a.dir)
    files = bench_import.make_year(folder / "ccn", days=a.days)
    first = mk.DAY - pd.Timedelta(days=a.days)
    smps = folder / "smps.txt"
    if not smps.exists():
        smps_for(folder, first, a.days)
    ccnmodel.write_settings(folder, grid=tuple(a.grid))
    out = folder / "campaign"
    for f in (out, folder / "campaign.partial"):
        if f.exists():
            import shutil
            shutil.rmtree(f)
    env = dict(os.environ, CCNMODEL_EXE=str(Path(a.exe).resolve()), PYTHONPATH=str(root / "python"))
    t0 = time.perf_counter()
    p = subprocess.run([sys.executable, "-m", "ccnmodel.instruments", str(folder / "ccn"), "--smps", str(smps),
                        "--kappa", "0.6", "--max-sections", "16", "--settings", str(folder / "settings.inp"),
                        "-o", str(out), "--run"], env=env, capture_output=True, text=True)
    wall = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit(p.stderr)
    cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
    res = ccnmodel.read_results(out / "campaign.res")
    n = len(res)
    lines = [ln for ln in p.stdout.splitlines() if "fitted" in ln]
    print(f"a campaign of {a.days} days ({len(files)} files, {n} runs fitted) on a {a.grid[0]} x {a.grid[1]} grid: "
          f"{wall:.0f} s on this machine ({os.cpu_count()} cores)")
    print("  " + (lines[-1] if lines else ""))
    print(f"  report.html {(out / 'report.html').stat().st_size / 2 ** 20:.1f} MB, results.nc "
          f"{(out / 'results.nc').stat().st_size / 2 ** 20:.0f} MB")
    per_run = (cpu.ru_utime + cpu.ru_stime) / max(n, 1)
    print(f"  CPU per run, all steps: {per_run:.2f} s; a station-year (17,520 runs) would take about "
          + ", ".join(f"{17520 * per_run / c / 3600:.1f} h on {c} cores" for c in (2, 16, 64)))


if __name__ == "__main__":
    main()
