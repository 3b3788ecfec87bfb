#!/usr/bin/env python3
"""The accurate path (ACCURATE=T) against the tight solution of the same
equations, and its cost against the default path's fits, in one build and one call.

Accuracy: every fitted alpha and every six-key budget bound of ACCURATE=T
against the default (bisection) search with FITTOL=1e-6 (the tight
solution), on the alpha example, bench/fastfit/other.inp (other flows and
pressures) and bench/accurate/roundtrip.inp (supersaturations 0.1 to 1 %,
alphas 0.01 to 0.9), with depletion on and, for the plain fits, off; the
round trip: roundtrip.inp, made by growth runs with ACCURATE=T at known
alphas, fitted back with ACCURATE=T.

Where the observation is met by several alphas, the comparison holds at
the same root: a run whose fit differs from the tight one by more than 2 %
is fitted again tightly (the fast search at FITTOL=1e-6) within 20 % of the
accurate fit. Roots: bench/roots/roots.inp (growth-made where the mean
diameter is not monotonic in alpha) fitted back with ACCURATE=T: the chosen
root within 2 % of the alpha that made the observation, flagged where
several roots were found.

Cost (medians of paired repeats, each repeat timing its batches back to
back): plain fits with ACCURATE=T at one thread, and the six-key budget with
ACCURATE=T at two threads, each over the default path's plain fits at one thread;
with --baseline EXE (the accurate path before the roots scan, commit
25fb449), the plain fits with ACCURATE=T over that executable's.
Every batch runs with FASTGRW=T and --independent, as the tight solution does.

Usage: bench_accurate.py EXE [--repeats N] [--quick] [--baseline EXE]"""
import argparse
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

root = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(root / "python"))
import ccnmodel  # noqa: E402

BATCHES = {  # name: (folder, run file)
    "alpha example": (root / "examples" / "alpha", "observed.inp"),
    "other flows": (root / "bench" / "fastfit", "other.inp"),
    "0.1-1 % SS": (root / "bench" / "accurate", "roundtrip.inp"),
    "roots": (root / "bench" / "roots", "roots.inp"),
}
SIX = dict(SSERR=0.05, QERR=0.02, PERR=0.01, DPERR=0.03, KAPERR=0.1, DAVGERR=0.01)
TIGHT = dict(ACCURATE=False, FASTGRW=True, FITTOL=1e-6)
DEFAULT = dict(ACCURATE=False, FASTGRW=True)
ACCURATE = dict(ACCURATE=True)
TARGETS = dict(fit=0.2, bound=0.5, roundtrip=1.0, plain=0.6, budget=1.8, root=2.0, scan=1.3)


def run(tmp, batch, options, threads=1, only=None, exe=None, edit=None):
    """Runs a batch (only: that run alone, edit(line) its record) in a fresh
    folder: (seconds, results, budget or None)."""
    folder, runfile = BATCHES[batch]
    work = Path(tmp) / "run"
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(folder, work)
    if only is not None:
        lines = (work / runfile).read_text().splitlines()
        keep = lines[:2] + [ln for ln in lines[2:] if ln.split()[0] == str(only)]
        if edit is not None:  # that run with its inputs moved
            keep = keep[:2] + [edit(ln) for ln in keep[2:]]
        (work / runfile).write_text("\n".join(keep) + "\n")
    ccnmodel.write_options(work, **options)
    t0 = time.perf_counter()
    p = subprocess.run([exe or EXE, "--threads", str(threads), "--independent", runfile], cwd=work,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit(f"bench_accurate: {batch} with {options} failed: {p.stderr.strip()}")
    prefix = work / Path(runfile).stem
    if not prefix.with_suffix(".res").exists():  # every run failed
        return seconds, None, None
    res = ccnmodel.read_results(prefix.with_suffix(".res"))
    alb = prefix.with_suffix(".alb")
    return seconds, res, ccnmodel.read_budget(alb) if alb.exists() else None


def rel(a, b):
    return 100.0 * abs(a - b) / abs(b)


def made_alphas(batch):
    folder, runfile = BATCHES[batch]
    title = (folder / runfile).read_text().splitlines()[0]
    return [float(x) for x in re.findall(r"[0-9.]+", title.split("alphas", 1)[1])]


def same_root(tmp, batch, res, ref, extra):
    """The tight fits, each at the accurate fit's root: runs more than 2 %
    apart are fitted again tightly within 20 % of the accurate fit."""
    ref = ref.copy()
    moved = []
    for i, (r, a, b) in enumerate(zip(res["run"], res["Alpha"], ref["Alpha"])):
        if b > 0 and rel(a, b) > 2.0:
            # (within 5 %: the neighbouring roots lie a factor 1.4 or more apart)
            near = dict(FASTFIT=True, ALPHAMN=a / 1.05, ALPHAMX=a * 1.05)
            _, one, _ = run(tmp, batch, {**TIGHT, **extra, **near}, only=int(r))
            ref.loc[ref.index[i], "Alpha"] = float(one["Alpha"].iloc[0]) if one is not None else -1.0
            moved.append(int(r) if one is not None else f"{int(r)} (no tight root near it)")
    return ref, moved


def worst_fit(res, ref):
    """Largest relative difference of the fitted alphas (%), and its run."""
    d = [(rel(a, b), r) for r, a, b in zip(res["run"], res["Alpha"], ref["Alpha"]) if b > 0]
    return max(d)


# the budget's sources that move an input, and their keys
SOURCES = {"SS": "SSERR", "Q": "QERR", "P": "PERR", "DP": "DPERR", "KAPPA": "KAPERR"}


def moved_record(line, factors):
    """A run line with its inputs scaled: factors {source: f} for SS, Q, P,
    DP (every dry diameter), KAPPA (every kappa) and DAVG (the observed
    mean diameter); None for a run given by its wall temperature."""
    t = line.split()
    nk, nn, nd = int(t[7]), int(t[8]), int(t[9])
    if float(t[3]) > 50:  # a wall temperature, not a supersaturation
        return None
    at = {"Q": [1], "P": [2], "SS": [3], "KAPPA": range(10, 10 + nk),
          "DP": range(10 + nk + nn, 10 + nk + nn + nd), "DAVG": [10 + nk + nn + nd + 1]}
    for src, f in factors.items():
        for i in at[src]:
            t[i] = repr(float(t[i]) * f)
    return " ".join(t)


def bound_records(line, bud_run, source, side):
    """The records whose fit is the bound `side` (lo/hi) of `source` in a
    run's six-key budget (bud_run: its lines), for each end that may give it:
    a source's own ends; the observation's; the combined corner of the sign
    rule (every input where its sensitivity raises the prediction and the
    observation down for lo, the reverse for hi)."""
    sens = {r["source"]: r["sensitivity"] for _, r in bud_run.iterrows()}
    if source == "DAVG":
        return [moved_record(line, {"DAVG": 1 - SIX["DAVGERR"] if side == "lo" else 1 + SIX["DAVGERR"]})]
    if source in SOURCES:
        e = SIX[SOURCES[source]]
        return [moved_record(line, {source: 1 + e}), moved_record(line, {source: 1 - e})]
    sign = 1 if side == "lo" else -1
    f = {src: 1 + SIX[key] if sign * (1 if sens.get(src, 0) >= 0 else -1) > 0 else 1 - SIX[key]
         for src, key in SOURCES.items()}
    f["DAVG"] = 1 - SIX["DAVGERR"] if side == "lo" else 1 + SIX["DAVGERR"]
    return [moved_record(line, f)]


def worst_bound(bud, ref, tmp=None, batch=None):
    """Largest relative difference of any budget bound found by both (%),
    its run and source, and the bounds flagged by either (not compared:
    open at the range's limit, failed, or where the counted mean turns or
    jumps, as a section crosses the counter's sharp cut). Where the edited
    record is met by more than one alpha, the comparison holds at the same
    root: a bound more than 2 % from the tight one is compared with the
    tight fit of its record near it (given tmp and batch); the last item
    lists those."""
    m = bud.merge(ref, on=["run", "source"], suffixes=("", "_ref"))
    d, flagged, moved = [(0.0, 0, "")], [], []
    lines = {}
    if batch is not None:
        folder, runfile = BATCHES[batch]
        lines = {ln.split()[0]: ln for ln in (folder / runfile).read_text().splitlines()[2:] if ln.strip()}
    for _, r in m.iterrows():
        for col, flag in (("alpha_lo", "flag_lo"), ("alpha_hi", "flag_hi")):
            where = f"{int(r['run'])} {r['source']} {col[-2:]}"
            if r[flag] != 0 or r[flag + "_ref"] != 0:
                flagged.append(f"{where} ({int(r[flag])}/{int(r[flag + '_ref'])})")
                continue
            a, b = r[col], r[col + "_ref"]
            if rel(a, b) > 2.0 and batch is not None:
                # (within a tenth of the way to the tight bound: the other
                # root, and a jump of the counted mean between them, stay out)
                w = min(1.05, 1 + 0.1 * abs(a - b) / a)
                near = dict(FASTFIT=True, ALPHAMN=a / w, ALPHAMX=a * w)
                fits = []
                for rec in bound_records(lines[str(int(r["run"]))], bud[bud["run"] == r["run"]], r["source"],
                                         col[-2:]):
                    if rec is None:
                        continue
                    _, one, _ = run(tmp, batch, {**TIGHT, **near}, only=int(r["run"]),
                                    edit=lambda ln, rec=rec: rec)
                    if one is not None and one["Alpha"].iloc[0] > 0:
                        fits.append(float(one["Alpha"].iloc[0]))
                if fits:
                    b = min(fits, key=lambda x: rel(a, x))
                    moved.append(f"{where} (tight {r[col + '_ref']:.5f} there, {b:.5f} here)")
                else:
                    moved.append(f"{where} (no tight root near it)")
            d.append((rel(a, b), int(r["run"]), f"{r['source']} {col[-2:]}"))
    return max(d) + (flagged, moved)


def accuracy(tmp):
    print("accuracy of ACCURATE=T against the tight solution (bisection search, FITTOL=1e-6):")
    ok = True
    for batch in BATCHES:
        for depl in (True, False):
            extra = {} if depl else dict(CALCDPL=False)
            _, ref, _ = run(tmp, batch, {**TIGHT, **extra})
            _, acc, _ = run(tmp, batch, {**ACCURATE, **extra})
            _, default, _ = run(tmp, batch, {**DEFAULT, **extra})
            ws, rs = worst_fit(default, ref)
            ref, moved = same_root(tmp, batch, acc, ref, extra)
            w, r = worst_fit(acc, ref)
            ok &= w <= TARGETS["fit"]
            at = f"; at the same root: runs {', '.join(map(str, moved))}" if moved else ""
            print(f"  {batch}, depletion {'on' if depl else 'off'}: worst fit {w:.3f} % (run {r}); "
                  f"default path {ws:.2f} % (run {rs}) (target {TARGETS['fit']} %{at})")
        if (ARGS.quick and batch != "alpha example") or batch == "roots":
            continue
        _, _, bref = run(tmp, batch, {**TIGHT, **SIX}, threads=2)
        _, _, bacc = run(tmp, batch, {**ACCURATE, **SIX}, threads=2)
        _, _, bdefault = run(tmp, batch, {**DEFAULT, **SIX}, threads=2)
        w, r, src, flagged, moved = worst_bound(bacc, bref, tmp, batch)
        ws, rs, srcs, _, _ = worst_bound(bdefault, bref)
        ok &= w <= TARGETS["bound"]
        print(f"  {batch}, six-key budget: worst bound {w:.3f} % (run {r}, {src}); "
              f"default path {ws:.2f} % (run {rs}, {srcs}) (target {TARGETS['bound']} %)")
        if moved:
            print(f"    at the same root: {', '.join(moved)}")
        if flagged:
            print(f"    flagged (accurate/tight), not compared: {', '.join(flagged)}")
    # the round trip: the alphas roundtrip.inp was made with, from its title
    made = made_alphas("0.1-1 % SS")
    _, acc, _ = run(tmp, "0.1-1 % SS", ACCURATE)
    d = max((rel(a, b), r) for r, a, b in zip(acc["run"], acc["Alpha"], made))
    ok &= d[0] <= TARGETS["roundtrip"]
    print(f"  round trip (growth at alphas {min(made):g}-{max(made):g} and back, ACCURATE=T): "
          f"worst {d[0]:.3f} % (run {d[1]}) (target {TARGETS['roundtrip']} %)")
    # the roots: the chosen one is the alpha that made the observation
    made = made_alphas("roots")
    folder, runfile = BATCHES["roots"]
    with tempfile.TemporaryDirectory() as t2:
        _, acc, _ = run(t2, "roots", ACCURATE)
        roots = (Path(t2) / "run" / Path(runfile).with_suffix(".roots")).read_text().splitlines()[1:]
    several = {int(ln.split()[0]) for ln in roots if int(ln.split()[-1]) & 4}
    counts = {}
    for ln in roots:
        counts[int(ln.split()[0])] = counts.get(int(ln.split()[0]), 0) + 1
    d = max((rel(a, b), r) for r, a, b in zip(acc["run"], acc["Alpha"], made))
    flagged = all((counts[r] > 1) == (r in several) for r in counts)
    ok &= d[0] <= TARGETS["root"] and flagged
    print(f"  roots: chosen root vs the alpha that made the observation: worst {d[0]:.3f} % (run {d[1]}; "
          f"target {TARGETS['root']} %); runs with several roots {sorted(several)} "
          f"({'all' if flagged else 'NOT all'} flagged), roots per run {counts}")
    return ok


def cost(tmp):
    ratios = {}
    for _ in range(ARGS.repeats):
        for batch in ("alpha example", "other flows"):
            default, _, _ = run(tmp, batch, DEFAULT)
            acc, _, _ = run(tmp, batch, ACCURATE)
            ratios.setdefault((batch, "plain"), []).append(acc / default)
            ratios.setdefault((batch, "default s"), []).append(default)
            ratios.setdefault((batch, "acc s"), []).append(acc)
            if batch == "alpha example":
                b6, _, _ = run(tmp, batch, {**ACCURATE, **SIX}, threads=2)
                ratios.setdefault((batch, "budget"), []).append(b6 / default)
            if ARGS.baseline:
                before, _, _ = run(tmp, batch, ACCURATE, exe=str(Path(ARGS.baseline).resolve()))
                ratios.setdefault((batch, "scan"), []).append(acc / before)
    med = {k: statistics.median(v) for k, v in ratios.items()}
    print(f"cost of ACCURATE=T, medians of {ARGS.repeats} paired repeats:")
    ok = True
    for batch in ("alpha example", "other flows"):
        ok &= med[(batch, "plain")] <= TARGETS["plain"]
        print(f"  {batch}: plain fits at one thread, ACCURATE=T / default path: {med[(batch, 'plain')]:.3f} "
              f"(default path {med[(batch, 'default s')]:.3f} s, accurate {med[(batch, 'acc s')]:.3f} s; "
              f"target {TARGETS['plain']})")
        if ARGS.baseline:
            ok &= med[(batch, "scan")] <= TARGETS["scan"]
            print(f"  {batch}: plain fits with ACCURATE=T, with the roots scan / without ({ARGS.baseline}): "
                  f"{med[(batch, 'scan')]:.3f} (target {TARGETS['scan']})")
    b = med[("alpha example", "budget")]
    ok &= b <= TARGETS["budget"]
    print(f"  alpha example: six-key budget with ACCURATE=T at two threads / default path's plain fits at one thread: "
          f"{b:.3f} (target {TARGETS['budget']})")
    return ok


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("exe")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="budgets on the alpha example only")
    ap.add_argument("--only", choices=("accuracy", "cost"))
    ap.add_argument("--baseline", help="executable of the accurate path before the roots scan")
    ARGS = ap.parse_args()
    EXE = str(Path(ARGS.exe).resolve())
    with tempfile.TemporaryDirectory() as tmp:
        good = True
        if ARGS.only != "cost":
            good &= accuracy(tmp)
        if ARGS.only != "accuracy":
            good &= cost(tmp)
    print("targets met" if good else "targets NOT met")
