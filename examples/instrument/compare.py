#!/usr/bin/env python3
"""The instrument example's fitted alphas against the alphas that made its
data (data/truth.csv), and the closure figure: observed CCN and mean
diameter of each stage against the model's at the fitted alpha.

Usage: compare.py RUNFILE [--figures DIR]
"""
import argparse
import sys
from pathlib import Path

import pandas as pd

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parents[1] / "python"))
import ccnmodel  # noqa: E402


def table(runfile):
    runfile = Path(runfile)
    # (the data beside the run file, or in the working folder above a campaign's)
    data = runfile.parent / "data"
    truth = pd.read_csv((data if data.is_dir() else Path("data")) / "truth.csv")
    res = ccnmodel.read_results(runfile.with_suffix(".res"))
    t = truth.assign(alpha_fit=res["Alpha"].to_numpy(), davg_obs_um=res["DAVGo_um"].to_numpy())
    t["error_pct"] = 100 * (t["alpha_fit"] / t["alpha"] - 1)
    return t, res


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("runfile")
    ap.add_argument("--figures", default=None)
    a = ap.parse_args(argv)
    t, res = table(a.runfile)
    print(t.to_string(index=False, float_format=lambda x: f"{x:.4g}"))
    if a.figures:
        import matplotlib
        matplotlib.use("Agg")
        from ccnmodel import plot
        runs = pd.DataFrame({"run": res["run"], "CCNo_cm3": res["CCNo_cm3"], "DAVGo_um": res["DAVGo_um"]})
        fig = plot.plot_closure(runs, res)
        Path(a.figures).mkdir(parents=True, exist_ok=True)
        fig.savefig(Path(a.figures) / "closure.png")
        print(f"wrote {Path(a.figures) / 'closure.png'}")
    worst = t["error_pct"].abs().max()
    print(f"largest alpha error {worst:.2f} %")
    return 0


if __name__ == "__main__":
    sys.exit(main())
