"""Readers of the ccnmodel output files into pandas DataFrames.

The result file is fixed-width text (Fortran edit descriptors): fields can
touch, so every line is cut by the widths of its layout, never split on
blanks. A field of asterisks (a number too wide for its field) becomes a
missing value with a warning naming the run and the column.
"""
from __future__ import annotations

import os
import re
import warnings
from dataclasses import dataclass, field
from functools import lru_cache
from typing import Optional

import numpy as np
import pandas as pd

HEADER_START = ' November 29, 2011 version: "'

# Units of the header labels, as they appear in column names.
_UNITS = {"%": "pct", "K": "K", "mbar": "mbar", "L/min": "Lmin", "1/cm3": "cm3", "um": "um"}

# Widths of the scalar columns after the run number (1X,I6 = 7 characters):
# So|Tmaxo, Sref, Sp, Tmax, Tmin, Tin, P (F10), Q, SAR (F9), then the mode's
# middle columns: growth CCN, DAVG, SIG (E15); alpha CCNo, CCNp, DAVGo, DAVGp,
# SIGo, SIGp (E15) and Alpha (F9).
_CONDITION_WIDTHS = [7] + [10] * 7 + [9] * 2
_GROWTH_WIDTHS = [15] * 3
_ALPHA_WIDTHS = [15] * 6 + [9]
_COUNT = 4  # I4 of NSEC and NOPC
_LIST = 15  # E15.7E2 of the droplet list and the OPC spectrum


def column_name(label: str) -> str:
    """'Sref (%)' -> 'Sref_pct', 'CCN (1/cm3)' -> 'CCN_cm3', 'SAR' -> 'SAR'."""
    m = re.fullmatch(r"\s*(\S+)\s*\(([^)]*)\)\s*", label)
    if not m:
        return label.strip()
    return f"{m.group(1)}_{_UNITS.get(m.group(2), re.sub(r'[^A-Za-z0-9]', '', m.group(2)))}"


def _number(text: str, run, column: str, path: str) -> float:
    try:
        return float(text)  # blanks around the number are allowed
    except ValueError:
        pass
    t = text.strip()
    if not t or "*" in t:
        warnings.warn(f"{os.path.basename(path)}: run {run}: column {column} is a field of asterisks (overflow); "
                      "read as missing", stacklevel=4)
        return np.nan
    raise ValueError(f"{os.path.basename(path)}: run {run}: column {column}: not a number: {text!r}")


@dataclass
class _Parsed:
    mode: str  # "growth" or "alpha"
    kind: str  # "supersaturation" or "temperature"
    columns: list
    rows: list = field(default_factory=list)      # scalar values per run
    dn: list = field(default_factory=list)        # droplet numbers per run, cm-3
    daq: list = field(default_factory=list)       # droplet diameters per run, um
    opc: list = field(default_factory=list)       # OPC counts per run, cm-3


def _list_counts(line: str, pos: int):
    """NSEC and NOPC of a line; a count of asterisks is found from the line length."""
    def count_at(p):
        t = line[p:p + _COUNT]
        return int(t) if t.strip().lstrip("-").isdigit() else None

    n = count_at(pos)
    if n is not None:
        return n, count_at(pos + _COUNT + 2 * _LIST * n)
    for n in range((len(line) - pos) // (2 * _LIST) + 1):
        q = pos + _COUNT + 2 * _LIST * n
        m = count_at(q)
        if m is not None and len(line) == q + _COUNT + _LIST * m:
            return n, m
    raise ValueError("cannot find the droplet-list length")


@lru_cache(maxsize=16)
def _parse(path: str, mtime: float) -> _Parsed:
    with open(path, encoding="latin-1") as f:
        lines = f.read().splitlines()
    if not lines or not lines[0].startswith(HEADER_START):
        raise ValueError(f"{path}: not a ccnmodel result file (no header line)")
    labels = [s.strip() for s in lines[0][len(HEADER_START):].split(",")]
    alpha = "Alpha" in labels
    nscalar = 10 + (7 if alpha else 3)
    names = [column_name(s) for s in labels[:nscalar]]
    names[0] = "run"
    widths = _CONDITION_WIDTHS + (_ALPHA_WIDTHS if alpha else _GROWTH_WIDTHS)
    p = _Parsed("alpha" if alpha else "growth", "supersaturation" if labels[1].startswith("So") else "temperature",
                names + ["NSEC", "NOPC"])
    for line in lines[1:]:
        if not line.strip():
            continue
        run_text = line[:7].strip()
        run = int(run_text) if run_text.lstrip("-").isdigit() else run_text
        values, pos = [], 0
        for name, w in zip(names, widths):
            values.append(_number(line[pos:pos + w], run, name, path))
            pos += w
        if isinstance(run, int):
            values[0] = run
        nsec, nopc = _list_counts(line, pos)
        pos += _COUNT
        cut = [line[pos + _LIST * i:pos + _LIST * (i + 1)] for i in range(2 * nsec)]
        p.dn.append([_number(t, run, "DN", path) for t in cut[:nsec]])
        p.daq.append([_number(t, run, "DAQ", path) for t in cut[nsec:]])
        pos += 2 * _LIST * nsec + _COUNT
        p.opc.append([_number(line[pos + _LIST * i:pos + _LIST * (i + 1)], run, "OPC", path)
                      for i in range(nopc or 0)])
        p.rows.append(values + [nsec, nopc])
    return p


def _parsed(path) -> _Parsed:
    path = os.fspath(path)
    return _parse(os.path.abspath(path), os.path.getmtime(path))


def read_results(path):
    """One row per successful run: the result columns named as the header
    names them, with units ('Sref_pct', 'Tmax_K', 'CCN_cm3', 'DAVG_um', ...),
    'run' for the run number, and the list lengths NSEC and NOPC.

    ``df.attrs`` holds the batch's mode ("growth" or "alpha") and kind
    ("supersaturation" or "temperature", from the header).

    Given a campaign's folder (the instruments' command's ``-o DIR --run``),
    its whole campaign: results.nc as an ``xarray.Dataset`` (stages, runs,
    fits, intervals and budget), read into memory."""
    if os.path.isdir(path):
        return open_campaign(path)
    p = _parsed(path)
    df = pd.DataFrame(p.rows, columns=p.columns)
    df["run"] = df["run"].astype("Int64") if df["run"].map(lambda v: isinstance(v, (int, float))).all() else df["run"]
    for c in ("NSEC", "NOPC"):
        df[c] = df[c].astype("Int64")
    df.attrs.update(mode=p.mode, kind=p.kind)
    # the roots of each fit, where the accurate path wrote them beside
    roots = _roots_file(path)
    if p.mode == "alpha" and roots is not None:
        r = read_roots(roots)
        per_run = r.groupby("run")
        df["roots"] = df["run"].map(per_run["root"].agg(lambda x: int((x > 0).sum()))).astype("Int64")
        df["roots_flag"] = df["run"].map(per_run["flag"].first()).astype("Int64")
        df["roots_alpha"] = df["run"].map(per_run["alpha"].agg(list))
    return df


def open_campaign(folder):
    """A campaign's folder as an ``xarray.Dataset``: its results.nc, read
    into memory (the file is closed again)."""
    import xarray as xr
    nc = os.path.join(os.fspath(folder), "results.nc")
    if not os.path.isfile(nc):
        raise FileNotFoundError(f"{folder}: no results.nc (not a campaign's folder, or its campaign did not finish)")
    with xr.open_dataset(nc) as ds:
        return ds.load()


def _roots_file(path):
    path = os.fspath(path)
    stem, ext = os.path.splitext(path)
    roots = stem + ".roots"
    return roots if ext == ".res" and os.path.exists(roots) else None


# flags of a run's roots (added)
ROOTS_SEVERAL, ROOTS_DISAGREE = 4, 8


def read_roots(path) -> pd.DataFrame:
    """The roots file (PREFIX.roots, written with ACCURATE=T): one row per
    alpha at which the predicted mean diameter meets the observed one, with
    run, root (1, 2, ... by alpha), alpha, the predicted CCN_cm3, DAVG_um and
    SIG_um there, chosen (True for the fit) and the run's flag: the sum of
    4 (several roots, the fit chosen by CCN and spread), 8 (the fit's
    predicted CCN or spread, or its diameter, disagrees with the
    observation beyond the documented limits) and 16 (ONESIDE=T with a
    budget: no root in the search range, the observation beyond what it
    reaches; the run's line is root 0 at the range's end, and its budget
    bounds alpha on one side) and 32 (the fit's written diameter is the same
    at 10 % less and more alpha: no fit can tell it, its ranges open)."""
    df = pd.read_csv(path, sep=r"\s+", header=0)
    df.columns = ["run", "root", "alpha", "CCN_cm3", "DAVG_um", "SIG_um", "chosen", "flag"]
    for c in ("run", "root", "flag"):
        df[c] = df[c].astype(int)
    df["chosen"] = df["chosen"].astype(int) == 1
    return df


def _run_file_sections(runfile: str) -> dict:
    """Number of sections per run number from a run file (the largest count)."""
    alpha = ".ion" not in runfile  # the mode follows the first ".ion" anywhere in the name
    ncounts = 3 if alpha else 4
    out = {}
    with open(runfile, encoding="latin-1") as f:
        next(f, None)  # the header line is never a run
        for line in f:
            tok = [t for t in re.split(r"[\s,]+", line.strip()) if t]
            try:
                run = int(tok[0])
                counts = [int(t) for t in tok[7:7 + ncounts]]
                float(tok[1])
            except (ValueError, IndexError):
                continue
            if len(counts) == ncounts:
                out[run] = max(counts)
    return out


def _find_run_file(path: str) -> Optional[str]:
    stem = os.fspath(path)[:-3] if os.fspath(path).endswith("res") else None
    for ext in ("ion", "inp"):
        if stem and os.path.exists(stem + ext):
            return stem + ext
    return None


def read_droplets(path, runfile=None) -> pd.DataFrame:
    """The individual droplets of every run as a tidy table: run, droplet
    (1, 2, ...), section, trajectory, number_cm3, diameter_um.

    The list holds one droplet per section and trajectory, sections outer.
    Section and trajectory come from the number of sections of each run in
    the run file (``runfile``, or PREFIX.ion / PREFIX.inp beside the result
    file); without it they are missing. With SORTDAQ=T the list is sorted by
    diameter and they mean nothing."""
    p = _parsed(path)
    runfile = runfile or _find_run_file(os.fspath(path))
    sections = _run_file_sections(runfile) if runfile and os.path.exists(runfile) else {}
    runs, idx, sec, traj, num, dia = [], [], [], [], [], []
    for row, dn, daq in zip(p.rows, p.dn, p.daq):
        run, n = row[0], len(dn)
        if n == 0:
            continue
        k = np.arange(n)
        nsec = sections.get(run)
        if nsec and n % nsec == 0:
            ntraj = n // nsec
            sec.append(k // ntraj + 1)
            traj.append(k % ntraj + 1)
        else:
            sec.append(np.full(n, np.nan))
            traj.append(np.full(n, np.nan))
        runs.append(np.full(n, run))
        idx.append(k + 1)
        num.append(dn)
        dia.append(daq)
    cols = ["run", "droplet", "section", "trajectory", "number_cm3", "diameter_um"]
    if not runs:
        return pd.DataFrame(columns=cols)
    cat = np.concatenate
    return pd.DataFrame(dict(zip(cols, (cat(runs), cat(idx), cat(sec), cat(traj), cat(num), cat(dia)))))


def default_opc_edges_um() -> np.ndarray:
    """Default OPC bin limits: 0.5, 0.75, 1.0, then 1.5 .. 10 um in 0.5 um steps."""
    return np.concatenate([[0.5, 0.75, 1.0], 1.5 + 0.5 * np.arange(18)])


def read_opc_edges_um(binfile) -> np.ndarray:
    """Bin limits of an OPC bin file, in um; the file's unit (m, um or nm)
    follows from its largest limit, as the program reads it."""
    with open(binfile, encoding="latin-1") as f:
        words = [t for t in re.split(r"[\s,]+", f.read().strip()) if t][:1000]
    vals = []
    for t in words:
        try:
            vals.append(float(t))
        except ValueError:
            raise ValueError(f"{binfile}: a bin limit is not a number: {t!r}") from None
    vals = np.array(vals)
    if len(vals) < 2:
        raise ValueError(f"{binfile}: {len(vals)} bin limits; a bin needs two")
    if not (np.isfinite(vals).all() and (vals > 0).all()):
        raise ValueError(f"{binfile}: every bin limit must be a finite size above 0")
    if not (np.diff(vals) > 0).all():
        k = int(np.argmax(np.diff(vals) <= 0))
        raise ValueError(f"{binfile}: the bin limits must increase: {vals[k]:g} is followed by {vals[k + 1]:g}")
    top = vals.max()
    scale = 1e6 if top < 1e-4 else (1.0 if top < 100 else 1e-3)
    return vals * scale


def read_opc(path, bins=None) -> pd.DataFrame:
    """The OPC spectrum of every run as a tidy table: run, bin (1, 2, ...),
    lower_um, upper_um, number_cm3. ``bins``: an OPC bin file, or an array of
    limits in um; default the program's default bins."""
    p = _parsed(path)
    if bins is None:
        edges = default_opc_edges_um()
    elif isinstance(bins, (str, os.PathLike)):
        edges = read_opc_edges_um(bins)
    else:
        edges = np.asarray(bins, dtype=float)
    runs, bins, lower, upper, num = [], [], [], [], []
    for row, counts in zip(p.rows, p.opc):
        n = len(counts)
        if n == 0:
            continue
        if len(edges) < n + 1:
            raise ValueError(f"{n} OPC bins in run {row[0]} but only {len(edges)} bin limits given")
        runs.append(np.full(n, row[0]))
        bins.append(np.arange(1, n + 1))
        lower.append(edges[:n])
        upper.append(edges[1:n + 1])
        num.append(counts)
    cols = ["run", "bin", "lower_um", "upper_um", "number_cm3"]
    if not runs:
        return pd.DataFrame(columns=cols)
    cat = np.concatenate
    return pd.DataFrame(dict(zip(cols, (cat(runs), cat(bins), cat(lower), cat(upper), cat(num)))))


def read_log(path) -> pd.DataFrame:
    """Failed runs of a batch: run and reason. ``df.attrs`` holds the counts
    good_runs and failed_runs (None when the batch did not end normally)."""
    runs, reasons, counts = [], [], {"good_runs": None, "failed_runs": None}
    with open(path, encoding="latin-1") as f:
        for line in f:
            m = re.match(r"Run\s*(\S+) failed: (.*)$", line.rstrip("\n"))
            if m:
                runs.append(int(m.group(1)) if m.group(1).lstrip("-").isdigit() else m.group(1))
                reasons.append(m.group(2).strip())
                continue
            m = re.match(r"\s*(Good|Failed) runs:\s*(\d+)", line)
            if m:
                counts["good_runs" if m.group(1) == "Good" else "failed_runs"] = int(m.group(2))
    df = pd.DataFrame({"run": runs, "reason": reasons})
    df.attrs.update(counts)
    return df


_CENTRELINE = {"CenterlineSS": ("S_pct", 10), "CenterlineDaq": ("D_m", 13), "CenterlineU": ("U_m_s", 10)}


def read_centreline(path) -> pd.DataFrame:
    """A centreline table (CenterlineSS.txt, CenterlineDaq.txt or
    CenterlineU.txt) as a tidy table: run, x_m (axial position from the
    header row), and the quantity: S_pct (supersaturation), D_m (droplet
    diameter of the largest section) or U_m_s (axial velocity)."""
    base = os.path.splitext(os.path.basename(os.fspath(path)))[0]
    name, width = _CENTRELINE.get(base, ("value", None))
    with open(path, encoding="latin-1") as f:
        lines = [l.rstrip("\n") for l in f if l.strip()]
    if not lines:
        return pd.DataFrame(columns=["run", "x_m", name])
    if width is None:
        width = 13 if "E" in lines[0][6:] else 10

    def cut(line):
        return [line[6 + width * i:6 + width * (i + 1)] for i in range((len(line) - 6) // width)]

    parts, x = [], None
    for line in lines:
        run = int(line[:6])
        vals = [_number(t, run, name, os.fspath(path)) for t in cut(line)]
        if run == 0:  # a header row starts the table (again)
            x = np.array(vals)
            continue
        if x is None or len(vals) != len(x):
            raise ValueError(f"{path}: row of run {run} does not match the header row")
        parts.append(pd.DataFrame({"run": run, "x_m": x, name: vals}))
    return pd.concat(parts, ignore_index=True) if parts else pd.DataFrame(columns=["run", "x_m", name])


_ITER_COLUMNS = ["run", "alpha", "error", "CCNp_cm3", "DAVGp_um", "CCNo_cm3", "DAVGo_um", "CN_cm3", "DAVG_all_um"]
_ITER_WIDTHS = [5, 9, 12, 12, 8, 12, 8, 12, 8]


def read_iterations(path) -> pd.DataFrame:
    """The alpha iteration file (iodat.tmp): one row per evaluation of the
    search: run, alpha, error (relative error of the predicted mean
    diameter), predicted and observed CCN and mean diameter, total number
    and mean diameter of all droplets."""
    return _fixed_table(path, _ITER_COLUMNS, _ITER_WIDTHS, ["run"])


def _fixed_table(path, columns, widths, integers, header_lines=0) -> pd.DataFrame:
    """A file of fixed-width numeric lines (lines starting with '%' and blank
    lines skipped) as a DataFrame; `integers` become nullable integers."""
    rows = []
    with open(path, encoding="latin-1") as f:
        for _ in range(header_lines):
            next(f, None)
        for line in f:
            if line.startswith("%") or not line.strip():
                continue
            vals, pos = [], 0
            run = line[:widths[0]].strip()
            for name, w in zip(columns, widths):
                vals.append(_number(line[pos:pos + w], run, name, os.fspath(path)))
                pos += w
            rows.append(vals)
    df = pd.DataFrame(rows, columns=columns)
    for c in integers:
        df[c] = df[c].astype("Int64")
    return df


_INTERVAL_COLUMNS = ["run", "Alpha", "Alpha_lo", "Alpha_hi", "Flag_lo", "Flag_hi", "sensitivity", "DAVGo_um",
                     "DAVGerr"]
_INTERVAL_WIDTHS = [7, 10, 10, 10, 8, 8, 18, 11, 8]


def read_intervals(path) -> pd.DataFrame:
    """The alpha-interval file (PREFIX.alu, written with DAVGERR=): run,
    Alpha, Alpha_lo, Alpha_hi, Flag_lo, Flag_hi (0 found, 1 open at the
    search range's limit, 2 an evaluation failed), sensitivity
    (d ln DAVG / d ln alpha), DAVGo_um, DAVGerr; with ONESIDE=T also
    Bounded (SIDED: 0 both sides, 1 a lower bound only, 2 an upper bound
    only, 3 neither)."""
    with open(path, encoding="latin-1") as f:
        sided = f.readline().rstrip().endswith(" Bounded")
    return _fixed_table(path, _INTERVAL_COLUMNS + (["Bounded"] if sided else []),
                        _INTERVAL_WIDTHS + ([8] if sided else []),
                        ["run", "Flag_lo", "Flag_hi"] + (["Bounded"] if sided else []), header_lines=1)


# What a range bounds (the Bounded column of PREFIX.alu and PREFIX.alb with
# ONESIDE=T): a side is open at the search range's limit, or where beyond
# its bound the predicted diameter moves less than the observation's own
# uncertainty.
SIDED = {0: "constrains alpha", 1: "a lower bound only", 2: "an upper bound only", 3: "no bound"}


BUDGET_SOURCES = ("DAVG", "SS", "Q", "P", "DP", "KAPPA", "ALL")


def read_budget(path) -> pd.DataFrame:
    """The alpha-budget file (PREFIX.alb, written with SSERR=, QERR=, PERR=,
    DPERR= or KAPERR=): one row per run and source, columns run, source
    (DAVG SS Q P DP KAPPA ALL), relerr, alpha, alpha_lo, alpha_hi, flag_lo,
    flag_hi (0 found, 1 open at the search range's limit, 2 an evaluation
    failed, 3 the response turns within the input's range) and sensitivity
    (d ln DAVG / d ln x at the fit; for DAVG d ln DAVG / d ln alpha; ALL 0).
    Blank-separated with a header line; with ONESIDE=T a column bounded
    (SIDED)."""
    df = pd.read_csv(path, sep=r"\s+", header=0)
    sided = len(df.columns) == 10
    df.columns = ["run", "source", "relerr", "alpha", "alpha_lo", "alpha_hi", "flag_lo", "flag_hi",
                  "sensitivity"] + (["bounded"] if sided else [])
    for c in ("run", "flag_lo", "flag_hi") + (("bounded",) if sided else ()):
        df[c] = df[c].astype(int)
    df["source"] = pd.Categorical(df["source"], categories=BUDGET_SOURCES, ordered=True)
    return df
