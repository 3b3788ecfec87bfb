"""Every alpha right on the accurate path: observations grown at known
alphas with ACCURATE=T are fitted back with ACCURATE=T and return their
alpha within 2 %, or are flagged several roots with their alpha among them.
Random campaign conditions (the benchmark's draws, with this test's own
seeds, both counter settings), and the cases where the fit went wrong: roots
past a step of the counted number, a dense aerosol whose uptake brings the
observation into range, a section at its activation threshold."""
import sys

import pytest

from conftest import EXE, ROOT

sys.path.insert(0, str(ROOT / "bench"))
import roundtrip_random as rt  # noqa: E402

# the alpha example's seven sections
SEVEN = dict(kappa=0.55, N_cm3=[310.5, 402.2, 380.9, 260.1, 150.3, 70.2, 30.8],
             Dp_nm=[35.0, 45.0, 58.0, 75.0, 97.0, 125.0, 160.0])


def eight(n, dp):
    return dict(N_cm3=n, Dp_nm=dp)


# name, options (beyond ACCURATE=T), run (with the alpha that made it)
CASES = [
    # fitted 0.977 (flag 0): the scan missed the roots past the counted number's steps
    ("steps", {}, dict(Q_Lmin=0.899, P_mbar=993.4, So_pct=0.3704, kappa=0.379, alpha=0.394, **eight(
        [10.09, 21.04, 34.34, 43.87, 43.87, 34.34, 21.04, 10.09],
        [34.68, 48.15, 66.85, 92.83, 128.88, 178.95, 248.47, 344.99]))),
    # failed "always larger": the tooth of the counted mean that holds the root
    ("tooth", {}, dict(Q_Lmin=0.922, P_mbar=943.1, So_pct=0.41, kappa=0.49, alpha=0.02202, **eight(
        [16.44, 34.27, 55.92, 71.43, 71.43, 55.92, 34.27, 16.44],
        [57.19, 70.29, 86.40, 106.20, 130.54, 160.46, 197.22, 242.42]))),
    # fitted 0.0297 (flag 0): the root at the top of a tooth, just before a
    # droplet crosses the cut, lay between two points with other regimes
    ("tooth top", {}, dict(Q_Lmin=0.523, P_mbar=865.8, So_pct=0.2864, kappa=0.599, alpha=0.02703, **eight(
        [107.97, 287.57, 552.53, 765.89, 765.89, 552.53, 287.57, 107.97],
        [32.3, 41.95, 54.48, 70.74, 91.87, 119.3, 154.93, 201.19]))),
    # the 0.25 % sawtooth: the root just past the step at 0.265
    ("sawtooth", {}, dict(Q_Lmin=0.6, P_mbar=920.0, So_pct=0.25, alpha=0.3, **SEVEN)),
    # the particle-free scan ruled the observation out; the uptake lowers the mean by some 15 %
    ("dense", dict(WALLEFF=0.8), dict(Q_Lmin=0.5, P_mbar=1000.0, Tmax_K=304.15, alpha=0.1, **SEVEN)),
    # no uptake fed back: a root beside a scan point
    ("no uptake", dict(CALCDPL=False), dict(Q_Lmin=0.7, P_mbar=950.0, So_pct=0.5, alpha=0.0114, **SEVEN)),
]


def round_trip(tmp_path, runs, options):
    """Grows `runs` at their alphas and fits them back, both with ACCURATE=T
    and `options`: the verdict of each run with droplets."""
    obs, alphas, flat = rt.make_observations(tmp_path, runs, options, str(EXE), 2)
    assert obs, "no run grew droplets"
    _, res, roots = rt.fit(tmp_path, "fit", obs, dict(ACCURATE=True, **options), str(EXE), 2)
    return rt.judge(alphas, res, roots, flat)


@pytest.mark.parametrize("name, options, run", CASES, ids=[c[0] for c in CASES])
def test_reported_cases_come_back_right(tmp_path, name, options, run):
    run = dict(run=1, SAR=10.0, Tin_K=298.15, Tmin_K=298.15, **run)
    verdict = round_trip(tmp_path, [run], options)
    kind, fit, flag, listed = verdict[1]
    assert kind == "right", f"{name}: made at {run['alpha']}, fit {fit} flag {flag}, roots {listed}"


@pytest.mark.parametrize("opcfit, seed", [(False, 531), (True, 532)])
def test_random_campaign_conditions_come_back_right(tmp_path, opcfit, seed):
    verdict = round_trip(tmp_path, rt.draw(seed, 10), dict(OPCFIT=opcfit))
    wrong = {run: v for run, v in verdict.items() if v[0] not in ("right", "unidentifiable")}
    assert not wrong, wrong
