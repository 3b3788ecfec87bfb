"""The CCN counter's own 1 Hz CSV files, as its software writes them."""
from __future__ import annotations

import csv
import io
import re
from pathlib import Path

import numpy as np
import pandas as pd

from ..readers import default_opc_edges_um
from .text import (
    _as_paths, _date_order, _distinct_files, _norm, _parse_date, _refuse_nul, _refuse_overlaps, _seconds_of_day,
    _snake,
)


# The single-column counter's column names (blank-normalised, lower case)
# and their canonical names, units in the names.
_CCNC_NAMES = {
    "current ss": "ss_set_pct",
    "temps stabilized": "temps_stabilized",
    "delta t": "delta_t_C",
    "t1 set": "t1_set_C", "t1 read": "t1_read_C",
    "t2 set": "t2_set_C", "t2 read": "t2_read_C",
    "t3 set": "t3_set_C", "t3 read": "t3_read_C",
    "nafion set": "t_nafion_set_C", "t nafion": "t_nafion_C",
    "inlet set": "t_inlet_set_C", "t inlet": "t_inlet_C",
    "opc set": "t_opc_set_C", "t opc": "t_opc_C",
    "t sample": "t_sample_C",
    "sample flow": "q_sample_ccm", "sheath flow": "q_sheath_ccm",
    "sample pressure": "p_hPa",
    "laser current": "laser_current_mA",
    "overflow": "overflow",
    "baseline mon": "baseline_mon_V", "1st stage mon": "first_stage_mon_V",
    "bin #": "first_bin",
    "ccn number conc": "ccn_cm3",
    "valve set": "valve_set",
    "alarm code": "alarm", "alarm sum": "alarm_sum",
}
# (the two-column instrument's own spellings)
_CCNC_NAMES.update({"column temp stabilized": "temps_stabilized", "number conc": "ccn_cm3"})
# 20 bins as shipped; other bin counts are read as they are named
for _i in range(1, 100):
    _CCNC_NAMES[f"bin {_i}"] = f"bin_{_i:02d}"

BIN_COLUMNS = [f"bin_{i:02d}" for i in range(1, 21)]  # the shipped counter's


def _read_ccnc_file(path: Path, column, date_order: str) -> pd.DataFrame:
    with open(path, encoding="latin-1", newline="") as f:
        text = f.read()
    _refuse_nul(text, path)
    lines = text.splitlines()
    date, header = None, None
    for i, line in enumerate(lines):
        fields = [c.strip() for c in line.split(",")]
        if fields[0].lower() == "date" and len(fields) > 1 and date is None:
            order, assumed = _date_order([fields[1]], date_order)
            date = _parse_date(fields[1], order, f"{path}, line {i + 1}")
        if _norm(fields[0]) == "time" and any(_norm(c).startswith("current ss") for c in fields):
            header = i
            break
    if header is None:
        raise ValueError(f"{path}: no column-name line (first field Time, holding Current SS)")
    if date is None:
        raise ValueError(f"{path}: no 'Date, mm/dd/yy' line above the column names")
    names = [c.strip() for c in lines[header].split(",")]
    while names and not names[-1]:
        names.pop()  # the line may end with a comma
    norm = [_norm(n) for n in names]

    def of_column(n):  # a known name with the column's letter: 'sample flow a'
        return n.endswith((" a", " b")) and n[:-2] in _CCNC_NAMES

    two = any(of_column(n) for n in norm)
    if two and column not in ("A", "B"):
        raise ValueError(f"{path}: a two-column counter's file: choose its column with column='A' or 'B'")
    if not two and column is not None:
        raise ValueError(f"{path}: a single-column counter's file, column={column!r} cannot be chosen")
    keep, out_names = [], []
    for j, n in enumerate(norm):
        if j == 0:
            continue
        base = n
        if two and of_column(n):
            if n[-1] != column.lower():
                continue
            base = n[:-2]
        canon = _CCNC_NAMES.get(base, _snake(names[j]))
        if canon in out_names:
            continue
        keep.append(j)
        out_names.append(canon)
    # the data start below the names, or a line further down (a line of
    # other text between, as the counter writes it)
    skip = 1 if header + 1 < len(lines) and not re.match(r"\s*\d{1,2}:\d{2}:\d{2}", lines[header + 1]) else 0
    first = header + 2 + skip  # 1-based number of the first data line
    data_lines = lines[header + 1 + skip:]
    # Every data line holds as many fields as there are names (a trailing
    # comma allowed): one more would shift the columns, one fewer is a
    # line cut short.
    nonblank = [k for k, ln in enumerate(data_lines) if ln.strip()]
    if not nonblank:
        raise ValueError(f"{path}: no data lines below the column names")
    for k in nonblank:
        ln = data_lines[k].rstrip()
        n = ln.count(",") + 1 - (1 if ln.endswith(",") else 0)
        if n != len(names):
            why = "a field too many shifts the columns" if n > len(names) else "the line is cut short"
            raise ValueError(f"{path}, line {first + k}: {n} fields, the column names name {len(names)}: {why}")
    body = "\n".join(data_lines)
    width = max(data_lines[k].count(",") + 1 for k in nonblank)
    # (no quoting: the counter writes none, and a stray quote is a bad cell
    # of its own line, not the start of a string to the end of the file)
    kw = dict(header=None, skipinitialspace=True, quoting=csv.QUOTE_NONE, names=range(width), index_col=False,
              skip_blank_lines=True, engine="c")
    try:
        # (the fast path: the kept columns parsed as numbers by the C parser,
        # to the same doubles as Python's; a file with a cell that is no
        # number takes the careful path below, which names its line)
        raw = pd.read_csv(io.StringIO(body), usecols=[0] + keep, float_precision="round_trip",
                          dtype={0: str, **{j: np.float64 for j in keep}}, **kw)
        typed = True
    except (ValueError, TypeError, OverflowError):
        raw = pd.read_csv(io.StringIO(body), dtype=str, **kw)
        typed = False
    lineno = np.asarray(nonblank) + first
    secs = _seconds_of_day(raw[0], str(path), lineno)
    # A step back is midnight crossed where it goes from the day's last hour
    # to its first; a repeated or slightly earlier second (up to a minute) is
    # kept as it is; any other step back is a corrupted time, refused.
    step = np.diff(secs)
    midnight = (step < 0) & (secs[:-1] >= 82800) & (secs[1:] < 3600)
    back = (step < -60) & ~midnight
    if back.any():
        i = int(np.argmax(back))
        raise ValueError(f"{path}, line {lineno[i + 1]}: the time steps back from {raw[0].iloc[i].strip()} "
                         f"(line {lineno[i]}) to {raw[0].iloc[i + 1].strip()}")
    day = np.concatenate([[0], np.cumsum(midnight)])
    base = pd.Timestamp(date)
    t = base + pd.to_timedelta(day * 86400 + secs, unit="s")
    data = {}
    for j, name in zip(keep, out_names):
        if typed:
            v = raw[j]
        else:
            col = raw[j].str.strip()
            v = pd.to_numeric(col, errors="coerce")
            bad = v.isna() & col.notna() & (col != "")
            if bad.any():
                i = int(np.argmax(bad.to_numpy()))
                raise ValueError(f"{path}, line {lineno[i]}: column {names[j]!r}: not a number: {col.iloc[i]!r}")
        if name.startswith("bin_") or name == "ccn_cm3":
            neg = (v < 0).to_numpy()
            if neg.any():
                i = int(np.argmax(neg))
                cell = f"{v.iloc[i]:g}" if typed else col.iloc[i]
                raise ValueError(f"{path}, line {lineno[i]}: column {names[j]!r}: a negative count: {cell!r}")
        data[name] = v.to_numpy(float)
    out = pd.DataFrame(data, index=pd.DatetimeIndex(t, name="time"))
    out.attrs["date_order_assumed"] = assumed
    return out


def read_ccnc(paths, column=None, date_order=None) -> pd.DataFrame:
    """The CCN counter's 1 Hz CSV files (one path or many, e.g. hourly
    files; a folder of them, or a glob pattern such as 'ccn/2024*/*.csv')
    as one DataFrame indexed by time, in time order. Columns in
    canonical snake case with units: ss_set_pct, temps_stabilized,
    t1_set_C ... t3_read_C, t_inlet_C, q_sample_ccm, q_sheath_ccm, p_hPa,
    laser_current_mA, first_bin, bin_01 ... bin_20 (counts per second),
    ccn_cm3 (the instrument's own), alarm, ... A two-column counter's file
    needs ``column="A"`` or ``"B"``. ``date_order`` is the order of the
    header's date ('mdy', 'dmy' or 'ymd'), as the writing PC's locale has
    it; by default inferred from the date (a field above 12, a four-digit
    year first), else mdy with ``attrs["date_order_assumed"]`` True. A
    repeated second is kept as two rows."""
    frames, given = [], _distinct_files(_as_paths(paths, (".csv",)), "CCN counter file")
    for p in given:
        f = _read_ccnc_file(p, column, date_order)
        f.attrs["path"] = str(p)
        frames.append(f)
    if not frames:
        raise ValueError("no CCN counter file given")
    frames.sort(key=lambda d: d.index[0])
    _refuse_overlaps(frames)
    assumed = any(f.attrs.get("date_order_assumed") for f in frames)
    for f in frames:
        f.attrs = {}
    df = pd.concat(frames)
    df.attrs["date_order_assumed"] = assumed
    df = df.iloc[np.argsort(df.index.to_numpy(), kind="stable")]
    df.attrs["bin_unit"] = "counts_per_s"
    df.attrs["bin_edges_um"] = default_opc_edges_um()
    df.attrs["bins_default"] = True
    df.attrs["source"] = "ccnc"
    df.attrs["files"] = ", ".join(str(p) for p in given)
    return df
