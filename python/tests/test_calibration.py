"""Calibration of the column: a synthetic calibration made by the program in
growth mode at a known efficiency comes back; the sigmoid fit of a scan;
the efficiency carried into a campaign's runs; the figure."""
import runpy
import shutil
import types

import matplotlib

matplotlib.use("Agg")
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

import ccnmodel  # noqa: E402
from ccnmodel import plot  # noqa: E402
from conftest import EXE, ROOT  # noqa: E402


def _make_calibration():
    """The example's generating script, loaded as a module."""
    return types.SimpleNamespace(**runpy.run_path(str(ROOT / "examples/calibration/make_calibration.py")))


@pytest.fixture(scope="module")
def calibrated(tmp_path_factory):
    """The example's calibration made on a 20 x 16 column at eta 0.85 and
    calibrated back on the same column."""
    d = tmp_path_factory.mktemp("cal")
    mk = _make_calibration()
    assert mk.main([str(EXE), "--grid", "20", "16", "--out", str(d / "scan.txt")]) == 0
    ccnmodel.write_settings(d, grid=(20, 16))
    ccnmodel.write_options(d, FASTGRW=True)
    return mk, ccnmodel.calibrate(d / "scan.txt", executable=str(EXE)), d


def test_growth_made_calibration_comes_back(calibrated):
    mk, cal, d = calibrated
    assert len(cal) == len(mk.SETTINGS)
    assert (cal["flag"] == 0).all()
    np.testing.assert_allclose(cal["eta"], mk.ETA, rtol=3e-3)
    np.testing.assert_allclose(cal["d50_model_nm"], cal["d50_nm"], rtol=1e-3)
    assert (cal["eta_lo"] < cal["eta"]).all() and (cal["eta_hi"] > cal["eta"]).all()
    s = cal.attrs["summary"]
    assert list(s["Q_Lmin"]) == [0.5, 1.0] and list(s["n"]) == [5, 5]
    np.testing.assert_allclose(s["eta_mean"], mk.ETA, rtol=3e-3)
    assert (s["SSERR"] < 0.01).all()


def test_calibration_carries_into_runs(calibrated):
    _, cal, _ = calibrated
    runs = pd.DataFrame({"run": [1, 2, 3], "Q_Lmin": [0.5, 0.75, 0.6], "P_mbar": 1000.0,
                         "Tmax_K": [306.15, 304.15, None], "So_pct": [None, None, 0.3], "Tmin_K": 298.15})
    out = ccnmodel.apply_calibration(runs, cal)
    s = cal.attrs["summary"]
    eta_mid = np.interp(0.75, s["Q_Lmin"], s["eta_mean"])
    assert out.loc[0, "Tmax_K"] == pytest.approx(298.15 + s["eta_mean"][0] * 8.0)
    assert out.loc[1, "Tmax_K"] == pytest.approx(298.15 + eta_mid * 6.0)
    assert np.isnan(out.loc[2, "eta"]) and np.isnan(out.loc[2, "Tmax_K"])
    assert runs.loc[0, "Tmax_K"] == 306.15  # the caller's table is left alone
    for q, p in ((1.5, 1000.0), (0.5, 900.0), (1.03, 1000.0), (0.5, 1025.0)):
        bad = runs.iloc[:1].assign(Q_Lmin=q, P_mbar=p)
        with pytest.raises(ValueError, match="row 0 .run 1.*outside the calibrated"):
            ccnmodel.apply_calibration(bad, cal)
    # a measured flow and pressure scatter about the set point: within 2 %
    # of a setting or of the range's end, the setting's efficiency
    for q, p, eta in ((0.49996, 1000.0, s["eta_mean"][0]), (1.015, 1000.0, s["eta_mean"][1]),
                      (0.5, 1012.0, s["eta_mean"][0])):
        out = ccnmodel.apply_calibration(runs.iloc[:1].assign(Q_Lmin=q, P_mbar=p), cal)
        assert out.loc[0, "eta"] == pytest.approx(eta, rel=1e-12)


def test_calibration_figure_and_command(calibrated, tmp_path):
    _, cal, d = calibrated
    fig = plot.plot_calibration(cal)
    fig.savefig(tmp_path / "cal.png")
    assert (tmp_path / "cal.png").stat().st_size > 1000
    assert plot.main([str(d / "scan.cal"), "-o", str(tmp_path), "--formats", "png"]) == 0
    assert (tmp_path / "scan_calibration.png").exists()


def test_fit_activation_recovers_d50_within_its_error():
    rng = np.random.default_rng(7)
    dp = np.geomspace(20, 120, 25)
    truth = 50.0
    f = 1.0 / (1.0 + np.exp(-(np.log(dp) - np.log(truth)) / 0.08)) + rng.normal(0, 0.02, dp.size)
    r = ccnmodel.fit_activation(dp, f)
    assert 0 < r["d50_err_nm"] < 1.0
    assert abs(r["d50_nm"] - truth) <= r["d50_err_nm"]
    # the stated error is a standard error: about two scans in three fall
    # within it
    within = 0
    for seed in range(100):
        g = np.random.default_rng(seed)
        fs = 1.0 / (1.0 + np.exp(-(np.log(dp) - np.log(truth)) / 0.08)) + g.normal(0, 0.02, dp.size)
        rs = ccnmodel.fit_activation(dp, fs)
        within += abs(rs["d50_nm"] - truth) <= rs["d50_err_nm"]
    assert 55 <= within <= 80
    assert r["width"] == pytest.approx(0.08, rel=0.3)
    assert r["top"] == pytest.approx(1.0, abs=0.05)
    fixed = ccnmodel.fit_activation(dp, f, top=1.0)
    assert abs(fixed["d50_nm"] - truth) <= 3 * fixed["d50_err_nm"]
    with pytest.raises(ValueError):
        ccnmodel.fit_activation([30, 40], [0.1, 0.9])


@pytest.fixture(scope="module")
def scaled(tmp_path_factory):
    """A calibration with the reference's droplets made at eta 0.8 by a
    counter of sizing scale 1.06 with the reference at alpha 1 (d50 to 1 %,
    kappa to 0.02, DAVGo to 1 %), on a 20 x 16 column: calibrated back
    relative to a reference at alpha 1 and with the default assumption."""
    d = tmp_path_factory.mktemp("scaled")
    mk = _make_calibration()
    assert mk.main([str(EXE), "--grid", "20", "16", "--out", str(d / "scan.txt"), "--eta", "0.8", "--droplets",
                    "--scale", "1.06", "--d50-err", "0.01", "--kappa-err", "0.02"]) == 0
    ccnmodel.write_settings(d, grid=(20, 16))
    out = {}
    for name, ref in (("relative", (1, 1)), ("default", None)):
        ccnmodel.write_options(d, FASTGRW=True, OPCFIT=True, ACCURATE=False,
                               **({"ALPHAREF": ref} if ref else {}))
        out[name] = ccnmodel.calibrate(d / "scan.txt", executable=str(EXE))
    return out


def test_sizing_scale_calibrates_back_within_its_bounds(scaled):
    rel, dflt = scaled["relative"], scaled["default"]
    for cal in (rel, dflt):
        assert (cal[["flag", "flag_lo", "flag_hi", "flag_g", "flag_g_lo", "flag_g_hi"]] == 0).all().all()
        assert ((cal["eta_lo"] < 0.8) & (cal["eta_hi"] > 0.8)).all()
        assert ((cal["g_lo"] < 1.06) & (cal["g_hi"] > 1.06)).all()
        np.testing.assert_allclose(cal["eta"], 0.8, rtol=3e-3)
        np.testing.assert_allclose(cal["g"], 1.06, rtol=3e-3)
    # relative to the reference: at most +-3 % on eta and about +-2 % on g
    # (1.8-2.2 % per record with these errors: most of it eta's own)
    assert (rel["eta_hi"] / rel["eta"] - 1 <= 0.03).all() and (1 - rel["eta_lo"] / rel["eta"] <= 0.03).all()
    assert (rel["g_hi"] / rel["g"] - 1 <= 0.025).all() and (1 - rel["g_lo"] / rel["g"] <= 0.025).all()
    # a reference anywhere in [0.1, 1] grows smaller droplets: only g's upper bound widens
    assert (dflt["g_hi"] > rel["g_hi"] * 1.05).all()
    s = dflt.attrs["summary"]
    assert list(s["g_n"]) == [5, 5] and (s["GERR"] > rel.attrs["summary"]["GERR"]).all()
    from ccnmodel.calibration import calibrated_scale
    assert calibrated_scale(rel) == pytest.approx(1.06, rel=3e-3)
    plain = rel[[c for c in rel.columns if c not in ccnmodel.calibration.SCALE_COLUMNS]].copy()
    plain.attrs["summary"] = rel.attrs["summary"][ccnmodel.calibration.SUMMARY_COLUMNS]
    assert calibrated_scale(plain) is None


def test_budget_takes_the_sizing_from_the_calibration(scaled):
    from ccnmodel.uncertainty import COUNTER_SIZING_UM, campaign_uncertainties
    cal = scaled["relative"]
    runs = pd.DataFrame({"run": [1, 2], "Q_Lmin": [0.5, 1.0], "P_mbar": 1000.0, "DAVGo_um": [4.0, 6.0],
                         "DAVGo_se_um": [0.0, 0.0]})
    u = campaign_uncertainties(runs, calibration=cal)
    gerr = cal.attrs["summary"]["GERR"].to_numpy()
    np.testing.assert_allclose(u["DAVGERR"], gerr)  # a relative error of the scale is one of DAVG
    assert "calibrated sizing scale" in u.attrs["sources"]["DAVGERR"]
    given = campaign_uncertainties(runs, calibration=cal, sizing_um=0.25)
    np.testing.assert_allclose(given["DAVGERR"], 0.25 / runs["DAVGo_um"])
    plain = campaign_uncertainties(runs)
    np.testing.assert_allclose(plain["DAVGERR"], COUNTER_SIZING_UM / runs["DAVGo_um"])


@pytest.mark.parametrize("key,value", [("SSERR", 1.0), ("DAVGERR", 1.5), ("FITTOL", 0.0), ("FITTOL", 2e-3),
                                       ("WALLEFF", 0.0), ("WALLEFF", 1.6), ("OPCSCALE", 2.5),
                                       ("ALPHAREF", (0.5, 0.1)), ("ALPHAREF", (0, 1)), ("ALPHAREF", 0.5)])
def test_options_refused_as_the_program_refuses_them(tmp_path, key, value):
    with pytest.raises(ValueError, match=key):
        ccnmodel.write_options(tmp_path, **{key: value})


def test_new_keys_are_written_only_when_given(tmp_path):
    text = ccnmodel.write_options(tmp_path).read_text()
    assert "WALLEFF" not in text and "FITTOL" not in text and "ALLCORN" not in text
    text = ccnmodel.write_options(tmp_path, WALLEFF=0.9, FITTOL=1e-4, ALLCORN=True).read_text()
    assert "WALLEFF=0.9" in text and "FITTOL=0.0001" in text and "ALLCORN=T" in text
    shutil.rmtree(tmp_path)


@pytest.mark.parametrize("options", [{}, {"OPCDCUT": 2e-5}])
def test_read_calibration_reads_every_file_written_with_status_0(tmp_path, options):
    """RunIDs at the column's edges; records the model cannot calibrate
    (flag 1), whose missing numbers are written as -1."""
    scan = tmp_path / "e.txt"
    scan.write_text("RunID Q(L/min) P(mbar) SAR Tin(K) Tmin(K) Tmax(K) kappa kappa_err d50(nm) d50_err(nm)\n"
                    "999999 0.5 1000 10 298.15 298.15 299.15 0.61 0.05 990 10\n"
                    "-99999 0.5 1000 10 298.15 298.15 306.15 0.61 0.05 6 0.1\n"
                    "+7 0.5 1000 10 298.15 298.15 304.15 0.61 0.05 50 1.5\n")
    ccnmodel.write_settings(tmp_path, grid=(20, 16))
    ccnmodel.write_options(tmp_path, FASTGRW=True, **options)
    cal = ccnmodel.calibrate(scan, executable=str(EXE))
    assert list(cal["run"]) == [999999, -99999, 7]
    assert list(cal["flag"][:2]) == [1, 1]
    assert np.isfinite(cal.drop(columns=["run"]).to_numpy(float)).all()
    if options:  # a cut no droplet reaches: no model d50
        assert list(cal["d50_model_nm"]) == [-1.0, -1.0, -1.0] and (cal["flag"] != 0).all()


def test_python_writers_replace_files_whole(tmp_path):
    """A run file that fails its checks leaves the earlier one as it was, and
    no temporary beside it."""
    path = tmp_path / "c.ion"
    path.write_text("earlier\n")
    with pytest.raises(ValueError):
        ccnmodel.write_runs([{"run": 1, "Q_Lmin": float("nan")}], path)
    assert path.read_text() == "earlier\n"

    def fails(tmp):
        with open(tmp, "w") as f:
            f.write("half")
        raise OSError("disk full")
    with pytest.raises(OSError):
        ccnmodel.campaign.write_whole(path, fails)
    assert path.read_text() == "earlier\n" and sorted(p.name for p in tmp_path.iterdir()) == ["c.ion"]
    ccnmodel.write_options(tmp_path, FASTGRW=True)
    assert "FASTGRW=T" in (tmp_path / "GrowthModelInputs.dat").read_text()


def test_calibration_over_flows_and_pressures():
    """Settings at several flows and pressures: inside them interpolated,
    just outside the nearest setting's (within 2 %), beyond refused."""
    from ccnmodel.calibration import SUMMARY_COLUMNS
    cal = pd.DataFrame()
    cal.attrs["summary"] = pd.DataFrame([[0.5, 1000.0, 3, 0.80, 0.01, 0.01], [1.0, 1000.0, 3, 0.90, 0.01, 0.01],
                                         [0.5, 800.0, 3, 0.70, 0.01, 0.01]], columns=SUMMARY_COLUMNS)
    runs = pd.DataFrame({"run": [1], "Q_Lmin": [0.75], "P_mbar": [950.0], "Tmax_K": [306.15], "Tmin_K": [298.15]})
    cases = [(0.75, 950.0, 0.80 + 0.5 * 0.10 - 0.25 * 0.10), (1.01, 1008.0, 0.90), (0.492, 795.0, 0.70)]
    for q, p, eta in cases:
        out = ccnmodel.apply_calibration(runs.assign(Q_Lmin=q, P_mbar=p), cal)
        assert out.loc[0, "eta"] == pytest.approx(eta, rel=1e-9), (q, p)
    with pytest.raises(ValueError, match="outside the calibrated"):
        ccnmodel.apply_calibration(runs.assign(Q_Lmin=1.0, P_mbar=800.0), cal)


def test_a_scan_of_the_model_becomes_records_that_calibrate_back(tmp_path):
    """An activation scan made by the model (eta 0.8, a counter of sizing
    scale 1.06, the reference at alpha 1), as the instruments record it: the
    DMA's steps, the CPC and the counter's 1 Hz bins. calibration_records
    gives d50 and the droplets, and the records calibrate back to eta and g
    within their bounds."""
    d = tmp_path
    ccnmodel.write_settings(d, grid=(20, 16))
    ccnmodel.write_options(d, FASTGRW=True, CALCDPL=False, WALLEFF=0.8, OPCSCALE=1.06, OPCFIT=True, SAVEOPC=True,
                           ACCURATE=False)
    dp = np.geomspace(25.0, 250.0, 30)
    t1, dt, q_sample, q_sheath, n_cpc = 25.0, 6.0, 50.0, 450.0, 800.0
    # each step passes the DMA's triangular transfer function, +-10 % in size
    spread, weight = np.array([0.9, 0.95, 1.0, 1.05, 1.1]), np.array([1, 2, 3, 2, 1]) / 9.0
    runs = [dict(run=i + 1, Q_Lmin=0.5, P_mbar=1000.0, Tmax_K=273.15 + t1 + dt, SAR=9.0, Tin_K=273.15 + t1,
                 Tmin_K=273.15 + t1, kappa=0.61, alpha=1.0, N_cm3=list(n_cpc * weight), Dp_nm=list(x * spread))
            for i, x in enumerate(dp)]
    ccnmodel.write_runs(runs, d / "scan.ion")
    opc = ccnmodel.run(d / "scan.ion", executable=str(EXE), progress=False).opc
    spectrum = opc.pivot(index="run", columns="bin", values="number_cm3").to_numpy()  # cm-3 per bin
    step_s, start = 30, pd.Timestamp("2026-05-04 10:00:00")
    t = start + pd.to_timedelta(np.arange(step_s * len(dp)), unit="s")
    k = np.arange(len(t)) // step_s
    rec = pd.DataFrame({"ss_set_pct": 0.4, "q_sample_ccm": q_sample, "q_sheath_ccm": q_sheath, "p_hPa": 1000.0,
                        "t_inlet_C": t1, "t1_read_C": t1, "t3_read_C": t1 + dt}, index=pd.DatetimeIndex(t))
    counts = spectrum[k] * q_sample / 60.0  # the counter's counts a second
    for j in range(counts.shape[1]):
        rec[f"bin_{j + 1:02d}"] = counts[:, j]
    steps = pd.DataFrame({"start": start + pd.to_timedelta(np.arange(len(dp)) * step_s, unit="s"),
                          "end": start + pd.to_timedelta(np.arange(len(dp)) * step_s + step_s - 1, unit="s"),
                          "dp_nm": dp})
    cpc = pd.Series(n_cpc, index=rec.index)
    records = ccnmodel.calibration_records(rec, cpc, steps, kappa=0.61, kappa_err=0.02)
    assert len(records) == 1
    r = records.iloc[0]
    assert r["Q_Lmin"] == pytest.approx(0.5) and r["SAR"] == pytest.approx(9.0) and r["Tmax_K"] == 273.15 + 31.0
    assert 1.5 * r["d50_nm"] <= r["Dd_nm"] <= 3 * r["d50_nm"] and r["DAVGo_um"] > 1
    path = ccnmodel.write_calibration_file(records.assign(d50_err_nm=0.01 * r["d50_nm"],
                                                          DAVGo_err_um=0.01 * r["DAVGo_um"]), d / "records.txt")
    ccnmodel.write_options(d, FASTGRW=True, OPCFIT=True, ACCURATE=False, ALPHAREF=(1, 1))
    c = ccnmodel.calibrate(path, executable=str(EXE)).iloc[0]
    assert c["eta_lo"] <= 0.8 <= c["eta_hi"] and c["g_lo"] <= 1.06 <= c["g_hi"], c
    assert c["eta"] == pytest.approx(0.8, rel=0.02) and c["g"] == pytest.approx(1.06, rel=0.02)
    with pytest.raises(ValueError, match="lacks t3_read_C"):
        ccnmodel.calibration_records(rec.drop(columns="t3_read_C"), cpc, steps)
