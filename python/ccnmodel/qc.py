"""The counter's record cut into supersaturation stages and quality-checked: every check, the seconds
it drops and why, and each stage's averages."""
from __future__ import annotations

import math
import re

import numpy as np
import pandas as pd

from .io.text import widen
from .readers import default_opc_edges_um


#: Defaults of the quality checks, from common practice with the counter:
#: the sheath-to-sample ratio near its nominal 10, the TEC read within
#: half a degree of its set point, a laser neither dead nor saturated.
CHECKS = {
    "settling": "the first settle_s seconds of a stage",
    "missing": "a missing or non-finite value the second needs (a bin, a flow, the set supersaturation, the "
               "input of a check)",
    "unstable": "temperatures not stabilized (Temps Stabilized 0, or temp_unstable set)",
    "alarm": "an alarm code other than 0",
    "sar": "sheath-to-sample ratio outside sar_range",
    "temperature": "a TEC's set minus read beyond dt_max_C",
    "laser": "laser current outside laser_range_mA",
}


# rows of the record checked at once (a year's checks in slices of a few MB)
_SLICE = 1 << 20


def _median(x):
    """pandas' Series.median: the middle of the finite values (the mean of
    the two middle ones), NaN where there are none."""
    lo, hi = np.min(x, initial=np.inf), np.max(x, initial=-np.inf)
    if lo == hi:  # (a set point: one value throughout, no NaN)
        return float(lo)
    x = np.sort(x[~np.isnan(x)])
    n = len(x)
    if n == 0:
        return float("nan")
    return float(x[n // 2]) if n % 2 else float(np.mean(x[n // 2 - 1:n // 2 + 1]))


def _std(x):
    """pandas' Series.std(ddof=1), to the last bit: the missing values
    counted as zeros in both sums, then left out of the count."""
    nan = np.isnan(x)
    count = float(len(x) - nan.sum())
    if count <= 1:
        return float("nan")
    v = np.where(nan, 0.0, x)
    avg = v.sum(dtype=np.float64) / count
    sqr = (avg - v) ** 2
    sqr[nan] = 0.0
    return float(np.sqrt(sqr.sum(dtype=np.float64) / (count - 1)))


def _mean(x):
    """pandas' Series.mean: the sum of the finite values over their count."""
    nan = np.isnan(x)
    count = len(x) - nan.sum()
    return float(np.where(nan, 0.0, x).sum(dtype=np.float64) / count) if count else float("nan")


def _edges(ccn, edges_um):
    return np.asarray(edges_um if edges_um is not None else ccn.attrs.get("bin_edges_um", default_opc_edges_um()),
                      float)


def bin_statistics(counts: np.ndarray, edges_um: np.ndarray, cut_um: float):
    """The counter's estimator over the bins at or above the cut: the sum of
    counts, the count-weighted mean of the bins' midpoints and its spread
    (population standard deviation). ``counts`` (..., nbins)."""
    edges_um = np.asarray(edges_um, float)
    counts = np.asarray(counts, float)
    nb = counts.shape[-1]
    mid = 0.5 * (edges_um[:nb] + edges_um[1:nb + 1])
    use = edges_um[:nb] >= cut_um * (1 - 1e-9)
    c = counts[..., use]
    m = mid[use]
    tot = c.sum(axis=-1)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = (c * m).sum(axis=-1) / tot
        m2 = (c * m * m).sum(axis=-1) / tot
        sd = np.sqrt(np.maximum(m2 - mean ** 2, 0.0))
    return tot, mean, sd


def stages(ccn: pd.DataFrame, settle_s=60, sar_range=(8.0, 12.0), dt_max_C=0.5, laser_range_mA=(10.0, 400.0),
           cut_um=0.75, edges_um=None, gap_s=60, min_seconds=30) -> pd.DataFrame:
    """The record cut into supersaturation stages, one row per stage.

    A stage ends at every change of the set supersaturation or of a set
    temperature, and at a gap of more than ``gap_s`` seconds
    (``attrs["gaps"]``: the last second before each, the first after, and
    the seconds missing); a stage that runs on across midnight or from one
    file into the next is one stage. In each stage
    the first ``settle_s`` seconds are dropped, then every second that
    fails a check (``CHECKS``); a second counts under the first reason that
    drops it. A check whose inputs the record lacks is skipped:
    ``attrs["checks"]`` lists those that ran, ``attrs["skipped"]`` the
    others.

    Columns: stage, start, end, seconds, seconds_kept, dropped_<reason>,
    window_start, window_end (first and last kept second), the medians of
    the inputs under their own names and their standard deviations as
    <name>_sd, ccn_cm3 (the bins at or above ``cut_um`` over the sample
    flow), ccn_instrument_cm3 (the counter's own), davg_um and sig_um (count-
    weighted bin midpoints above the cut), davg_se_um (standard error of
    the mean from the 1 Hz scatter), enough (at least ``min_seconds``
    kept)."""
    # (a refusal names the record's files, where the readers gave them)
    src = ccn.attrs.get("files", "")
    src = f"{src}: " if src else ""
    if len(ccn) == 0:
        raise ValueError(f"{src}the counter's record is empty")
    df = ccn
    edges = _edges(ccn, edges_um)
    bins = sorted(c for c in df.columns if re.fullmatch(r"bin_\d{2}", c))  # (20 as shipped, or as many as named)
    if len(edges) < len(bins) + 1:
        raise ValueError(f"{src}{len(bins)} bins but only {len(edges)} bin limits")
    decimals = ccn.attrs.get("decimals", {})
    n = len(df)

    def values(c, a=0, e=None):  # a column (or its rows a:e) as the file's doubles
        return widen(df[c].to_numpy()[a:e], decimals.get(c))
    t = df.index.asi8  # ns
    # stage boundaries
    keys = [c for c in ("ss_set_pct", "t1_set_C", "t2_set_C", "t3_set_C") if c in df.columns]
    if "ss_set_pct" not in keys:
        raise ValueError(f"{src}the record has no set supersaturation (ss_set_pct)")
    change = np.zeros(n, bool)
    change[0] = True
    secs_of = lambda a, e: (t[a:e] - t[0]) / 1e9  # noqa: E731 (seconds since the record's start)
    for k in keys:
        # a stage ends where a set value differs from the last one given (a
        # missing set value is no change: its second is dropped, the stage
        # goes on); in slices, carrying the last value given
        last_given = np.nan
        for a in range(0, n, _SLICE):
            e = min(a + _SLICE, n)
            v = np.round(values(k, a, e), 4)
            given = np.flatnonzero(~np.isnan(v))
            if len(given):
                w = v[given]
                prev = np.concatenate([[last_given], w[:-1]])
                differs = (w != prev) & ~np.isnan(prev)
                change[a + given[differs]] = True
                last_given = w[-1]
        if np.isnan(last_given):  # (never given: no value to hold, every second apart)
            change[1:] = True
    # a gap of more than gap_s seconds ends a stage: the record's gaps (a
    # missing hour or day of files), each listed with its last second
    # before and first after
    at = []
    for a in range(0, n - 1, _SLICE):
        e = min(a + _SLICE, n - 1)
        at.append(a + np.flatnonzero(secs_of(a + 1, e + 1) - secs_of(a, e) > gap_s))
    at = np.concatenate(at) if at else np.zeros(0, np.int64)
    change[at + 1] = True
    gaps = pd.DataFrame({"before": df.index[at], "after": df.index[at + 1],
                         "seconds": ((t[at + 1] - t[0]) / 1e9 - (t[at] - t[0]) / 1e9) - 1})
    ints = np.zeros((2, n), np.int32)  # (each second's failed checks and stage: one block of the record)
    stage_no = ints[1]
    np.cumsum(change, dtype=np.int32, out=stage_no)
    # (the record is in time order: each stage is one run of rows)
    first = np.flatnonzero(change)
    last = np.append(first[1:], n)
    del change
    stage_start = (np.minimum.reduceat(t, first) - t[0]) / 1e9 if n else np.zeros(0)
    # each second's fate (0 kept, else 1 + the index in CHECKS of why it
    # was dropped) and every check it fails (bit k - 1 for the k-th of
    # CHECKS); made in slices of the record, so that a year's checks need
    # little memory beside it
    reason = np.zeros(n, np.int8)
    qc = ints[0]
    names = list(CHECKS)
    cols = set(df.columns)
    checks = ["settling", "missing"]
    skipped = []
    for name, need in (("unstable", None), ("alarm", ["alarm"]), ("sar", ["q_sample_ccm", "q_sheath_ccm"]),
                       ("temperature", [f"t{i}_{w}_C" for i in (1, 2, 3) for w in ("set", "read")]),
                       ("laser", ["laser_current_mA"])):
        ok = ("temps_stabilized" in cols or "temp_unstable" in cols) if need is None else set(need) <= cols
        (checks if ok else skipped).append(name)
    needed = bins + keys[:1] + [c for c in ("q_sample_ccm", "q_sheath_ccm", "temps_stabilized", "temp_unstable",
                                            "alarm", "laser_current_mA", "t1_set_C", "t1_read_C", "t2_set_C",
                                            "t2_read_C", "t3_set_C", "t3_read_C") if c in cols]
    for a in range(0, n, _SLICE):
        e = min(a + _SLICE, n)
        r, q_bits = reason[a:e], qc[a:e]

        def mark(name, bad):
            idx = names.index(name) + 1
            r[(r == 0) & bad] = idx
            q_bits[bad] |= 1 << (idx - 1)

        mark("settling", secs_of(a, e) - stage_start[stage_no[a:e] - 1] < settle_s)
        # a second with a missing value it needs costs that second, not its stage
        lacking = np.zeros(e - a, bool)
        for c in needed:
            lacking |= ~np.isfinite(values(c, a, e))
        mark("missing", lacking)
        if "unstable" in checks:
            mark("unstable", values("temps_stabilized", a, e) == 0 if "temps_stabilized" in cols
                 else values("temp_unstable", a, e) != 0)
        if "alarm" in checks:
            mark("alarm", values("alarm", a, e) != 0)
        if "sar" in checks:
            with np.errstate(divide="ignore", invalid="ignore"):
                sar = values("q_sheath_ccm", a, e) / values("q_sample_ccm", a, e)
            mark("sar", ~((sar >= sar_range[0]) & (sar <= sar_range[1])))
        if "temperature" in checks:
            worst = np.max([np.abs(values(f"t{i}_set_C", a, e) - values(f"t{i}_read_C", a, e)) for i in (1, 2, 3)],
                           axis=0)
            mark("temperature", ~(worst <= dt_max_C))
        if "laser" in checks:
            lc = values("laser_current_mA", a, e)
            mark("laser", ~((lc >= laser_range_mA[0]) & (lc <= laser_range_mA[1])))
    unknown = ccn.attrs.get("concentration_unknown")
    # (count rates without a flow: their weights give the diameters)
    per_volume = not (ccn.attrs.get("bin_unit", "counts_per_s") == "cm3" or unknown)
    if per_volume and "q_sample_ccm" not in cols:
        raise ValueError(f"{src}bins in counts per second need the sample flow (q_sample_ccm)")
    count_cols = [df[b].to_numpy() for b in bins]
    count_dec = {decimals.get(b) for b in bins if df[b].dtype == np.float32}
    # (a stage's counts stacked in their own type and widened at once where
    # every float32 bin has the same places)
    one_widening = len(count_dec) <= 1

    def stage_counts(a, e):
        if not bins:
            return np.zeros((e - a, 0))
        if one_widening:
            m = np.column_stack([x[a:e] for x in count_cols])
            return widen(m, next(iter(count_dec))) if m.dtype == np.float32 else m.astype(np.float64)
        return np.column_stack([widen(x[a:e], decimals.get(b)) for x, b in zip(count_cols, bins)])
    kept_rows = reason == 0
    n_kept = np.add.reduceat(kept_rows, first, dtype=np.int64) if n else np.zeros(0, np.int64)
    out = [{"stage": int(k + 1), "start": df.index[a], "end": df.index[e - 1], "seconds": int(e - a),
            "seconds_kept": int(n_kept[k])} for k, (a, e) in enumerate(zip(first, last))]
    for i, name in enumerate(names, start=1):
        dropped = np.add.reduceat(reason == i, first, dtype=np.int64)
        for r, m in zip(out, dropped):
            r[f"dropped_{name}"] = int(m)
    numeric = [c for c in df.columns if c not in bins and c != "ccn_cm3"]
    inst = df["ccn_cm3"].to_numpy() if "ccn_cm3" in cols else None
    # each second's concentration and mean diameter above the cut, and its
    # set supersaturation: the report's record and results.nc's
    per = np.empty((3, n))
    per_tot, per_mean = per[0], per[1]
    for a in range(0, n, _SLICE):
        per[2, a:a + _SLICE] = values("ss_set_pct", a, a + _SLICE)
    for r, a, e, nk in zip(out, first, last, n_kept):
        keep = kept_rows[a:e]
        at_kept = np.flatnonzero(keep)
        r["window_start"] = df.index[a + at_kept[0]] if len(at_kept) else pd.NaT
        r["window_end"] = df.index[a + at_kept[-1]] if len(at_kept) else pd.NaT
        # the medians and spreads of every input over the kept seconds (all
        # its seconds where none is kept), as pandas' median and std(ddof=1)
        for c in numeric:
            v = values(c, a, e)
            x = v[keep] if nk else v
            r[c], r[c + "_sd"] = _median(x), (_std(x) if len(x) > 1 else float("nan"))
        # the counts over the kept seconds: the counter's estimators above
        # the cut, and each second's
        counts = stage_counts(a, e)
        if per_volume:
            with np.errstate(divide="ignore", invalid="ignore"):
                conc = counts / (values("q_sample_ccm", a, e)[:, None] / 60.0)
        else:
            conc = counts
        if bins:
            per_tot[a:e], per_mean[a:e], _ = bin_statistics(conc, edges, cut_um)
        else:
            per_tot[a:e], per_mean[a:e] = 0.0, np.nan
        c_kept = conc[keep]
        tot, mean, sd = bin_statistics(c_kept.sum(axis=0) if len(c_kept) else np.zeros(len(bins)), edges, cut_um)
        r["ccn_cm3"] = float(tot / len(c_kept)) if len(c_kept) and not unknown else float("nan")
        r["ccn_instrument_cm3"] = _mean(widen(inst[a:e], decimals.get("ccn_cm3"))[keep]) \
            if inst is not None and nk else float("nan")
        r["davg_um"] = float(mean) if tot > 0 else float("nan")
        r["sig_um"] = float(sd) if tot > 0 else float("nan")
        pt, pm = per_tot[a:e][keep], per_mean[a:e][keep]
        ok = pt > 0
        r["davg_se_um"] = float(np.std(pm[ok], ddof=1) / math.sqrt(ok.sum())) if ok.sum() > 1 \
            else float("nan")
        r["enough"] = r["seconds_kept"] >= min_seconds
        # (the mean diameter of a second without droplets is not a number)
        pm = per_mean[a:e]
        pm[~(per_tot[a:e] > 0)] = np.nan
    if unknown:
        per_tot[:] = np.nan
    res = pd.DataFrame(out)
    res.attrs["checks"] = checks
    res.attrs["skipped"] = skipped
    # each second's fate, every check it fails, its stage, set
    # supersaturation, concentration and mean diameter above the cut: for
    # the report's record and results.nc (built on these arrays, no copy)
    res.attrs["seconds"] = pd.concat([pd.DataFrame({"reason": reason}, index=df.index, copy=False),
                                      pd.DataFrame(per.T, index=df.index, columns=["ccn_cm3", "davg_um", "ss_set_pct"],
                                                   copy=False),
                                      pd.DataFrame(ints.T, index=df.index, columns=["qc", "stage"], copy=False)],
                                     axis=1, copy=False)
    if unknown:
        res.attrs["concentration_unknown"] = unknown
    res.attrs["gaps"] = gaps
    res.attrs["cut_um"] = cut_um
    res.attrs["bin_edges_um"] = edges
    res.attrs["settle_s"] = settle_s
    return res
