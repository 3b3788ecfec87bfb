"""The instruments' command line: python3 -m ccnmodel.instruments."""
from __future__ import annotations

import argparse
import glob
import os
import sys
from pathlib import Path

import numpy as np
import pandas as pd

from .io.arm import read_arm_ccn
from .io.ccnc import RECORD_COLUMNS, read_ccnc
from .io.smps import read_smps
from .qc import CHECKS, stages
from .runs import to_runs
from .uncertainty import (
    COUNTER_SIZING_UM, DP_SIZING, FLOW_ACCURACY, KAPPA_REL, PRESSURE_ACCURACY, SS_UNCALIBRATED,
)
from .campaign_folder import HOW, _campaign, _inside, _not_campaigns, _reason


class _Terminated(KeyboardInterrupt):
    """SIGTERM, turned into an interrupt so that the same clean-up runs."""


def main(argv=None, executor=None):
    """The command line; exits 130 on Ctrl-C and 143 on SIGTERM, with one
    line and no traceback (a campaign's finished runs kept for --resume,
    a folder with none removed). ``executor``: with --run, any
    concurrent.futures executor whose tasks run the batch's chunks."""
    import signal

    def terminate(signum, frame):
        raise _Terminated()

    try:
        before = signal.signal(signal.SIGTERM, terminate)
    except ValueError:  # (not the main thread: SIGTERM is left as it is)
        before = None
    try:
        return _main(argv, executor)
    except KeyboardInterrupt as e:
        term = isinstance(e, _Terminated)
        kept = getattr(e, "kept", None)
        what = f"the finished runs are kept in {kept}: the same command with --resume goes on from them" if kept \
            else "nothing was written"
        print(f"{'terminated' if term else 'interrupted'}: stopped; {what}", file=sys.stderr)
        return 143 if term else 130
    finally:
        if before is not None:
            signal.signal(signal.SIGTERM, before)


def _what(args):
    """The command's arguments without those of how it runs."""
    valued = tuple("--" + k.replace("_", "-") for k, v in HOW.items() if v)
    flags = tuple("--" + k.replace("_", "-") for k, v in HOW.items() if not v)
    out, skip = [], False
    for x in args:
        if skip:
            skip = False
        elif x in valued:
            skip = True
        elif x not in flags and not x.startswith(tuple(f + "=" for f in valued)):
            out.append(x)
    return out


def _main(argv=None, executor=None):
    ap = argparse.ArgumentParser(
        prog="python3 -m ccnmodel.instruments",
        description="From the CCN counter's 1 Hz files and an SMPS export to a run file: stages, quality checks, "
                    "averages, sections; with --run the whole campaign, alphas with their bounds.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="writes: -o FILE.inp (or .ion) the run file; with --run, in the folder -o: results.nc (every "
               "variable\n  in docs/outputs.md), report.html, campaign.inp, GrowthModelInputs.dat, settings.inp, "
               "campaign.unc,\n  campaign.res, .log, .alu, .alb, .roots, .ccnmodel-campaign; --figures DIR: the "
               "record's figure.\n"
               "docs: docs/instruments.md (this command), docs/outputs.md, docs/uncertainty.md, "
               "docs/narrow-alpha.md,\n  docs/calibration.md, docs/accuracy.md, docs/campaigns.md, "
               "docs/python.md, docs/command-line.md")
    ap.add_argument("ccn_files", nargs="+", help="the counter's CSV files (or ARM netCDF files)")
    ap.add_argument("--smps", required=True, help="SMPS export (text, row or column orientation) or netCDF")
    ap.add_argument("--kappa", type=float, required=True, help="hygroscopicity of every section")
    ap.add_argument("--calibration", help="calibration side file (*.cal): runs by Tmax carried to the wall")
    ap.add_argument("--column", choices=["A", "B"], help="the column of a two-column counter")
    ap.add_argument("--date-order", default=None, choices=["mdy", "dmy", "ymd"],
                    help="order of the dates in the files (the writing PC's locale); default: inferred from "
                         "each file, mdy where it cannot tell (and said)")
    ap.add_argument("--all-columns", action="store_true",
                    help="keep every column of the counter's files (default: those the stages use, whose medians "
                         "results.nc gives; the others cost memory in long records)")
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
    ap.add_argument("--threads", type=int, help="with --run: threads of each chunk's process (default 1)")
    ap.add_argument("--shards", type=int, default=1,
                    help="with --run: chunks run at once (default: as many as the cores allow at --threads each)")
    ap.add_argument("--scheduler", help="with --run: address of a running Dask scheduler whose workers run the chunks")
    ap.add_argument("--force", action="store_true", help="with --run: replace a campaign already in the folder")
    ap.add_argument("--chunk-runs", type=int, default=8,
                    help="with --run: runs per chunk of the batch, each chunk's results kept as it ends (default 8; "
                         "a stop costs at most the unfinished chunks)")
    ap.add_argument("--resume", action="store_true",
                    help="with --run: go on with the unfinished campaign of the folder (NAME.partial beside it, left "
                         "by a kill, a crash or Ctrl-C): only the runs not yet done are computed; refused where the "
                         "inputs or options differ")
    ap.add_argument("--budget", action="store_true",
                    help="with --run (its default): a budget of all six inputs, each run's own uncertainties "
                         "(their sources written beside the options) in campaign.unc, and each range told "
                         "one-sided where the diameter is flat beyond a bound (ONESIDE=T)")
    ap.add_argument("--no-budget", action="store_true",
                    help="with --run: the fits alone, without the budget (faster; alphas without error bars)")
    ap.add_argument("--sizing-um", type=float,
                    help="for the budget: the counter's sizing uncertainty, um (default: the calibrated sizing "
                         "scale's with a --calibration that carries the reference's droplets, else "
                         f"{COUNTER_SIZING_UM}, the programme's instrument handbook)")
    ap.add_argument("--ss-err", type=float,
                    help="for the budget: relative uncertainty of every run's supersaturation (default: from the "
                         f"calibration's bounds with --calibration, else {SS_UNCALIBRATED})")
    ap.add_argument("--flow-accuracy", type=float,
                    help="for the budget: relative accuracy of the flow meters, combined with each stage's own "
                         f"variation (default {FLOW_ACCURACY})")
    ap.add_argument("--pressure-accuracy", type=float,
                    help="for the budget: relative accuracy of the pressure sensor, combined with each stage's own "
                         f"variation (default {PRESSURE_ACCURACY})")
    ap.add_argument("--dp-err", type=float,
                    help=f"for the budget: relative uncertainty of the dry diameters (default {DP_SIZING}, the "
                         "mobility spectrometers' PSL check)")
    ap.add_argument("--kappa-err", type=float,
                    help=f"for the budget: relative uncertainty of kappa (default {KAPPA_REL})")
    a = ap.parse_args(argv)
    # the budget's flags: (flag, default; None: from the calibration or SS_UNCALIBRATED)
    budget_flags = [("--sizing-um", None), ("--ss-err", None), ("--flow-accuracy", FLOW_ACCURACY),
                    ("--pressure-accuracy", PRESSURE_ACCURACY), ("--dp-err", DP_SIZING), ("--kappa-err", KAPPA_REL)]
    given = [f for f, _ in budget_flags if getattr(a, f[2:].replace("-", "_")) is not None]
    if a.budget and a.no_budget:
        ap.error("--budget and --no-budget: one or the other")
    if a.no_budget and not a.run:
        ap.error("--no-budget goes with --run")
    if given and (a.no_budget or not (a.budget or a.run)):
        ap.error(f"{', '.join(given)}: go with the budget (--run, without --no-budget)")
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
        # the campaign is built beside its folder and moved into place: never
        # the working folder, one holding it, or the folder its figures go to
        if _inside(Path.cwd(), campaign_dir):
            ap.error(f"-o {a.output}: the campaign's folder holds the working folder; give a folder of its own")
        if a.figures and (_inside(Path(a.figures), campaign_dir) or
                          _inside(Path(a.figures), campaign_dir.parent / (campaign_dir.name + ".partial"))):
            ap.error(f"--figures {a.figures}: inside the campaign's folder, which the campaign replaces; "
                     "give another folder")
        if campaign_dir.is_dir() and any(campaign_dir.iterdir()) and not (a.force or a.resume):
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
        if a.shards < 1 or (a.threads is not None and a.threads < 1) or a.chunk_runs < 1:
            ap.error("--shards, --threads and --chunk-runs: at least 1")
        for f in (a.options, a.settings):
            if f and not Path(f).is_file():
                ap.error(f"{f}: no such file")
    if a.run:
        a.budget = not a.no_budget  # the budget by default: an alpha is published with its error bar
    elif any((a.options, a.settings, a.scheduler, a.force, a.resume, a.threads, a.shards != 1, a.budget,
              a.chunk_runs != 8)):
        ap.error("--options, --settings, --threads, --shards, --chunk-runs, --scheduler, --budget, --force and "
                 "--resume go with --run")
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
        # (a folder holds the one kind or the other)
        # (a quoted glob is the readers' to expand: its files tell the kind)
        files = [q for p in a.ccn_files
                 for q in (sorted(Path(p).iterdir()) if Path(p).is_dir() else
                           [Path(x) for x in sorted(glob.glob(p))] if glob.has_magic(p) and not Path(p).exists()
                           else [Path(p)])]
        found = [q for q in files if q.is_file()]
        # (ARM streams when the files given are netCDF and none is the
        # counter's CSV: a folder's README is neither)
        nc = any(q.suffix.lower() in (".nc", ".cdf") for q in found) and \
            not any(q.suffix.lower() == ".csv" for q in found)
        if a.sample_flow is not None and not nc:
            ap.error("--sample-flow goes with ARM streams (.nc) whose bins are count rates")
        # (the columns the stages use, each in the smallest exact type: a
        # station's year in ~2 GB; --all-columns keeps the others too)
        ccn = read_arm_ccn(a.ccn_files, sample_flow_ccm=a.sample_flow, compact=True) if nc else \
            read_ccnc(a.ccn_files, column=a.column, date_order=a.date_order, compact=True,
                      columns=None if a.all_columns else RECORD_COLUMNS)
        if ccn.attrs.get("date_order_assumed"):
            print("the counter's dates' order cannot be told from its files; read as mdy (--date-order sets it)")
        smps = read_smps(a.smps, date_order=a.date_order)
        if smps.attrs.get("date_order_assumed"):
            print(f"{a.smps}: the dates' order cannot be told from the file; read as "
                  f"{smps.attrs['date_order']} (--date-order sets it)")
        nbins = sum(1 for c in ccn.columns if str(c).startswith("bin_"))
        if edges is not None and len(edges) < nbins + 1:
            raise ValueError(f"{a.bins}: {len(edges)} bin limits for the counter's {nbins} bins")
        st = stages(ccn, settle_s=a.settle, cut_um=a.cut, edges_um=edges)
        cal = None
        if a.calibration:
            from .calibration import read_calibration
            cal = read_calibration(a.calibration)
        runs = to_runs(st, smps, a.kappa, calibration=cal, mode=mode, alpha=a.alpha, max_sections=a.max_sections,
                       keep_faulty=a.keep_faulty_scans)
    except ValueError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    except OSError as e:  # a file missing, unreadable, or a folder where a file was named
        where = e.filename if e.filename is not None else ""
        print(f"error: {where}: {e.strerror}" if where and e.strerror else f"error: {e}", file=sys.stderr)
        return 1
    cols = ["stage", "start", "end", "seconds", "seconds_kept", "ss_set_pct", "ccn_cm3", "ccn_instrument_cm3",
            "davg_um", "sig_um", "davg_se_um"]
    with pd.option_context("display.width", 160, "display.max_columns", 20):
        print(st[[c for c in cols if c in st.columns]].to_string(index=False, float_format=lambda x: f"{x:.4g}"))
    print()
    print(f"{int(st['seconds'].sum())} seconds in {len(st)} stages, {int(st['seconds_kept'].sum())} kept; dropped: "
          + ", ".join(f"{n} {int(st['dropped_' + n].sum())}" for n in CHECKS))
    gaps = st.attrs.get("gaps")
    if gaps is not None and len(gaps):
        print(f"{len(gaps)} gaps in the record, {int(gaps['seconds'].sum())} seconds missing (the longest from "
              f"{gaps.loc[gaps['seconds'].idxmax(), 'before']}): each ends a stage")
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
        # (without the options of how it runs, which do not change a number:
        # a resumed campaign's report, or one run on a cluster, is the same,
        # byte for byte)
        command = "python3 -m ccnmodel.instruments " + shlex.join(
            _what(sys.argv[1:] if argv is None else list(argv)))
        return _campaign(a, campaign_dir, out, st, runs, title, edges, ccn, command, cal, executor)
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
