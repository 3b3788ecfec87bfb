"""Shared helpers of the instruments' readers: names and dates as the instruments write them, the
instruments' era, and the checks every reader makes of its files (the same file twice, overlapping
seconds, NUL bytes, negative concentrations)."""
from __future__ import annotations

import datetime as _dt
import os
import re
from pathlib import Path

import numpy as np
import pandas as pd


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
    seen = {}  # (device, inode) -> the path first given
    for p in paths:
        if not p.is_file():
            raise FileNotFoundError(f"{what} not found: {p}")
        st = os.stat(p)
        q = seen.setdefault((st.st_dev, st.st_ino), p)
        if q is not p:
            raise ValueError(f"{q} and {p} are the same file, given twice")
    return list(seen.values())


def _refuse_overlaps(frames):
    """Files of one record in time order: the seconds of one may not reach
    into the next's (each second would count twice)."""
    for a, b in zip(frames, frames[1:]):
        if len(a) and len(b) and b.index[0] <= a.index[-1]:
            raise ValueError(f"{a.attrs['path']} and {b.attrs['path']} overlap: both hold the seconds from "
                             f"{b.index[0]} to {min(a.index[-1], b.index[-1])}")


def _refuse_nul(text: str, path):
    """A NUL byte inside a cell would cut its number (50.40 read as 5.0).
    A compressed file is told as such."""
    for magic, what, tool in (("\x1f\x8b", "gzip", "gunzip"), ("BZh", "bzip2", "bunzip2"),
                              ("\xfd7zXZ\x00", "xz", "unxz"), ("PK\x03\x04", "zip", "unzip")):
        if text.startswith(magic) and (what != "bzip2" or "\x00" in text[:4096]):
            raise ValueError(f"{path}: a {what}-compressed file; decompress it first ({tool})")
    at = text.find("\x00")
    if at >= 0:
        raise ValueError(f"{path}, line {text.count(chr(10), 0, at) + 1}: a NUL byte (the file is damaged)")


# The suffixes of compressed files.
_PACKED = (".gz", ".bz2", ".xz", ".zip")


def _as_paths(paths, suffixes=()):
    """The files given: one path or many, each a file, a folder (its files
    of the given suffixes, in name order) or a glob pattern
    ('ccn/2024*/CCN*.csv'); a folder or pattern that finds none is
    refused."""
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    out = []
    for given in paths:
        p = Path(given)
        if p.is_dir():
            files = sorted(q for q in p.iterdir() if q.is_file())
            found = [q for q in files if q.suffix.lower() in suffixes]
            # (a compressed file of the kind would be a gap in the record,
            # never skipped in silence)
            packed = [q.name for q in files if q.suffix.lower() in _PACKED
                      and Path(q.stem).suffix.lower() in suffixes]
            if packed:
                raise ValueError(f"{p}: compressed files ({', '.join(packed[:3])}"
                                 + (", ..." if len(packed) > 3 else "") + "); decompress them first")
            if not found:
                raise FileNotFoundError(f"{p}: a folder without files of {', '.join(suffixes)}")
            out += found
        elif not p.exists() and any(c in str(given) for c in "*?["):
            import glob
            found = sorted(Path(q) for q in glob.glob(str(given)) if Path(q).is_file())
            if not found:
                raise FileNotFoundError(f"{given}: no file matches")
            out += found
        else:
            out.append(p)
    return out


def _refuse_negative(values, times, where):
    """A negative count or concentration is a damaged value (an undeclared
    fill value such as -9999), never a measurement."""
    neg = np.asarray(values) < 0
    if neg.any():
        i = int(np.argmax(neg.reshape(len(neg), -1).any(axis=1)))
        v = np.asarray(values)[i]
        raise ValueError(f"{where} at {times[i]} (record {i + 1}): a negative concentration "
                         f"({np.min(v):g}; a fill value the file does not declare?)")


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


def widen(values, decimals=None) -> np.ndarray:
    """A record's column as the doubles the file's text gives: a float32
    column holds decimals of ``decimals`` places, rounded back to them (the
    nearest double of each decimal, as the parser gives it); any other type
    is converted as it is."""
    x = np.asarray(values)
    if x.dtype != np.float32 or decimals is None:
        return x.astype(np.float64)
    p = 10.0 ** decimals
    return np.rint(x.astype(np.float64) * p) / p


def _keep_heap():
    """A reading worker keeps the memory it frees for the next file: without
    it, each file's arrays are mapped afresh and every page faulted in
    again, a third of the reading's time."""
    try:
        import ctypes
        libc = ctypes.CDLL("libc.so.6")
        libc.mallopt(-3, 1 << 30)  # M_MMAP_THRESHOLD: large arrays from the heap
        libc.mallopt(-1, 1 << 30)  # M_TRIM_THRESHOLD: the heap not given back between files
    except (OSError, AttributeError):
        pass


def _frame_of_blocks(blocks, names, index) -> pd.DataFrame:
    """A DataFrame of 2-D blocks (array of shape (columns, rows), their
    column names), each kept as it is (no copy), the columns in the order
    of ``names``; where pandas' block API is not at hand, the blocks side by
    side (columns grouped by block)."""
    try:
        from pandas.core.internals import BlockManager, api
        at = {n: i for i, n in enumerate(names)}
        mgr = BlockManager([api.make_block(b, placement=[at[c] for c in cols]) for b, cols in blocks],
                           [pd.Index(names), index])
        return pd.DataFrame(mgr)
    except (ImportError, TypeError, ValueError, AttributeError):
        frames = [pd.DataFrame(b.T, index=index, columns=cols, copy=False) for b, cols in blocks]
        return frames[0] if len(frames) == 1 else pd.concat(frames, axis=1, copy=False)


def _map_files(read, paths, args, workers, progress, what):
    """``read(path, *args)`` for every path, in the paths' order: in worker
    processes where the files are many and large enough to pay for them
    (``workers``: None chooses, 1 reads here), with a bar over the files
    (``progress``: None shows it on a terminal for many files). A refusal
    of any file ends the reading with that file's error."""
    import sys
    paths = list(paths)
    if workers is None:
        try:
            cores = len(os.sched_getaffinity(0))
        except AttributeError:
            cores = os.cpu_count() or 1
        size = sum(os.path.getsize(p) for p in paths)
        # (a process costs ~0.1 s to start and its record must be sent
        # back: worth it from some tens of megabytes)
        workers = min(cores, len(paths)) if len(paths) >= 4 and size > 64 * 2 ** 20 else 1
    workers = max(1, int(workers))
    show = sys.stderr.isatty() and len(paths) > 8 if progress is None else bool(progress)
    bar = None
    if show:
        try:
            from tqdm.auto import tqdm
            bar = tqdm(total=len(paths), desc=what, unit="file")
        except ImportError:
            bar = None
    try:
        if workers == 1:
            out = []
            for p in paths:
                out.append(read(p, *args))
                if bar is not None:
                    bar.update()
            return out
        import multiprocessing
        import threading
        from concurrent.futures import FIRST_EXCEPTION, ProcessPoolExecutor, wait
        # (fork is cheap, and safe where this process runs no other thread)
        ctx = multiprocessing.get_context("fork" if threading.active_count() == 1 else "forkserver")
        with ProcessPoolExecutor(workers, mp_context=ctx, initializer=_keep_heap) as ex:
            futures = [ex.submit(read, p, *args) for p in paths]
            pending = set(futures)
            try:
                while pending:
                    done, pending = wait(pending, timeout=0.5, return_when=FIRST_EXCEPTION)
                    if bar is not None:
                        bar.update(len(done))
                    for f in done:
                        if f.exception() is not None:
                            raise f.exception()
            finally:
                for f in pending:
                    f.cancel()
            return [f.result() for f in futures]
    finally:
        if bar is not None:
            bar.close()


class _Part:
    """One file's record before it joins the others: its seconds (index),
    its columns (name: array) and attrs (date_order_assumed, path and, for
    compact columns, their decimals)."""
    __slots__ = ("index", "data", "attrs")

    def __init__(self, index, data, attrs):
        self.index, self.data, self.attrs = index, data, attrs

    def __len__(self):
        return len(self.index)


def _give_back():
    """Freed pieces returned to the system (they are small, and would
    otherwise stay in the heap while the blocks grow beside it)."""
    try:
        import ctypes
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def _join(parts) -> pd.DataFrame:
    """The files' records as one frame in time order (a stable sort: a
    repeated second keeps its files' order), built a column at a time and
    each file's piece dropped once used, so that a year needs little more
    than its own size. A column that is float32 in one file and not
    representable so in another (or of other decimals) is widened to the
    doubles of every file."""
    t = np.concatenate([p.index.asi8 for p in parts])
    order = None if (len(t) < 2 or (np.diff(t) >= 0).all()) else np.argsort(t, kind="stable")
    names = []
    for p in parts:
        names += [c for c in p.data if c not in names]
    # each column's type: the files' own where they agree (whole numbers
    # widest of theirs, float32 of one number of places), else doubles
    kind, decimals = {}, {}
    for c in names:
        types = {p.data[c].dtype if c in p.data else np.dtype(np.float64) for p in parts}
        places = {p.attrs.get("decimals", {}).get(c) for p in parts if c in p.data and p.data[c].dtype == np.float32}
        if all(t.kind == "u" for t in types):
            kind[c] = np.result_type(*types)
        elif all(t.kind == "u" or t == np.float32 for t in types) and len(places) <= 1:
            # (float32 of one rule: decimals of so many places, or (None)
            # the float32 values themselves, as a netCDF file holds them)
            kind[c] = np.dtype(np.float32)
            if places and next(iter(places)) is not None:
                decimals[c] = places.pop()
        else:
            kind[c] = np.dtype(np.float64)
    index = pd.DatetimeIndex(t if order is None else t[order], name="time")
    del t
    # one block of each type, filled a column at a time, each file's piece
    # dropped once placed (a year needs little more than its own size)
    groups = {}
    for c in names:
        groups.setdefault(kind[c], []).append(c)
    frames = []
    for dtype, cols in groups.items():
        block = np.empty((len(cols), len(index)), dtype)
        for i, c in enumerate(cols):
            pieces = [p.data.pop(c, None) for p in parts]
            pieces = [np.full(len(p.index), np.nan) if x is None
                      else widen(x, p.attrs.get("decimals", {}).get(c)) if dtype == np.float64 else x
                      for p, x in zip(parts, pieces)]
            if order is None:
                np.concatenate(pieces, out=block[i], casting="unsafe")
            else:
                np.take(np.concatenate(pieces).astype(dtype, copy=False), order, out=block[i])
            del pieces
            _give_back()
        frames.append((block, cols))
    df = _frame_of_blocks(frames, names, index)
    if decimals or any("decimals" in p.attrs for p in parts):
        df.attrs["decimals"] = decimals
    return df
