#!/usr/bin/env python3
"""How often the budget's combined range holds the true alpha.

Each run is drawn at random (as the random round trip draws them: flow,
pressure, an eight-section lognormal aerosol, kappa), at a supersaturation
of 0.2, 0.4 or 0.8 % and a true alpha of 0.03, 0.1 or 0.3. Its observation
is grown with every input drawn from its stated one-sigma uncertainty:
the supersaturation (SS), flow (Q), pressure (P), dry diameters (DP) and
kappa (KAPPA) of the growth run are moved by a normal draw each, and its
predicted mean diameter by one more (DAVG). The observation is then fitted
with the nominal inputs, ACCURATE=T and the six-key budget of those same
uncertainties, with ONESIDE=T, as the campaign command fits.

A run is covered when the ALL line's range holds the truth: lo <= alpha <=
hi, or the one side a one-sided range gives (Bounded 1: alpha >= lo; 2:
alpha <= hi; 3 no bound: always). A run that gives no fit counts as a miss.

Usage: coverage.py EXE [--seed S] [--runs N] [--opcfit T|F] [--threads T]
                   [--keep DIR]
Prints the coverage overall, by supersaturation, by alpha and by what the
range bounds, and the runs missed."""
import argparse
import math
import shutil
import sys
import tempfile
from collections import Counter
from pathlib import Path

import numpy as np

root = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(root / "python"))
import ccnmodel  # noqa: E402

SETTINGS = root / "examples" / "alpha" / "settings.inp"
# the stated one-sigma uncertainties: the budget's keys and the draws alike
SIGMA = dict(DAVGERR=0.02, SSERR=0.05, QERR=0.02, PERR=0.01, DPERR=0.03, KAPERR=0.1)
SUPERSATURATIONS = (0.2, 0.4, 0.8)
ALPHAS = (0.03, 0.1, 0.3)


def draw(seed, n):
    """n runs: the nominal record (what the fit is given), the perturbed one
    (what grew the observation), the diameter's own draw, and the truth."""
    rng = np.random.default_rng(seed)
    out = []
    for k in range(n):
        q, p = rng.uniform(0.3, 1.0), rng.uniform(700, 1013)
        dg, sg, total = rng.uniform(35, 120), rng.uniform(1.5, 2.0), rng.uniform(100, 3000)
        kappa = rng.uniform(0.1, 0.7)
        ss, alpha = SUPERSATURATIONS[k % 3], ALPHAS[(k // 3) % 3]
        z = np.linspace(-2, 2, 8)
        dp = dg * sg ** z
        w = np.exp(-0.5 * z * z)
        n_cm3 = total * w / w.sum()
        nominal = dict(run=k + 1, Q_Lmin=round(q, 4), P_mbar=round(p, 2), So_pct=ss, SAR=10.0, Tin_K=298.15,
                       Tmin_K=298.15, kappa=round(kappa, 4), N_cm3=[round(v, 3) for v in n_cm3],
                       Dp_nm=[round(v, 3) for v in dp])
        e = {key: rng.normal(0.0, s) for key, s in SIGMA.items()}
        grown = dict(nominal, So_pct=ss * (1 + e["SSERR"]), Q_Lmin=q * (1 + e["QERR"]), P_mbar=p * (1 + e["PERR"]),
                     kappa=kappa * (1 + e["KAPERR"]), Dp_nm=[v * (1 + e["DPERR"]) for v in dp], alpha=alpha)
        out.append((nominal, grown, e["DAVGERR"], alpha))
    return out


def run_batch(folder, runs, options, exe, threads, name):
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy(SETTINGS, folder / "settings.inp")
    ccnmodel.write_options(folder, **options)
    ccnmodel.write_runs(runs, folder / name)
    return ccnmodel.run(folder / name, executable=exe, progress=False, threads=threads, independent=True)


def covered(alpha, line):
    """Whether the ALL line (a row of read_budget) holds alpha."""
    from ccnmodel.report import range_holds
    return range_holds(alpha, float(line["alpha_lo"]), float(line["alpha_hi"]), float(line["bounded"]))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("exe")
    ap.add_argument("--seed", type=int, default=61)
    ap.add_argument("--runs", type=int, default=120)
    ap.add_argument("--opcfit", choices=("T", "F"), default="T")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--keep", help="keep the batches in this folder")
    a = ap.parse_args(argv)
    work = Path(a.keep) if a.keep else Path(tempfile.mkdtemp(prefix="coverage-"))
    opcfit = a.opcfit == "T"
    drawn = draw(a.seed, a.runs)
    grown = run_batch(work / "grow", [g for _, g, _, _ in drawn], dict(ACCURATE=True, OPCFIT=opcfit), a.exe,
                      a.threads, "g.ion").results
    pred = {int(r["run"]): r for _, r in grown.iterrows()}
    obs, truth = [], {}
    for nominal, _, e_davg, alpha in drawn:
        p = pred.get(nominal["run"])
        if p is None or not p["CCN_cm3"] > 0 or not p["DAVG_um"] > 0:
            continue  # no droplets counted: nothing to observe
        obs.append(dict(nominal, CCNo_cm3=p["CCN_cm3"], DAVGo_um=p["DAVG_um"] * (1 + e_davg), SIGo_um=p["SIG_um"]))
        truth[nominal["run"]] = (alpha, nominal["So_pct"])
    fitted = run_batch(work / "fit", obs, dict(ACCURATE=True, OPCFIT=opcfit, ONESIDE=True, **SIGMA), a.exe,
                       a.threads, "o.inp")
    b = fitted.budget
    allb = {} if b is None else {int(r["run"]): r for _, r in b[b["source"] == "ALL"].iterrows()}
    tally, by_ss, by_alpha, by_kind, missed = Counter(), Counter(), Counter(), Counter(), []
    kinds = {0: "both bounds", 1: "lower bound only", 2: "upper bound only", 3: "no bound", -1: "no fit"}
    for run, (alpha, ss) in sorted(truth.items()):
        line = allb.get(run)
        kind = -1 if line is None else int(line["bounded"])
        ok = line is not None and covered(alpha, line)
        for c, key in ((tally, "all"), (by_ss, ss), (by_alpha, alpha), (by_kind, kinds[kind])):
            c[(key, ok)] += 1
        if not ok:
            missed.append((run, alpha, ss, kinds[kind], None if line is None else
                           (float(line["alpha_lo"]), float(line["alpha_hi"]), int(line["flag_lo"]),
                            int(line["flag_hi"]))))

    def share(c, key):
        n = c[(key, True)] + c[(key, False)]
        return f"{c[(key, True)]}/{n} ({100.0 * c[(key, True)] / n:.1f} %)" if n else "-"

    print(f"coverage of the combined range, seed {a.seed}, OPCFIT={a.opcfit}, {len(truth)} runs with droplets "
          f"(of {a.runs} drawn); uncertainties {SIGMA}")
    print(f"  all: {share(tally, 'all')}")
    for name, c, keys in (("supersaturation %", by_ss, SUPERSATURATIONS), ("alpha", by_alpha, ALPHAS),
                          ("range", by_kind, list(kinds.values()))):
        print(f"  by {name}: " + ", ".join(f"{k}: {share(c, k)}" for k in keys if share(c, k) != "-"))
    for m in missed:
        print("  missed: run {} alpha {} SS {} ({}) {}".format(*m))
    if not a.keep:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
