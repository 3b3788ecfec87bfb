"""The counter's record cut into supersaturation stages and quality-checked: every check, the seconds
it drops and why, and each stage's averages."""
from __future__ import annotations

import math
import re

import numpy as np
import pandas as pd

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
    t = df.index.to_numpy()
    secs = (t - t[0]) / np.timedelta64(1, "s")
    # stage boundaries
    keys = [c for c in ("ss_set_pct", "t1_set_C", "t2_set_C", "t3_set_C") if c in df.columns]
    if "ss_set_pct" not in keys:
        raise ValueError(f"{src}the record has no set supersaturation (ss_set_pct)")
    change = np.zeros(len(df), bool)
    change[0] = True
    for k in keys:
        # (a missing set value is no change: its second is dropped, the
        # stage goes on)
        v = np.round(df[k].ffill().bfill().to_numpy(float), 4)
        change[1:] |= v[1:] != v[:-1]
    gap = np.diff(secs) > gap_s
    change[1:] |= gap
    stage_no = np.cumsum(change)
    # the record's gaps (a missing hour or day of files): each ends a stage,
    # and is listed with its last second before and first after
    at = np.flatnonzero(gap)
    gaps = pd.DataFrame({"before": df.index[at], "after": df.index[at + 1], "seconds": np.diff(secs)[at] - 1})
    # reasons, in order; 0 kept
    checks, skipped = [], []
    reason = np.zeros(len(df), np.int8)
    names = list(CHECKS)

    qc = np.zeros(len(df), np.int32)  # every failing check of a second, one bit each (CHECKS' order)

    def mark(name, bad):
        idx = names.index(name) + 1
        reason[(reason == 0) & bad] = idx
        qc[bad] |= 1 << (idx - 1)

    start_of = pd.Series(secs).groupby(stage_no).transform("min").to_numpy()
    mark("settling", secs - start_of < settle_s)
    checks.append("settling")
    # a second with a missing value it needs costs that second, not its stage
    needed = bins + keys[:1] + [c for c in ("q_sample_ccm", "q_sheath_ccm", "temps_stabilized", "temp_unstable",
                                            "alarm", "laser_current_mA", "t1_set_C", "t1_read_C", "t2_set_C",
                                            "t2_read_C", "t3_set_C", "t3_read_C") if c in df.columns]
    mark("missing", ~np.isfinite(df[needed].to_numpy(float)).all(axis=1))
    checks.append("missing")
    if "temps_stabilized" in df.columns:
        mark("unstable", df["temps_stabilized"].to_numpy(float) == 0)
        checks.append("unstable")
    elif "temp_unstable" in df.columns:
        mark("unstable", df["temp_unstable"].to_numpy(float) != 0)
        checks.append("unstable")
    else:
        skipped.append("unstable")
    if "alarm" in df.columns:
        mark("alarm", df["alarm"].to_numpy(float) != 0)
        checks.append("alarm")
    else:
        skipped.append("alarm")
    if "q_sample_ccm" in df.columns and "q_sheath_ccm" in df.columns:
        with np.errstate(divide="ignore", invalid="ignore"):
            sar = df["q_sheath_ccm"].to_numpy(float) / df["q_sample_ccm"].to_numpy(float)
        mark("sar", ~((sar >= sar_range[0]) & (sar <= sar_range[1])))
        checks.append("sar")
    else:
        skipped.append("sar")
    pairs = [(f"t{i}_set_C", f"t{i}_read_C") for i in (1, 2, 3)]
    if all(a in df.columns and b in df.columns for a, b in pairs):
        worst = np.max([np.abs(df[a].to_numpy(float) - df[b].to_numpy(float)) for a, b in pairs], axis=0)
        mark("temperature", ~(worst <= dt_max_C))
        checks.append("temperature")
    else:
        skipped.append("temperature")
    if "laser_current_mA" in df.columns:
        lc = df["laser_current_mA"].to_numpy(float)
        mark("laser", ~((lc >= laser_range_mA[0]) & (lc <= laser_range_mA[1])))
        checks.append("laser")
    else:
        skipped.append("laser")
    counts = df[bins].to_numpy(float) if bins else np.zeros((len(df), 0))
    unknown = ccn.attrs.get("concentration_unknown")
    if ccn.attrs.get("bin_unit", "counts_per_s") == "cm3" or unknown:
        # (count rates without a flow: their weights give the diameters)
        conc = counts
    else:
        if "q_sample_ccm" not in df.columns:
            raise ValueError(f"{src}bins in counts per second need the sample flow (q_sample_ccm)")
        with np.errstate(divide="ignore", invalid="ignore"):
            conc = counts / (df["q_sample_ccm"].to_numpy(float)[:, None] / 60.0)
    numeric = [c for c in df.columns if c not in bins and c != "ccn_cm3"]
    out = []
    for s in np.unique(stage_no):
        rows = stage_no == s
        keep = rows & (reason == 0)
        r = {"stage": int(s), "start": df.index[rows][0], "end": df.index[rows][-1],
             "seconds": int(rows.sum()), "seconds_kept": int(keep.sum())}
        for i, name in enumerate(names, start=1):
            r[f"dropped_{name}"] = int((rows & (reason == i)).sum())
        kept = df[keep]
        r["window_start"] = kept.index[0] if len(kept) else pd.NaT
        r["window_end"] = kept.index[-1] if len(kept) else pd.NaT
        src = kept if len(kept) else df[rows]
        for c in numeric:
            r[c] = float(src[c].median())
            r[c + "_sd"] = float(src[c].std(ddof=1)) if len(src) > 1 else float("nan")
        c_kept = conc[keep]
        tot, mean, sd = bin_statistics(c_kept.sum(axis=0) if len(c_kept) else np.zeros(len(bins)), edges, cut_um)
        r["ccn_cm3"] = float(tot / len(c_kept)) if len(c_kept) and not unknown else float("nan")
        r["ccn_instrument_cm3"] = float(kept["ccn_cm3"].mean()) if "ccn_cm3" in df.columns and len(kept) \
            else float("nan")
        r["davg_um"] = float(mean) if tot > 0 else float("nan")
        r["sig_um"] = float(sd) if tot > 0 else float("nan")
        per_tot, per_mean, _ = bin_statistics(c_kept, edges, cut_um)
        ok = per_tot > 0
        r["davg_se_um"] = float(np.std(per_mean[ok], ddof=1) / math.sqrt(ok.sum())) if ok.sum() > 1 \
            else float("nan")
        r["enough"] = r["seconds_kept"] >= min_seconds
        out.append(r)
    res = pd.DataFrame(out)
    res.attrs["checks"] = checks
    res.attrs["skipped"] = skipped
    # each second's fate (0 kept, else 1 + the index in CHECKS of why it
    # was dropped), every check it fails (bit k - 1 for the k-th of CHECKS),
    # its stage, set supersaturation, concentration and mean diameter above
    # the cut: for the report's record and results.nc
    per_tot, per_mean, _ = bin_statistics(conc, edges, cut_um) if len(bins) else (np.zeros(len(df)),) * 3
    res.attrs["seconds"] = pd.DataFrame({"reason": reason, "ccn_cm3": per_tot if not unknown else np.nan,
                                         "davg_um": np.where(per_tot > 0, per_mean, np.nan),
                                         "qc": qc, "stage": stage_no.astype(np.int32),
                                         "ss_set_pct": df["ss_set_pct"].to_numpy(float)}, index=df.index)
    if unknown:
        res.attrs["concentration_unknown"] = unknown
    res.attrs["gaps"] = gaps
    res.attrs["cut_um"] = cut_um
    res.attrs["bin_edges_um"] = edges
    res.attrs["settle_s"] = settle_s
    return res
