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
    _as_paths, _date_order, _distinct_files, _map_files, _norm, _parse_date, _refuse_nul, _refuse_overlaps,
    _seconds_of_day, _snake, _Part, _join, widen,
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


def _layout(lines, path, column, date_order):
    """Where a file's parts are: its date (and whether its order was
    assumed), the column-name line, the names, the kept columns with their
    canonical names, and the first data line. None where the names are not
    among ``lines`` (the caller may look further)."""
    date, header, assumed = None, None, False
    for i, line in enumerate(lines):
        fields = [c.strip() for c in line.split(",")]
        if fields[0].lower() == "date" and len(fields) > 1 and date is None:
            order, assumed = _date_order([fields[1]], date_order)
            date = _parse_date(fields[1], order, f"{path}, line {i + 1}")
        if _norm(fields[0]) == "time" and any(_norm(c).startswith("current ss") for c in fields):
            header = i
            break
    if header is None:
        return None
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
    # other text between, as the counter writes it); None: not in ``lines``
    if header + 1 < len(lines):
        skip = 0 if re.match(r"\s*\d{1,2}:\d{2}:\d{2}", lines[header + 1]) else 1
    else:
        skip = None
    return dict(date=date, assumed=assumed, header=header, names=names, keep=keep, out_names=out_names, skip=skip)


def _prune(lay, columns):
    """The layout's kept columns narrowed to ``columns`` (canonical names;
    None: all)."""
    if columns is None:
        return lay["keep"], lay["out_names"]
    want = set(columns)
    pairs = [(j, n) for j, n in zip(lay["keep"], lay["out_names"]) if n in want]
    return [j for j, _ in pairs], [n for _, n in pairs]


def _midnights(secs):
    """Day offsets of each second, and the first step back that is no
    midnight (None where there is none): a step back is midnight crossed
    where it goes from the day's last hour to its first; a repeated or
    slightly earlier second (up to a minute) is kept as it is; any other
    step back is a corrupted time."""
    step = np.diff(secs)
    midnight = (step < 0) & (secs[:-1] >= 82800) & (secs[1:] < 3600)
    back = (step < -60) & ~midnight
    return np.concatenate([[0], np.cumsum(midnight)]), int(np.argmax(back)) if back.any() else None


def _frame(data, date, day, secs, assumed):
    t = pd.Timestamp(date) + pd.to_timedelta(day * 86400 + secs, unit="s")
    return _Part(pd.DatetimeIndex(t, name="time"), data, {"date_order_assumed": assumed})


def _read_ccnc_careful(path: Path, column, date_order: str, columns=None) -> pd.DataFrame:
    """Any file the counter's software may write, every fault named with its
    line."""
    with open(path, encoding="latin-1", newline="") as f:
        text = f.read()
    _refuse_nul(text, path)
    lines = text.splitlines()
    lay = _layout(lines, path, column, date_order)
    if lay is None:
        raise ValueError(f"{path}: no column-name line (first field Time, holding Current SS)")
    header, names = lay["header"], lay["names"]
    keep, out_names = _prune(lay, columns)
    skip = lay["skip"] or 0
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
    raw = pd.read_csv(io.StringIO(body), dtype=str, header=None, skipinitialspace=True, quoting=csv.QUOTE_NONE,
                      names=range(width), index_col=False, skip_blank_lines=True, engine="c")
    lineno = np.asarray(nonblank) + first
    secs = _seconds_of_day(raw[0], str(path), lineno)
    day, i = _midnights(secs)
    if i is not None:
        raise ValueError(f"{path}, line {lineno[i + 1]}: the time steps back from {raw[0].iloc[i].strip()} "
                         f"(line {lineno[i]}) to {raw[0].iloc[i + 1].strip()}")
    data = {}
    for j, name in zip(keep, out_names):
        col = raw[j].str.strip()
        v = pd.to_numeric(col, errors="coerce")
        # (pandas' converter is exact to 15 digits; a longer cell is read
        # by Python's, correctly rounded, as the fast reader does)
        long = (col.str.len() > 15) & v.notna()
        if long.any():
            v = v.copy()
            v[long] = [float(x) for x in col[long]]
        bad = v.isna() & col.notna() & (col != "")
        if bad.any():
            i = int(np.argmax(bad.to_numpy()))
            raise ValueError(f"{path}, line {lineno[i]}: column {names[j]!r}: not a number: {col.iloc[i]!r}")
        if name.startswith("bin_") or name == "ccn_cm3":
            neg = (v < 0).to_numpy()
            if neg.any():
                i = int(np.argmax(neg))
                raise ValueError(f"{path}, line {lineno[i]}: column {names[j]!r}: a negative count: "
                                 f"{col.iloc[i]!r}")
        data[name] = v.to_numpy(float)
    return _frame(data, lay["date"], day, secs, lay["assumed"])


_HEAD = 1 << 16  # bytes looked at for the names and the date


def _read_ccnc_fast(path: Path, column, date_order: str, columns=None):
    """A clean file (what the counter writes) read with array operations on
    its bytes and pandas' C parser: the same values as the careful reader,
    at a fifth of its cost. None wherever anything is unusual (a line of
    other length, a cell that is no number, a time not HH:MM:SS, a step
    back, a negative count), so that the careful reader names the fault."""
    raw = Path(path).read_bytes()
    if b"\0" in raw:
        return None
    head = raw[:_HEAD].decode("latin-1").splitlines()
    if len(raw) > _HEAD:
        head = head[:-1]  # (the last may be cut)
    lay = _layout(head, path, column, date_order)
    if lay is None or lay["skip"] is None:
        return None
    keep, out_names = _prune(lay, columns)
    nnames = len(lay["names"])
    # the data: the bytes after the names (and the line below them, if text)
    pos, skip = 0, lay["header"] + 1 + lay["skip"]
    for _ in range(skip):
        pos = raw.find(b"\n", pos) + 1
        if pos == 0:
            return None
    b = np.frombuffer(raw, np.uint8, offset=pos)
    if len(b) == 0:
        return None
    ends = np.flatnonzero(b == 10)
    if len(ends) == 0 or ends[-1] != len(b) - 1:
        ends = np.append(ends, len(b))
    starts = np.concatenate([[0], ends[:-1] + 1])
    cr = (ends > starts) & (b[np.maximum(ends - 1, 0)] == 13)
    ends = ends - cr
    commas = np.flatnonzero(b == 44)
    ncomma = np.searchsorted(commas, ends) - np.searchsorted(commas, starts)
    empty = ends == starts
    # (a line of blanks, or of text without a comma, is for the careful reader)
    if ((ncomma == 0) & ~empty).any():
        return None
    line = np.flatnonzero(~empty)
    if len(line) == 0:
        return None
    s, e, nc = starts[line], ends[line], ncomma[line]
    trailing = b[e - 1] == 44
    if (nc + 1 - trailing != nnames).any() or (b[e - 1] == 32).any():
        return None
    # the time: HH:MM:SS and its comma, in the first nine bytes of the line
    if (e - s < 9).any():
        return None
    dig = [b[s + k].astype(np.int32) - 48 for k in (0, 1, 3, 4, 6, 7)]
    if not ((b[s + 2] == 58) & (b[s + 5] == 58) & (b[s + 8] == 44)).all() or \
            not all(((d >= 0) & (d <= 9)).all() for d in dig):
        return None
    h, m, sec = dig[0] * 10 + dig[1], dig[2] * 10 + dig[3], dig[4] * 10 + dig[5]
    if (h > 23).any() or (m > 59).any() or (sec > 59).any():
        return None
    secs = (h * 3600 + m * 60 + sec).astype(np.float64)
    day, back = _midnights(secs)
    if back is not None:
        return None
    # the numbers: correctly rounded by the C parser's own converter where
    # every cell is a short decimal (at most 15 digits, no exponent, as the
    # counter writes them), else by Python's
    widths = np.diff(commas)
    short = (len(widths) == 0 or widths.max() <= 16) and raw.find(b"e", pos) < 0 and raw.find(b"E", pos) < 0
    num = None
    # (a cell of blanks, a missing value, needs the parser to skip them: a
    # third slower, so only where the plain reading fails)
    for blanks in (False, True):
        try:
            num = pd.read_csv(io.BytesIO(raw), skiprows=skip, header=None, usecols=keep, names=range(nnames + 1),
                              dtype={j: np.float64 for j in keep}, quoting=csv.QUOTE_NONE, index_col=False,
                              skip_blank_lines=True, skipinitialspace=blanks, engine="c",
                              float_precision="high" if short else "round_trip")
            break
        except (ValueError, TypeError, OverflowError):
            continue
    if num is None:
        return None
    if len(num) != len(line):
        return None
    data = {}
    for j, name in zip(keep, out_names):
        v = num[j].to_numpy(np.float64)
        if (name.startswith("bin_") or name == "ccn_cm3") and (v < 0).any():
            return None
        data[name] = v
    return _frame(data, lay["date"], day, secs, lay["assumed"])


def _narrow(v: np.ndarray):
    """The column in the smallest type that holds every value exactly:
    (array, decimals). Whole numbers from 0 to 65535 as uint8 or uint16;
    decimals of at most 7 significant digits as float32 whose values
    widen() turns back into the same doubles (decimals: their places); any
    other column as it is (decimals None)."""
    finite = np.isfinite(v)
    if finite.all() and len(v):
        lo, hi = v.min(), v.max()
        if lo >= 0 and hi <= 65535 and (v == np.rint(v)).all():
            return v.astype(np.uint8 if hi <= 255 else np.uint16), 0
    w = v.astype(np.float32)
    for d in (2, 1, 0, 3, 4):
        if np.array_equal(widen(w, d), v, equal_nan=True):
            return w, d
    return v, None


def _read_part(path: Path, column, date_order: str, columns=None, compact=False) -> _Part:
    f = _read_ccnc_fast(path, column, date_order, columns)
    if f is None:
        f = _read_ccnc_careful(path, column, date_order, columns)
    if compact:
        places = {}
        for c, v in f.data.items():
            f.data[c], places[c] = _narrow(v)
        f.attrs["decimals"] = {c: d for c, d in places.items() if d is not None and f.data[c].dtype == np.float32}
    f.attrs["path"] = str(path)
    return f


def _read_ccnc_file(path: Path, column, date_order: str, columns=None, compact=False) -> pd.DataFrame:
    f = _read_part(path, column, date_order, columns, compact)
    out = pd.DataFrame(f.data, index=f.index)
    out.attrs = f.attrs
    return out


# The columns the stages, their checks and the runs use (with compact=True
# and the command line's import of long records, the others are not read).
RECORD_COLUMNS = ["ss_set_pct", "temps_stabilized", "temp_unstable", "t1_set_C", "t1_read_C", "t2_set_C",
                  "t2_read_C", "t3_set_C", "t3_read_C", "t_inlet_C", "q_sample_ccm", "q_sheath_ccm", "p_hPa",
                  "laser_current_mA", "alarm", "ccn_cm3"] + [f"bin_{i:02d}" for i in range(1, 100)]


def _refuse_other_columns(parts):
    """Files whose columns that the stages read differ: read together, every
    second of a file lacking one would fail its checks ("missing") and its
    stages be refused without a word. The file and the columns are named."""
    used = set(RECORD_COLUMNS)
    have = [{c for c in p.data if c in used} for p in parts]
    every = set().union(*have) if have else set()
    for p, h in zip(parts, have):
        lack = sorted(every - h, key=RECORD_COLUMNS.index)
        if lack:
            other = next((q for q, g in zip(parts, have) if set(lack) <= g), None)
            raise ValueError(f"{p.attrs['path']}: lacks the columns {', '.join(lack)} that "
                             + (f"{other.attrs['path']} has" if other is not None else "the other files have")
                             + " (the counter's set-up changed between files?); its seconds would all be refused: "
                             "read such files apart")


def read_ccnc(paths, column=None, date_order=None, columns=None, compact=False, workers=None,
              progress=None) -> pd.DataFrame:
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
    repeated second is kept as two rows.

    For long records (a station's year): ``columns`` keeps only the named
    columns (``RECORD_COLUMNS``: those the stages and runs use);
    ``compact=True`` stores each column in the smallest type that holds
    its values exactly (counts as uint8 or uint16, the counter's decimals
    as float32; ``attrs["decimals"]`` gives the places of each float32
    column, and ``widen(df[c], attrs["decimals"][c])`` the file's doubles
    again). ``workers``: processes reading files at once (default: the
    cores this process may use, where the files are many and large; 1:
    none). ``progress``: a bar over the files (default: on a terminal, for
    many files)."""
    given = _distinct_files(_as_paths(paths, (".csv",)), "CCN counter file")
    if not given:
        raise ValueError("no CCN counter file given")
    parts = _map_files(_read_part, given, (column, date_order, columns, compact), workers, progress,
                       "CCN counter files")
    parts.sort(key=lambda d: d.index[0])
    _refuse_overlaps(parts)
    _refuse_other_columns(parts)
    assumed = any(f.attrs.get("date_order_assumed") for f in parts)
    df = _join(parts)
    df.attrs["date_order_assumed"] = assumed
    df.attrs["bin_unit"] = "counts_per_s"
    df.attrs["bin_edges_um"] = default_opc_edges_um()
    df.attrs["bins_default"] = True
    df.attrs["source"] = "ccnc"
    df.attrs["files"] = ", ".join(str(p) for p in given)
    return df
