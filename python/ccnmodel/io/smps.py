"""SMPS exports of the maker's analysis software (text, every layout) and the netCDF SMPS stream."""
from __future__ import annotations

import re
from pathlib import Path

import numpy as np
import pandas as pd

from .text import _clock, _date_order, _in_era, _norm, _parse_date, _refuse_negative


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
                # a label that is no number between midpoints is a damaged
                # midpoint: the bins do not end there
                if j + 1 < len(header) and _is_num(header[j + 1], comma) and header[j + 1].strip():
                    raise ValueError(f"{path}: the bin midpoint label {header[j]!r} (column {j + 1}) is not a number, "
                                     f"between {header[j - 1]!r} and {header[j + 1]!r}: the export is damaged")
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
    if cpd is not None and len(mid) > 1:
        # the limits are rebuilt from it: it must be the midpoints' own spacing
        # (to their rounding to 0.1 nm)
        own = 1.0 / np.median(np.diff(np.log10(mid)))
        if not 0.8 * own <= cpd <= 1.25 * own:
            raise ValueError(f"{path}: Channels/Decade {cpd_text!r} does not match the bin midpoints "
                             f"(about {own:.3g} per decade)")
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
