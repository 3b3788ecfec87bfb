"""Standard figures of ccnmodel batches, as functions returning matplotlib
figures (for notebooks) and as a command:

    python3 -m ccnmodel.plot RESULTFILE [-o DIR] [--formats png,svg]

Growth batches: the activation curve (CCN and activated fraction against
supersaturation), mean droplet diameter and spread against supersaturation,
the OPC spectra (a heat map for many runs), and the centreline
supersaturation and droplet diameter along the column when the centreline
files lie beside the result file. Alpha batches: observed against predicted
mean diameter, the fitted alpha of each run, and the search path of each run
from iodat.tmp when it is there.
"""
from __future__ import annotations

import argparse
import os
import sys

import matplotlib

if __name__ == "__main__":
    matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from . import campaign, readers  # noqa: E402

# One style for every figure: readable at a glance, quiet frames.
STYLE = {
    "figure.figsize": (6.4, 4.2),
    "figure.dpi": 100,
    "savefig.dpi": 120,
    "font.size": 10,
    "axes.titlesize": 11,
    "axes.labelsize": 10,
    "axes.grid": True,
    "grid.alpha": 0.3,
    "axes.spines.top": False,
    "axes.spines.right": False,
    "legend.frameon": False,
    "lines.markersize": 5,
}
MAIN = "#1f5a96"
SECOND = "#c8553d"
MANY = 12  # more runs than this: aggregate views instead of one line per run


def _figure(**kw):
    with plt.rc_context(STYLE):
        fig, ax = plt.subplots(**kw)
    return fig, ax


def _by_supersaturation(ax, results):
    """The runs in order of their particle-free peak supersaturation, and that
    supersaturation as the x axis of `ax`."""
    r = results.sort_values("Sref_pct")
    ax.set_xlabel("Peak supersaturation, particle-free (%)")
    return r, r["Sref_pct"]


def plot_activation(results, droplets=None):
    """CCN concentration (left) and activated fraction (right, CCN over the
    total droplet number of the run's list) against the particle-free peak
    supersaturation."""
    fig, ax = _figure()
    with plt.rc_context(STYLE):
        r, s = _by_supersaturation(ax, results)
        ax.plot(s, r["CCN_cm3"], "o-", color=MAIN, label="CCN")
        ax.set_ylabel("CCN concentration (cm$^{-3}$)", color=MAIN)
        ax.set_title("Activation curve")
        if droplets is not None and len(droplets):
            total = droplets.groupby("run")["number_cm3"].sum()
            frac = r["CCN_cm3"].to_numpy() / total.reindex(r["run"].to_numpy()).to_numpy()
            ax2 = ax.twinx()
            ax2.plot(s, frac, "s--", color=SECOND, label="activated fraction")
            ax2.set_ylabel("Activated fraction", color=SECOND)
            ax2.set_ylim(0, 1.05)
            ax2.grid(False)
            ax2.spines["right"].set_visible(True)
        fig.tight_layout()
    return fig


def plot_diameter(results):
    """Mean droplet diameter with its spread (one standard deviation) against
    supersaturation."""
    fig, ax = _figure()
    with plt.rc_context(STYLE):
        r, s = _by_supersaturation(ax, results)
        ax.errorbar(s, r["DAVG_um"], yerr=r["SIG_um"], fmt="o-", color=MAIN, capsize=3)
        ax.set_ylabel("Mean droplet diameter (µm)")
        ax.set_title("Droplet size (bars: standard deviation)")
        fig.tight_layout()
    return fig


def plot_opc(opc):
    """OPC spectra: one step line per run, or a heat map (run x bin) for many
    runs."""
    fig, ax = _figure()
    with plt.rc_context(STYLE):
        runs = opc["run"].unique()
        edges = np.append(opc.loc[opc["run"] == runs[0], "lower_um"].to_numpy(),
                          opc.loc[opc["run"] == runs[0], "upper_um"].to_numpy()[-1])
        if len(runs) <= MANY:
            for run in runs:
                o = opc[opc["run"] == run]
                ax.stairs(o["number_cm3"].to_numpy(), edges, label=f"run {run}", linewidth=1.5)
            ax.set_ylabel("Droplets per bin (cm$^{-3}$)")
            ax.legend(fontsize=8, ncol=2)
        else:
            grid = opc.pivot(index="run", columns="bin", values="number_cm3").to_numpy()
            ax.grid(False)
            mesh = ax.pcolormesh(edges, np.arange(len(runs) + 1), grid, cmap="viridis", shading="flat")
            fig.colorbar(mesh, ax=ax, label="Droplets per bin (cm$^{-3}$)")
            ax.set_ylabel("Run (in file order)")
        ax.set_xscale("log")
        ax.set_xlabel("Droplet diameter (µm)")
        ax.set_title("Simulated OPC spectrum")
        fig.tight_layout()
    return fig


def plot_centreline(ss=None, daq=None):
    """Supersaturation and droplet diameter of the largest section along the
    column, next to the axis, one line per run."""
    with plt.rc_context(STYLE):
        panels = [p for p in ((ss, "S_pct", "Supersaturation (%)", 1.0), (daq, "D_m", "Droplet diameter (µm)", 1e6))
                  if p[0] is not None and len(p[0])]
        fig, axes = plt.subplots(len(panels), 1, sharex=True, figsize=(6.4, 2.8 * len(panels)), squeeze=False)
        for ax, (df, col, label, scale) in zip(axes[:, 0], panels):
            runs = df["run"].unique()
            for run in runs:
                d = df[df["run"] == run]
                ax.plot(d["x_m"] * 100, d[col] * scale, lw=1.2,
                        label=f"run {run}" if len(runs) <= MANY else None)
            ax.set_ylabel(label)
            if col == "S_pct" and df[col].max() > 0:  # the subsaturated inlet would flatten the peak
                top = float(df[col].max())
                ax.set_ylim(-0.1 * top, 1.1 * top)
        axes[-1, 0].set_xlabel("Distance from the inlet (cm)")
        axes[0, 0].set_title("Along the column (trajectory next to the axis)")
        if len(runs) <= MANY:
            axes[0, 0].legend(fontsize=8, ncol=2)
        fig.tight_layout()
    return fig


def plot_observed_vs_predicted(results):
    """Observed against predicted mean droplet diameter, with the 1:1 line."""
    fig, ax = _figure()
    with plt.rc_context(STYLE):
        o, p = results["DAVGo_um"], results["DAVGp_um"]
        lo, hi = float(np.nanmin([o.min(), p.min()])), float(np.nanmax([o.max(), p.max()]))
        pad = 0.05 * (hi - lo or 1)
        ax.plot([lo - pad, hi + pad], [lo - pad, hi + pad], color="0.5", lw=1, label="1:1")
        ax.plot(o, p, "o", color=MAIN, label="runs")
        ax.set_xlabel("Observed mean diameter (µm)")
        ax.set_ylabel("Predicted mean diameter (µm)")
        ax.set_title("Alpha fit: observed and predicted droplet size")
        ax.set_aspect("equal", adjustable="datalim")
        ax.legend()
        fig.tight_layout()
    return fig


def plot_stages(ccn, stages):
    """The counter's 1 Hz record: set supersaturation and CCN from the
    instrument, with each stage's kept window shaded."""
    with plt.rc_context(STYLE):
        fig, (a1, a2) = plt.subplots(2, 1, sharex=True, figsize=(8.0, 5.0))
        a1.plot(ccn.index, ccn["ss_set_pct"], color=MAIN, lw=1)
        a1.set_ylabel("Set supersaturation (%)")
        if "ccn_cm3" in ccn.columns:
            a2.plot(ccn.index, ccn["ccn_cm3"], color="0.4", lw=0.5, label="1 Hz")
        a2.plot(stages["window_start"] + (stages["window_end"] - stages["window_start"]) / 2, stages["ccn_cm3"],
                "o", color=SECOND, label="stage mean, bins at or above the cut")
        a2.set_ylabel("CCN (cm$^{-3}$)")
        a2.set_xlabel("Time")
        for _, st in stages.iterrows():
            if st["seconds_kept"] > 0:
                for ax in (a1, a2):
                    ax.axvspan(st["window_start"], st["window_end"], color=MAIN, alpha=0.12, lw=0)
        a2.legend()
        a1.set_title("Counter record: kept windows of the stages shaded")
        fig.autofmt_xdate()
        fig.tight_layout()
    return fig


def plot_closure(runs, results):
    """Observed (from the counter's stages) against predicted CCN and mean
    droplet diameter: the stages' runs (to_runs) and the results of a
    growth or alpha batch of them, matched by run."""
    pred = {"CCN_cm3": "CCNp_cm3", "DAVG_um": "DAVGp_um"} if "DAVGp_um" in results.columns else {}
    m = runs[["run", "CCNo_cm3", "DAVGo_um"]].merge(results.rename(columns={v: k for k, v in pred.items()})
                                                    .drop(columns=["CCNo_cm3", "DAVGo_um"], errors="ignore"), on="run")
    with plt.rc_context(STYLE):
        fig, axes = plt.subplots(1, 2, figsize=(8.4, 4.0))
        for ax, (o, p, name) in zip(axes, (("CCNo_cm3", "CCN_cm3", "CCN (cm$^{-3}$)"),
                                            ("DAVGo_um", "DAVG_um", "mean diameter (µm)"))):
            x, y = m[o].to_numpy(float), m[p].to_numpy(float)
            lo, hi = float(np.nanmin([x.min(), y.min()])), float(np.nanmax([x.max(), y.max()]))
            pad = 0.05 * (hi - lo or 1)
            ax.plot([lo - pad, hi + pad], [lo - pad, hi + pad], color="0.5", lw=1, label="1:1")
            ax.plot(x, y, "o", color=MAIN, label="stages")
            ax.set_xlabel("Observed " + name)
            ax.set_ylabel("Predicted " + name)
            ax.legend()
        fig.suptitle("Closure: the counter against the model")
        fig.tight_layout()
    return fig


# How a bound ended (the flags of PREFIX.alu and PREFIX.alb) and how it is
# drawn: open at the search range's end, failed, or widened past the corner
# of the sign rule (the combined range) / turning response (one input).
_BOUND_MARKS = {
    1: ("open bound (search range's end)", {"lo": "v", "hi": "^"}),
    2: ("failed bound (the fit)", {"lo": "X", "hi": "X"}),
    3: ("widened or turning bound (flag 3)", {"lo": "D", "hi": "D"}),
    4: ("bound on another root's branch (flag 4)", {"lo": "s", "hi": "s"}),
}


def _draw_ranges(ax, x, a, lo, hi, flag_lo, flag_hi, color, label, seen):
    """Vertical ranges lo..hi at x, drawn as they are whatever their order
    (a range that leaves out its fit, as files of older versions can hold,
    is drawn dashed and named), with the bounds' flags marked; each kind is
    named once in the legend (seen)."""
    a, lo, hi = (np.asarray(v, float) for v in (a, lo, hi))
    ok = np.isfinite(lo) & np.isfinite(hi)
    bottom, top = np.fmin(lo, hi), np.fmax(lo, hi)
    outside = ok & ((lo > a) | (hi < a) | (lo > hi))
    inside = ok & ~outside
    if inside.any():
        ax.vlines(x[inside], bottom[inside], top[inside], color=color, lw=1.5, label=label)
        ax.plot(np.r_[x[inside], x[inside]], np.r_[bottom[inside], top[inside]], "_", color=color, ms=8)
    if outside.any():
        key = "outside"
        ax.vlines(x[outside], bottom[outside], top[outside], color=color, lw=1.5, linestyles="dashed",
                  label=None if key in seen else f"{label}: range leaves out the fit")
        seen.add(key)
    for side, bound, flags in (("lo", lo, flag_lo), ("hi", hi, flag_hi)):
        flags = np.asarray(flags)
        for flag, (name, markers) in _BOUND_MARKS.items():
            m = ok & (flags == flag)
            if m.any():
                ax.plot(x[m], bound[m], markers[side], color=color, ms=6, mfc="none" if flag == 3 else color,
                        ls="none", label=None if (flag, color) in seen else name)
                seen.add((flag, color))


def _several_roots(results):
    """Runs whose fit has several roots (read_results with a roots file)."""
    if "roots" not in results:
        return np.zeros(len(results), bool)
    return (results["roots"].fillna(1).to_numpy(int) > 1)


def plot_alpha(results, intervals=None, budget=None):
    """The fitted uptake coefficient of each run, in file order; with the
    intervals of PREFIX.alu (read_intervals) as bars; with a budget
    (read_budget) its combined (ALL) bars beside the diameter-only ones. An
    open bound is drawn at the end of the search range with an arrow, a
    widened one (flag 3) with a diamond, a failed one with a cross; a range
    that leaves out its fit is drawn dashed. Runs whose fit has several roots
    (ACCURATE=T, read_results with its roots file) are ringed, their other
    roots crossed. Every valid file draws."""
    fig, ax = _figure()
    seen = set()
    with plt.rc_context(STYLE):
        x = np.arange(len(results))
        a = results["Alpha"].to_numpy(float)
        if budget is not None and len(budget):
            allb = budget[budget["source"] == "ALL"].set_index("run").reindex(results["run"].to_numpy())
            _draw_ranges(ax, x + 0.15, a, allb["alpha_lo"], allb["alpha_hi"], allb["flag_lo"].fillna(0),
                         allb["flag_hi"].fillna(0), MAIN, "all inputs (budget)", seen)
        if intervals is not None and len(intervals):
            iv = intervals.set_index("run").reindex(results["run"].to_numpy())
            _draw_ranges(ax, x, a, iv["Alpha_lo"], iv["Alpha_hi"], iv["Flag_lo"].fillna(0), iv["Flag_hi"].fillna(0),
                         SECOND, "interval (DAVGerr)", seen)
        ax.plot(x, results["Alpha"], "o", color=MAIN, label="fitted α")
        several = _several_roots(results)
        if several.any():
            # the other roots of those runs, and the fit ringed
            for xi, roots, fit in zip(x[several], results["roots_alpha"][several], a[several]):
                others = [r for r in roots if abs(r - fit) > 1e-5 * fit]
                ax.plot([xi] * len(others), others, "x", color=SECOND, ms=6, ls="none",
                        label=None if "other roots" in seen else "other roots (not chosen)")
                seen.add("other roots")
            ax.plot(x[several], a[several], "o", ms=11, mfc="none", color=SECOND, ls="none",
                    label="several roots: chosen by CCN and spread")
        if (intervals is not None and len(intervals)) or (budget is not None and len(budget)) or several.any():
            ax.legend(fontsize=8)
        if len(results) <= 30:
            ax.set_xticks(x, [str(r) for r in results["run"]], rotation=45 if len(results) > 10 else 0)
        ax.set_xlabel("Run")
        ax.set_ylabel("Fitted uptake coefficient α")
        ax.set_yscale("log" if results["Alpha"].max() / max(results["Alpha"].min(), 1e-12) > 50 else "linear")
        ax.set_title("Fitted water-vapour uptake coefficient")
        fig.tight_layout()
    return fig


def plot_budget(budget, max_runs=12):
    """The alpha budget of each run (read_budget): the alpha range each
    source allows as a horizontal bar around the fit, the widest on top; an
    open bound is marked with an arrow at the search range's end, a widened
    or turning one (flag 3) with a diamond, a failed one with a cross; a range
    that leaves out its fit is drawn hatched. Up to max_runs runs, one panel
    each."""
    runs = list(dict.fromkeys(budget["run"]))[:max_runs]
    n = len(runs)
    cols = min(n, 3)
    rows = (n + cols - 1) // cols
    seen = set()
    with plt.rc_context(STYLE):
        fig, axes = plt.subplots(rows, cols, figsize=(4.2 * cols, 2.6 * rows), squeeze=False)
        for ax, run in zip(axes.flat, runs):
            d = budget[budget["run"] == run].copy()
            d["width"] = np.abs(np.log(d["alpha_hi"] / d["alpha_lo"]))
            d = d.sort_values("width")
            y = np.arange(len(d))
            a = float(d["alpha"].iloc[0])
            for k, (_, r) in enumerate(d.iterrows()):
                color = MAIN if r["source"] == "ALL" else SECOND
                lo, hi = r["alpha_lo"], r["alpha_hi"]
                outside = lo > a or hi < a or lo > hi
                ax.plot([min(lo, hi), max(lo, hi)], [k, k], ":" if outside else "-", color=color,
                        lw=2 if outside else 5, solid_capstyle="butt",
                        label=None if (outside and "outside" in seen) or not outside else "range leaves out the fit")
                if outside:
                    seen.add("outside")
                for flag, bound, side in (("flag_lo", lo, "lo"), ("flag_hi", hi, "hi")):
                    if r[flag] in _BOUND_MARKS:
                        name, markers = _BOUND_MARKS[r[flag]]
                        marker = {"v": "<", "^": ">"}.get(markers[side], markers[side])
                        ax.plot(bound, k, marker, color="k" if r[flag] == 2 else color,
                                mfc="none" if r[flag] == 3 else None, label=None if r[flag] in seen else name)
                        seen.add(r[flag])
            ax.axvline(a, color="0.3", lw=1)
            ax.set_yticks(y, [str(s) for s in d["source"]])
            ax.set_xscale("log")
            ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
            ax.set_title(f"run {run}: α = {a:.3g}", fontsize=9)
        for ax in list(axes.flat)[n:]:
            ax.set_visible(False)
        for ax in axes[-1]:
            ax.set_xlabel("Uptake coefficient α")
        handles, labels = [], []
        for ax in axes.flat:
            for h, l in zip(*ax.get_legend_handles_labels()):
                if l not in labels:
                    handles.append(h), labels.append(l)
        if handles:
            fig.legend(handles, labels, loc="lower center", ncol=min(len(labels), 3), fontsize=8)
        fig.suptitle("Alpha budget: range allowed by each input", fontsize=10)
        fig.tight_layout(rect=(0, 0.08 if handles else 0, 1, 1))
    return fig


def plot_search(iterations):
    """The search path of each run: alpha against the relative error of the
    predicted mean diameter, evaluations joined in order."""
    fig, ax = _figure()
    with plt.rc_context(STYLE):
        runs = iterations["run"].unique()
        if len(runs) <= MANY:
            for run in runs:
                d = iterations[iterations["run"] == run]
                ax.plot(d["alpha"], d["error"] * 100, "o-", ms=3, lw=1, label=f"run {run}")
            ax.legend(fontsize=8, ncol=2)
        else:  # one polyline with breaks between runs: fast for thousands of runs
            d = iterations
            brk = np.r_[d["run"].to_numpy()[1:] != d["run"].to_numpy()[:-1], False]
            x = np.insert(d["alpha"].to_numpy(float), np.flatnonzero(brk) + 1, np.nan)
            y = np.insert(d["error"].to_numpy(float) * 100, np.flatnonzero(brk) + 1, np.nan)
            ax.plot(x, y, "-", color=MAIN, lw=0.5, alpha=0.4)
        ax.axhline(0, color="0.4", lw=1)
        ax.set_xscale("log")
        ax.set_xlabel("Uptake coefficient α")
        ax.set_ylabel("Error of predicted mean diameter (%)")
        ax.set_title("Alpha search paths")
        fig.tight_layout()
    return fig


def plot_calibration(cal):
    """A calibration (read_calibration): left, the efficiency eta of each
    record against the set temperature difference, one colour per flow rate
    and pressure, with its range (eta_lo to eta_hi) and a flagged record
    marked hollow; middle, the model's peak supersaturation Sref against the
    same; right, Sref against the plain Koehler conversion of d50, with the
    1:1 line: what the conversion without the column misses."""
    with plt.rc_context(STYLE):
        fig, axes = plt.subplots(1, 3, figsize=(12, 3.8))
        groups = cal.groupby(["Q_Lmin", "P_mbar"], sort=True)
        colors = plt.rcParams["axes.prop_cycle"].by_key()["color"]
        for (i, ((q, p), g)) in enumerate(groups):
            c = colors[i % len(colors)]
            label = f"{q:g} L/min, {p:g} mbar"
            found = (g["flag"] == 0).to_numpy()
            x = g["dT_set_K"].to_numpy(float)
            for ax, y, lo, hi in ((axes[0], "eta", "eta_lo", "eta_hi"),
                                  (axes[1], "Sref_pct", "Sref_lo_pct", "Sref_hi_pct")):
                yy, ll, hh = (g[k].to_numpy(float) for k in (y, lo, hi))
                ax.vlines(x, np.fmin(ll, hh), np.fmax(ll, hh), color=c, lw=1.2)
                ax.plot(x[found], yy[found], "o", color=c, label=label)
                if (~found).any():
                    ax.plot(x[~found], yy[~found], "o", mfc="none", color=c, label=f"{label}, flagged")
            axes[2].plot(g["SS_Kohler_pct"], g["Sref_pct"], "o", color=c, label=label)
        lim = [0, 1.05 * max(cal["SS_Kohler_pct"].max(), cal["Sref_pct"].max())]
        axes[2].plot(lim, lim, "-", color="0.5", lw=1, label="1:1")
        axes[0].set_ylabel("Thermal efficiency η")
        axes[1].set_ylabel("Model peak supersaturation Sref (%)")
        for ax in axes[:2]:
            ax.set_xlabel("Set temperature difference (K)")
        axes[2].set_xlabel("Köhler critical supersaturation of d50 (%)")
        axes[2].set_ylabel("Model Sref (%)")
        axes[0].legend(fontsize=7)
        axes[2].legend(fontsize=7)
        fig.suptitle("Column calibration", fontsize=10)
        fig.tight_layout()
    return fig


def figures(resultfile):
    """All standard figures of a result file, as (name, figure) pairs, using
    the files beside it (run file, centreline files, iodat.tmp) when there.
    A calibration side file (*.cal) gives the calibration figure."""
    if resultfile.endswith(".cal"):
        from .calibration import read_calibration
        return [("calibration", plot_calibration(read_calibration(resultfile)))]
    results = readers.read_results(resultfile)
    folder = os.path.dirname(os.path.abspath(resultfile))
    out = []
    if results.attrs["mode"] == "growth":
        drops = readers.read_droplets(resultfile)
        out.append(("activation", plot_activation(results, drops)))
        out.append(("diameter", plot_diameter(results)))
        opc = readers.read_opc(resultfile)
        if len(opc):
            out.append(("opc", plot_opc(opc)))
    else:
        out.append(("observed_vs_predicted", plot_observed_vs_predicted(results)))
        stem = os.path.splitext(os.path.abspath(resultfile))[0]
        alu, alb = stem + ".alu", stem + ".alb"
        budget = readers.read_budget(alb) if os.path.exists(alb) else None
        out.append(("alpha", plot_alpha(results, readers.read_intervals(alu) if os.path.exists(alu) else None,
                                         budget)))
        if budget is not None and len(budget):
            out.append(("budget", plot_budget(budget)))
        it = os.path.join(folder, "iodat.tmp")
        if os.path.exists(it):
            out.append(("search", plot_search(readers.read_iterations(it))))
    ss_file, daq_file = (os.path.join(folder, f) for f in ("CenterlineSS.txt", "CenterlineDaq.txt"))
    ss = readers.read_centreline(ss_file) if os.path.exists(ss_file) else None
    daq = readers.read_centreline(daq_file) if os.path.exists(daq_file) else None
    if (ss is not None and len(ss)) or (daq is not None and len(daq)):
        out.append(("centreline", plot_centreline(ss, daq)))
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m ccnmodel.plot",
                                 description="Standard figures of a ccnmodel result file.")
    ap.add_argument("resultfile", help="result file (*.res) of a growth or alpha batch, or a calibration (*.cal)")
    ap.add_argument("-o", "--outdir", default=None, help="folder for the figures (default: beside the result file)")
    ap.add_argument("--formats", default="png,svg", help="comma-separated image formats (default: png,svg)")
    a = ap.parse_args(argv)
    if not os.path.exists(a.resultfile):
        ap.error(f"no such result file: {a.resultfile}")
    outdir = a.outdir or os.path.dirname(os.path.abspath(a.resultfile))
    os.makedirs(outdir, exist_ok=True)
    stem = os.path.splitext(os.path.basename(a.resultfile))[0]
    written = []
    for name, fig in figures(a.resultfile):
        for fmt in a.formats.split(","):
            path = os.path.join(outdir, f"{stem}_{name}.{fmt.strip()}")
            campaign.write_whole(path, lambda tmp, fig=fig, fmt=fmt: fig.savefig(tmp, format=fmt.strip()))
            written.append(path)
        plt.close(fig)
    for p in written:
        print(p)
    return 0


if __name__ == "__main__":
    sys.exit(main())
