"""From stages to runs: sections, refusals, the calibration, the budget's uncertainties, the example's
round trip through the program."""
import math
import runpy
import types

import numpy as np
import pandas as pd
import pytest

import ccnmodel
from ccnmodel import instruments
from conftest import EXE, ROOT
from instrument_fixtures import record, smps_long


def test_runs_from_stages_and_their_refusals(tmp_path):
    df = record()
    df.iloc[200:, df.columns.get_loc("bin_03")] = 0.0  # the second stage: no droplets above the cut
    df.iloc[200:, df.columns.get_loc("bin_01")] = 0.0
    st = ccnmodel.stages(df)
    smps = smps_long(["2026-03-04 10:02:00", "2026-03-04 10:02:30", "2026-03-04 10:20:00"])
    runs = ccnmodel.to_runs(st, smps, kappa=0.6)
    assert len(runs) == 1
    r = runs.iloc[0]
    assert r["Q_Lmin"] == pytest.approx(0.55) and r["SAR"] == pytest.approx(10.0) and r["P_mbar"] == 1000.0
    assert r["Tin_K"] == pytest.approx(298.15) and r["Tmin_K"] == pytest.approx(299.15) and r["So_pct"] == 0.3
    assert r["smps_scans"] == 2 and r["smps_match"] == "inside"
    # the two scans inside the window averaged (x1, x2), empty bins dropped
    np.testing.assert_allclose(r["N_cm3"], [7.5, 10.5, 4.5])
    np.testing.assert_allclose(r["Dp_nm"], [40.0, 80.0, 320.0])
    ref = runs.attrs["refused"]
    assert list(ref["stage"]) == [2] and "no droplets" in ref["reason"].iloc[0]
    ccnmodel.write_runs(runs, tmp_path / "c.inp")
    assert ccnmodel.read_results  # the file is written whole and reads as a run file:
    line = (tmp_path / "c.inp").read_text().splitlines()[2].split()
    assert line[0] == "1" and line[7:10] == ["1", "3", "3"]
    # no scan near a stage, and too few seconds kept
    runs = ccnmodel.to_runs(ccnmodel.stages(record(), settle_s=190), smps_long(["2026-03-04 12:00:00"]), 0.6)
    assert len(runs) == 0
    assert list(runs.attrs["refused"]["reason"]) == ["10 seconds kept, too few"] * 2
    runs = ccnmodel.to_runs(ccnmodel.stages(record()), smps_long(["2026-03-04 12:00:00"]), 0.6)
    assert all("no SMPS scan within 300 s" in x for x in runs.attrs["refused"]["reason"])


@pytest.mark.parametrize("column, value, shown", [
    ("p_hPa", -300.0, "P_mbar -300"), ("t1_read_C", np.inf, "Tmin_K inf"), ("t_inlet_C", -300.0, "Tin_K -26.85"),
    ("ss_set_pct", -0.2, "So_pct -0.2"), ("p_hPa", np.inf, "P_mbar inf")])
def test_a_stage_with_unphysical_inputs_is_refused_never_written(column, value, shown):
    st = ccnmodel.stages(record(), settle_s=30)
    st[column] = value
    runs = ccnmodel.to_runs(st, smps_long(["2026-03-04 10:02:00", "2026-03-04 10:05:30"]), kappa=0.6)
    reasons = list(runs.attrs["refused"]["reason"])
    assert len(runs) == 0 and len(reasons) == 2
    assert all(r.startswith("not a physical input: ") and shown in r for r in reasons), reasons


def test_sections_merge_to_the_limit():
    n = np.arange(1, 11, dtype=float)
    d = np.geomspace(10, 100, 10)
    N, D = instruments.sections(np.concatenate([[0.0], n]), np.concatenate([[5.0], d]), max_sections=4)
    assert len(N) == 4 and N.sum() == n.sum()
    assert D[0] == pytest.approx(np.exp((1 * np.log(d[0]) + 2 * np.log(d[1]) + 3 * np.log(d[2])) / 6))


def test_calibration_carries_to_the_wall():
    st = ccnmodel.stages(record())
    summary = pd.DataFrame({"Q_Lmin": [0.55], "P_mbar": [1000.0], "n": [3], "eta_mean": [0.8], "eta_sd": [0.01],
                            "SSERR": [0.01]})
    cal = pd.DataFrame()
    cal.attrs["summary"] = summary
    runs = ccnmodel.to_runs(st, smps_long(["2026-03-04 10:02:00", "2026-03-04 10:05:00"]), 0.6, calibration=cal)
    r = runs.iloc[0]
    assert "So_pct" not in runs.columns
    assert r["Tmax_K"] == pytest.approx(299.15 + 0.8 * 2.0) and r["eta"] == 0.8
    summary.loc[0, "Q_Lmin"] = 1.0  # a setting not calibrated: refused with its reason
    runs = ccnmodel.to_runs(st, smps_long(["2026-03-04 10:02:00"]), 0.6, calibration=cal)
    assert len(runs) == 0 and "outside the calibrated" in runs.attrs["refused"]["reason"].iloc[0]


def test_budget_uncertainties_and_their_sources():
    """Per run: SS from the calibration's bounds with its scatter at the
    run's setting (the default where it is not calibrated), Q and P from the
    stage's own variation with the meters' accuracy, flags override."""
    cal = pd.DataFrame({"Q_Lmin": [0.5, 0.5, 0.5], "P_mbar": [1000.0] * 3, "flag": [0, 0, 2], "flag_lo": [0, 0, 0],
                        "flag_hi": [0, 0, 0], "Sref_pct": [0.2, 0.4, 0.6], "Sref_lo_pct": [0.18, 0.38, 0.0],
                        "Sref_hi_pct": [0.22, 0.46, 0.0]})
    cal.attrs["summary"] = pd.DataFrame({"Q_Lmin": [0.5], "P_mbar": [1000.0], "n": [2], "eta_mean": [0.85],
                                         "eta_sd": [0.01], "SSERR": [0.02]})
    runs = pd.DataFrame({"run": [1, 2], "Q_Lmin": [0.5, 1.0], "P_mbar": [1000.0, 1000.0], "DAVGo_um": [2.0, 4.0],
                         "DAVGo_se_um": [0.1, np.nan], "Q_sd_Lmin": [0.015, 0.0], "P_sd_mbar": [20.0, 0.0]})
    u = instruments.campaign_uncertainties(runs, calibration=cal)
    # the flagged record's bounds are left out: (0.1 + 0.1) / 2 half-widths, with the scatter
    assert u["SSERR"][0] == pytest.approx(math.hypot(0.1, 0.02))
    assert u["SSERR"][1] == instruments.SS_UNCALIBRATED  # 1 L/min is not calibrated
    assert "where the calibration found no bounds" in u.attrs["sources"]["SSERR"]
    np.testing.assert_allclose(u["DAVGERR"], [math.hypot(0.1, 0.25) / 2, 0.25 / 4])
    np.testing.assert_allclose(u["QERR"], [math.hypot(0.03, 0.02), 0.02])
    np.testing.assert_allclose(u["PERR"], [math.hypot(0.02, 0.01), 0.01])
    assert list(u["DPERR"]) == [0.03, 0.03] and list(u["KAPERR"]) == [0.1, 0.1]
    assert "Wiedensohler" in u.attrs["sources"]["DPERR"] and "Petters" in u.attrs["sources"]["KAPERR"]
    u = instruments.campaign_uncertainties(runs, ss_err=0.03, dp_err=0.05, kappa_err=0.2, flow_accuracy=0.0)
    assert list(u["SSERR"]) == [0.03, 0.03] and list(u["DPERR"]) == [0.05, 0.05] and "--kappa-err" in \
        u.attrs["sources"]["KAPERR"]
    np.testing.assert_allclose(u["QERR"], [0.03, 0.0])
    assert "no calibration given" in instruments.campaign_uncertainties(runs).attrs["sources"]["SSERR"]
    # a stage too unsteady for a relative uncertainty below 1 keeps the options' value ('-')
    runs.loc[1, "Q_sd_Lmin"] = 5.0
    text = instruments.unc_text(instruments.campaign_uncertainties(runs))
    assert text.splitlines()[2].split()[:4] == ["2", "0.0625", "0.07", "-"]




def test_example_round_trip_within_two_percent(tmp_path):
    """Counter and SMPS files made at known alphas on a coarse column come
    back within 2 % when fitted with OPCFIT=T."""
    mk = types.SimpleNamespace(**runpy.run_path(str(ROOT / "examples/instrument/make_instrument_data.py")))
    assert mk.main([str(EXE), "--grid", "20", "16", "--out", str(tmp_path / "data")]) == 0
    files = sorted((tmp_path / "data").glob("CCN*.csv"))
    assert len(files) == 2
    out = tmp_path / "campaign.inp"
    assert instruments.main([str(f) for f in files] + ["--smps", str(tmp_path / "data/smps.txt"), "--kappa", "0.6",
                                                        "--max-sections", str(mk.MAX_SECTIONS), "-o", str(out)]) == 0
    ccnmodel.write_settings(tmp_path, grid=(20, 16))
    ccnmodel.write_options(tmp_path, FASTGRW=True, OPCFIT=True, FITTOL=1e-5)
    res = ccnmodel.run(out, executable=str(EXE), progress=False).results
    truth = [a for _, a in mk.STAGES]
    np.testing.assert_allclose(res["Alpha"], truth, rtol=0.02)
