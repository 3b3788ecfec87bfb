"""The campaign in one command, as a function: the folder built beside its place and moved in
whole, its list of files, and the steps' error handling."""
from __future__ import annotations

import sys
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
