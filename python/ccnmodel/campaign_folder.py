"""The campaign in one command, as a function: the folder built beside its place (NAME.partial) and
moved in whole, its list of files, the state a resumed campaign is checked against, and the steps'
error handling."""
from __future__ import annotations

import json
import os
import sys
import threading
from pathlib import Path

from .netcdf import _campaign_netcdf
from .uncertainty import UNC_KEYS, campaign_uncertainties, unc_text


# The options the campaign command chooses, each with its reason (written
# as comments above it).
CAMPAIGN_OPTIONS = [
    ("The model's droplets seen through the counter's bins, as the counter reports its mean diameter "
     "(without it the fit is off by up to 65 % where droplets straddle a bin)", "OPCFIT=T"),
    ("Fits converged to the solution of the model's equations, every alpha that meets the observation found "
     "(PREFIX.roots), with the fast growth", "ACCURATE=T"),
    ("The simulated spectrum beside each result, for the closure with the counter's", "SAVEOPC=T"),
]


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
    from .calibration import calibrated_scale
    scale = calibrated_scale(cal) if cal is not None else None
    if scale is not None:
        lines += [f"* The counter's sizing scale from the calibration's reference droplets "
                  f"({Path(a.calibration).name}; "
                  f"the reference's alpha assumed as its ALPHAREF= said)", f"OPCSCALE={scale:.5f}"]
    if a.budget and runfile.suffix == ".inp":
        unc = campaign_uncertainties(runs, calibration=cal, sizing_um=a.sizing_um, ss_err=a.ss_err,
                                     flow_accuracy=a.flow_accuracy, pressure_accuracy=a.pressure_accuracy,
                                     dp_err=a.dp_err, kappa_err=a.kappa_err)
        _write_text_whole(runfile.with_suffix(".unc"), unc_text(unc))
        lines += [f"* The budget: each run's relative uncertainties are in {runfile.with_suffix('.unc').name} "
                  "(a '-' keeps the value of these options). Where they come from:"]
        lines += [f"*   {k}: {unc.attrs['sources'][k]}" for k in UNC_KEYS]
        lines += ["* A range is told one-sided where its bound is the search's limit, or where beyond it the "
                  "predicted diameter moves less than the observation's own uncertainty (alpha > lo)", "ONESIDE=T"]
    else:
        unc = None
    if a.options:
        lines += [f"* Your options ({Path(a.options).name})"] + Path(a.options).read_text(
            encoding="latin-1").splitlines()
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


# Every campaign's folder holds this file: the list of the files the
# campaign wrote. --force replaces a folder only where it lists every file.
CAMPAIGN_MARKER = ".ccnmodel-campaign"


MADE_WITH = "# made with: "


def _made_with(arguments):
    """The arguments a campaign was made with, as its list keeps them: those
    that shape it, its own folder left out (a campaign moved or copied is
    the same campaign)."""
    return {k: v for k, v in arguments.items() if k != "output"}


def _write_marker(folder: Path, arguments=None):
    names = sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*")
                   if not p.is_dir() and p.name not in (RESUME_STATE, PARTIAL_MARKER))
    (folder / CAMPAIGN_MARKER).write_text(
        "# the files this campaign of ccnmodel wrote; --force replaces the folder only while it holds no other\n"
        + (MADE_WITH + json.dumps(_made_with(arguments), sort_keys=True) + "\n" if arguments else "")
        + "".join(n + "\n" for n in names), encoding="utf-8")


def _marker_arguments(folder: Path):
    """The arguments a complete campaign's list says it was made with (None:
    not told, as by a campaign of an earlier version)."""
    try:
        for line in (folder / CAMPAIGN_MARKER).read_text(encoding="utf-8").splitlines():
            if line.startswith(MADE_WITH):
                return json.loads(line[len(MADE_WITH):])
    except (OSError, ValueError):
        pass
    return None


def _not_campaigns(folder: Path, also=()):
    """The first file (or folder entry) of `folder` that its campaign did
    not write, None where every one is the campaign's (or among ``also``);
    a folder without the campaign's list holds no campaign."""
    marker = folder / CAMPAIGN_MARKER
    if not marker.is_file():
        # (no campaign here: the first entry tells, without walking a tree
        # that may be a home folder's)
        first = next((p.name for p in sorted(folder.iterdir()) if p.name != CAMPAIGN_MARKER), None)
        return first if first is not None else CAMPAIGN_MARKER + " (missing)"
    # every file, every link (to a folder too: never followed) and every
    # empty folder: a campaign writes files only, and leaves no folder empty
    entries = []
    for top, dirs, files in os.walk(folder, followlinks=False):
        here = Path(top)
        for name in files:
            entries.append((here / name).relative_to(folder).as_posix())
        for name in dirs:
            p = here / name
            if p.is_symlink() or not any(p.iterdir()):
                entries.append(p.relative_to(folder).as_posix())
    entries.sort()
    try:
        listed = set(marker.read_text(encoding="utf-8").splitlines()) if marker.is_file() else None
    except (OSError, UnicodeDecodeError):
        listed = None
    if listed is None:
        return next((e for e in entries if e != CAMPAIGN_MARKER), CAMPAIGN_MARKER + " (missing)")
    return next((e for e in entries if e != CAMPAIGN_MARKER and e not in listed and e not in also), None)


def _inside(path: Path, folder: Path) -> bool:
    try:
        return path.resolve().is_relative_to(folder.resolve())
    except OSError:
        return False


def _reason(e: OSError) -> str:
    """An operating system error as one line: its path and its reason."""
    where = e.filename if e.filename is not None else ""
    return f"{where}: {e.strerror}" if where and e.strerror else str(e)


# An unfinished campaign's folder (beside the campaign's own, NAME.partial)
# holds this file: what the campaign was started from, so that --resume
# goes on only with the same inputs and options, and names what differs.
RESUME_STATE = ".ccnmodel-resume"
# Written as the command makes its partial folder: only a folder holding it
# is the command's own, to be made afresh or resumed; a user's folder of the
# same name is never touched, whatever it holds.
PARTIAL_MARKER = ".ccnmodel-partial"

# The command's options of how a campaign runs, not of what it computes
# (True: it takes a value): left out of its fingerprint and of the command
# its report names.
HOW = {"resume": False, "force": False, "threads": True, "shards": True, "scheduler": True, "chunk_runs": True,
       "figures": True}


def _fingerprint(a, inputs):
    """The arguments that shape the campaign (file names resolved) and each
    input file's size and modification time."""
    args = {}
    for k, v in sorted(vars(a).items()):
        if k in HOW:
            continue
        if k == "ccn_files":
            v = [str(Path(x).resolve()) for x in v]
        elif k in ("smps", "bins", "calibration", "options", "settings", "output") and v is not None:
            v = str(Path(v).resolve())
        args[k] = v
    files = []
    for f in inputs:
        st = os.stat(f)
        files.append([str(Path(f).resolve()), st.st_size, st.st_mtime_ns])
    return {"arguments": args, "inputs": files}


def _differences(then, now):
    """What differs between an unfinished campaign's start and this one, in
    words; empty where nothing does."""
    out = []
    for k in sorted(set(then["arguments"]) | set(now["arguments"])):
        x, y = then["arguments"].get(k), now["arguments"].get(k)
        if x != y:
            flag = "the counter's files" if k == "ccn_files" else "--" + k.replace("_", "-")
            out.append(f"{flag}: {x!r} then, {y!r} now")
    return out


def _changed_inputs(then, now):
    t = {f: (size, mtime) for f, size, mtime in then["inputs"]}
    return [f for f, size, mtime in now["inputs"] if f in t and t[f] != (size, mtime)]


def _sha256(path: Path) -> str:
    import hashlib
    return hashlib.sha256(path.read_bytes()).hexdigest()


def _made(work: Path, runfile: Path):
    """The SHA-256 of each file written before the batch (a resumed campaign
    must make them the same from its inputs)."""
    return {n: _sha256(work / n) for n in sorted(_before_batch(runfile)) if (work / n).is_file()}


def _inputs(a):
    """Every input file of the campaign (the counter's folders and patterns
    expanded)."""
    from .io.text import _as_paths
    return _as_paths(a.ccn_files, (".csv", ".nc", ".cdf")) + [Path(a.smps)] + [
        Path(f) for f in (a.bins, a.calibration, a.options, a.settings) if f]


def _workers():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _campaign(a, campaign_dir: Path, runfile: Path, st, runs, title, edges, ccn, command, cal, executor=None):
    """The campaign in NAME.partial beside campaign_dir, moved into place once
    every step is done. The batch runs in chunks whose files stay there:
    a stop anywhere (a kill, a crash, Ctrl-C) leaves the chunks finished,
    and --resume goes on from them. A failing step says which and where its
    files are; a rerun with --force replaces the old campaign whole, never
    half."""
    import shutil
    campaign_dir = campaign_dir.resolve()
    work = campaign_dir.parent / (campaign_dir.name + ".partial")
    now = _fingerprint(a, _inputs(a))
    state = None
    if work.is_symlink() or (work.exists() and not work.is_dir()):
        print(f"error: {work} is in the way and is not a campaign's folder; move it", file=sys.stderr)
        return 1
    if work.exists():
        busy = _lock(work)
        if busy is None:
            print(f"error: another campaign command is at work in {work}", file=sys.stderr)
            return 1
        os.close(busy)
        # (a temporary of the command's own state or list, left by a kill
        # as it was written, is no user's: it goes)
        for p in list(work.glob(RESUME_STATE + ".*")) + list(work.glob(CAMPAIGN_MARKER + ".*")):
            p.unlink(missing_ok=True)
        kind, state = _partial(work, runfile)
        if kind == "foreign":
            print(f"error: {work} is in the way and holds no unfinished campaign; move it", file=sys.stderr)
            return 1
        if kind in ("finished", "unfinished") and not a.resume and not a.force:
            what = "a finished campaign not yet in place: --resume moves it" if kind == "finished" else \
                "an unfinished campaign: --resume goes on with it"
            print(f"error: {work} holds {what}, --force starts afresh", file=sys.stderr)
            return 1
        if kind == "finished" and a.resume:
            # (stopped as it was moved into place: only the move is left,
            # where it was made as this command would make it)
            diff = _differences(state, now) + [f"{f} changed since" for f in _changed_inputs(state, now)] \
                if state else []
            if diff and not a.force:
                print(f"error: the finished campaign in {work} was made otherwise: " + "; ".join(diff)
                      + " (--force starts afresh)", file=sys.stderr)
                return 1
            if not diff:
                return _move_into_place(a, campaign_dir, work, state or {}, runfile, len(runs), None)
            kind = "begun"  # (made otherwise, and --force given: afresh)
        if kind != "unfinished" or not a.resume:
            # (a campaign stopped before its batch began, or started afresh)
            shutil.rmtree(work)
            state = None
        else:
            diff = _differences(state, now)
            if diff:
                print(f"error: the unfinished campaign in {work} was started otherwise: " + "; ".join(diff)
                      + " (--force starts afresh)", file=sys.stderr)
                return 1
            from .chunks import _runs_done
            done = _runs_done(work / runfile.name, state["chunks"], len(runs), running=False)
            print(f"going on with the unfinished campaign in {work}: {done} of {len(runs)} runs done")
    elif a.resume and campaign_dir.is_dir() and (campaign_dir / CAMPAIGN_MARKER).is_file() \
            and _not_campaigns(campaign_dir) is None:
        made = _marker_arguments(campaign_dir)
        diff = _differences({"arguments": made}, {"arguments": _made_with(now["arguments"])}) \
            if made is not None else []
        if not diff:
            print(f"the campaign in {campaign_dir} is complete: nothing to resume"
                  + (" (it is kept: --force without --resume starts it afresh)" if a.force else ""))
            return 0
        if not a.force:
            print(f"error: the complete campaign in {campaign_dir} was made otherwise: " + "; ".join(diff)
                  + " (--force starts afresh)", file=sys.stderr)
            return 1
        print(f"the complete campaign in {campaign_dir} was made otherwise: " + "; ".join(diff)
              + "; --force: starting afresh")
    elif a.resume:
        print(f"no unfinished campaign of {campaign_dir}: starting it")
    try:
        work.mkdir(parents=True, exist_ok=True)
        (work / PARTIAL_MARKER).touch()
    except OSError as e:
        print(f"error: cannot make the campaign's folder {work}: {_reason(e)}", file=sys.stderr)
        return 1
    held = _lock(work)
    if held is None:
        print(f"error: another campaign command is at work in {work}", file=sys.stderr)
        return 1
    runfile = work / runfile.name
    try:
        return _campaign_in(a, campaign_dir, work, runfile, st, runs, title, edges, ccn, command, cal, state, now,
                            executor)
    except KeyboardInterrupt as e:
        # (the batch's processes are stopped by then; the chunks finished
        # stay for --resume, as do the collected results once the chunks
        # are gone; a folder with neither is removed)
        if any(work.glob(f"{runfile.stem}.shard-*")) or runfile.with_suffix(".res").exists() \
                or (work / CAMPAIGN_MARKER).exists():
            e.kept = str(work)
        else:
            shutil.rmtree(work, ignore_errors=True)
        raise
    finally:
        os.close(held)


def _lock(folder: Path):
    """The folder locked for this process (a file descriptor; the kernel
    lets it go when the process ends, however), None where another holds
    it: two commands never work in one campaign's folder."""
    import fcntl
    fd = os.open(folder, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return None
    return fd


def _campaign_in(a, campaign_dir, work, runfile, st, runs, title, edges, ccn, command, cal, state, now, executor):
    import tempfile
    from .campaign import RunError, collect
    from .chunks import chunk_count, run_chunks
    step = "writing the run, options and settings files"
    try:
        if state is None:
            unc = _campaign_files(a, work, runfile, runs, title, edges, cal)
            state = dict(now, chunks=chunk_count(len(runs), a.chunk_runs), made=_made(work, runfile),
                         force=bool(a.force))
            _write_state(work, state)
        else:
            # a resumed campaign: its files made again from the inputs, beside,
            # and compared with those it was started with
            with tempfile.TemporaryDirectory(dir=work.parent) as tmp:
                again = Path(tmp) / runfile.name
                unc = _campaign_files(a, Path(tmp), again, runs, title, edges, cal)
                made = _made(Path(tmp), again)
            if made != state["made"]:
                names = sorted(k for k in set(made) | set(state["made"]) if made.get(k) != state["made"].get(k))
                changed = _changed_inputs(state, now)
                print(f"error: the unfinished campaign in {work} was started from other inputs: "
                      f"{', '.join(names)} would differ" + (f" ({', '.join(changed)} changed since)" if changed else "")
                      + " (--force starts afresh)", file=sys.stderr)
                return 1
        step = "running the batch"
        client = None
        if executor is None and a.scheduler:
            import distributed
            client = distributed.Client(a.scheduler)
            executor = client.get_executor()
        try:
            if a.shards > 1 or executor is not None:
                parallel, threads = a.shards, a.threads or 1
            else:
                threads = a.threads or 1
                parallel = max(1, _workers() // threads)
            run_chunks(runfile, state["chunks"], threads=threads, parallel=parallel, executor=executor)
        finally:
            if client is not None:
                client.close()
        results = collect(runfile, [p for p in sorted(work.iterdir()) if p.is_file()])
        step = "writing results.nc"
        from .report import _sha256, write_report
        inputs = _inputs(a)
        checksums = [_sha256(p) for p in inputs]  # (a year's files: read once, for both)
        _campaign_netcdf(work, results, st, runs, unc, list(zip(inputs, checksums)))
        step = "writing report.html"
        from .campaign import find_executable
        import matplotlib
        matplotlib.use("Agg")
        with _REPORT_LOCK:
            write_report(work / "report.html", ccn=ccn, stages=st, runs=runs, results=results, command=command,
                         inputs=inputs, options_text=(work / "GrowthModelInputs.dat").read_text(encoding="latin-1"),
                         executable=find_executable(None), uncertainties=unc, checksums=checksums)
        step = "writing the campaign's list of files"
        # (the chunks go, then the list is written, then the state: a stop
        # between any two leaves a folder that --resume finishes)
        from .chunks import remove_chunks
        remove_chunks(runfile, state["chunks"])
        _write_marker(work, state.get("arguments"))
    except (ValueError, RunError, ImportError) as e:
        print(f"error: {step}: {e}", file=sys.stderr)
        print(f"what was written is in {work}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"error: {step}: {_reason(e)}", file=sys.stderr)
        print(f"what was written is in {work}", file=sys.stderr)
        return 1
    n = len(results.results) if results.results is not None else 0
    return _move_into_place(a, campaign_dir, work, state, runfile, len(runs), n)


def _move_into_place(a, campaign_dir, work, state, runfile, runs, fitted):
    """The finished campaign moved from its partial folder into place (an
    old campaign replaced where --force was given when it began or now)."""
    import shutil
    import tempfile
    (work / RESUME_STATE).unlink(missing_ok=True)
    (work / PARTIAL_MARKER).unlink(missing_ok=True)
    try:
        if campaign_dir.is_dir() and not campaign_dir.is_symlink() and not any(campaign_dir.iterdir()):
            campaign_dir.rmdir()  # an empty folder given as the campaign's: it takes its place
        if campaign_dir.exists():
            if not (state.get("force") or a.force) or _not_campaigns(campaign_dir) is not None:
                print(f"error: {campaign_dir} holds files already; the new campaign is in {work}", file=sys.stderr)
                return 1
            old = Path(tempfile.mkdtemp(prefix=campaign_dir.name + ".old-", dir=campaign_dir.parent))
            try:
                campaign_dir.rename(old / campaign_dir.name)
            except OSError:
                old.rmdir()  # (nothing was moved: no empty folder is left beside it)
                raise
            work.rename(campaign_dir)
            shutil.rmtree(old)
        else:
            work.rename(campaign_dir)
    except OSError as e:
        print(f"error: moving the campaign into {campaign_dir}: {_reason(e)}", file=sys.stderr)
        print(f"the new campaign is in {work}", file=sys.stderr)
        return 1
    if fitted is None:
        from .readers import read_results
        res = campaign_dir / runfile.with_suffix(".res").name
        fitted = len(read_results(res)) if res.exists() else 0
    print(f"{runs} runs, {fitted} fitted; the campaign is in {campaign_dir}: {runfile.name}, results.nc, "
          "report.html, GrowthModelInputs.dat, settings.inp and the program's files")
    return 0


# The files a campaign writes before its batch (a folder holding only
# these was stopped before its batch began).
def _before_batch(runfile: Path):
    return {runfile.name, runfile.with_suffix(".unc").name, "GrowthModelInputs.dat", "settings.inp", "opc_bins.txt"}


def _partial(work: Path, runfile: Path):
    """What a partial folder holds: ("unfinished", state) a campaign that
    --resume goes on with, ("finished", state or None) one stopped as it
    was moved into place, ("begun", None) one stopped before its state was
    written, ("foreign", None) anything else."""
    state = None
    try:
        state = json.loads((work / RESUME_STATE).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        state = None
    if not (work / PARTIAL_MARKER).is_file():
        return "foreign", None
    if (work / CAMPAIGN_MARKER).is_file() and _not_campaigns(work, also=(RESUME_STATE, PARTIAL_MARKER)) is None:
        return "finished", state
    if state is not None:
        return "unfinished", state
    names = {p.relative_to(work).as_posix() for p in work.rglob("*") if not p.is_dir()} - {PARTIAL_MARKER}
    # (file names of a temporary write in progress end in a random suffix)
    made = _before_batch(runfile)
    if all(n in made or any(n.startswith(m + ".") for m in made) for n in names):
        return "begun", None
    return "foreign", None


def _write_state(work: Path, state):
    from .campaign import _write_text_whole
    _write_text_whole(work / RESUME_STATE, json.dumps(state, indent=1) + "\n")


# (pyplot is not thread-safe: campaigns run side by side draw one at a time)
_REPORT_LOCK = threading.Lock()
