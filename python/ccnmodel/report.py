"""A campaign's report page: one self-contained HTML file (figures embedded
as PNG, no network) with the provenance, the counter's record, the stages,
the closure, the fitted alphas with their bounds and, for each stage, the
input that dominates its budget."""
import base64
import hashlib
import html
import re
import io
import subprocess
from pathlib import Path

import numpy as np
import pandas as pd

from . import plot

CSS = """
body { font-family: "DejaVu Sans", Helvetica, Arial, sans-serif; margin: 2em auto; max-width: 70em;
       color: #222; line-height: 1.45; padding: 0 1em; }
h1 { color: #1f5a96; border-bottom: 2px solid #1f5a96; padding-bottom: .2em; }
h2 { color: #1f5a96; margin-top: 2em; }
table { border-collapse: collapse; margin: 1em 0; font-size: 90%; }
th, td { border: 1px solid #ccd; padding: .25em .6em; text-align: right; }
th { background: #eef2f8; }
td.text, th.text { text-align: left; }
tr.refused td { color: #a33; }
img { max-width: 100%; border: 1px solid #dde; margin: .5em 0; }
code, pre { background: #f5f6f8; padding: .1em .3em; }
pre { padding: .6em; overflow-x: auto; }
.note { color: #555; font-size: 90%; }
"""


def _png(fig) -> str:
    import matplotlib.pyplot as plt
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=110)
    plt.close(fig)
    return '<img alt="figure" src="data:image/png;base64,' + base64.b64encode(buf.getvalue()).decode() + '">'


def _sha256(path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def _table(df: pd.DataFrame, text_cols=(), row_class=None) -> str:
    head = "".join(f'<th class="{"text" if c in text_cols else ""}">{html.escape(str(c))}</th>' for c in df.columns)
    rows = []
    for i, (_, r) in enumerate(df.iterrows()):
        cells = []
        for c in df.columns:
            v = r[c]
            if isinstance(v, (float, np.floating)):
                t = "" if not np.isfinite(v) else f"{v:.5g}"
            else:
                t = str(v)
            cells.append(f'<td class="{"text" if c in text_cols else ""}">{html.escape(t)}</td>')
        cls = f' class="{row_class(i)}"' if row_class and row_class(i) else ""
        rows.append(f"<tr{cls}>" + "".join(cells) + "</tr>")
    return f"<table><tr>{head}</tr>" + "".join(rows) + "</table>"


def dominant_inputs(budget: pd.DataFrame) -> pd.DataFrame:
    """For each run of a budget, the source whose range in ln alpha is the
    widest (ALL left out), with that width."""
    rows = []
    for run, g in budget[budget["source"] != "ALL"].groupby("run"):
        w = np.log(g["alpha_hi"].to_numpy(float) / g["alpha_lo"].to_numpy(float))
        k = int(np.nanargmax(w)) if np.isfinite(w).any() else 0
        rows.append({"run": int(run), "dominant input": str(g["source"].iloc[k]),
                     "its range ln(hi/lo)": float(w[k])})
    return pd.DataFrame(rows, columns=["run", "dominant input", "its range ln(hi/lo)"])


def _record_figure(stages):
    """The 1 Hz record as the stages saw it: concentration and mean
    diameter above the cut each second, the kept windows shaded, the
    dropped seconds marked by reason."""
    import matplotlib.pyplot as plt
    from .qc import CHECKS
    sec = stages.attrs["seconds"]
    colors = ["#c8553d", "#e0a030", "#7b5ea7", "#3d9970", "#555555", "#b03060"]
    with plt.rc_context(plot.STYLE):
        fig, (a1, a2) = plt.subplots(2, 1, sharex=True, figsize=(9.0, 5.2))
        gaps = stages.attrs.get("gaps")
        # (the line breaks at each gap in the record)
        line = sec[["ccn_cm3", "davg_um"]]
        if gaps is not None and len(gaps):
            br = pd.DataFrame(np.nan, index=pd.DatetimeIndex(gaps["before"]) + pd.Timedelta(seconds=1),
                              columns=line.columns)
            line = pd.concat([line, br]).sort_index(kind="stable")
        for ax, col, name in ((a1, "ccn_cm3", "CCN (cm$^{-3}$)"), (a2, "davg_um", "mean diameter (µm)")):
            ax.plot(line.index, line[col], color="0.35", lw=0.5, label="each second")
            ax.set_ylabel(name)
            for _, st in stages.iterrows():
                if st["seconds_kept"] > 0:
                    ax.axvspan(st["window_start"], st["window_end"], color=plot.MAIN, alpha=0.12, lw=0)
        if gaps is not None and len(gaps):
            for ax in (a1, a2):
                for k, g in enumerate(gaps.itertuples()):
                    ax.axvspan(g.before, g.after, color="0.8", lw=0, hatch="//", fill=False,
                               label=f"gaps in the record ({len(gaps)}, {int(gaps['seconds'].sum())} s)"
                               if ax is a1 and k == 0 else None)
        a2.plot(stages["window_start"] + (stages["window_end"] - stages["window_start"]) / 2, stages["davg_um"],
                "o", color=plot.MAIN, label="stage mean")
        lo = np.nanmin(sec["ccn_cm3"].to_numpy()) if len(sec) else 0.0
        for k, name in enumerate(CHECKS, start=1):
            t = sec.index[sec["reason"].to_numpy() == k]
            if len(t):
                a1.plot(t, np.full(len(t), lo), "|", color=colors[(k - 1) % len(colors)], ms=8,
                        label=f"dropped: {name} ({len(t)} s)")
        a1.legend(fontsize=7, ncol=3, loc="upper left")
        a2.legend(fontsize=7, loc="upper left")
        a1.set_title("The counter's record: kept windows shaded, dropped seconds marked by reason")
        fig.autofmt_xdate()
        fig.tight_layout()
    return fig


# Past this many stages the report shows the record and the fits binned
# (a station's year has some 17,000): medians with their ranges by day or
# week, tables summarised by set supersaturation (the whole tables are in
# results.nc), so that the page stays small and quick to open.
LONG = 500


def _bin_width(span):
    """Hours up to a month, days up to a year and a half, weeks beyond."""
    return "h" if span <= pd.Timedelta(days=31) else "D" if span <= pd.Timedelta(days=550) else "W"


_WIDTH_NS = {"h": 3600 * 10 ** 9, "D": 86400 * 10 ** 9, "W": 7 * 86400 * 10 ** 9}
_MONDAY_NS = 3 * 86400 * 10 ** 9  # (1970-01-01 was a Thursday: weeks from Monday)


def _bins_of(index, width):
    """Runs of a time-ordered index by hour, day or week: (bin starts as
    times, first and last+1 row of each); a year's seconds with little
    memory beside them."""
    shift = _MONDAY_NS if width == "W" else 0
    key = pd.DatetimeIndex(index).asi8 + shift
    key //= _WIDTH_NS[width]
    first = np.concatenate([[0], np.flatnonzero(key[1:] != key[:-1]) + 1]).astype(np.int64) if len(key) \
        else np.zeros(0, np.int64)
    last = np.append(first[1:], len(key)).astype(np.int64)
    starts = pd.DatetimeIndex(key[first] * _WIDTH_NS[width] - shift)
    return starts, first, last


def _binned(index, values, width, mask=None, bins=None):
    """Median, 10th and 90th percentile of the finite values of each bin of
    time (a time-ordered index; ``mask``: the rows to use; ``bins``:
    _bins_of's, where known): (bin starts, median, p10, p90)."""
    starts, first, last = bins if bins is not None else _bins_of(index, width)
    v = np.asarray(values)
    med, lo, hi = (np.full(len(first), np.nan) for _ in range(3))
    for i, (a, e) in enumerate(zip(first, last)):
        x = v[a:e] if mask is None else v[a:e][mask[a:e]]
        x = x[np.isfinite(x)]
        if len(x):
            lo[i], med[i], hi[i] = np.percentile(x, [10, 50, 90])
    keep = np.isfinite(med) if mask is not None else np.ones(len(med), bool)
    return starts[keep], med[keep], lo[keep], hi[keep]


def _record_binned_figure(stages):
    """A long record by hour, day or week: the concentration and mean
    diameter above the cut (median and 10-90 % range of the kept seconds),
    and the seconds kept and dropped by reason."""
    import matplotlib.pyplot as plt
    from .qc import CHECKS
    sec = stages.attrs["seconds"]
    kept = sec["reason"].to_numpy() == 0
    width = _bin_width(sec.index[-1] - sec.index[0])
    unit = {"h": "hour", "D": "day", "W": "week"}[width]
    colors = ["#c8553d", "#e0a030", "#7b5ea7", "#3d9970", "#555555", "#b03060", "#1f77b4"]
    with plt.rc_context(plot.STYLE):
        fig, axes = plt.subplots(3, 1, sharex=True, figsize=(9.0, 7.0))
        bins = _bins_of(sec.index, width)
        for ax, col, name in ((axes[0], "ccn_cm3", "CCN (cm$^{-3}$)"), (axes[1], "davg_um", "mean diameter (µm)")):
            t, med, lo, hi = _binned(sec.index, sec[col].to_numpy(), width, mask=kept, bins=bins)
            ax.fill_between(t, lo, hi, step="post", color=plot.MAIN, alpha=0.25, lw=0,
                            label="10-90 % of the kept seconds")
            ax.step(t, med, where="post", color=plot.MAIN, lw=1, label=f"median, each {unit}")
            ax.set_ylabel(name)
            ax.legend(fontsize=7, loc="upper left")
        starts, first, _ = bins
        reason = sec["reason"].to_numpy()
        bottom = np.zeros(len(first))
        days = _WIDTH_NS[width] / _WIDTH_NS["D"]  # (a bar's width in days, matplotlib's unit of dates)
        for k, name in enumerate(["kept"] + list(CHECKS)):
            h = np.add.reduceat(reason == k, first, dtype=np.int64) / 3600.0 if len(first) else np.zeros(0)
            if h.any():
                axes[2].bar(starts, h, width=days, bottom=bottom, align="edge",
                            color=plot.MAIN if k == 0 else colors[(k - 1) % len(colors)], lw=0,
                            label=name if k == 0 else f"dropped: {name}")
                bottom += h
        gaps = stages.attrs.get("gaps")
        if gaps is not None and len(gaps):
            axes[2].plot([], [], " ", label=f"gaps in the record: {len(gaps)}, {int(gaps['seconds'].sum())} s")
        axes[2].set_ylabel(f"hours each {unit}")
        axes[2].legend(fontsize=7, ncol=4, loc="upper left")
        axes[0].set_title(f"The counter's record, each {unit}: {len(stages)} stages, {int(kept.sum())} of "
                          f"{len(sec)} seconds kept")
        fig.autofmt_xdate()
        fig.tight_layout()
    return fig


def _alpha_binned_figure(results, stages_of_run):
    """Many fits: α against time (median and 10-90 % range by day or week)
    and against the set supersaturation (the same for each set value)."""
    import matplotlib.pyplot as plt
    a = results["Alpha"].to_numpy(float)
    t = pd.DatetimeIndex(stages_of_run)
    with plt.rc_context(plot.STYLE):
        fig, axes = plt.subplots(1, 2, figsize=(9.0, 3.8))
        ok = ~t.isna()
        order = np.argsort(t[ok].asi8, kind="stable")
        width = _bin_width(t[ok].max() - t[ok].min()) if ok.any() else "D"
        width = "D" if width == "h" else width
        tb, med, lo, hi = _binned(t[ok][order], a[ok][order], width)
        axes[0].fill_between(tb, lo, hi, step="post", color=plot.MAIN, alpha=0.25, lw=0, label="10-90 %")
        axes[0].step(tb, med, where="post", color=plot.MAIN, lw=1,
                     label=f"median α, each {'day' if width == 'D' else 'week'}")
        axes[0].set_xlabel("Stage start")
        if "So_pct" in results:
            ss = np.round(results["So_pct"].to_numpy(float), 3)
            levels = np.unique(ss[np.isfinite(ss)])
            q = np.array([np.percentile(a[(ss == v) & np.isfinite(a)], [10, 50, 90])
                          if ((ss == v) & np.isfinite(a)).any() else [np.nan] * 3 for v in levels]).reshape(-1, 3)
            n = [int(((ss == v) & np.isfinite(a)).sum()) for v in levels]
            axes[1].vlines(levels, q[:, 0], q[:, 2], color=plot.MAIN, alpha=0.5, lw=4, label="10-90 %")
            axes[1].plot(levels, q[:, 1], "o", color=plot.MAIN, label="median α")
            for x, y, k in zip(levels, q[:, 2], n):
                axes[1].annotate(f"{k}", (x, y), textcoords="offset points", xytext=(0, 3), ha="center", fontsize=7)
            axes[1].set_xlabel("Set supersaturation (%) (fits above each)")
        _alpha_axes(fig, axes)
    return fig


def _alpha_axes(fig, axes):
    for ax in axes:
        ax.set_ylabel("α")
        ax.set_yscale("log")
        ax.legend(fontsize=8)
    fig.autofmt_xdate()
    fig.tight_layout()


def _summary_by_ss(table, ss_col, cols):
    """A long table summarised by set supersaturation: the count and the
    median of each column."""
    g = table.groupby(np.round(table[ss_col].astype(float), 3))
    out = g[cols].median()
    out.insert(0, "count", g.size())
    return out.reset_index()


def _alpha_figure(results, stages_of_run, budget):
    """Alpha with its combined (ALL) bounds against the stage's time and
    against the set supersaturation; flagged bounds ringed."""
    import matplotlib.pyplot as plt
    with plt.rc_context(plot.STYLE):
        fig, axes = plt.subplots(1, 2, figsize=(9.0, 3.8))
        a = results["Alpha"].to_numpy(float)
        x_time = stages_of_run
        lo = hi = None
        if budget is not None and len(budget):
            allb = budget[budget["source"] == "ALL"].set_index("run").reindex(results["run"].to_numpy())
            lo, hi = allb["alpha_lo"].to_numpy(float), allb["alpha_hi"].to_numpy(float)
            flagged = (allb["flag_lo"].fillna(0).to_numpy() != 0) | (allb["flag_hi"].fillna(0).to_numpy() != 0)
            bounded = allb["bounded"].fillna(0).to_numpy(int) if "bounded" in allb else np.zeros(len(allb), int)
        for ax, x, name in ((axes[0], x_time, "Stage start"), (axes[1], results["So_pct"].to_numpy(float)
                                                                if "So_pct" in results else x_time,
                                                                "Set supersaturation (%)")):
            if lo is not None:
                ax.vlines(x, lo, hi, color=plot.MAIN, alpha=0.5, lw=2, label="all inputs (budget)")
                # one-sided: an arrow from the bound that is known (α ≥ lo up, α ≤ hi down)
                xs = np.asarray(x)
                up, down = bounded == 1, bounded == 2
                if up.any():
                    ax.plot(xs[up], lo[up], "^", ms=9, color=plot.SECOND, label="α ≥ lower bound only")
                if down.any():
                    ax.plot(xs[down], hi[down], "v", ms=9, color=plot.SECOND, label="α ≤ upper bound only")
                if flagged.any():
                    ax.plot(np.asarray(x)[flagged], a[flagged], "o", ms=11, mfc="none", color=plot.SECOND,
                            label="a bound flagged")
            ax.plot(x, a, "o", color=plot.MAIN, label="fitted α")
            ax.set_xlabel(name)
        _alpha_axes(fig, axes)
    return fig


# Input files listed one by one in the report up to this many (a month's
# hourly files are hundreds).
PROVENANCE_SHOWN = 10


def failures_by_reason(log: pd.DataFrame) -> pd.DataFrame:
    """The failed runs grouped by their reason with its numbers taken out
    ("droplets always smaller than seen in OPC (obs, pred): 5.2513 4.1177"
    is one reason for every pair of numbers): reason, how many runs, the
    range of each number, and the first runs."""
    pattern = re.compile(r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?")
    rows = {}
    for run, reason in zip(log["run"], log["reason"]):
        text = str(reason)
        key = pattern.sub("#", text)
        nums = [float(x) for x in pattern.findall(text)]
        r = rows.setdefault(key, {"reason": key, "count": 0, "low": None, "high": None, "first": []})
        r["count"] += 1
        if nums:
            r["low"] = nums if r["low"] is None else [min(a, b) for a, b in zip(r["low"], nums)]
            r["high"] = nums if r["high"] is None else [max(a, b) for a, b in zip(r["high"], nums)]
        if len(r["first"]) < 5:
            r["first"].append(str(run))
    out = []
    for r in rows.values():
        span = "" if r["low"] is None else ", ".join(f"{a:g}" if a == b else f"{a:g} to {b:g}"
                                                     for a, b in zip(r["low"], r["high"]))
        out.append({"reason": r["reason"].replace("#", "…"), "count": r["count"], "numbers": span,
                    "runs": ", ".join(r["first"]) + (", …" if r["count"] > len(r["first"]) else "")})
    return pd.DataFrame(out, columns=["reason", "count", "numbers", "runs"])


def _sides(bounded):
    """A Bounded value as an int; 0 (both sides) where it is not told."""
    return 0 if bounded is None or not np.isfinite(bounded) else int(bounded)


def alpha_text(alpha, lo, hi, bounded):
    """A fit with its combined range as a person reads it: "0.198 (0.101 -
    0.762)", or one-sided "> 0.101" or "< 0.45" (ONESIDE=T), or "no bound"."""
    if not np.isfinite(alpha):
        return ""
    if not (np.isfinite(lo) and np.isfinite(hi)):
        return f"{alpha:.3g}"
    return {0: f"{alpha:.3g} ({lo:.3g} – {hi:.3g})", 1: f"> {lo:.3g}", 2: f"< {hi:.3g}", 3: "no bound"}[_sides(bounded)]


def range_holds(alpha, lo, hi, bounded):
    """Whether a range (its Bounded value: 0 both sides, 1 a lower bound
    only, 2 an upper bound only, 3 none) holds alpha."""
    return {0: lo <= alpha <= hi, 1: alpha >= lo, 2: alpha <= hi, 3: True}[_sides(bounded)]


def alpha_by_stage(runs, results, stages=None):
    """Per stage: its start, set supersaturation (the stage's, else the
    run's), the fitted alpha with its combined range or one-sided bound,
    and what the range bounds."""
    from .readers import SIDED
    res = results.results
    if res is None or not len(res):
        return None
    b = results.budget
    allb = b[b["source"] == "ALL"].set_index("run") if b is not None and len(b) else None
    stage = dict(zip(runs["run"], runs["stage"])) if "stage" in runs else {}
    start = dict(zip(runs["run"], runs["start"])) if "start" in runs else {}
    set_ss = dict(zip(stages["stage"], stages["ss_set_pct"])) \
        if stages is not None and "ss_set_pct" in stages and "stage" in stages else {}
    rows = []
    for _, r in res.iterrows():
        run = int(r["run"])
        lo = hi = np.nan
        bounded = None
        if allb is not None and run in allb.index:
            lo, hi = float(allb.at[run, "alpha_lo"]), float(allb.at[run, "alpha_hi"])
            bounded = float(allb.at[run, "bounded"]) if "bounded" in allb else None
        rows.append({"stage": stage.get(run, run), "start": str(start.get(run, "")),
                     "set SS (%)": set_ss.get(stage.get(run), r.get("So_pct", np.nan)),
                     "α": alpha_text(float(r["Alpha"]), lo, hi, bounded),
                     "what the range says": SIDED[int(bounded)] if bounded is not None and np.isfinite(bounded)
                     else ("constrains alpha" if np.isfinite(lo) else "no budget")})
    return pd.DataFrame(rows)


def write_report(path, *, ccn, stages, runs, results, command, inputs, options_text, executable=None,
                 uncertainties=None, checksums=None):
    """Writes the report page to ``path``: ``ccn`` the counter's record,
    ``stages`` and ``runs`` the import's, ``results`` the batch's Results,
    ``command`` the command line, ``inputs`` the input files,
    ``uncertainties`` the budget's per-run inputs (campaign_uncertainties),
    ``checksums`` the inputs' SHA-256 where they are known already."""
    version = ""
    if executable:
        try:
            version = subprocess.run([executable, "--version"], capture_output=True, text=True,
                                     timeout=30).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            version = "(not known)"
    res = results.results
    parts = [f"<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>CCN campaign report</title>"
             f"<style>{CSS}</style></head><body><h1>CCN campaign report</h1>"]
    n_runs = 0 if res is None else len(res)
    ref = runs.attrs.get("refused", pd.DataFrame())
    parts.append(f'<p>{len(stages)} stages, {len(runs)} runs, {n_runs} fitted, {len(ref)} stages refused.</p>')
    by_stage = alpha_by_stage(runs, results, stages)
    if by_stage is not None and len(by_stage) <= LONG:
        parts.append("<h2>α per stage</h2>")
        parts.append("<p>The fitted α with its range over every input's uncertainty (the budget's ALL line); "
                     "&gt; lo where the diameter is flat above the lower bound, so that only it is known.</p>")
        parts.append(_table(by_stage, text_cols=("start", "α", "what the range says")))
    elif by_stage is not None:
        counts = by_stage["what the range says"].value_counts()
        parts.append("<p>" + ", ".join(f"{n} fits: {k}" for k, n in counts.items()) + " (each fit is in results.nc)"
                     "</p>")
    # provenance (a long list shown by its ends, its count and one checksum
    # of the whole list; results.nc keeps every file's)
    sums = checksums if checksums is not None else [_sha256(p) for p in inputs]
    files = pd.DataFrame({"file": [str(p) for p in inputs], "sha256": sums}, columns=["file", "sha256"])
    if len(files) > PROVENANCE_SHOWN:
        import hashlib
        whole = hashlib.sha256("".join(f"{h}  {f}\n" for f, h in zip(files["file"], files["sha256"])).encode())
        k = PROVENANCE_SHOWN // 2
        gap = pd.DataFrame([{"file": f"... {len(files) - 2 * k} more files ...", "sha256": ""}])
        shown = pd.concat([files.iloc[:k], gap, files.iloc[-k:]], ignore_index=True)
        files_note = (f"<p>{len(files)} input files; the SHA-256 of their list (sha256sum's lines, in this order) "
                      f"is <code>{whole.hexdigest()}</code>. Every file's is in results.nc "
                      "(<code>input_file</code>, <code>input_sha256</code>).</p>")
    else:
        shown, files_note = files, ""
    parts.append("<h2>Provenance</h2>")
    parts.append(f"<p>Program: <code>{html.escape(version)}</code></p>")
    parts.append("<p>Command (the options of how it ran left out: threads, shards, chunks, a scheduler, resume, "
                 f"force, figures):</p><pre>{html.escape(command)}</pre>")
    parts.append(_table(shown, text_cols=("file", "sha256")))
    parts.append(files_note)
    parts.append(f"<p>Options (<code>GrowthModelInputs.dat</code>):</p><pre>{html.escape(options_text)}</pre>")
    # the record
    parts.append("<h2>The counter's record</h2>")
    long = len(stages) > LONG
    if long and "seconds" in stages.attrs:
        parts.append(_png(_record_binned_figure(stages)))
    else:
        parts.append(_png(plot.plot_stages(ccn, stages)))
        if "seconds" in stages.attrs:
            parts.append(_png(_record_figure(stages)))
    dropped = [c for c in stages.columns if c.startswith("dropped_")]
    if dropped:
        totals = {c[len("dropped_"):]: int(stages[c].sum()) for c in dropped}
        parts.append("<p>Seconds dropped, by reason: " + ", ".join(f"{k} {v}" for k, v in totals.items()) + "</p>")
    # stages
    parts.append("<h2>Stages</h2>")
    cols = [c for c in ("stage", "start", "seconds", "seconds_kept", "ss_set_pct", "ccn_cm3", "davg_um", "sig_um",
                        "davg_se_um") if c in stages.columns]
    st = stages[cols].copy()
    why = {int(r["stage"]): r["reason"] for _, r in ref.iterrows()} if len(ref) else {}
    st["refused"] = [why.get(int(k), "") for k in st["stage"]]
    if long:
        parts.append(f"<p>{len(st)} stages, summarised by set supersaturation (each stage is in results.nc; "
                     "the refused ones below):</p>")
        parts.append(_table(_summary_by_ss(st, "ss_set_pct", [c for c in cols[2:] if c != "ss_set_pct"]),
                            text_cols=()))
        bad = st[st["refused"] != ""]
        parts.append(f"<p>{len(bad)} stages refused, by reason:</p>")
        parts.append(_table(bad.groupby("refused").size().rename("stages").reset_index(), text_cols=("refused",)))
    else:
        parts.append(_table(st, text_cols=("start", "refused"),
                            row_class=lambda i: "refused" if st["refused"].iloc[i] else ""))
    if res is not None and len(res):
        # closure
        parts.append("<h2>Closure: the counter against the model</h2>")
        parts.append(_png(plot.plot_closure(runs, res)))
        # alphas
        parts.append("<h2>Fitted α</h2>")
        start = dict(zip(runs["run"], pd.to_datetime(runs["start"])))
        times = np.array([start.get(r, pd.NaT) for r in res["run"]], dtype="datetime64[ns]")
        parts.append(_png(_alpha_binned_figure(res, times) if long else _alpha_figure(res, times, results.budget)))
        cols = [c for c in ("run", "So_pct", "CCNo_cm3", "CCNp_cm3", "DAVGo_um", "DAVGp_um", "SIGo_um", "SIGp_um",
                            "Alpha", "roots", "roots_flag") if c in res.columns]
        table = res[cols].copy()
        if results.budget is not None and len(results.budget):
            allb = results.budget[results.budget["source"] == "ALL"].set_index("run")
            table["ALL lo"] = table["run"].map(allb["alpha_lo"])
            table["ALL hi"] = table["run"].map(allb["alpha_hi"])
            dom = dominant_inputs(results.budget).set_index("run")
            table["dominant input"] = table["run"].map(dom["dominant input"])
        if long and "So_pct" in table:
            parts.append(f"<p>{len(table)} fits, summarised by set supersaturation (each fit is in results.nc):</p>")
            parts.append(_table(_summary_by_ss(table, "So_pct", [c for c in table.columns if c not in (
                "run", "So_pct", "dominant input", "roots", "roots_flag")]), text_cols=()))
        else:
            parts.append(_table(table, text_cols=("dominant input",)))
        if uncertainties is not None:
            parts.append("<h3>The budget's uncertainties and where they come from</h3>")
            u = uncertainties
            src = pd.DataFrame([{"input": k, "median": float(np.nanmedian(u[k])), "least": float(np.nanmin(u[k])),
                                 "most": float(np.nanmax(u[k])), "source": u.attrs["sources"][k]}
                                for k in u.attrs["sources"] if np.isfinite(u[k]).any()])
            parts.append(_table(src, text_cols=("input", "source")))
        parts.append('<p class="note">roots_flag: 4 several alphas meet the observation (the fit chosen by CCN '
                     'and spread), 8 the fit\'s CCN or spread disagrees with the observation, 16 no alpha in the '
                     "search's range meets it (the observation lies beyond, within its inputs' uncertainty: α is "
                     "bounded on one side only), 32 the diameter is the same at 10 % less and more α (no α can be "
                     "told: no bound). The dominant input is the budget's source with the widest range of α.</p>")
    if results.log is not None and len(results.log):
        parts.append("<h2>Failed runs</h2>")
        grouped = failures_by_reason(results.log)
        if len(grouped) < len(results.log):
            parts.append(f"<p>{len(results.log)} runs failed, by reason (the numbers of each run are in the "
                         "campaign's .log):</p>")
            parts.append(_table(grouped, text_cols=("reason", "numbers", "runs")))
        else:
            parts.append(_table(results.log, text_cols=("reason",)))
    parts.append("</body></html>")
    Path(path).write_text("\n".join(parts), encoding="utf-8")
    return Path(path)
