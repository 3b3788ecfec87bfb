"""From the instruments' own files to run files: the CCN counter's 1 Hz
record and the SMPS's size distributions, cut into supersaturation stages,
quality-checked, averaged and turned into the runs of an alpha (or growth)
batch.

    ccn = read_ccnc(["CCN 100 data 0900.csv", "CCN 100 data 1000.csv"])
    st = stages(ccn)
    runs = to_runs(st, read_smps("smps.txt"), kappa=0.6)
    write_runs(runs, "campaign.inp")

or, from the shell,

    python3 -m ccnmodel.instruments CCN_FILES... --smps FILE --kappa K -o campaign.inp

The observed mean droplet diameter of a stage is the counter's own
estimator: bin midpoints weighted by counts, over the bins at or above the
cut. The option OPCFIT=T makes the model report its droplets through the
same estimator on the same bins, so that the alpha search compares like
with like.
"""
from __future__ import annotations

import argparse
import csv
import datetime as _dt
import io
import math
import os
import re
import sys
from pathlib import Path

import numpy as np
import pandas as pd

from .readers import default_opc_edges_um

# ------------------------------------------------------------------ helpers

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


def _norm(name: str) -> str:
    """'  1st Stage Mon. B ' -> '1st stage mon b'; keeps '#'."""
    return " ".join(re.sub(r"[^0-9a-z#]+", " ", name.lower()).split())


def _snake(name: str) -> str:
    return re.sub(r"[^0-9a-z]+", "_", name.lower()).strip("_") or "unnamed"


def _parse_date(text: str, order: str, where: str) -> _dt.date:
    parts = re.split(r"[/.\-]", text.strip())
    if len(parts) != 3 or not all(p.strip().isdigit() for p in parts):
        raise ValueError(f"{where}: not a date: {text.strip()!r}")
    if order not in ("mdy", "dmy", "ymd"):
        raise ValueError(f"date_order must be 'mdy', 'dmy' or 'ymd', not {order!r}")
    vals = dict(zip(order, (int(p) for p in parts)))
    y = vals["y"] + (2000 if vals["y"] < 100 else 0)
    if not 1900 <= y <= 2200:
        raise ValueError(f"{where}: not a date in the order {order}: {text.strip()!r} (year {y})")
    try:
        day = _dt.date(y, vals["m"], vals["d"])
    except ValueError as e:
        raise ValueError(f"{where}: not a date in the order {order}: {text.strip()!r} ({e})") from None
    _in_era(pd.Timestamp(day), pd.Timestamp(day), where)
    return day


# Counters and mobility spectrometers of this kind record since the 1990s; a
# date before, or after today, is a damaged or misread file.
ERA_START = pd.Timestamp("1990-01-01")


def _in_era(first, last, where):
    end = pd.Timestamp.now().normalize() + pd.Timedelta(days=2)
    if first < ERA_START or last >= end:
        bad = first if first < ERA_START else last
        raise ValueError(f"{where}: the date {bad.date()} lies outside the instruments' era "
                         f"({ERA_START.year} to today)")


def _seconds_of_day(times: pd.Series, path: str, lineno) -> np.ndarray:
    """'HH:MM:SS' -> seconds; a bad entry, or a time of day that cannot
    exist (09:75:99, 99:59:59), names its line (lineno: each entry's)."""
    parts = times.astype(str).str.strip().str.extract(r"^(\d{1,2}):(\d{2}):(\d{2}(?:\.\d*)?)$")
    bad = parts[0].isna().to_numpy()
    if bad.any():
        i = int(np.argmax(bad))
        raise ValueError(f"{path}, line {lineno[i]}: not a time HH:MM:SS: {times.iloc[i]!r}")
    h, m, sec = (parts[k].astype(float).to_numpy() for k in range(3))
    bad = (h > 23) | (m > 59) | (sec >= 60)
    if bad.any():
        i = int(np.argmax(bad))
        raise ValueError(f"{path}, line {lineno[i]}: not a time of day: {times.iloc[i].strip()!r}")
    return h * 3600 + m * 60 + sec


def _distinct_files(paths, what):
    """The paths, each an existing file, none the same file as another
    (under any spelling or link): a file given twice would count its
    seconds twice."""
    seen = []
    for p in paths:
        if not p.is_file():
            raise FileNotFoundError(f"{what} not found: {p}")
        for q in seen:
            if os.path.samefile(p, q):
                raise ValueError(f"{q} and {p} are the same file, given twice")
        seen.append(p)
    return seen


def _refuse_overlaps(frames):
    """Files of one record in time order: the seconds of one may not reach
    into the next's (each second would count twice)."""
    for a, b in zip(frames, frames[1:]):
        if len(a) and len(b) and b.index[0] <= a.index[-1]:
            raise ValueError(f"{a.attrs['path']} and {b.attrs['path']} overlap: both hold the seconds from "
                             f"{b.index[0]} to {min(a.index[-1], b.index[-1])}")


def _refuse_nul(text: str, path):
    """A NUL byte inside a cell would cut its number (50.40 read as 5.0)."""
    at = text.find("\x00")
    if at >= 0:
        raise ValueError(f"{path}, line {text.count(chr(10), 0, at) + 1}: a NUL byte (the file is damaged)")


def _as_paths(paths):
    if isinstance(paths, (str, os.PathLike)):
        return [Path(paths)]
    return [Path(p) for p in paths]


# ------------------------------------------------------------- CCN counter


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
    raw = pd.read_csv(io.StringIO(body), header=None, dtype=str, skipinitialspace=True, quoting=csv.QUOTE_NONE,
                      names=range(width), index_col=False, skip_blank_lines=True, engine="c")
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
                raise ValueError(f"{path}, line {lineno[i]}: column {names[j]!r}: a negative count: {col.iloc[i]!r}")
        data[name] = v.to_numpy(float)
    out = pd.DataFrame(data, index=pd.DatetimeIndex(t, name="time"))
    out.attrs["date_order_assumed"] = assumed
    return out


def read_ccnc(paths, column=None, date_order=None) -> pd.DataFrame:
    """The CCN counter's 1 Hz CSV files (one path or many, e.g. hourly
    files) as one DataFrame indexed by time, in time order. Columns in
    canonical snake case with units: ss_set_pct, temps_stabilized,
    t1_set_C ... t3_read_C, t_inlet_C, q_sample_ccm, q_sheath_ccm, p_hPa,
    laser_current_mA, first_bin, bin_01 ... bin_20 (counts per second),
    ccn_cm3 (the instrument's own), alarm, ... A two-column counter's file
    needs ``column="A"`` or ``"B"``. ``date_order`` is the order of the
    header's date ('mdy', 'dmy' or 'ymd'), as the writing PC's locale has
    it; by default inferred from the date (a field above 12, a four-digit
    year first), else mdy with ``attrs["date_order_assumed"]`` True. A
    repeated second is kept as two rows."""
    frames, given = [], _distinct_files(_as_paths(paths), "CCN counter file")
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


# The programme's netCDF variables and their canonical names; temperatures
# converted to degC, flows to cm3/min and pressure to hPa from their units.
_ARM_VARS = {
    "N_CCN": "ccn_cm3", "supersaturation_set_point": "ss_set_pct",
    "T_read_TEC1": "t1_read_C", "T_read_TEC2": "t2_read_C", "T_read_TEC3": "t3_read_C",
    "T_inlet": "t_inlet_C", "Q_sample": "q_sample_ccm", "Q_sheath": "q_sheath_ccm", "P_sample": "p_hPa",
    "temp_unstable": "temp_unstable", "seconds_after_transition": "seconds_after_transition",
    "first_bin_used": "first_bin",
}


# The units each kind of variable is read in, and the factor and offset to
# its canonical one; a unit not listed is refused (never kept as if it were
# the canonical one). Flows at standard conditions (sccm) are not the
# volumetric flows the model takes.
_UNITS = {
    "_C": {"c": (1, 0), "degc": (1, 0), "degreec": (1, 0), "celsius": (1, 0), "k": (1, -273.15),
           "kelvin": (1, -273.15)},
    "_ccm": {"cm3/min": (1, 0), "cm^3/min": (1, 0), "ccm": (1, 0), "ml/min": (1, 0), "cm3min-1": (1, 0),
             "l/min": (1000, 0), "lpm": (1000, 0), "lmin-1": (1000, 0)},
    "p_hPa": {"hpa": (1, 0), "mbar": (1, 0), "mb": (1, 0), "kpa": (10, 0), "pa": (0.01, 0)},
    "cm3": {"cm-3": (1, 0), "cm^-3": (1, 0), "1/cm3": (1, 0), "1/cm^3": (1, 0), "#/cm3": (1, 0),
            "count/cm3": (1, 0), "counts/cm3": (1, 0), "cm-3s-1": None},
}


def _unit_kind(canon: str):
    for kind in ("_C", "_ccm"):
        if canon.endswith(kind):
            return kind
    if canon == "p_hPa":
        return "p_hPa"
    if canon == "ccn_cm3" or canon.startswith("bin_"):
        return "cm3"
    return None


def _convert(values: np.ndarray, units: str, canon: str, where: str = "", name: str = None) -> np.ndarray:
    kind = _unit_kind(canon)
    if kind is None:
        return values
    u = (units or "").strip().lower().replace(" ", "").replace("**", "^")
    rule = _UNITS[kind].get(u)
    if not rule:
        raise ValueError(f"{where}units {units!r} of {name or canon}: not one read ({', '.join(_UNITS[kind])})")
    factor, offset = rule
    return values * factor + offset


def read_arm_ccn(paths, sample_flow_ccm=None) -> pd.DataFrame:
    """The same as read_ccnc from the public netCDF streams of the ARM
    programme's CCN counters: N_CCN, N_CCN_dN (time, droplet_size; a number
    concentration per bin, cm-3), droplet_size_bounds, the set
    supersaturation, TEC temperatures, inlet temperature, flows, pressure,
    temp_unstable, seconds_after_transition and first_bin_used. What a file
    lacks is missing in the result. Without droplet_size_bounds the
    counter's default bins are used and ``attrs["bins_default"]`` is True.

    A stream whose N_CCN_dN is a count rate (count/s) becomes concentrations
    through its sample flow Q_sample, else through ``sample_flow_ccm``
    (cm3/min) where given; without either its bins stay count rates, whose
    stages give mean diameters and spreads but no concentration (NaN), and
    ``attrs["concentration_unknown"]`` says why."""
    import xarray as xr
    frames, edges, default, rates = [], None, True, []
    given = _distinct_files(_as_paths(paths), "ARM CCN file")
    for p in given:
        try:
            ds = xr.open_dataset(p, decode_times=True)
        except Exception as e:  # noqa: BLE001 - any reader error names the file
            raise ValueError(f"{p}: not a readable netCDF file ({e})") from None
        with ds:
            if "time" not in ds.dims:
                raise ValueError(f"{p}: no time dimension")
            if not np.issubdtype(ds["time"].dtype, np.datetime64):
                raise ValueError(f"{p}: its times are no dates (a time without units, or past 2262)")
            t = pd.DatetimeIndex(ds["time"].values)
            if t.isna().any():
                raise ValueError(f"{p}: {int(t.isna().sum())} of its times are missing (the first at record "
                                 f"{int(np.argmax(t.isna())) + 1})")
            if len(t):
                _in_era(t.min(), t.max(), str(p))
            data = {}
            where = f"{p}: "
            for var, canon in _ARM_VARS.items():
                if var in ds.variables and ds[var].dims == ("time",):
                    data[canon] = _convert(ds[var].values.astype(float), ds[var].attrs.get("units", ""), canon,
                                           where, var)
            if "N_CCN" in data:
                _refuse_negative(data["ccn_cm3"], t, f"{p}: N_CCN")
            if "N_CCN_dN" in ds.variables:
                v = ds["N_CCN_dN"]
                if v.ndim != 2 or "time" not in v.dims:
                    raise ValueError(f"{p}: N_CCN_dN is not a (time, droplet_size) table: dims {v.dims}")
                dn = v.transpose("time", ...).values.astype(float)
                units = (v.attrs.get("units") or "").strip().lower().replace(" ", "")
                if units in ("count/s", "counts/s", "s-1", "1/s", "#/s"):
                    # a count rate: a concentration through the sample flow
                    if "q_sample_ccm" not in data and sample_flow_ccm is not None:
                        if not (np.isfinite(sample_flow_ccm) and sample_flow_ccm > 0):
                            raise ValueError(f"sample flow {sample_flow_ccm!r} cm3/min: a flow above 0")
                        data["q_sample_ccm"] = np.full(len(t), float(sample_flow_ccm))
                    if "q_sample_ccm" in data:
                        dn = dn / (data["q_sample_ccm"][:, None] / 60.0)
                    else:
                        rates.append(str(p))
                else:
                    dn = _convert(dn, v.attrs.get("units", ""), "bin_01", where, "N_CCN_dN")
                _refuse_negative(dn, t, f"{p}: N_CCN_dN")
                if "droplet_size_bounds" in ds.variables:
                    bv = ds["droplet_size_bounds"]
                    b = bv.values.astype(float)
                    if b.ndim != 2 or b.shape[1] != 2 or b.shape[0] != dn.shape[1]:
                        raise ValueError(f"{p}: droplet_size_bounds is not one (lower, upper) pair per bin: "
                                         f"shape {b.shape}")
                    if not (np.isfinite(b).all() and (b > 0).all()):
                        raise ValueError(f"{p}: droplet_size_bounds holds a missing, non-finite or non-positive "
                                         "bound")
                    units = (bv.attrs.get("units") or "").strip().lower().replace(" ", "")
                    scale = _SIZE_UNITS.get(units)
                    if units and scale is None:
                        raise ValueError(f"{p}: units {bv.attrs.get('units')!r} of droplet_size_bounds: not one "
                                         f"read ({', '.join(_SIZE_UNITS)})")
                    if scale is None:  # (no units: nm where the bounds are that large)
                        scale = 1e-3 if b.max() > 100 else 1.0
                    b = b * scale
                    # bins in the order of their sizes, whatever the file's order
                    order = np.argsort(b[:, 0], kind="stable")
                    b, dn = b[order], dn[:, order]
                    if not ((b[:, 1] > b[:, 0]).all() and np.allclose(b[1:, 0], b[:-1, 1], rtol=1e-6)):
                        raise ValueError(f"{p}: droplet_size_bounds are not adjoining bins (each upper bound the "
                                         "next bin's lower)")
                    edges, default = np.concatenate([b[:, 0], b[-1:, 1]]), False
                for j in range(dn.shape[1]):
                    data[f"bin_{j + 1:02d}"] = dn[:, j]
            f = pd.DataFrame(data, index=pd.DatetimeIndex(t, name="time"))
            f.attrs["path"] = str(p)
            frames.append(f)
    if not frames:
        raise ValueError("no ARM CCN file given")
    frames.sort(key=lambda d: d.index.min() if len(d) else pd.Timestamp.max)
    _refuse_overlaps([f.sort_index(kind="stable") for f in frames])
    for f in frames:
        f.attrs = {}
    if rates and len(rates) != len(frames):
        raise ValueError(f"{', '.join(rates)}: count rates without a sample flow, where the other files give "
                         "concentrations; give the sample flow (sample_flow_ccm=, --sample-flow)")
    df = pd.concat(frames).sort_index(kind="stable")
    df.attrs["bin_unit"] = "counts_per_s" if rates else "cm3"
    if rates:
        df.attrs["concentration_unknown"] = (
            f"{', '.join(rates)}: N_CCN_dN is a count rate and no sample flow is given (Q_sample, or "
            "sample_flow_ccm= / --sample-flow): mean diameters and spreads only, no concentration")
    df.attrs["bin_edges_um"] = default_opc_edges_um() if edges is None else edges
    df.attrs["bins_default"] = default
    df.attrs["source"] = "arm"
    df.attrs["files"] = ", ".join(str(p) for p in given)
    return df


# ------------------------------------------------------------------- SMPS

_SMPS_COLUMNS = ["scan", "time", "lower_nm", "upper_nm", "mid_nm", "number_cm3"]  # and status


def _sniff(lines):
    """The separator: the one of tab, semicolon, comma that splits most
    lines into the most equal number of cells."""
    best, score = ",", -1
    sample = [ln for ln in lines[:200] if ln.strip()]
    for sep in ("\t", ";", ","):
        counts = [ln.count(sep) for ln in sample]
        s = max(counts) if counts else 0
        if s > score:
            best, score = sep, s
    return best


def _cells(lines, sep):
    return [[c.strip().strip('"') for c in ln.split(sep)] for ln in lines]


def _num_cell(text: str, comma: bool):
    t = text.strip()
    if comma:
        t = t.replace(".", "").replace(",", ".") if t.count(",") == 1 and "." in t else t.replace(",", ".")
    return float(t)


def _is_num(text: str, comma: bool) -> bool:
    try:
        _num_cell(text, comma)
        return True
    except ValueError:
        return False


def _smps_kv(rows):
    kv = {}
    for r in rows:
        cells = [c for c in r if c != ""]
        if len(cells) >= 2:
            kv.setdefault(_norm(cells[0]), cells[1])
    return kv


def _find_label(header, *labels):
    nh = [_norm(h) for h in header]
    for lab in labels:
        for j, h in enumerate(nh):
            if h == lab:
                return j
    for lab in labels:
        for j, h in enumerate(nh):
            if h.startswith(lab):
                return j
    return None


# Units of droplet sizes and their factor to um.
_SIZE_UNITS = {"um": 1.0, "µm": 1.0, "μm": 1.0, "micrometer": 1.0, "micrometers": 1.0, "micrometre": 1.0,
               "micrometres": 1.0, "micron": 1.0, "microns": 1.0, "nm": 1e-3, "nanometer": 1e-3,
               "nanometers": 1e-3, "nanometre": 1e-3, "nanometres": 1e-3, "mm": 1e3, "m": 1e6}


def _refuse_negative(values, times, where):
    """A negative count or concentration is a damaged value (an undeclared
    fill value such as -9999), never a measurement."""
    neg = np.asarray(values) < 0
    if neg.any():
        i = int(np.argmax(neg.reshape(len(neg), -1).any(axis=1)))
        v = np.asarray(values)[i]
        raise ValueError(f"{where} at {times[i]} (record {i + 1}): a negative concentration "
                         f"({np.min(v):g}; a fill value the file does not declare?)")


def _read_smps_nc(path: Path) -> pd.DataFrame:
    import xarray as xr
    with xr.open_dataset(path) as ds:
        for v in ("dN_dlogDp", "diameter_mobility"):
            if v not in ds.variables:
                raise ValueError(f"{path}: no variable {v}")
        dist = ds["dN_dlogDp"].transpose("time", ...).values.astype(float)
        mid = ds["diameter_mobility"].values.astype(float)
        if "diameter_mobility_bounds" in ds.variables:
            b = ds["diameter_mobility_bounds"].values.astype(float)
            lo, hi = b[:, 0], b[:, 1]
        else:
            lo, hi, _ = _edges_from_mid(mid, None)
        times = pd.DatetimeIndex(ds["time"].values)
    if times.isna().any():
        raise ValueError(f"{path}: {int(times.isna().sum())} of its scans' times are missing")
    if len(times):
        _in_era(times.min(), times.max(), str(path))
    _refuse_negative(dist, times, f"{path}: dN_dlogDp")
    out = _long(np.arange(1, len(times) + 1), times, lo, hi, mid, dist * np.log10(hi / lo))
    out["status"] = "normal"
    return out


def _edges_from_mid(mid, cpd):
    """Bin limits rebuilt from the channels per decade: the midpoints are
    rounded to 0.1 nm, the limits are not."""
    mid = np.asarray(mid, float)
    if cpd is None:
        cpd = 1.0 / np.median(np.diff(np.log10(mid))) if len(mid) > 1 else 64.0
        cpd = float(round(cpd))
    half = 0.5 / cpd
    return mid * 10 ** -half, mid * 10 ** half, cpd


def _long(scans, times, lo, hi, mid, number) -> pd.DataFrame:
    n, m = number.shape
    return pd.DataFrame({
        "scan": np.repeat(np.asarray(scans), m),
        "time": np.repeat(pd.DatetimeIndex(times).to_numpy(), m),
        "lower_nm": np.tile(lo, n), "upper_nm": np.tile(hi, n), "mid_nm": np.tile(mid, n),
        "number_cm3": number.reshape(-1),
    }, columns=_SMPS_COLUMNS)


def _decode(raw: bytes) -> str:
    """The export's text: a UTF-8 byte-order mark dropped; UTF-8 where the
    bytes are UTF-8, else Latin-1 (older exports write '³' as one byte)."""
    if raw.startswith(b"\xef\xbb\xbf"):
        raw = raw[3:]
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


def _header_at(rows, i):
    """Where row i is the header of a row-oriented scan table: the column of
    'Diameter Midpoint' (the classic layout), -1 for the current software's
    layout ('Scan Number' first, the midpoints themselves as column names),
    None otherwise."""
    r = rows[i]
    for j, c in enumerate(r):
        if _norm(c).startswith("diameter midpoint"):
            return j
    # (the current layout's header names its other columns too; a row of
    # nothing but scan numbers after 'Sample #' is the transposed export's)
    if r and _norm(r[0]) in ("scan number", "sample #") and sum(_is_num(c, False) for c in r) >= 3 \
            and any(c.strip() and not _is_num(c, False) for c in r[1:]):
        return -1
    return None


def read_smps(path, date_order=None) -> pd.DataFrame:
    """SMPS exports of the maker's analysis software: the classic layout
    (row or column orientation, a 'Diameter Midpoint' column) and the
    current one ('Scan Number', 'DateTime Sample Start', the midpoints as
    column names); tab, comma or semicolon; decimal point or comma; UTF-8
    (with or without a byte-order mark) or Latin-1; lines padded with
    delimiters; two or more exports joined in one file (read as one series
    of scans in time order, each scan once). Or the netCDF SMPS stream
    (dN_dlogDp, diameter_mobility, diameter_mobility_bounds).

    One row per scan and bin: scan, time (the scan's start), lower_nm,
    upper_nm, mid_nm, number_cm3 (dN/dlogDp times dlogDp, or dN as
    exported: units dW/dlogDp or dW, also named 'Concentration (DW)'), and
    status ('normal', or the faults the scan's status columns name).
    Number-weighted exports are read as they are, diameter-weighted ones
    converted to number (the value over the midpoint in mm); surface and
    volume weights are refused. Each scan's total (Total Conc.) is checked
    against the sum of its bins and kept in ``attrs["total_cm3"]``.

    ``date_order`` ('mdy', 'dmy', 'ymd') is the order of the dates' fields;
    by default it is inferred from the file (a field above 12, a four-digit
    year, the dataset name), and where the file cannot decide it is mdy and
    ``attrs["date_order_assumed"]`` is True."""
    path = Path(path)
    if not path.is_file():
        raise FileNotFoundError(f"SMPS file not found: {path}")
    with open(path, "rb") as f:
        raw = f.read()
    if raw[:3] == b"CDF" or raw[:4] == b"\x89HDF":
        return _read_smps_nc(path)
    lines = _decode(raw).splitlines()
    sep = _sniff(lines)
    rows = _cells(lines, sep)
    heads = [(i, j) for i in range(len(rows)) if (j := _header_at(rows, i)) is not None]
    if not heads:
        raise ValueError(f"{path}: no 'Diameter Midpoint' label nor a 'Scan Number' header with the midpoints: "
                         "not an SMPS export")
    i0, j0 = heads[0]
    comma = sep != "," and any(re.fullmatch(r"-?\d+,\d+(E[-+]?\d+)?", c, re.I) for r in rows[i0:i0 + 5] for c in r)
    if j0 == 0:
        # column orientation: one scan a column, the scan's own lines (Sample
        # #, Date, ...) above the 'Diameter Midpoint' line; transposed into rows
        k0 = i0 - _count_labels_above(rows, i0)
        table = rows[k0:]
        width = max(len(r) for r in table)
        table = [r + [""] * (width - len(r)) for r in table]
        tr = [list(x) for x in zip(*table)]
        return _smps_table(path, tr[0], tr[1:], None, _smps_kv(rows[:k0]), comma, date_order)
    # row orientation: each export's key-value block, header and scans; a
    # later export joined to the file repeats its block and header
    parts, start = [], 0
    for n, (i, j) in enumerate(heads):
        end = heads[n + 1][0] if n + 1 < len(heads) else len(rows)
        data, k = [], i + 1
        while k < end and (not any(rows[k]) or _is_num(rows[k][0], comma)):
            data.append(rows[k])
            k += 1
        if n + 1 == len(heads) and k < end:
            data.extend(rows[k:end])  # (the last export's rows, checked as scans)
        kv = _smps_kv(rows[start:i])
        parts.append(_smps_table(path, rows[i], data, i + 2, kv, comma, date_order, j))
        start = k
    if len(parts) == 1:
        return parts[0]
    if len({p.attrs["units"] for p in parts}) > 1 or len({p.attrs["weight"] for p in parts}) > 1:
        raise ValueError(f"{path}: joined exports of different units or weights")
    return _join_scans(parts)


def _join_scans(parts):
    """Joined exports as one series: scans in time order, numbered anew,
    a scan that two exports both hold (same start, same bins) kept once."""
    seen, frames, totals = set(), [], []
    for p in parts:
        tot = p.attrs.get("total_cm3")
        for n, (scan, g) in enumerate(p.groupby("scan", sort=False)):
            key = (g["time"].iloc[0], tuple(np.round(g["mid_nm"].to_numpy(), 6)))
            if key in seen:
                continue
            seen.add(key)
            g = g.copy()
            g.attrs = {}  # (concat compares the frames' attrs, which hold arrays)
            frames.append(g)
            totals.append(tot[n] if tot is not None else np.nan)
    order = sorted(range(len(frames)), key=lambda n: frames[n]["time"].iloc[0])
    out = pd.concat([frames[n].assign(scan=k + 1) for k, n in enumerate(order)], ignore_index=True)
    out.attrs.update(parts[0].attrs)
    out.attrs["total_cm3"] = np.array([totals[n] for n in order])
    out.attrs["channels_per_decade"] = parts[0].attrs["channels_per_decade"]
    return out


def _count_labels_above(rows, i0):
    """In column orientation the scan's own lines (Sample #, Date, Start
    Time, ...) stand above 'Diameter Midpoint': the lines from the one whose
    first cell is Sample # (or Scan Number)."""
    for k in range(i0, -1, -1):
        if _norm(rows[k][0]) in ("sample #", "scan number", "sample number"):
            return i0 - k
    return 0


# Status columns of a scan: 'Normal Scan' (or empty, 0, false, none) where
# the scan is sound, else the fault ('Low aerosol flow', ...)
_STATUS_LABELS = ("status flag", "detector status", "classifier errors", "instrument errors")
_STATUS_NORMAL = {"", "normal", "normal scan", "0", "false", "none", "no errors", "ok"}


def _smps_table(path, header, data, first_line, kv, comma, date_order, jm=None):
    where = (lambda k: f"{path}, line {first_line + k}") if first_line else (lambda k: f"{path}, scan column {k + 1}")
    units_text = kv.get("units", kv.get("concentration", "dw/dlogdp"))
    units = _norm(units_text).replace(" ", "")
    weight = _norm(kv.get("weight", "number"))
    if units in ("dw", "concentrationdw", "dn"):
        per_log = False
    elif units in ("dwdlogdp", "dndlogdp"):
        per_log = True
    else:
        raise ValueError(f"{path}: units {units_text!r}: only dW/dlogDp or dW (Concentration (DW)) are read")
    if weight in ("number", "number weighted"):
        weight = "number"
    elif weight in ("diameter", "diameter weighted"):
        weight = "diameter"
    else:
        raise ValueError(f"{path}: weight {kv.get('weight')!r}: only number (and diameter) weighting is read; "
                         "export the scans with Weight: Number")
    if jm is None:
        jm = _find_label(header, "diameter midpoint")
    if jm is not None and jm >= 0:
        jmid = []
        for j in range(jm + 1, len(header)):
            if _is_num(header[j], comma):
                jmid.append(j)
            elif jmid:
                break
    else:  # the midpoints themselves as column names: their longest run
        runs, cur = [], []
        for j, h in enumerate(header):
            if _is_num(h, comma) and h.strip():
                cur.append(j)
            else:
                runs, cur = runs + [cur], []
        jmid = max(runs + [cur], key=len)
        jm = None
    if not jmid:
        raise ValueError(f"{path}: no bin midpoints after 'Diameter Midpoint'")
    mid = np.array([_num_cell(header[j], comma) for j in jmid])
    if not np.all(np.isfinite(mid)) or np.any(mid <= 0):
        raise ValueError(f"{path}: a bin midpoint is not a positive number")
    if np.any(np.diff(mid) <= 0):
        raise ValueError(f"{path}: bin midpoints not increasing")
    cpd_text = kv.get("channels/decade") or kv.get("channels decade")
    try:
        cpd = _num_cell(cpd_text, comma) if cpd_text is not None else None
    except ValueError:
        raise ValueError(f"{path}: Channels/Decade {cpd_text!r} is not a number") from None
    if cpd is not None and not (np.isfinite(cpd) and cpd > 0):
        raise ValueError(f"{path}: Channels/Decade {cpd_text!r} is not a positive number")
    lo, hi, cpd = _edges_from_mid(mid, cpd)
    j_scan = _find_label(header, "sample #", "scan number", "sample number")
    j_date = _find_label(header, "date")
    j_start = _find_label(header, "start time", "datetime sample start")
    j_total = _find_label(header, "total conc")
    j_status = [j for lab in _STATUS_LABELS if (j := _find_label(header, lab)) is not None]
    width = max(j for j in [jmid[-1], j_total or 0] + j_status) + 1
    named = len(header)
    while named and not header[named - 1]:
        named -= 1
    if j_start is None:
        raise ValueError(f"{path}: no 'Start Time' (or 'DateTime Sample Start') column")
    scans, times, dist, totals, status = [], [], [], [], []
    for k, r in enumerate(data):
        if not any(c for c in r):
            continue
        filled = len(r)
        while filled and not r[filled - 1]:
            filled -= 1
        if filled > max(named, width):
            raise ValueError(f"{where(k)}: {filled} cells, the header names {named}: a cell too many shifts the bins")
        if len(r) < width:
            raise ValueError(f"{where(k)}: {len(r)} cells, the scan's columns end at cell {width}")
        if jm is not None and r[jm] != "":
            raise ValueError(f"{where(k)}: the cell under 'Diameter Midpoint' should be empty: {r[jm]!r}")
        try:
            vals = [_num_cell(r[j], comma) for j in jmid]
        except ValueError:
            raise ValueError(f"{where(k)}: a bin value is not a number") from None
        if not all(np.isfinite(vals)):
            raise ValueError(f"{where(k)}: a bin value is not finite")
        if min(vals) < 0:
            raise ValueError(f"{where(k)}: a bin value is negative: {min(vals):g} (a concentration is 0 or more)")
        start = r[j_start].strip()
        if _norm(header[j_start]).startswith("datetime") or (j_date is None and " " in start):
            d, _, tm = start.partition(" ")
        else:
            d, tm = (r[j_date] if j_date is not None else ""), start
        if not d:
            raise ValueError(f"{where(k)}: no date for the scan")
        times.append((d, _clock(tm, where(k)), where(k)))
        if j_scan is not None and r[j_scan]:
            try:
                n = _num_cell(r[j_scan], comma)
            except ValueError:
                n = np.nan
            if not (np.isfinite(n) and n == int(n)):
                raise ValueError(f"{where(k)}: scan number {r[j_scan]!r} is not a whole number")
            scans.append(int(n))
        else:
            scans.append(len(scans) + 1)
        dist.append(vals)
        if j_total is not None and r[j_total]:
            try:
                total = _num_cell(r[j_total], comma)
            except ValueError:
                total = np.nan
            if not np.isfinite(total):
                raise ValueError(f"{where(k)}: Total Conc. {r[j_total]!r} is not a number")
            got = sum(vals) / cpd if per_log else sum(vals)
            # (the export rounds its bins: agreement to print precision)
            if weight == "number" and abs(got - total) > 2e-3 * max(abs(total), abs(got)) + 1e-6:
                raise ValueError(f"{where(k)}: the bins sum to {got:.6g} cm-3, the file's Total Conc. is "
                                 f"{total:.6g}: a cell missing or too many shifts the bins")
            totals.append(total)
        faults = [r[j].strip() for j in j_status if _norm(r[j]) not in _STATUS_NORMAL]
        status.append("; ".join(faults) if faults else "normal")
    if not dist:
        raise ValueError(f"{path}: no scans in the table")
    order, assumed = _date_order([d for d, _, _ in times], date_order, kv.get("dataset name"))
    times = [pd.Timestamp(_parse_date(d, order, w)) + t for d, t, w in times]
    dist = np.array(dist)
    if weight == "diameter":  # dW = dN Dp, Dp in mm
        dist = dist / (mid * 1e-6)
    number = dist / cpd if per_log else dist  # dlogDp = 1 / channels per decade
    out = _long(scans, times, lo, hi, mid, number)
    out["status"] = np.repeat(status, len(mid))
    out.attrs.update(channels_per_decade=cpd, units="dW/dlogDp" if per_log else "dW", weight=weight,
                     date_order=order, date_order_assumed=assumed)
    if len(totals) == len(dist):
        out.attrs["total_cm3"] = np.array(totals)
    return out


def _date_order(dates, given, dataset=None):
    """The order of the day, month and year fields of a file's dates:
    the given one, else inferred from the file (a field above 12 cannot be
    a month, a four-digit field is the year, the dataset name 'YYYY MM DD
    ...' names the first scan's day), else the default mdy, said to be
    assumed. Returns (order, assumed)."""
    if given is not None:
        return given, False
    fields = [re.split(r"[/.\-]", d.strip()) for d in dates]
    fields = [f for f in fields if len(f) == 3 and all(x.strip().isdigit() for x in f)]
    orders = ["mdy", "dmy", "ymd"]

    def fits(order):
        for f in fields:
            v = dict(zip(order, (int(x) for x in f)))
            if not (1 <= v["m"] <= 12 and 1 <= v["d"] <= 31):
                return False
            if order != "ymd" and len(f[2].strip()) not in (2, 4):
                return False
            if order == "ymd" and len(f[0].strip()) != 4:
                return False
        return True
    possible = [o for o in orders if fits(o)]
    if len(possible) > 1 and dataset and fields:
        m = re.match(r"\s*(\d{4})\D+(\d{1,2})\D+(\d{1,2})", dataset)
        if m:
            y, mo, dd = (int(x) for x in m.groups())
            named = [o for o in possible
                     if (lambda v: (v["y"] % 100, v["m"], v["d"]) == (y % 100, mo, dd))(
                         dict(zip(o, (int(x) for x in fields[0]))))]
            if named:
                possible = named
    if len(possible) == 1:
        return possible[0], False
    return ("mdy" if "mdy" in possible or not possible else possible[0]), True


def _clock(text: str, where: str) -> pd.Timedelta:
    """A time of day h:mm:ss (12- or 24-hour clock); one that cannot exist
    is an error, never carried into the next minute or day."""
    m = re.fullmatch(r"(\d{1,2}):(\d{2}):(\d{2})(?:\.\d+)?(?:\s*([AP]M))?", text.strip(), re.I)
    if not m:
        raise ValueError(f"{where}: not a start time: {text!r}")
    h, mi, sec = int(m.group(1)), int(m.group(2)), int(m.group(3))
    if m.group(4):  # 12-hour clock
        if not 1 <= h <= 12:
            raise ValueError(f"{where}: not a time of day: {text.strip()!r}")
        h = h % 12 + (12 if m.group(4).upper() == "PM" else 0)
    if h > 23 or mi > 59 or sec > 59:
        raise ValueError(f"{where}: not a time of day: {text.strip()!r}")
    return pd.Timedelta(hours=h, minutes=mi, seconds=sec)


# ----------------------------------------------------------------- stages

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
    temperature, and at a gap of more than ``gap_s`` seconds. In each stage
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
    change[1:] |= np.diff(secs) > gap_s
    stage_no = np.cumsum(change)
    # reasons, in order; 0 kept
    checks, skipped = [], []
    reason = np.zeros(len(df), np.int8)
    names = list(CHECKS)

    def mark(name, bad):
        idx = names.index(name) + 1
        reason[(reason == 0) & bad] = idx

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
    # was dropped), its concentration and mean diameter above the cut: for
    # the report's record
    per_tot, per_mean, _ = bin_statistics(conc, edges, cut_um) if len(bins) else (np.zeros(len(df)),) * 3
    res.attrs["seconds"] = pd.DataFrame({"reason": reason, "ccn_cm3": per_tot if not unknown else np.nan,
                                         "davg_um": np.where(per_tot > 0, per_mean, np.nan)}, index=df.index)
    if unknown:
        res.attrs["concentration_unknown"] = unknown
    res.attrs["cut_um"] = cut_um
    res.attrs["bin_edges_um"] = edges
    res.attrs["settle_s"] = settle_s
    return res


# ------------------------------------------------------------------- runs


def sections(number_cm3, mid_nm, max_sections=300):
    """A size distribution as sections: empty bins dropped, adjacent bins
    merged in groups of equal count so that at most ``max_sections``
    remain; a merged section carries the sum of the numbers at their
    number-weighted geometric mean diameter. Returns (N_cm3, Dp_nm)."""
    n = np.asarray(number_cm3, float)
    d = np.asarray(mid_nm, float)
    use = n > 0
    n, d = n[use], d[use]
    if len(n) == 0:
        return np.array([]), np.array([])
    g = max(1, math.ceil(len(n) / max_sections))
    if g == 1:
        return n, d
    groups = np.arange(len(n)) // g
    N = np.bincount(groups, weights=n)
    D = np.exp(np.bincount(groups, weights=n * np.log(d)) / N)
    return N, D


def _scans_for(smps, t0, t1, tolerance_s):
    times = smps.drop_duplicates("scan")[["scan", "time"]]
    inside = times[(times["time"] >= t0) & (times["time"] <= t1)]
    if len(inside):
        return list(inside["scan"]), "inside"
    dist = np.minimum(np.abs((times["time"] - t0) / pd.Timedelta(seconds=1)),
                      np.abs((times["time"] - t1) / pd.Timedelta(seconds=1)))
    if len(dist) and dist.min() <= tolerance_s:
        return [times["scan"].iloc[int(np.argmin(dist.to_numpy()))]], "nearest"
    return [], None


def _other_order_hint(smps, t0, t1, tolerance_s):
    """Where the scans were read month-first or day-first and would match
    the window read the other way, a note that says so."""
    order = smps.attrs.get("date_order")
    if order not in ("mdy", "dmy"):
        return ""
    times = smps.drop_duplicates("scan")[["scan", "time"]]

    def swapped(t):
        try:
            return t.replace(month=t.day, day=t.month)
        except ValueError:
            return pd.NaT
    other = times.assign(time=times["time"].map(swapped)).dropna()
    if not _scans_for(other, t0, t1, tolerance_s)[0]:
        return ""
    flip = "dmy" if order == "mdy" else "mdy"
    how = "assumed" if smps.attrs.get("date_order_assumed") else "given"
    return (f"; the SMPS dates were read {order} ({how}), and read {flip} its scans would match: "
            f"give the date order ({flip})")


def to_runs(stages, smps, kappa, calibration=None, mode="alpha", alpha=None, tolerance_s=300,
            max_sections=300, first_run=1, keep_faulty=False) -> pd.DataFrame:
    """The stages as runs that write_runs writes unchanged: Q = sample +
    sheath flow (L/min), SAR = sheath/sample, P (mbar), Tin = the inlet
    temperature, Tmin = T1 read, and either So = the set supersaturation or,
    with a calibration (read_calibration), Tmax = T3 read carried to the
    wall by the calibrated efficiency as apply_calibration does. The
    sections are the SMPS scans inside the stage's kept window, averaged
    (else the nearest within ``tolerance_s``). ``mode="alpha"`` adds the
    observations CCNo_cm3, DAVGo_um, SIGo_um; ``mode="growth"`` needs
    ``alpha`` (one value, or one per stage) for a closure.

    Only scans whose status is normal are used (``keep_faulty=True``: all);
    the scans left out are counted by fault in ``attrs["faulty_scans"]``.

    A stage that cannot become a run is never dropped in silence: it is
    listed with its reason in ``attrs["refused"]`` (stage, reason)."""
    if mode not in ("alpha", "growth"):
        raise ValueError(f"mode must be 'alpha' or 'growth', not {mode!r}")
    if mode == "growth" and alpha is None:
        raise ValueError("growth runs need alpha")
    cut = stages.attrs.get("cut_um", 0.75)
    need = ["q_sample_ccm", "q_sheath_ccm", "p_hPa", "t_inlet_C", "t1_read_C"] \
        + (["t3_read_C"] if calibration is not None else [])
    if calibration is not None:
        from .calibration import apply_calibration
    rows, refused = [], []
    status = smps["status"] if "status" in smps else pd.Series("normal", index=smps.index)
    faulty = smps[status != "normal"].drop_duplicates("scan")
    faults = faulty["status"].value_counts().to_dict() if len(faulty) else {}
    use = smps if keep_faulty else smps[status == "normal"]
    alphas = np.broadcast_to(np.asarray(alpha if alpha is not None else np.nan, float), (len(stages),))
    for i, (_, st) in enumerate(stages.iterrows()):
        def refuse(why):
            refused.append({"stage": int(st["stage"]), "start": st["start"], "reason": why})
        if not st["enough"]:
            refuse(f"{st['seconds_kept']} seconds kept, too few")
            continue
        if mode == "alpha" and not (st["davg_um"] > 0):
            refuse(f"no droplets at or above the cut ({cut} um)")
            continue
        lack = [c for c in need if c not in st or pd.isna(st[c])]
        if lack:
            refuse("the record lacks " + ", ".join(lack))
            continue
        scans, how = _scans_for(use, st["window_start"], st["window_end"], tolerance_s)
        if not scans:
            bad, _ = _scans_for(smps, st["window_start"], st["window_end"], tolerance_s) if len(faulty) else ([], 0)
            if bad:
                named = smps[smps["scan"].isin(bad)].drop_duplicates("scan")["status"]
                refuse(f"every SMPS scan of the window is faulty ({'; '.join(sorted(set(named)))})")
            else:
                refuse(f"no SMPS scan within {tolerance_s} s of the kept window" + _other_order_hint(
                    smps, st["window_start"], st["window_end"], tolerance_s))
            continue
        sel = use[use["scan"].isin(scans)]
        avg = sel.groupby("mid_nm", sort=True)["number_cm3"].mean()
        N, D = sections(avg.to_numpy(), avg.index.to_numpy(), max_sections)
        if len(N) == 0:
            refuse("the SMPS scans hold no particles")
            continue
        qs, qsh = float(st["q_sample_ccm"]), float(st["q_sheath_ccm"])
        run = {"run": first_run + len(rows), "stage": int(st["stage"]), "start": st["start"],
               "smps_scans": len(scans), "smps_match": how,
               "Q_Lmin": (qs + qsh) / 1000.0, "P_mbar": float(st["p_hPa"]), "SAR": qsh / qs,
               "Tin_K": float(st["t_inlet_C"]) + 273.15, "Tmin_K": float(st["t1_read_C"]) + 273.15,
               "kappa": kappa, "N_cm3": list(N), "Dp_nm": list(D)}
        if calibration is not None:
            run["Tmax_K"] = float(st["t3_read_C"]) + 273.15
        else:
            run["So_pct"] = float(st["ss_set_pct"])
        if mode == "growth":
            run["alpha"] = float(alphas[i])
        # the observations (a growth batch keeps them beside its runs for a closure)
        run.update(CCNo_cm3=float(st["ccn_cm3"]), DAVGo_um=float(st["davg_um"]), SIGo_um=float(st["sig_um"]),
                   DAVGo_se_um=float(st["davg_se_um"]))
        # the inputs' own variation over the kept window (for the budget; NaN: not known)
        run.update(Q_sd_Lmin=math.hypot(st.get("q_sample_ccm_sd", np.nan), st.get("q_sheath_ccm_sd", np.nan)) / 1000.0,
                   P_sd_mbar=float(st.get("p_hPa_sd", np.nan)))
        if calibration is not None:
            try:
                run = dict(apply_calibration(pd.DataFrame([run]), calibration).iloc[0])
            except ValueError as e:
                refuse(str(e).split(": ", 1)[-1])
                continue
        # a run the model cannot compute is refused here, with its stage
        bad = [f"{k} {run[k]:g}" for k, ok in (
            ("Q_Lmin", lambda v: v > 0), ("P_mbar", lambda v: v > 0), ("SAR", lambda v: v > 0),
            ("Tin_K", lambda v: v > 0), ("Tmin_K", lambda v: v > 0), ("Tmax_K", lambda v: v > 0),
            ("So_pct", lambda v: v > 0)) + ((("CCNo_cm3", lambda v: v >= 0), ("DAVGo_um", lambda v: v >= 0),
                                             ("SIGo_um", lambda v: v >= 0)) if mode == "alpha" else ())
            if k in run and not (np.isfinite(run[k]) and ok(run[k]))]
        if bad:
            refuse("not a physical input: " + ", ".join(bad))
            continue
        rows.append(run)
    out = pd.DataFrame(rows)
    out.attrs["refused"] = pd.DataFrame(refused, columns=["stage", "start", "reason"])
    out.attrs["faulty_scans"] = {} if keep_faulty else faults
    return out


# ------------------------------------------------------------ command line


class _Terminated(KeyboardInterrupt):
    """SIGTERM, turned into an interrupt so that the same clean-up runs."""


def main(argv=None):
    """The command line; exits 130 on Ctrl-C and 143 on SIGTERM, with one
    line and no traceback (a campaign's temporary folder removed)."""
    import signal

    def terminate(signum, frame):
        raise _Terminated()

    try:
        before = signal.signal(signal.SIGTERM, terminate)
    except ValueError:  # (not the main thread: SIGTERM is left as it is)
        before = None
    try:
        return _main(argv)
    except KeyboardInterrupt as e:
        term = isinstance(e, _Terminated)
        print(f"{'terminated' if term else 'interrupted'}: stopped; nothing was written", file=sys.stderr)
        return 143 if term else 130
    finally:
        if before is not None:
            signal.signal(signal.SIGTERM, before)


def _main(argv=None):
    ap = argparse.ArgumentParser(
        prog="python3 -m ccnmodel.instruments",
        description="From the CCN counter's 1 Hz files and an SMPS export to a run file: stages, quality checks, "
                    "averages, sections.")
    ap.add_argument("ccn_files", nargs="+", help="the counter's CSV files (or ARM netCDF files)")
    ap.add_argument("--smps", required=True, help="SMPS export (text, row or column orientation) or netCDF")
    ap.add_argument("--kappa", type=float, required=True, help="hygroscopicity of every section")
    ap.add_argument("--calibration", help="calibration side file (*.cal): runs by Tmax carried to the wall")
    ap.add_argument("--column", choices=["A", "B"], help="the column of a two-column counter")
    ap.add_argument("--date-order", default=None, choices=["mdy", "dmy", "ymd"],
                    help="order of the dates in the files (the writing PC's locale); default: inferred from "
                         "each file, mdy where it cannot tell (and said)")
    ap.add_argument("--settle", type=float, default=60, help="seconds dropped at the start of a stage (default 60)")
    ap.add_argument("--cut", type=float, default=0.75, help="smallest droplet counted, um (default 0.75)")
    ap.add_argument("--bins", help="the counter's bin limits, an OPC bin file as OPCFILE= reads it "
                                   "(default: 0.5, 0.75, 1.0, then 1.5 to 10 um)")
    ap.add_argument("--max-sections", type=int, default=300, help="sections per run at most (default 300)")
    ap.add_argument("--sample-flow", type=float, metavar="CCM",
                    help="the counter's sample flow, cm3/min, for ARM streams whose bins are count rates and that "
                         "hold no sample flow (without it their stages have no concentration)")
    ap.add_argument("--alpha", type=float, help="growth runs (an .ion output) at this alpha, for a closure")
    ap.add_argument("--keep-faulty-scans", action="store_true",
                    help="use SMPS scans whose status names a fault too (default: normal scans only)")
    ap.add_argument("--figures", help="folder for the figure of the record with its kept windows")
    ap.add_argument("-o", "--output", required=True,
                    help="run file to write (.inp alpha, .ion growth); with --run the campaign's folder")
    ap.add_argument("--run", action="store_true",
                    help="the whole campaign in the folder -o: run file, options, settings, the batch, results.nc")
    ap.add_argument("--options", help="with --run: an options file whose keys are added, and win")
    ap.add_argument("--settings", help="with --run: another column set-up (settings.inp) than the shipped one")
    ap.add_argument("--threads", type=int, help="with --run: threads of the batch (or of each shard)")
    ap.add_argument("--shards", type=int, default=1, help="with --run: shard processes, then the merge")
    ap.add_argument("--scheduler", help="with --run: address of a running Dask scheduler whose workers run the shards")
    ap.add_argument("--force", action="store_true", help="with --run: replace a campaign already in the folder")
    ap.add_argument("--budget", action="store_true",
                    help="with --run: a budget of all six inputs, each run's own uncertainties (their sources "
                         "written beside the options) in campaign.unc")
    ap.add_argument("--sizing-um", type=float,
                    help=f"with --budget: the counter's sizing uncertainty, um (default {COUNTER_SIZING_UM}, the "
                         "programme's instrument handbook)")
    ap.add_argument("--ss-err", type=float,
                    help="with --budget: relative uncertainty of every run's supersaturation (default: from the "
                         f"calibration's bounds with --calibration, else {SS_UNCALIBRATED})")
    ap.add_argument("--flow-accuracy", type=float,
                    help="with --budget: relative accuracy of the flow meters, combined with each stage's own "
                         f"variation (default {FLOW_ACCURACY})")
    ap.add_argument("--pressure-accuracy", type=float,
                    help="with --budget: relative accuracy of the pressure sensor, combined with each stage's own "
                         f"variation (default {PRESSURE_ACCURACY})")
    ap.add_argument("--dp-err", type=float,
                    help=f"with --budget: relative uncertainty of the dry diameters (default {DP_SIZING}, the "
                         "mobility spectrometers' PSL check)")
    ap.add_argument("--kappa-err", type=float,
                    help=f"with --budget: relative uncertainty of kappa (default {KAPPA_REL})")
    a = ap.parse_args(argv)
    # the budget's flags: (flag, default; None: from the calibration or SS_UNCALIBRATED)
    budget_flags = [("--sizing-um", COUNTER_SIZING_UM), ("--ss-err", None), ("--flow-accuracy", FLOW_ACCURACY),
                    ("--pressure-accuracy", PRESSURE_ACCURACY), ("--dp-err", DP_SIZING), ("--kappa-err", KAPPA_REL)]
    given = [f for f, _ in budget_flags if getattr(a, f[2:].replace("-", "_")) is not None]
    if given and not a.budget:
        ap.error(f"{', '.join(given)}: go with --budget")
    for f, default in budget_flags:
        k = f[2:].replace("-", "_")
        v = getattr(a, k)
        if v is None:
            setattr(a, k, default)
        elif f == "--sizing-um" and not (np.isfinite(v) and v >= 0):
            ap.error(f"--sizing-um {v:g}: not negative")
        elif f != "--sizing-um" and not (np.isfinite(v) and 0 <= v < 1):
            ap.error(f"{f} {v:g}: a relative uncertainty in [0, 1)")
    out = Path(a.output)
    if a.run:
        campaign_dir = out
        out = campaign_dir / ("campaign.ion" if a.alpha is not None else "campaign.inp")
        if campaign_dir.exists() and not campaign_dir.is_dir():
            ap.error(f"{campaign_dir}: not a folder")
        if campaign_dir.is_dir() and any(campaign_dir.iterdir()) and not a.force:
            print(f"error: {campaign_dir} holds files already; --force replaces them", file=sys.stderr)
            return 1
        # --force replaces a campaign, and nothing else: never a user's files
        inputs = list(a.ccn_files) + [a.smps] + [f for f in (a.bins, a.calibration, a.options, a.settings) if f]
        for f in inputs:
            if _inside(Path(f), campaign_dir):
                print(f"error: {f} lies in {campaign_dir}, the campaign's folder, which the campaign replaces; "
                      "give another folder to -o", file=sys.stderr)
                return 1
        if campaign_dir.is_dir() and any(campaign_dir.iterdir()):
            foreign = _not_campaigns(campaign_dir)
            if foreign is not None:
                print(f"error: {campaign_dir} is not a campaign's folder ({foreign} is not a file a campaign "
                      "wrote); --force replaces only a campaign", file=sys.stderr)
                return 1
        if a.shards < 1 or (a.threads is not None and a.threads < 1):
            ap.error("--shards and --threads: at least 1")
        for f in (a.options, a.settings):
            if f and not Path(f).is_file():
                ap.error(f"{f}: no such file")
    elif any((a.options, a.settings, a.scheduler, a.force, a.threads, a.shards != 1, a.budget)):
        ap.error("--options, --settings, --threads, --shards, --scheduler, --budget and --force go with --run")
    mode = "growth" if out.suffix.lower() == ".ion" else "alpha"
    if out.suffix.lower() not in (".ion", ".inp"):
        ap.error(f"{out}: the run file's extension chooses the mode: .inp (alpha) or .ion (growth)")
    if mode == "growth" and a.alpha is None:
        ap.error("a growth run file (.ion) needs --alpha")
    if not (np.isfinite(a.kappa) and a.kappa > 0):
        ap.error(f"--kappa {a.kappa:g}: a hygroscopicity above 0")
    if a.max_sections < 1:
        ap.error(f"--max-sections {a.max_sections}: at least 1")
    if a.sample_flow is not None and not (np.isfinite(a.sample_flow) and a.sample_flow > 0):
        ap.error(f"--sample-flow {a.sample_flow:g}: a flow above 0 (cm3/min)")
    if not (np.isfinite(a.settle) and a.settle >= 0):
        ap.error(f"--settle {a.settle:g}: seconds, 0 or more")
    if not (np.isfinite(a.cut) and a.cut > 0):
        ap.error(f"--cut {a.cut:g}: a diameter above 0 (um)")
    if a.alpha is not None and not (np.isfinite(a.alpha) and a.alpha > 0):
        ap.error(f"--alpha {a.alpha:g}: an uptake coefficient above 0")
    try:
        edges = None
        if a.bins:
            from .readers import read_opc_edges_um
            if not Path(a.bins).is_file():
                raise FileNotFoundError(f"bin limit file not found: {a.bins}")
            edges = read_opc_edges_um(a.bins)
        nc = all(Path(p).suffix.lower() in (".nc", ".cdf") for p in a.ccn_files)
        if a.sample_flow is not None and not nc:
            ap.error("--sample-flow goes with ARM streams (.nc) whose bins are count rates")
        ccn = read_arm_ccn(a.ccn_files, sample_flow_ccm=a.sample_flow) if nc else \
            read_ccnc(a.ccn_files, column=a.column, date_order=a.date_order)
        if ccn.attrs.get("date_order_assumed"):
            print("the counter's dates' order cannot be told from its files; read as mdy (--date-order sets it)")
        smps = read_smps(a.smps, date_order=a.date_order)
        if smps.attrs.get("date_order_assumed"):
            print(f"{a.smps}: the dates' order cannot be told from the file; read as "
                  f"{smps.attrs['date_order']} (--date-order sets it)")
        st = stages(ccn, settle_s=a.settle, cut_um=a.cut, edges_um=edges)
        cal = None
        if a.calibration:
            from .calibration import read_calibration
            cal = read_calibration(a.calibration)
        runs = to_runs(st, smps, a.kappa, calibration=cal, mode=mode, alpha=a.alpha, max_sections=a.max_sections,
                       keep_faulty=a.keep_faulty_scans)
    except (ValueError, FileNotFoundError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    cols = ["stage", "start", "end", "seconds", "seconds_kept", "ss_set_pct", "ccn_cm3", "ccn_instrument_cm3",
            "davg_um", "sig_um", "davg_se_um"]
    with pd.option_context("display.width", 160, "display.max_columns", 20):
        print(st[[c for c in cols if c in st.columns]].to_string(index=False, float_format=lambda x: f"{x:.4g}"))
    print()
    print(f"{int(st['seconds'].sum())} seconds in {len(st)} stages, {int(st['seconds_kept'].sum())} kept; dropped: "
          + ", ".join(f"{n} {int(st['dropped_' + n].sum())}" for n in CHECKS))
    if st.attrs["skipped"]:
        print("checks skipped (the record lacks their inputs): " + ", ".join(st.attrs["skipped"]))
    if st.attrs.get("concentration_unknown"):
        print("no concentrations: " + st.attrs["concentration_unknown"])
    for fault, n in runs.attrs.get("faulty_scans", {}).items():
        print(f"{n} SMPS scans dropped: {fault} (--keep-faulty-scans keeps them)")
    ref = runs.attrs["refused"]
    for _, r in ref.iterrows():
        print(f"stage {r['stage']} ({r['start']}) refused: {r['reason']}")
    if a.figures:
        import matplotlib
        matplotlib.use("Agg")
        from . import plot
        fig = plot.plot_stages(ccn, st)
        from .campaign import write_whole
        try:
            os.makedirs(a.figures, exist_ok=True)
            write_whole(os.path.join(a.figures, out.stem + "_stages.png"), lambda tmp: fig.savefig(tmp, format="png"))
        except OSError as e:
            print(f"error: the figure in {a.figures}: {_reason(e)}", file=sys.stderr)
            return 1
    if len(runs) == 0:
        print("error: no stage became a run; nothing written", file=sys.stderr)
        return 1
    from .campaign import write_runs
    title = f"{len(runs)} {mode} runs from {', '.join(Path(p).name for p in a.ccn_files)} and {Path(a.smps).name}"
    if a.run:
        import shlex
        command = "python3 -m ccnmodel.instruments " + shlex.join(sys.argv[1:] if argv is None else list(argv))
        return _campaign(a, campaign_dir, out, st, runs, title, edges, ccn, command, cal)
    try:
        write_runs(runs, out, title=title)
    except ValueError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"error: {out}: {_reason(e)}", file=sys.stderr)
        return 1
    print(f"{len(runs)} runs written to {out}" + (f" ({len(ref)} stages refused)" if len(ref) else ""))
    return 0


# Defaults of the budget's uncertainties (relative, one standard deviation
# unless said), each with where it comes from; every one can be overridden
# on the command line.
# The counter's sizing uncertainty (um): the programme's instrument handbook
# gives about +-0.25 um for the counter's optical sizing.
COUNTER_SIZING_UM = 0.25
# The supersaturation without a calibration: at least what a calibration's
# own errors leave (2 % in d50 and +-0.05 in kappa of ammonium sulphate move
# the efficiency, and the supersaturation with it, by -6.3 % to +7.2 %).
SS_UNCALIBRATED = 0.07
# Flow and pressure: the meters' accuracy (assumed: what a routine check
# against a reference meter holds), combined with the stage's own variation.
FLOW_ACCURACY = 0.02
PRESSURE_ACCURACY = 0.01
# Dry diameters: the sizing check of mobility spectrometers against PSL
# spheres accepts +-3 % (Wiedensohler et al., 2012, AMT 5, 657-685).
DP_SIZING = 0.03
# Kappa: ammonium sulphate's kappa from CCN activation (0.61) and from
# hygroscopic growth (0.53) differ by 13 % (Petters and Kreidenweis, 2007,
# ACP 7, 1961-1971): a pure salt's kappa is not known better than +-10 %.
KAPPA_REL = 0.1

UNC_KEYS = ["DAVGERR", "SSERR", "QERR", "PERR", "DPERR", "KAPERR"]


def stage_davg_uncertainty(runs, sizing_um=COUNTER_SIZING_UM) -> np.ndarray:
    """Each run's relative uncertainty of the observed mean diameter: the
    stage's standard error combined with the counter's sizing uncertainty,
    sqrt(se^2 + sizing^2) / DAVGo."""
    se = runs["DAVGo_se_um"].to_numpy(float) if "DAVGo_se_um" in runs else np.zeros(len(runs))
    return np.sqrt(np.nan_to_num(se) ** 2 + sizing_um ** 2) / runs["DAVGo_um"].to_numpy(float)


def campaign_uncertainties(runs, calibration=None, sizing_um=COUNTER_SIZING_UM, ss_err=None,
                           flow_accuracy=FLOW_ACCURACY, pressure_accuracy=PRESSURE_ACCURACY, dp_err=DP_SIZING,
                           kappa_err=KAPPA_REL) -> pd.DataFrame:
    """Each run's relative uncertainties of the budget (columns run and
    DAVGERR SSERR QERR PERR DPERR KAPERR), ``attrs["sources"]`` saying
    where each comes from:

    - DAVGERR: stage_davg_uncertainty (standard error with ``sizing_um``);
    - SSERR: ``ss_err`` when given; else with a calibration
      (read_calibration) its bounds and scatter at the run's flow rate and
      pressure (calibration.ss_uncertainty), else SS_UNCALIBRATED;
    - QERR, PERR: the stage's standard deviation over its kept window
      (Q_sd_Lmin, P_sd_mbar of to_runs) relative to the mean, combined with
      the meter's accuracy;
    - DPERR, KAPERR: one value for every run.

    A value that is not finite or not below 1 (a stage too unsteady) is
    NaN: that run keeps the options' value."""
    n = len(runs)
    col = lambda c: runs[c].to_numpy(float) if c in runs else np.zeros(n)  # noqa: E731
    out = pd.DataFrame({"run": runs["run"].to_numpy(int)})
    out["DAVGERR"] = stage_davg_uncertainty(runs, sizing_um)
    src = {"DAVGERR": f"the stage's standard error of the mean diameter with the counter's sizing uncertainty, "
                      f"{sizing_um:g} um"
                      + (" (the programme's instrument handbook: about +-0.25 um)" if sizing_um == COUNTER_SIZING_UM
                         else " (--sizing-um)")}
    if ss_err is not None:
        out["SSERR"] = float(ss_err)
        src["SSERR"] = f"{ss_err:g} for every run (--ss-err)"
    elif calibration is not None:
        from .calibration import ss_uncertainty_at
        at = ss_uncertainty_at(calibration)
        v = [at(float(q), float(p)) for q, p in zip(col("Q_Lmin"), col("P_mbar"))]
        out["SSERR"] = [SS_UNCALIBRATED if x is None else x for x in v]
        src["SSERR"] = ("the calibration's bounds of the supersaturation (its errors of d50 and kappa) with its "
                        "scatter, at the run's flow rate and pressure"
                        + (f"; {SS_UNCALIBRATED:g} where the calibration found no bounds" if None in v else ""))
    else:
        out["SSERR"] = SS_UNCALIBRATED
        src["SSERR"] = (f"{SS_UNCALIBRATED:g}: no calibration given (--calibration); what a calibration's own errors "
                        "leave (2 % in d50 and +-0.05 in kappa move the supersaturation by -6.3 % to +7.2 %, "
                        "docs/calibration.md), which an uncalibrated set point does not better")
    with np.errstate(divide="ignore", invalid="ignore"):
        out["QERR"] = np.hypot(np.nan_to_num(col("Q_sd_Lmin")) / col("Q_Lmin"), flow_accuracy)
        out["PERR"] = np.hypot(np.nan_to_num(col("P_sd_mbar")) / col("P_mbar"), pressure_accuracy)
    src["QERR"] = (f"the stage's standard deviation of the total flow over its kept window with a flow accuracy of "
                   f"{flow_accuracy:g}" + (" (assumed: what a routine check against a reference flow meter holds; "
                                           "--flow-accuracy)" if flow_accuracy == FLOW_ACCURACY else ""))
    src["PERR"] = (f"the stage's standard deviation of the pressure over its kept window with a sensor accuracy of "
                   f"{pressure_accuracy:g}" + (" (assumed: what a check against a reference barometer holds; "
                                               "--pressure-accuracy)" if pressure_accuracy == PRESSURE_ACCURACY
                                              else ""))
    out["DPERR"] = float(dp_err)
    src["DPERR"] = f"{dp_err:g}" + (": the sizing check of mobility spectrometers against PSL spheres accepts +-3 % "
                                    "(Wiedensohler et al., 2012, Atmos. Meas. Tech. 5, 657-685)"
                                    if dp_err == DP_SIZING else " (--dp-err)")
    out["KAPERR"] = float(kappa_err)
    src["KAPERR"] = f"{kappa_err:g}" + (": ammonium sulphate's kappa from CCN activation (0.61) and from hygroscopic "
                                        "growth (0.53) differ by 13 % (Petters and Kreidenweis, 2007, Atmos. Chem. "
                                        "Phys. 7, 1961-1971); an assumed ambient kappa is less certain (--kappa-err)"
                                        if kappa_err == KAPPA_REL else " (--kappa-err)")
    for k in UNC_KEYS:
        v = out[k].to_numpy(float)
        out[k] = np.where(np.isfinite(v) & (v >= 0) & (v < 1), v, np.nan)
    out.attrs["sources"] = src
    return out


# The options the campaign command chooses, each with its reason (written
# as comments above it).
CAMPAIGN_OPTIONS = [
    ("The model's droplets seen through the counter's bins, as the counter reports its mean diameter "
     "(without it the fit is off by up to 65 % where droplets straddle a bin)", "OPCFIT=T"),
    ("Fits converged to the solution of the model's equations, every alpha that meets the observation found "
     "(PREFIX.roots), with the fast growth", "ACCURATE=T"),
    ("The simulated spectrum beside each result, for the closure with the counter's", "SAVEOPC=T"),
]


def unc_text(unc: pd.DataFrame) -> str:
    """The side file the program reads beside the run file (PREFIX.unc): a
    header, then per run its number and six relative uncertainties, '-'
    where the options' value holds."""
    lines = ["RunID " + " ".join(UNC_KEYS)]
    for _, r in unc.iterrows():
        lines.append(f"{int(r['run'])} " + " ".join("-" if not np.isfinite(r[k]) else f"{r[k]:.6g}"
                                                    for k in UNC_KEYS))
    return "\n".join(lines) + "\n"


def _campaign_files(a, work: Path, runfile: Path, runs, title, edges, cal):
    """The run file, the options (chosen, then the user's) and the settings."""
    from .campaign import write_runs, write_settings, _write_text_whole
    write_runs(runs, runfile, title=title)
    lines = ["* Options of this campaign, written by python3 -m ccnmodel.instruments --run:",
             "* each choice with its reason; --options FILE adds keys, which win (a later line wins)"]
    for why, key in CAMPAIGN_OPTIONS:
        lines += [f"* {why}", key]
    if a.bins:
        import shutil
        shutil.copy(a.bins, work / "opc_bins.txt")
        lines += ["* The counter's own bin limits (--bins)", "OPCFILE=opc_bins.txt  "]
    if a.budget and runfile.suffix == ".inp":
        unc = campaign_uncertainties(runs, calibration=cal, sizing_um=a.sizing_um, ss_err=a.ss_err,
                                     flow_accuracy=a.flow_accuracy, pressure_accuracy=a.pressure_accuracy,
                                     dp_err=a.dp_err, kappa_err=a.kappa_err)
        _write_text_whole(runfile.with_suffix(".unc"), unc_text(unc))
        lines += [f"* The budget: each run's relative uncertainties are in {runfile.with_suffix('.unc').name} "
                  "(a '-' keeps the value of these options). Where they come from:"]
        lines += [f"*   {k}: {unc.attrs['sources'][k]}" for k in UNC_KEYS]
    else:
        unc = None
    if a.options:
        lines += [f"* Your options ({a.options})"] + Path(a.options).read_text(encoding="latin-1").splitlines()
    _write_text_whole(work / "GrowthModelInputs.dat", "\n".join(lines) + "\n")
    if a.settings:
        import shutil
        shutil.copy(a.settings, work / "settings.inp")
    else:
        write_settings(work)
        text = (work / "settings.inp").read_text().splitlines()
        # (the first line is a label: it names the set-up's source)
        text[0] = ("Column set-up of the CCN counter shipped with ccnmodel: the program's own defaults "
                   "(50 x 50 nodes, parabolic inlet, sheath and sample at 0.8 and 0.3 saturation)")
        _write_text_whole(work / "settings.inp", "\n".join(text) + "\n")
    return unc


def _campaign_netcdf(work: Path, results, st, runs, unc=None):
    """results.nc: the batch's results (to_xarray) with the stages, the
    runs' stages, the budget's per-run uncertainties with their sources,
    and every refusal."""
    import xarray as xr
    ds = results.to_xarray()
    stage_cols = [c for c in st.columns if np.issubdtype(st[c].dtype, np.number) and c != "stage"]
    ds = ds.assign_coords(stage=("stage", st["stage"].to_numpy(int), {"long_name": "stage of the counter's record",
                                                                       "units": "1"}))
    for c in stage_cols:
        ds[f"stage_{c}"] = ("stage", st[c].to_numpy(float), {"long_name": f"stage {c}", "units": "1"})
    ds["stage_start"] = ("stage", pd.DatetimeIndex(st["start"]).to_numpy(), {"long_name": "stage start"})
    ref = runs.attrs["refused"]
    why = {int(r["stage"]): r["reason"] for _, r in ref.iterrows()}
    ds["stage_refused"] = ("stage", np.array([why.get(int(k), "") for k in st["stage"]], dtype=object),
                           {"long_name": "why the stage became no run (empty: it did)"})
    if "stage" in runs:
        run_stage = dict(zip(runs["run"], runs["stage"]))
        ds["run_stage"] = ("run", np.array([run_stage.get(int(r), -1) for r in ds["run"].values]),
                           {"long_name": "stage of the run", "units": "1"})
    if unc is not None:
        by_run = unc.set_index("run")
        for k in UNC_KEYS:
            ds[f"uncertainty_{k}"] = ("run", by_run[k].reindex(ds["run"].values).to_numpy(float),
                                      {"long_name": f"relative uncertainty {k} of the run's budget",
                                       "units": "1", "source": unc.attrs["sources"][k]})
    if results.log is not None and len(results.log):
        failed = dict(zip(results.log["run"], results.log["reason"]))
        ds.attrs["failed_runs"] = "; ".join(f"run {k}: {v}" for k, v in failed.items())
    ds.attrs["title"] = "ccnmodel campaign: stages, runs and fits"
    path = work / "results.nc"
    ds.to_netcdf(path)
    return path


# Every campaign's folder holds this file: the list of the files the
# campaign wrote. --force replaces a folder only where it lists every file.
CAMPAIGN_MARKER = ".ccnmodel-campaign"


def _write_marker(folder: Path):
    names = sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*") if not p.is_dir())
    (folder / CAMPAIGN_MARKER).write_text(
        "# the files this campaign of ccnmodel wrote; --force replaces the folder only while it holds no other\n"
        + "".join(n + "\n" for n in names), encoding="utf-8")


def _not_campaigns(folder: Path):
    """The first file (or folder entry) of `folder` that its campaign did
    not write, None where every one is the campaign's; a folder without the
    campaign's list holds no campaign."""
    marker = folder / CAMPAIGN_MARKER
    entries = sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*") if not p.is_dir())
    try:
        listed = set(marker.read_text(encoding="utf-8").splitlines()) if marker.is_file() else None
    except (OSError, UnicodeDecodeError):
        listed = None
    if listed is None:
        return next((e for e in entries if e != CAMPAIGN_MARKER), CAMPAIGN_MARKER + " (missing)")
    return next((e for e in entries if e != CAMPAIGN_MARKER and e not in listed), None)


def _inside(path: Path, folder: Path) -> bool:
    try:
        return path.resolve().is_relative_to(folder.resolve())
    except OSError:
        return False


def _reason(e: OSError) -> str:
    """An operating system error as one line: its path and its reason."""
    where = e.filename if e.filename is not None else ""
    return f"{where}: {e.strerror}" if where and e.strerror else str(e)


def _campaign(a, campaign_dir: Path, runfile: Path, st, runs, title, edges, ccn, command, cal):
    """The campaign in a fresh folder beside campaign_dir, moved into place
    once every step is done: a failing step leaves what it wrote in that
    folder and says where; a rerun with --force replaces the old campaign
    whole, never half."""
    import shutil
    import tempfile
    campaign_dir = campaign_dir.resolve()
    try:
        campaign_dir.parent.mkdir(parents=True, exist_ok=True)
        work = Path(tempfile.mkdtemp(prefix=campaign_dir.name + ".new-", dir=campaign_dir.parent))
    except OSError as e:
        print(f"error: cannot make the campaign's folder in {campaign_dir.parent}: {_reason(e)}", file=sys.stderr)
        return 1
    runfile = work / runfile.name
    try:
        return _campaign_in(a, campaign_dir, work, runfile, st, runs, title, edges, ccn, command, cal)
    except KeyboardInterrupt:
        # (the batch's processes are stopped by then; nothing half-made stays)
        shutil.rmtree(work, ignore_errors=True)
        raise


def _campaign_in(a, campaign_dir, work, runfile, st, runs, title, edges, ccn, command, cal):
    import shutil
    import tempfile
    from .campaign import RunError, run as run_batch
    step = "writing the run, options and settings files"
    try:
        unc = _campaign_files(a, work, runfile, runs, title, edges, cal)
        step = "running the batch"
        executor, client = None, None
        if a.scheduler:
            import distributed
            client = distributed.Client(a.scheduler)
            executor = client.get_executor()
        try:
            results = run_batch(runfile, threads=a.threads, shards=a.shards, executor=executor,
                                independent=True, progress=None)
        finally:
            if client is not None:
                client.close()
        step = "writing results.nc"
        _campaign_netcdf(work, results, st, runs, unc)
        step = "writing report.html"
        from .campaign import find_executable
        from .report import write_report
        import matplotlib
        matplotlib.use("Agg")
        inputs = list(a.ccn_files) + [a.smps] + [f for f in (a.bins, a.calibration, a.options, a.settings) if f]
        write_report(work / "report.html", ccn=ccn, stages=st, runs=runs, results=results, command=command,
                     inputs=inputs, options_text=(work / "GrowthModelInputs.dat").read_text(encoding="latin-1"),
                     executable=find_executable(None), uncertainties=unc)
        step = "writing the campaign's list of files"
        _write_marker(work)
    except (ValueError, RunError, ImportError) as e:
        print(f"error: {step}: {e}", file=sys.stderr)
        print(f"what was written is in {work}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"error: {step}: {_reason(e)}", file=sys.stderr)
        print(f"what was written is in {work}", file=sys.stderr)
        return 1
    try:
        if campaign_dir.exists():
            old = Path(tempfile.mkdtemp(prefix=campaign_dir.name + ".old-", dir=campaign_dir.parent))
            campaign_dir.rename(old / campaign_dir.name)
            work.rename(campaign_dir)
            shutil.rmtree(old)
        else:
            work.rename(campaign_dir)
    except OSError as e:
        print(f"error: moving the campaign into {campaign_dir}: {_reason(e)}", file=sys.stderr)
        print(f"the new campaign is in {work}", file=sys.stderr)
        return 1
    n = len(results.results) if results.results is not None else 0
    print(f"{len(runs)} runs, {n} fitted; the campaign is in {campaign_dir}: {runfile.name}, results.nc, "
          "report.html, GrowthModelInputs.dat, settings.inp and the program's files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
