"""From a DataFrame to a DataFrame: run files, options and settings written
from Python, batches run, their outputs read back and saved as NetCDF."""
from __future__ import annotations

import math
import numbers
import os
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

import numpy as np
import pandas as pd

from . import readers
from .chunks import RunError, _count_records, _stop_message, find_executable  # noqa: F401 (running the program)
from .netcdf import to_xarray  # noqa: F401 (its home is netcdf.py; the old name stays)

MAX_SECTIONS = 300

# ------------------------------------------------------------------ run files

_CONDITIONS = ["Q_Lmin", "P_mbar", None, "SAR", "Tin_K", "Tmin_K"]  # None: So_pct or Tmax_K
_OBSERVED = ["CCNo_cm3", "DAVGo_um", "SIGo_um"]


def _mode(path) -> str:
    ext = Path(path).suffix.lower()
    if ext == ".ion":
        return "growth"
    if ext == ".inp":
        return "alpha"
    raise ValueError(f"{path}: the extension chooses the mode: .ion (growth) or .inp (alpha)")


def _num(x) -> str:
    """Shortest text that reads back as exactly this double."""
    return repr(float(x))


def _is_seq(v) -> bool:
    return isinstance(v, (list, tuple, np.ndarray, pd.Series))


def _finite(v, where) -> float:
    if isinstance(v, bool) or not isinstance(v, (numbers.Real, np.floating, np.integer)):
        raise ValueError(f"{where}: not a number: {v!r}")
    if not math.isfinite(float(v)):
        raise ValueError(f"{where}: not a finite number: {v!r}")
    return float(v)


def write_whole(path, write):
    """Writes a file in one piece: ``write(tmp)`` fills a temporary file in
    the same folder, which then replaces ``path``. On any failure the
    temporary is removed and ``path`` keeps what it held."""
    import tempfile
    path = Path(path)
    fd, tmp = tempfile.mkstemp(prefix=path.name + ".", dir=path.parent)
    os.close(fd)
    try:
        write(tmp)
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(tmp, os.stat(path).st_mode & 0o7777 if path.exists() else 0o666 & ~mask)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    return path


def _write_text_whole(path, text):
    def write(tmp):
        with open(tmp, "w") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
    return write_whole(path, write)


def _rows(runs):
    if isinstance(runs, pd.DataFrame):
        return [dict(r) for _, r in runs.iterrows()]
    return [dict(r) for r in runs]


def write_runs(runs, path, title=None):
    """Writes a run file, one record per row of ``runs`` (a DataFrame or a
    list of dicts); the file's extension chooses the mode (.ion growth, .inp
    alpha). Columns: run, Q_Lmin, P_mbar, So_pct or Tmax_K, SAR, Tin_K,
    Tmin_K, kappa, alpha (growth only), N_cm3, Dp_nm, and for alpha runs
    CCNo_cm3, DAVGo_um, SIGo_um. kappa, alpha, N_cm3 and Dp_nm are a scalar
    (every section) or one sequence per row; the sequences of a row have one
    length, at most 300. Every value is checked before anything is written:
    a ValueError names the row and the column. Numbers are written with
    round-trip precision."""
    mode = _mode(path)
    vectors = ["kappa", "alpha", "N_cm3", "Dp_nm"] if mode == "growth" else ["kappa", "N_cm3", "Dp_nm"]
    lines = [(title or f"{mode} runs written by ccnmodel.write_runs").replace("\n", " "),
             "# RunID Q(L/min) P(mbar) SS(%)|Tmax(K) SAR Tin(K) Tmin(K) counts vectors"
             + (" CCNo(cm-3) DAVGo(um) SIGo(um)" if mode == "alpha" else "")]
    for i, row in enumerate(_rows(runs)):
        def where(col):
            return f"row {i} (run {row.get('run', '?')}), column {col}"

        def get(col):
            if col not in row or row[col] is None or (not _is_seq(row[col]) and pd.isna(row[col])):
                raise ValueError(f"{where(col)}: missing")
            return row[col]
        run = get("run")
        if isinstance(run, bool) or not isinstance(run, (numbers.Integral, np.integer)):
            if not (isinstance(run, (numbers.Real, np.floating)) and math.isfinite(run) and float(run).is_integer()):
                raise ValueError(f"{where('run')}: the run number is not an integer: {run!r}")
        fields = [str(int(run))]
        has_ss = "So_pct" in row and row["So_pct"] is not None and not pd.isna(row["So_pct"])
        has_t = "Tmax_K" in row and row["Tmax_K"] is not None and not pd.isna(row["Tmax_K"])
        if has_ss == has_t:
            raise ValueError(f"{where('So_pct/Tmax_K')}: give either So_pct or Tmax_K")
        for col in _CONDITIONS:
            col = col or ("So_pct" if has_ss else "Tmax_K")
            v = _finite(get(col), where(col))
            if col == "Tmax_K" and v <= 273.15:
                raise ValueError(f"{where(col)}: a wall temperature above 273.15 K is expected, got {v}")
            if col == "So_pct" and v > 273.15:
                raise ValueError(f"{where(col)}: a supersaturation in percent is expected, got {v}")
            fields.append(_num(v))
        values, lengths = {}, set()
        for col in vectors:
            v = get(col)
            if _is_seq(v):
                vals = [_finite(x, where(col)) for x in v]
                if not vals:
                    raise ValueError(f"{where(col)}: empty sequence")
                lengths.add(len(vals))
            else:
                vals = [_finite(v, where(col))]
            values[col] = vals
        if len(lengths) > 1:
            raise ValueError(f"{where('/'.join(vectors))}: sequences of different lengths {sorted(lengths)}")
        nsec = lengths.pop() if lengths else 1
        if nsec > MAX_SECTIONS:
            raise ValueError(f"{where('Dp_nm')}: {nsec} sections, at most {MAX_SECTIONS}")
        fields += [str(len(values[c])) for c in vectors]
        for c in vectors:
            fields += [_num(x) for x in values[c]]
        if mode == "alpha":
            fields += [_num(_finite(get(c), where(c))) for c in _OBSERVED]
        lines.append(" ".join(fields))
    _write_text_whole(path, "\n".join(lines) + "\n")
    return Path(path)


# -------------------------------------------------------- options, settings

# key (without "="): (kind, default); kinds: L logical, R real, I integer, S text, P a pair of reals
OPTION_DEFAULTS = {
    "CALCDPL": ("L", True), "USECENT": ("L", False), "ALPHATK": ("R", 1.0), "OPCDCUT": ("R", 7.5e-7),
    "MAXDOUT": ("I", 300), "SORTDAQ": ("L", False), "SAVEOPC": ("L", False), "OPCFILE": ("S", None),
    "OPTPRNT": ("I", 0), "SAVESSC": ("L", False), "SAVEDPC": ("L", False), "SAVEUVC": ("L", False),
    "ALPHAMN": ("R", 0.001), "ALPHAMX": ("R", 1.5), "OPTDATA": ("I", 0), "FASTFLW": ("L", False),
    "FASTGRW": ("L", False), "DAVGERR": ("R", 0.0), "SSERR": ("R", 0.0), "QERR": ("R", 0.0),
    "PERR": ("R", 0.0), "DPERR": ("R", 0.0), "KAPERR": ("R", 0.0), "VAPFRAC": ("L", False),
    # the accurate path (fits converged to the solution of the equations) by
    # default; ACCURATE=False writes the program's own default, the
    # tolerances its result files have always had
    "ACCURATE": ("L", True),
    # written only when given
    "ALLCORN": ("L", None), "FITTOL": ("R", None), "WALLEFF": ("R", None), "OPCFIT": ("L", None),
    "OPCRES": ("R", None), "FASTFIT": ("L", None),
    # the counter's sizing scale g (it reports g D) and the reference
    # aerosol's alpha (lo, hi) a calibration of it assumes
    "OPCSCALE": ("R", None), "ALPHAREF": ("P", None), "ONESIDE": ("L", None),
}
_UNCERTAINTIES = {"DAVGERR", "SSERR", "QERR", "PERR", "DPERR", "KAPERR"}


def write_options(folder, **keys):
    """Writes the options file GrowthModelInputs.dat in ``folder`` with the
    program's defaults for every key not given. Keys as in the file without
    the "=" (write_options(d, CALCDPL=True, DAVGERR=0.01)); checked as the
    program checks them (ValueError). ACCURATE=True is written unless
    ACCURATE=False is given: fits, budgets and growth runs converged to the
    solution of the model's equations (the program's own default, without
    the key, keeps the tolerances its result files have always had)."""
    for k in keys:
        if k not in OPTION_DEFAULTS:
            raise ValueError(f"unknown option key {k}= (known: {', '.join(OPTION_DEFAULTS)})")
    lines = ["* Options written by ccnmodel.write_options"]
    # the accurate path grows the droplets with the fast integrator (closer
    # to the tight solution than the default one) unless told otherwise
    accurate = keys.get("ACCURATE", OPTION_DEFAULTS["ACCURATE"][1])
    for k, (kind, default) in OPTION_DEFAULTS.items():
        if k == "FASTGRW" and accurate is True:
            default = True
        v = keys.get(k, default)
        if v is None:
            continue
        key = f"{k}="  # the 7-letter keys fill the 8-column key field; the budget's are shorter
        if kind == "L":
            if not isinstance(v, (bool, np.bool_)):
                raise ValueError(f"{k}=: True or False expected, got {v!r}")
            text = "T" if v else "F"
        elif kind == "I":
            if isinstance(v, bool) or not isinstance(v, (numbers.Integral, np.integer)):
                raise ValueError(f"{k}=: an integer expected, got {v!r}")
            text = str(int(v))
        elif kind == "R":
            x = _finite(v, f"{k}=")
            if k in _UNCERTAINTIES and not 0 <= x < 1:
                raise ValueError(f"{k}=: a relative uncertainty lies in [0, 1), got {x}")
            if k == "FITTOL" and not 0 < x <= 1e-3:
                raise ValueError(f"{k}=: a field tolerance in (0, 1e-3] percentage points, got {x}")
            if k == "WALLEFF" and not 0 < x <= 1.5:
                raise ValueError(f"{k}=: a thermal efficiency in (0, 1.5], got {x}")
            if k == "OPCRES" and not 0 <= x <= 5:
                raise ValueError(f"{k}=: a sizing width in [0, 5] um, got {x}")
            if k == "OPCSCALE" and not 0.5 <= x <= 2:
                raise ValueError(f"{k}=: a sizing scale in [0.5, 2], got {x}")
            text = _num(x)
        elif kind == "P":
            try:
                lo, hi = (_finite(x, f"{k}=") for x in v)
            except TypeError:
                raise ValueError(f"{k}=: a pair (lo, hi) expected, got {v!r}") from None
            if not 0 < lo <= hi <= 1:
                raise ValueError(f"{k}=: 0 < lo <= hi <= 1 expected, got {v!r}")
            text = f"{_num(lo)},{_num(hi)}"
        else:
            text = str(v)
            if "\n" in text or len(text) > 240:
                raise ValueError(f"{k}=: a file name of one line, at most 240 characters")
            text += "  "  # the name ends at a double blank
        lines.append(key + text)
    path = Path(folder) / "GrowthModelInputs.dat"
    _write_text_whole(path, "\n".join(lines) + "\n")
    return path


def write_settings(folder, grid=(50, 50), parabolic_inlet=True, inlet_saturation=(0.8, 0.3),
                   solve_velocity=False, solve_scalars=(True, True), max_iterations=5000, threshold=1e-7,
                   relaxation=(0.7, 0.1, 1.0, 1.0), solvers=(1, 1, 2, 2)):
    """Writes the chamber settings file settings.inp in ``folder``; the
    defaults are the program's. grid=(axial, radial) nodes (axial at most
    200), solve_velocity (velocity and pressure), solve_scalars
    (temperature, vapour), max_iterations, threshold (largest normalised
    residual), relaxation=(velocity, pressure, temperature, vapour),
    solvers=(velocity, pressure, temperature, vapour; 1 line-by-line, 2
    strongly implicit)."""
    ni, nj = (int(g) for g in grid)
    if ni < 4 or nj < 4:
        raise ValueError(f"grid={grid}: at least 4 nodes in each direction")
    if ni > 200:
        raise ValueError(f"grid={grid}: at most 200 axial nodes are supported")
    if int(max_iterations) < 1:
        raise ValueError("max_iterations: at least 1")
    for name, v in (("threshold", threshold),) + tuple(("relaxation", r) for r in relaxation) + tuple(
            ("inlet_saturation", r) for r in inlet_saturation):
        if _finite(v, name) <= 0:
            raise ValueError(f"{name}: positive values expected, got {v}")
    if len(relaxation) != 4 or len(solvers) != 4 or len(solve_scalars) != 2 or len(inlet_saturation) != 2:
        raise ValueError("relaxation and solvers take 4 values, solve_scalars and inlet_saturation 2")
    if any(int(s) not in (1, 2) for s in solvers):
        raise ValueError(f"solvers={solvers}: 1 (line-by-line) or 2 (strongly implicit)")
    tf = {True: "T", False: "F"}
    text = f"""Chamber flow model settings (written by ccnmodel.write_settings)
------------------------------------------------------------
Lines 6, 8, 11, 14, 16, 19, 21, 24, 26, 29 and 31 hold values;
all other lines are labels.
Parabolic inlet velocity profile (T/F)
{tf[bool(parabolic_inlet)]}
Saturation ratio of the sheath and of the sample stream at the inlet
{_num(inlet_saturation[0])} {_num(inlet_saturation[1])}
Grid
Axial and radial nodes, mirror nodes included (axial at most 200)
{ni} {nj}
Equations
Solve velocity and pressure (T/F)
{tf[bool(solve_velocity)]}
Solve temperature and water vapour (T/F T/F)
{tf[bool(solve_scalars[0])]} {tf[bool(solve_scalars[1])]}
Iteration
Maximum number of outer iterations
{int(max_iterations)}
Convergence threshold of the largest normalised residual
{_num(threshold)}
Under-relaxation
Velocity, pressure
{_num(relaxation[0])} {_num(relaxation[1])}
Temperature, water vapour
{_num(relaxation[2])} {_num(relaxation[3])}
Linear solvers (1 line-by-line, 2 strongly implicit)
Velocity, pressure
{int(solvers[0])} {int(solvers[1])}
Temperature, water vapour
{int(solvers[2])} {int(solvers[3])}
"""
    path = Path(folder) / "settings.inp"
    _write_text_whole(path, text)
    return path


# ------------------------------------------------------------------- running

@dataclass
class Results:
    """What a batch wrote: DataFrames (None where the batch wrote no such
    file) and the paths of every file it wrote."""
    results: Optional[pd.DataFrame] = None
    droplets: Optional[pd.DataFrame] = None
    opc: Optional[pd.DataFrame] = None
    log: Optional[pd.DataFrame] = None
    intervals: Optional[pd.DataFrame] = None
    budget: Optional[pd.DataFrame] = None
    roots: Optional[pd.DataFrame] = None  # every root of each fit (ACCURATE=T)
    files: list = field(default_factory=list)

    def to_xarray(self):
        return to_xarray(self)

    def to_netcdf(self, path):
        ds = to_xarray(self)
        ds.to_netcdf(path, engine="netcdf4")
        return Path(path)


def _done(prefix: Path) -> int:
    """Runs a serial batch has finished so far (results and failed runs)."""
    n = 0
    for ext, pat in ((".res", None), (".log", "failed")):
        p = prefix.with_suffix(ext)
        if p.exists():
            try:
                lines = p.read_text(encoding="latin-1").splitlines()
            except OSError:
                continue
            n += max(len(lines) - 1, 0) if pat is None else sum(pat in line for line in lines)
    return n


def _interactive() -> bool:
    try:
        from IPython import get_ipython  # noqa: F401
        if get_ipython() is not None:
            return True
    except Exception:
        pass
    return sys.stderr.isatty()


def run(runfile, workdir=None, threads=None, independent=False, shards=1, executable=None, progress=None,
        executor=None):
    """Runs the batch ``runfile`` (never the dialogue) in ``workdir``
    (default: the run file's folder, where the options and settings files
    are read) and returns its Results. threads: threads of the process;
    independent: every run from the initial state; shards=N: N local shard
    processes of one thread each, then the merge. executor: any
    ``concurrent.futures.Executor`` (a process pool, a Dask cluster through
    ``Client.get_executor()``): the shards (``shards``, at least 1) become
    its tasks, each a shard process of ``threads`` threads (default 1), and
    the merge follows here; the files are those of the order-independent
    batch run serially, byte for byte (the executor's workers must see the
    run file's folder). progress: a progress bar over the runs (tqdm);
    default in a notebook or terminal. A non-zero exit status raises
    RunError with the status and the STOP: message."""
    exe = find_executable(executable)
    runfile = Path(runfile).resolve()
    if not runfile.is_file():
        raise FileNotFoundError(f"run file not found: {runfile}")
    work = Path(workdir).resolve() if workdir else runfile.parent
    prefix = runfile.with_suffix("")
    before = {p: p.stat().st_mtime_ns for p in list(work.iterdir()) + list(runfile.parent.iterdir())}
    show = _interactive() if progress is None else bool(progress)
    shards = int(shards)
    if shards < 1:
        raise ValueError("shards: at least 1")
    if shards > 1 or executor is not None:
        # the shards as chunks (each run apart, moved in whole), afresh, then
        # the merge
        from .chunks import chunk_file, run_chunks
        for k in range(1, shards + 1):
            chunk_file(runfile, k, shards).unlink(missing_ok=True)
        run_chunks(runfile, shards, threads=int(threads or 1) if executor is not None else 1, parallel=shards,
                   executor=executor, executable=exe, progress=show, workdir=work, bar=True)
    else:
        total = _count_records(runfile)
        bar = None
        if show:
            try:
                from tqdm.auto import tqdm
                bar = tqdm(total=total, desc=runfile.name, unit="run")
            except ImportError:
                bar = None
        opts = (["--threads", str(int(threads))] if threads else []) + (["--independent"] if independent else [])
        # (the console output goes to files: a pipe that is read only at the
        # end fills after 64 KB, and a long batch would wait on it for ever)
        with tempfile.TemporaryFile() as o, tempfile.TemporaryFile() as e:
            p = subprocess.Popen([exe] + opts + [str(runfile)], cwd=work, stdin=subprocess.DEVNULL, stdout=o,
                                 stderr=e)
            try:
                while p.poll() is None:
                    if bar is not None:
                        bar.n = min(_done(prefix), total)
                        bar.refresh()
                    time.sleep(0.2)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
                if bar is not None:
                    bar.n = total if p.returncode == 0 else bar.n
                    bar.close()
            o.seek(0)
            e.seek(0)
            out, err = o.read().decode("latin-1"), e.read().decode("latin-1")
        if p.returncode != 0:
            raise RunError(p.returncode, _stop_message(err + "\n" + out), err)
    # the batch's own outputs, and whatever else it wrote or changed (a file
    # rewritten within the file system's time resolution still counts by name)
    own = {prefix.with_suffix(e) for e in (".res", ".log", ".alu", ".alb", ".roots")}
    written = sorted({p for p in list(work.iterdir()) + list(runfile.parent.iterdir())
                      if p.is_file() and ".shard-" not in p.name
                      and (p in own or before.get(p) != p.stat().st_mtime_ns)})
    return collect(runfile, written)


def collect(runfile, files=None) -> Results:
    """The Results of a batch already run: the files beside ``runfile``."""
    runfile = Path(runfile)
    prefix = runfile.with_suffix("")
    r = Results(files=[str(f) for f in (files or [])])
    res = prefix.with_suffix(".res")
    if res.exists():
        r.results = readers.read_results(res)
        try:
            r.droplets = readers.read_droplets(res, str(runfile))
        except Exception:
            r.droplets = None
        opc = readers.read_opc(res)
        r.opc = opc if len(opc) else None
    for ext, reader, name in ((".log", readers.read_log, "log"), (".alu", readers.read_intervals, "intervals"),
                              (".alb", readers.read_budget, "budget"), (".roots", readers.read_roots, "roots")):
        p = prefix.with_suffix(ext)
        if p.exists():
            setattr(r, name, reader(p))
    return r
