"""The fast alpha search (FASTFIT=T) against the bisection search on a table
of cases: both examples, observations made in growth mode at alphas from
0.01 to 1.5 with depletion on and off, and runs that end at the search's
limits. Alphas agree within the bisection search's final bracket width plus
0.2 %; failed runs fail alike; the fast search never leaves its range."""
import shutil

import numpy as np
import pytest

import ccnmodel
from conftest import EXE, ROOT

ALPHAS = [0.01, 0.05, 0.2, 0.6, 1.0, 1.5]
DP = [40.0, 63.4, 100.3, 158.9]
N = [200.0, 250.0, 150.0, 50.0]


def agree(fast, bisect):
    """Within the bisection search's final bracket width plus 0.2 %."""
    return abs(fast - bisect) <= min(1e-3 * bisect, 1e-4) + 2e-3 * bisect


def both(folder, runfile, options, independent=True):
    """The batch with the bisection and with the fast search: results, log
    and iteration file of each."""
    out = {}
    for fast in (False, True):
        ccnmodel.write_options(folder, ACCURATE=False, FASTGRW=True, OPTDATA=1, FASTFIT=fast, **options)
        r = ccnmodel.run(folder / runfile, executable=str(EXE), independent=independent, progress=False)
        it = ccnmodel.read_iterations(folder / "iodat.tmp")
        out[fast] = (r.results, r.log, it)
    return out


def compare(out, expect_failed=(), at_limit=(), alphamx=1.5):
    """The fast and the bisection search agree run by run: the same alpha
    (agree), or the same failure. Observations made at the range's upper
    limit itself (at_limit) lie within the field tolerance's noise of it, where the
    diameter hardly moves with alpha: there one search may flag the run as
    always smaller where the other ends within 3 % of the limit."""
    (rs, ls, _), (rf, lf, _) = out[False], out[True]

    def outcome(res, log, run):
        a = res.loc[res["run"] == run, "Alpha"] if res is not None else []
        why = [] if log is None else [w.split(":")[0] for r, w in zip(log["run"], log["reason"]) if r == run]
        return (float(a.iloc[0]) if len(a) else None), (why[0] if why else None)

    runs = sorted(set(rs["run"]) | set(rf["run"]) | set(() if ls is None else ls["run"]))
    failed = []
    for run in runs:
        (a_s, w_s), (a_f, w_f) = outcome(rs, ls, run), outcome(rf, lf, run)
        if a_s is not None and a_f is not None:
            assert agree(a_f, a_s), (run, a_s, a_f)
        elif w_s is not None and w_f is not None:
            assert w_f == w_s, (run, w_s, w_f)
            failed.append(run)
        else:
            assert run in at_limit, (run, a_s, w_s, a_f, w_f)
            a, w = (a_s, w_f) if a_s is not None else (a_f, w_s)
            assert a >= 0.97 * alphamx and w.startswith("droplets always smaller"), (run, a, w)
    assert sorted(r for r in failed if r not in at_limit) == sorted(expect_failed)


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """Observations made in growth mode at ALPHAS (0.3 and 0.7 %), depletion on and off."""
    d = tmp_path_factory.mktemp("fastfit")
    ccnmodel.write_settings(d, grid=(20, 16))
    obs = {}
    for depl in (True, False):
        runs = [dict(run=10 * i + k, Q_Lmin=0.5, P_mbar=1000.0, So_pct=ss, SAR=10.0, Tin_K=298.15, Tmin_K=298.15,
                     kappa=0.6, alpha=a, N_cm3=N, Dp_nm=DP)
                for i, a in enumerate(ALPHAS, start=1) for k, ss in enumerate((0.3, 0.7))]
        ccnmodel.write_options(d, ACCURATE=False, FASTGRW=True, CALCDPL=depl)
        ccnmodel.write_runs(runs, d / "g.ion")
        res = ccnmodel.run(d / "g.ion", executable=str(EXE), progress=False).results
        for run, (_, r) in zip(runs, res.iterrows()):
            run.pop("alpha")
            run.update(CCNo_cm3=r["CCN_cm3"], DAVGo_um=r["DAVG_um"], SIGo_um=r["SIG_um"])
        obs[depl] = runs
    return d, obs


@pytest.mark.parametrize("depl", [True, False], ids=["depletion", "no depletion"])
def test_fast_search_ends_where_the_bisection_search_does(made, depl):
    d, obs = made
    runs = [dict(r) for r in obs[depl]]
    # observations no alpha reaches: smaller than at ALPHAMN=, larger than at ALPHAMX=
    small, large = dict(runs[0]), dict(runs[-1])
    small.update(run=1, DAVGo_um=0.5 * small["DAVGo_um"])
    large.update(run=2, DAVGo_um=1.5 * large["DAVGo_um"])
    ccnmodel.write_runs(runs + [small, large], d / "a.inp")
    out = both(d, "a.inp", {"CALCDPL": depl})
    compare(out, expect_failed=(1, 2), at_limit=(60, 61))
    # a narrow range: the runs beyond it end at its limits, flagged alike,
    # the others fit their observation, and the fast search evaluates
    # nothing outside the range. (Starting from its ends, the two searches
    # may end at different roots where a section crosses the cut as alpha
    # moves and the mean diameter turns: both fit the observation.)
    out = both(d, "a.inp", {"CALCDPL": depl, "ALPHAMN": 0.04, "ALPHAMX": 0.7})
    beyond = sorted([r["run"] for r in runs if r["run"] // 10 in (1, 5, 6)] + [1, 2])
    reasons = [None if log is None else sorted((r, w.split(":")[0]) for r, w in zip(log["run"], log["reason"]))
               for _, log, _ in out.values()]
    assert reasons[0] == reasons[1] and [r for r, _ in reasons[0]] == beyond
    for res, _, _ in out.values():
        assert list(res["run"]) == [r["run"] for r in runs if r["run"] not in beyond]
        np.testing.assert_allclose(res["DAVGp_um"], res["DAVGo_um"], rtol=1e-3)
    it = out[True][2]
    assert it["alpha"].between(0.04, 0.7).all()
    assert set(it["run"]) == {r["run"] for r in runs + [small, large]}
    # a range narrower than the bisection search's fixed points (10 ALPHAMN
    # lies beyond ALPHAMX): still nothing evaluated outside it
    ccnmodel.write_options(d, ACCURATE=False, FASTGRW=True, OPTDATA=1, FASTFIT=True, CALCDPL=depl, ALPHAMN=0.06,
                           ALPHAMX=0.5)
    r = ccnmodel.run(d / "a.inp", executable=str(EXE), independent=True, progress=False)
    assert ccnmodel.read_iterations(d / "iodat.tmp")["alpha"].between(0.06, 0.5).all()
    np.testing.assert_allclose(r.results["DAVGp_um"], r.results["DAVGo_um"], rtol=1e-3)
    assert set(r.log["reason"].str.split(":").str[0]) <= {"droplets always smaller than seen in OPC (obs, pred)",
                                                          "droplets always larger than seen in OPC (obs, pred)"}


def growth_example_as_observations(folder):
    """The growth example's runs with its stored results as observations."""
    res = ccnmodel.read_results(ROOT / "tests/answers/growth/ammonium_sulphate.res")
    lines = (ROOT / "examples/growth/ammonium_sulphate.ion").read_text().splitlines()
    out = [lines[0].split("**")[0], lines[1]]
    for line, (_, r) in zip(lines[2:], res.iterrows()):
        t = line.split()
        nka, nal = int(t[7]), int(t[8])
        # drop the alpha count and the alpha values
        rec = t[:8] + t[9:11] + t[11:11 + nka] + t[11 + nka + nal:]
        out.append(" ".join(rec + [repr(r["CCN_cm3"]), repr(r["DAVG_um"]), repr(r["SIG_um"])]))
    (folder / "growth.inp").write_text("\n".join(out) + "\n")


@pytest.mark.parametrize("example, independent", [("alpha", True), ("alpha", False), ("growth", True)])
def test_examples(tmp_path, example, independent):
    """Independent runs, and runs that start from the run before's fit."""
    shutil.copy(ROOT / f"examples/{example}/settings.inp", tmp_path)
    if example == "alpha":
        shutil.copy(ROOT / "examples/alpha/observed.inp", tmp_path / "a.inp")
    else:
        growth_example_as_observations(tmp_path)
        (tmp_path / "growth.inp").rename(tmp_path / "a.inp")
    out = both(tmp_path, "a.inp", {}, independent)
    compare(out)
    # far fewer evaluations
    assert len(out[True][2]) < 0.6 * len(out[False][2])
