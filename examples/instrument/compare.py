#!/usr/bin/env python3
"""The instrument example's fitted alphas against the alphas that made its
data (data/truth.csv), and the closure figure: observed CCN and mean
diameter of each stage against the model's at the fitted alpha.

With the campaign's budget beside the run file, each fit's range over all
inputs (or its one-sided bound) and whether it holds the true alpha.

Usage: compare.py RUNFILE [--data DIR] [--figures DIR]
"""
import argparse
import sys
from pathlib import Path

import pandas as pd

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parents[1] / "python"))
import ccnmodel  # noqa: E402


def table(runfile, data=None):
    runfile = Path(runfile)
    # (the data beside the run file, or in the working folder above a campaign's)
    if data is None:
        data = runfile.parent / "data"
        data = data if data.is_dir() else Path("data")
    truth = pd.read_csv(Path(data) / "truth.csv")
    res = ccnmodel.read_results(runfile.with_suffix(".res"))
    t = truth.assign(alpha_fit=res["Alpha"].to_numpy(), davg_obs_um=res["DAVGo_um"].to_numpy())
    t["error_pct"] = 100 * (t["alpha_fit"] / t["alpha"] - 1)
    alb = runfile.with_suffix(".alb")
    if alb.exists():
        from ccnmodel.report import alpha_text, range_holds
        b = ccnmodel.read_budget(alb)
        b = b[b["source"] == "ALL"].set_index("run").reindex(res["run"].to_numpy())
        bounded = b["bounded"] if "bounded" in b else pd.Series(0, index=b.index)
        t["range"] = [alpha_text(a, lo, hi, s) for a, lo, hi, s in
                      zip(res["Alpha"], b["alpha_lo"], b["alpha_hi"], bounded)]
        t["holds_truth"] = [range_holds(x, lo, hi, s)
                            for x, lo, hi, s in zip(t["alpha"], b["alpha_lo"], b["alpha_hi"], bounded)]
    return t, res


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("runfile")
    ap.add_argument("--data", default=None, help="the folder of truth.csv (default: beside the run file, or data)")
    ap.add_argument("--figures", default=None)
    a = ap.parse_args(argv)
    t, res = table(a.runfile, a.data)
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
    if "holds_truth" in t:
        print(f"ranges holding the true alpha: {int(t['holds_truth'].sum())} of {len(t)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
