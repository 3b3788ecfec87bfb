#!/usr/bin/env python3
"""The accurate path (ACCURATE=T) against the tight solution of the same
equations, and its cost against the specified fits, in one build and one call.

Accuracy: every fitted alpha and every six-key budget bound of ACCURATE=T
against the specified (bisection) search with FITTOL=1e-6 (the tight
solution), on the alpha example, bench/fastfit/other.inp (other flows and
pressures) and bench/accurate/roundtrip.inp (supersaturations 0.1 to 1 %,
alphas 0.01 to 0.9), with depletion on and, for the plain fits, off; the
round trip: roundtrip.inp, made by growth runs with ACCURATE=T at known
alphas, fitted back with ACCURATE=T.

Cost (medians of paired repeats, each repeat timing its batches back to
back): plain fits with ACCURATE=T at one thread, and the six-key budget with
ACCURATE=T at two threads, each over the specified plain fits at one thread.
Every batch runs with FASTGRW=T and --independent, as the tight solution does.

Usage: bench_accurate.py EXE [--repeats N] [--quick]"""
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
}
SIX = dict(SSERR=0.05, QERR=0.02, PERR=0.01, DPERR=0.03, KAPERR=0.1, DAVGERR=0.01)
TIGHT = dict(ACCURATE=False, FASTGRW=True, FITTOL=1e-6)
SPECIFIED = dict(ACCURATE=False, FASTGRW=True)
ACCURATE = dict(ACCURATE=True)
TARGETS = dict(fit=0.2, bound=0.5, roundtrip=1.0, plain=0.6, budget=1.8)


def run(tmp, batch, options, threads=1):
    """Runs a batch in a fresh folder: (seconds, results, budget or None)."""
    folder, runfile = BATCHES[batch]
    work = Path(tmp) / "run"
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(folder, work)
    ccnmodel.write_options(work, **options)
    t0 = time.perf_counter()
    p = subprocess.run([EXE, "--threads", str(threads), "--independent", runfile], cwd=work,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit(f"bench_accurate: {batch} with {options} failed: {p.stderr.strip()}")
    prefix = work / Path(runfile).stem
    res = ccnmodel.read_results(prefix.with_suffix(".res"))
    alb = prefix.with_suffix(".alb")
    return seconds, res, ccnmodel.read_budget(alb) if alb.exists() else None


def rel(a, b):
    return 100.0 * abs(a - b) / abs(b)


def worst_fit(res, ref):
    """Largest relative difference of the fitted alphas (%), and its run."""
    d = [(rel(a, b), r) for r, a, b in zip(res["run"], res["Alpha"], ref["Alpha"]) if b > 0]
    return max(d)


def worst_bound(bud, ref):
    """Largest relative difference of any budget bound (%), its run and source."""
    m = bud.merge(ref, on=["run", "source"], suffixes=("", "_ref"))
    d = []
    for _, r in m.iterrows():
        for col in ("alpha_lo", "alpha_hi"):
            d.append((rel(r[col], r[col + "_ref"]), int(r["run"]), f"{r['source']} {col[-2:]}"))
    return max(d)


def accuracy(tmp):
    print("accuracy of ACCURATE=T against the tight solution (specified search, FITTOL=1e-6):")
    ok = True
    for batch in BATCHES:
        for depl in (True, False):
            extra = {} if depl else dict(CALCDPL=False)
            _, ref, _ = run(tmp, batch, {**TIGHT, **extra})
            _, acc, _ = run(tmp, batch, {**ACCURATE, **extra})
            _, spec, _ = run(tmp, batch, {**SPECIFIED, **extra})
            w, r = worst_fit(acc, ref)
            ws, rs = worst_fit(spec, ref)
            ok &= w <= TARGETS["fit"]
            print(f"  {batch}, depletion {'on' if depl else 'off'}: worst fit {w:.3f} % (run {r}); "
                  f"specified {ws:.2f} % (run {rs}) (target {TARGETS['fit']} %)")
        if ARGS.quick and batch != "alpha example":
            continue
        _, _, bref = run(tmp, batch, {**TIGHT, **SIX}, threads=2)
        _, _, bacc = run(tmp, batch, {**ACCURATE, **SIX}, threads=2)
        _, _, bspec = run(tmp, batch, {**SPECIFIED, **SIX}, threads=2)
        w, r, src = worst_bound(bacc, bref)
        ws, rs, srcs = worst_bound(bspec, bref)
        ok &= w <= TARGETS["bound"]
        print(f"  {batch}, six-key budget: worst bound {w:.3f} % (run {r}, {src}); "
              f"specified {ws:.2f} % (run {rs}, {srcs}) (target {TARGETS['bound']} %)")
    # the round trip: the alphas roundtrip.inp was made with, from its title
    title = (root / "bench" / "accurate" / "roundtrip.inp").read_text().splitlines()[0]
    made = [float(x) for x in re.findall(r"[0-9.]+", title.split("alphas", 1)[1])]
    _, acc, _ = run(tmp, "0.1-1 % SS", ACCURATE)
    d = max((rel(a, b), r) for r, a, b in zip(acc["run"], acc["Alpha"], made))
    ok &= d[0] <= TARGETS["roundtrip"]
    print(f"  round trip (growth at alphas {min(made):g}-{max(made):g} and back, ACCURATE=T): "
          f"worst {d[0]:.3f} % (run {d[1]}) (target {TARGETS['roundtrip']} %)")
    return ok


def cost(tmp):
    ratios = {}
    for _ in range(ARGS.repeats):
        for batch in ("alpha example", "other flows"):
            spec, _, _ = run(tmp, batch, SPECIFIED)
            acc, _, _ = run(tmp, batch, ACCURATE)
            ratios.setdefault((batch, "plain"), []).append(acc / spec)
            ratios.setdefault((batch, "spec s"), []).append(spec)
            ratios.setdefault((batch, "acc s"), []).append(acc)
            if batch == "alpha example":
                b6, _, _ = run(tmp, batch, {**ACCURATE, **SIX}, threads=2)
                ratios.setdefault((batch, "budget"), []).append(b6 / spec)
    med = {k: statistics.median(v) for k, v in ratios.items()}
    print(f"cost of ACCURATE=T, medians of {ARGS.repeats} paired repeats:")
    ok = True
    for batch in ("alpha example", "other flows"):
        ok &= med[(batch, "plain")] <= TARGETS["plain"]
        print(f"  {batch}: plain fits at one thread, ACCURATE=T / specified: {med[(batch, 'plain')]:.3f} "
              f"(specified {med[(batch, 'spec s')]:.3f} s, accurate {med[(batch, 'acc s')]:.3f} s; "
              f"target {TARGETS['plain']})")
    b = med[("alpha example", "budget")]
    ok &= b <= TARGETS["budget"]
    print(f"  alpha example: six-key budget with ACCURATE=T at two threads / specified plain fits at one thread: "
          f"{b:.3f} (target {TARGETS['budget']})")
    return ok


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("exe")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="budgets on the alpha example only")
    ap.add_argument("--only", choices=("accuracy", "cost"))
    ARGS = ap.parse_args()
    EXE = str(Path(ARGS.exe).resolve())
    with tempfile.TemporaryDirectory() as tmp:
        good = True
        if ARGS.only != "cost":
            good &= accuracy(tmp)
        if ARGS.only != "accuracy":
            good &= cost(tmp)
    print("targets met" if good else "targets NOT met")
