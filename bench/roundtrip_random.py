#!/usr/bin/env python3
"""Random round trip of the accurate path: campaign-like conditions drawn at
random, grown by growth runs with ACCURATE=T at known alphas, and fitted
back with ACCURATE=T, with the counter's sharp cut (OPCFIT=F) and with its
sizing response (OPCFIT=T).

Draws (each run): flow 0.3-1 L/min, pressure 700-1013 mbar, supersaturation
0.1-1 % (log-uniform); an eight-section lognormal aerosol, geometric mean
35-120 nm, sigma_g 1.5-2.0, sections log-spaced from dg/sigma_g^2 to
dg sigma_g^2, 100-6000 cm-3 in all; kappa 0.1-0.7; alpha 0.01-1
(log-uniform). Runs that grow no counted droplets are left out.

A run is right when its fit lies within 2 % of the alpha that made it, or
when it is flagged 4 (several roots) with that alpha among its roots;
wrong otherwise (split by its flag); failed when the fit wrote no result.

With --cost, the fits are timed (CPU seconds of the program) against the specified search at
FITTOL=1e-6 (the tight solution) on the same batch, in the same call; with
--baseline EXE (1.6.1: commit d33ac7f) that executable's accurate fits of
the same observations are judged and timed beside them.

With --probe, every run that is wrong or flagged (4, 8, 16 or 32) is probed:
its record is grown again at alphas around the one that made it (PROBE
factors, 0.8 to 1.25) and fitted back; a wrong probe is printed with its
record, so that a fault the batch only grazed is found where it lies.

Usage: roundtrip_random.py EXE [--seed S] [--runs N] [--opcfit T|F|both]
                              [--cost] [--baseline EXE] [--keep DIR] [--probe]"""
import argparse
import math
import resource
import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np

root = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(root / "python"))
import ccnmodel  # noqa: E402

SETTINGS = root / "examples" / "alpha" / "settings.inp"
RIGHT = 0.02  # relative distance of a right fit from the alpha that made it
OFFSET = 100000  # run numbers of the growth runs at more and less alpha
SPAN = 0.1  # ... by 10 %
# the alphas around a probed run's own, as factors
PROBE = (0.8, 0.85, 0.9, 0.95, 0.97, 1.03, 1.05, 1.1, 1.15, 1.2, 1.25)


def draw(seed, n, first_id=1):
    """n random runs (dicts for write_runs, with their 'alpha')."""
    rng = np.random.default_rng(seed)
    runs = []
    for k in range(n):
        lu = lambda a, b: float(math.exp(rng.uniform(math.log(a), math.log(b))))  # noqa: E731
        q, p, ss = rng.uniform(0.3, 1.0), rng.uniform(700, 1013), lu(0.1, 1.0)
        dg, sg, total = rng.uniform(35, 120), rng.uniform(1.5, 2.0), rng.uniform(100, 6000)
        kappa, alpha = rng.uniform(0.1, 0.7), lu(0.01, 1.0)
        z = np.linspace(-2, 2, 8)  # ln(Dp / dg) / ln(sigma_g)
        dp = dg * sg ** z
        w = np.exp(-0.5 * z * z)
        n_cm3 = total * w / w.sum()
        runs.append(dict(run=first_id + k, Q_Lmin=round(q, 3), P_mbar=round(p, 1), So_pct=round(ss, 4), SAR=10.0,
                         Tin_K=298.15, Tmin_K=298.15, kappa=round(kappa, 3), alpha=round(alpha, 5),
                         N_cm3=[round(v, 2) for v in n_cm3], Dp_nm=[round(v, 2) for v in dp]))
    return runs


def make_observations(work, runs, options, exe, threads):
    """The alpha runs observing what growth runs with ACCURATE=T and
    `options` at the drawn alphas predicted (runs without counted droplets
    left out): (runs, alphas, unidentifiable). Unidentifiable are the runs
    whose mean diameter moves by less than a unit of its written seventh
    digit per 2 % of alpha (measured over 10 % more and 10 % less, where the
    couplings' own noise does not decide): the observation's rounding alone
    moves their root by 2 % or more, and no fit can tell their alpha to 2 %
    (with OPCFIT=T, a few droplets in one bin of the counter, whose reported
    mean is then nearly the bin's middle whatever their size)."""
    g = Path(work) / "grow"
    g.mkdir(parents=True)
    shutil.copy(SETTINGS, g / "settings.inp")
    ccnmodel.write_options(g, ACCURATE=True, **options)
    shifted = [dict(r, run=r["run"] + k * OFFSET, alpha=r["alpha"] * f)
               for k, f in ((0, 1.0), (1, 1 + SPAN), (2, 1 / (1 + SPAN))) for r in runs]
    ccnmodel.write_runs(shifted, g / "g.ion")
    res = ccnmodel.run(g / "g.ion", executable=exe, progress=False, threads=threads, independent=True).results
    by_id = {int(r["run"]): r for _, r in res.iterrows()}
    out, alphas, flat = [], {}, set()
    ulp = lambda d: 10.0 ** (math.floor(math.log10(d)) - 6)  # noqa: E731
    for r in runs:
        p = by_id.get(r["run"])
        if p is None or not p["CCN_cm3"] > 0 or not p["DAVG_um"] > 0:
            continue
        rec = {k: v for k, v in r.items() if k != "alpha"}
        rec.update(CCNo_cm3=p["CCN_cm3"], DAVGo_um=p["DAVG_um"], SIGo_um=p["SIG_um"])
        out.append(rec)
        alphas[r["run"]] = r["alpha"]
        near = [by_id.get(r["run"] + k * OFFSET) for k in (1, 2)]
        per_right = math.log1p(RIGHT) / math.log1p(SPAN)
        if all(q is not None and abs(q["DAVG_um"] - p["DAVG_um"]) * per_right <= ulp(p["DAVG_um"]) for q in near):
            flat.add(r["run"])
    return out, alphas, flat


def fit(work, name, obs, options, exe, threads):
    """Fits the observations with `options`: (CPU seconds, results, roots)."""
    f = Path(work) / name
    f.mkdir(parents=True)
    shutil.copy(SETTINGS, f / "settings.inp")
    ccnmodel.write_options(f, **options)
    ccnmodel.write_runs(obs, f / "o.inp", title="random round trip")
    c0 = cpu_seconds()
    r = ccnmodel.run(f / "o.inp", executable=exe, progress=False, threads=threads, independent=True)
    return cpu_seconds() - c0, r.results, r.roots


def cpu_seconds():
    """CPU seconds of the finished child processes: steadier than the wall
    clock on a shared machine, and the same work whatever the threads."""
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def judge(alphas, results, roots, flat=frozenset()):
    """Per run: ('right' | 'wrong 0' | 'wrong 4' | 'wrong 8' | ... | 'failed' |
    'unidentifiable', fit, flag, roots); unidentifiable: a fit that is not
    right of a run in `flat`."""
    fits = {} if results is None else {int(r["run"]): float(r["Alpha"]) for _, r in results.iterrows()}
    out = {}
    for run, a in alphas.items():
        if run not in fits:
            out[run] = ("failed", math.nan, 0, [])
            continue
        mine = roots[roots["run"] == run] if roots is not None else None
        flag = int(mine["flag"].iloc[0]) if mine is not None and len(mine) else 0
        listed = list(mine["alpha"]) if mine is not None else []
        near = lambda x: abs(x / a - 1) <= RIGHT  # noqa: E731
        ok = near(fits[run]) or (flag & 4 and any(near(x) for x in listed))
        kind = "right" if ok else "unidentifiable" if run in flat else f"wrong {flag}"
        out[run] = (kind, fits[run], flag, listed)
    return out


def probe(work, runs, verdict, options, exe, threads):
    """Each run that is not right, or right but flagged, grown again at the
    PROBE factors of its alpha and fitted back: the wrong probes, (run,
    alpha, kind, fit, flag, roots)."""
    by_id = {r["run"]: r for r in runs}
    doubtful = [run for run, (kind, _, flag, _) in verdict.items() if kind != "right" or flag]
    probes, k = [], 0
    for run in doubtful:
        for f in PROBE:
            k += 1
            probes.append(dict(by_id[run], run=k, alpha=round(by_id[run]["alpha"] * f, 6), probed=run))
    if not probes:
        return []
    origin = {p["run"]: p.pop("probed") for p in probes}
    obs, alphas, flat = make_observations(Path(work) / "probe", probes, options, exe, threads)
    _, res, roots = fit(Path(work) / "probe", "fit", obs, dict(ACCURATE=True, **options), exe, threads)
    out = []
    for run, (kind, got, flag, listed) in sorted(judge(alphas, res, roots, flat).items()):
        if kind not in ("right", "unidentifiable"):
            out.append((origin[run], alphas[run], kind, got, flag, listed))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("exe")
    ap.add_argument("--seed", type=int, default=20261218)
    ap.add_argument("--runs", type=int, default=40)
    ap.add_argument("--opcfit", choices=["T", "F", "both"], default="both")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--cost", action="store_true", help="time against the tight specified search")
    ap.add_argument("--baseline", help="an older executable fitted and judged beside")
    ap.add_argument("--keep", help="keep the work folder here")
    ap.add_argument("--probe", action="store_true", help="probe each wrong or flagged run at nearby alphas")
    a = ap.parse_args()
    exe = str(Path(a.exe).resolve())
    settings = ["F", "T"] if a.opcfit == "both" else [a.opcfit]
    bad = 0
    work = Path(a.keep) if a.keep else Path(tempfile.mkdtemp(prefix="roundtrip-"))
    try:
        for s in settings:
            opc = s == "T"
            runs = draw(a.seed + (1 if opc else 0), a.runs)
            w = work / f"opcfit-{s}"
            shutil.rmtree(w, ignore_errors=True)
            obs, alphas, flat = make_observations(w, runs, dict(OPCFIT=opc), exe, a.threads)
            secs, res, roots = fit(w, "accurate", obs, dict(ACCURATE=True, OPCFIT=opc), exe, a.threads)
            verdict = judge(alphas, res, roots, flat)
            counts = {}
            for v in verdict.values():
                counts[v[0]] = counts.get(v[0], 0) + 1
            print(f"OPCFIT={s} seed {a.seed + (1 if opc else 0)}: {len(alphas)} runs with droplets: "
                  + ", ".join(f"{k} {counts[k]}" for k in sorted(counts)))
            for run, (kind, got, flag, listed) in sorted(verdict.items()):
                if kind != "right":
                    bad += kind != "unidentifiable"
                    print(f"  run {run}: made at {alphas[run]:g}, fit {got:.5g} flag {flag}, roots "
                          + " ".join(f"{x:.5g}" for x in listed))
            if a.probe:
                found = probe(w, runs, verdict, dict(OPCFIT=opc), exe, a.threads)
                bad += len(found)
                print(f"  probed {sum(1 for v in verdict.values() if v[0] != 'right' or v[2])} runs "
                      f"({len(PROBE)} alphas each): {len(found)} wrong")
                for run, alpha, kind, got, flag, listed in found:
                    rec = next(r for r in runs if r["run"] == run)
                    print(f"    run {run} at {alpha:g}: {kind}, fit {got:.5g} flag {flag}, roots "
                          + " ".join(f"{x:.5g}" for x in listed) + f"; record {rec}")
            if a.baseline:
                bsecs, bres, broots = fit(w, "baseline", obs, dict(ACCURATE=True, OPCFIT=opc),
                                          str(Path(a.baseline).resolve()), a.threads)
                bcounts = {}
                for v in judge(alphas, bres, broots, flat).values():
                    bcounts[v[0]] = bcounts.get(v[0], 0) + 1
                print("  baseline: " + ", ".join(f"{k} {bcounts[k]}" for k in sorted(bcounts))
                      + f"; {bsecs:.1f} s against {secs:.1f} s")
            if a.cost:
                tight, _, _ = fit(w, "tight", obs, dict(ACCURATE=False, FASTGRW=True, FITTOL=1e-6, OPCFIT=opc), exe,
                                  a.threads)
                print(f"  cost (CPU): accurate {secs:.1f} s, tight specified search {tight:.1f} s, ratio {secs / tight:.2f}")
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
