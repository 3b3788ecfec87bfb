"""SMPS exports in every layout, their dates, faulty scans, and the bad files refused with file and line."""
import numpy as np
import pandas as pd
import pytest

import ccnmodel
from instrument_fixtures import DIST, MIDS, record, smps_columns_text, smps_text, v11_text, write


@pytest.mark.parametrize("name, text", [
    ("tab", smps_text("\t")),
    ("comma", smps_text(",")),
    ("semicolon decimal comma", smps_text(";", dec=",")),
    ("tab decimal comma, other spelling", smps_text("\t", dec=",", total_label="Total Conc.(#/cm³)")),
    ("scan number and datetime form", smps_text("\t", form="new")),
    ("column orientation", smps_columns_text("\t")),
])
def test_smps_forms(tmp_path, name, text):
    df = ccnmodel.read_smps(write(tmp_path, "s.txt", text))
    assert list(df.columns) == ["scan", "time", "lower_nm", "upper_nm", "mid_nm", "number_cm3", "status"]
    assert list(df["scan"].unique()) == [1, 2]
    assert list(df["time"].unique()) == [pd.Timestamp("2026-03-04 10:00:00"), pd.Timestamp("2026-03-04 10:01:00")]
    first = df[df["scan"] == 1]
    # limits rebuilt from the channels per decade, not from rounded midpoints
    np.testing.assert_allclose(np.log10(first["upper_nm"] / first["lower_nm"]), 1 / 16)
    np.testing.assert_allclose(np.sqrt(first["upper_nm"] * first["lower_nm"]), MIDS)
    np.testing.assert_allclose(first["number_cm3"], np.array(DIST[0]) / 16)
    # the per-scan totals are the file's Total Conc.
    np.testing.assert_allclose(df.groupby("scan")["number_cm3"].sum(), df.attrs["total_cm3"], rtol=1e-5)


def test_smps_transposed_export_of_many_scans(tmp_path):
    """The transposed export, one column a scan: its 'Sample #' row of scan
    numbers is no header of the current layout (read so, it was refused with
    "no 'Start Time' column")."""
    df = ccnmodel.read_smps(write(tmp_path, "s.txt", smps_columns_text("\t", scans=5)))
    assert list(df["scan"].unique()) == [1, 2, 3, 4, 5]
    assert list(df["time"].unique()) == [pd.Timestamp(f"2026-03-04 10:0{k}:00") for k in range(5)]
    np.testing.assert_allclose(df[df["scan"] == 3]["number_cm3"], np.array(DIST[0]) / 16)


def test_smps_dw_units_and_netcdf(tmp_path):
    df = ccnmodel.read_smps(write(tmp_path, "s.txt", smps_text("\t", units="dw")))
    np.testing.assert_allclose(df[df["scan"] == 1]["number_cm3"], DIST[0])
    import xarray as xr
    mid = np.array(MIDS)
    b = np.column_stack([mid * 10 ** (-1 / 32), mid * 10 ** (1 / 32)])
    xr.Dataset({"dN_dlogDp": (("time", "bin"), np.array(DIST)), "diameter_mobility": ("bin", mid),
                "diameter_mobility_bounds": (("bin", "bound"), b)},
               coords={"time": pd.date_range("2026-03-04 10:00", periods=2, freq="min")}).to_netcdf(tmp_path / "s.nc")
    nc = ccnmodel.read_smps(tmp_path / "s.nc")
    np.testing.assert_allclose(nc.groupby("scan")["number_cm3"].sum(), np.array(DIST).sum(axis=1) / 16)


@pytest.mark.parametrize("name, text, encoding", [
    ("tab, CR LF, padded", v11_text("\t"), "latin-1"),
    ("comma, UTF-8 with a byte-order mark", "\ufeff" + v11_text(","), "utf-8"),
    ("the cube as U+FFFD", v11_text(",", cube="\ufffd"), "utf-8"),
    ("the cube left out", v11_text("\t", cube=" "), "latin-1"),
])
def test_smps_current_software_layout(tmp_path, name, text, encoding):
    df = ccnmodel.read_smps(write(tmp_path, "s.txt", text, encoding=encoding))
    assert list(df["scan"].unique()) == [1, 2]
    assert list(df["time"].unique()) == [pd.Timestamp("2026-03-04 10:00:00"), pd.Timestamp("2026-03-04 10:01:00")]
    np.testing.assert_allclose(df[df["scan"] == 1]["number_cm3"], np.array(DIST[0]) / 16)
    np.testing.assert_allclose(df.groupby("scan")["number_cm3"].sum(), df.attrs["total_cm3"], rtol=1e-5)
    assert set(df["status"]) == {"normal"}


def test_smps_concentration_dw_diameter_weight_and_joined_exports(tmp_path):
    number = ccnmodel.read_smps(write(tmp_path, "n.txt", v11_text("\t")))
    # the same scans exported per channel, not per log width
    dw = ccnmodel.read_smps(write(tmp_path, "c.txt", v11_text("\t", units="Concentration (DW)",
                                                             dist=[[v / 16 for v in d] for d in DIST])))
    np.testing.assert_allclose(dw["number_cm3"], number["number_cm3"])
    # diameter-weighted: each value times its midpoint in mm
    dia = [[v * m * 1e-6 for v, m in zip(d, MIDS)] for d in DIST]
    dd = ccnmodel.read_smps(write(tmp_path, "d.txt", v11_text("\t", weight="Diameter", dist=dia)))
    np.testing.assert_allclose(dd["number_cm3"], number["number_cm3"], rtol=1e-5)
    # two exports in one file, the second repeating a scan of the first and
    # written first: one series in time order, each scan once
    later = v11_text("\t", dist=[DIST[1], DIST[0]], start=1)
    joined = ccnmodel.read_smps(write(tmp_path, "j.txt", later + v11_text("\t")))
    assert list(joined["scan"].unique()) == [1, 2, 3]
    assert list(joined["time"].unique()) == [pd.Timestamp(f"2026-03-04 10:0{k}:00") for k in range(3)]
    np.testing.assert_allclose(joined.groupby("scan")["number_cm3"].sum(), joined.attrs["total_cm3"], rtol=1e-5)


@pytest.mark.parametrize("date, dataset, order, assumed, day", [
    ("13/04/2026", False, "dmy", False, "2026-04-13"),   # a field above 12 cannot be the month
    ("04/13/2026", False, "mdy", False, "2026-04-13"),
    ("2026-04-03", False, "ymd", False, "2026-04-03"),   # the four-digit year first
    ("03/04/2026", True, "mdy", False, "2026-03-04"),    # the dataset name (2026 03 04) tells
    ("04/03/2026", True, "dmy", False, "2026-03-04"),
    ("03/04/2026", False, "mdy", True, "2026-03-04"),    # undecided: mdy, and said
])
def test_smps_date_order_inferred_or_said_to_be_assumed(tmp_path, date, dataset, order, assumed, day):
    text = v11_text("\t", dataset=dataset).replace("03/04/2026", date)
    df = ccnmodel.read_smps(write(tmp_path, "s.txt", text))
    assert df.attrs["date_order"] == order and df.attrs["date_order_assumed"] == assumed
    assert df["time"].iloc[0] == pd.Timestamp(f"{day} 10:00:00")


def test_a_stage_refused_for_the_other_date_order_says_so(tmp_path):
    # the scans were written day-first on 4 March; read month-first they lie on 3 April
    text = v11_text("\t", dataset=False).replace("03/04/2026", "04/03/2026")
    smps = ccnmodel.read_smps(write(tmp_path, "s.txt", text))
    assert smps.attrs["date_order_assumed"]
    smps["time"] = smps["time"] + pd.Timedelta(minutes=2)
    refused = ccnmodel.to_runs(ccnmodel.stages(record(), settle_s=30), smps, kappa=0.6).attrs["refused"]
    assert "read mdy (assumed), and read dmy its scans would match" in refused["reason"].iloc[0]


def test_smps_faulty_scans_are_kept_out_and_counted(tmp_path):
    smps = ccnmodel.read_smps(write(tmp_path, "s.txt", v11_text("\t", status=("Normal Scan", "Low aerosol flow"))))
    assert list(smps.drop_duplicates("scan")["status"]) == ["normal", "Low aerosol flow"]
    st = ccnmodel.stages(record(), settle_s=30)
    smps["time"] = smps["time"].map({pd.Timestamp("2026-03-04 10:00:00"): pd.Timestamp("2026-03-04 10:02:00"),
                                     pd.Timestamp("2026-03-04 10:01:00"): pd.Timestamp("2026-03-04 10:02:30")})
    runs = ccnmodel.to_runs(st, smps, kappa=0.6)
    assert runs["smps_scans"].iloc[0] == 1
    assert runs.attrs["faulty_scans"] == {"Low aerosol flow": 1}
    assert ccnmodel.to_runs(st, smps, kappa=0.6, keep_faulty=True)["smps_scans"].iloc[0] == 2
    smps["status"] = "Low aerosol flow"
    refused = ccnmodel.to_runs(st, smps, kappa=0.6).attrs["refused"]
    assert "every SMPS scan of the window is faulty (Low aerosol flow)" in refused["reason"].iloc[0]


@pytest.mark.parametrize("text, message", [
    (smps_text("\t", weight="Mass"), r"s\.txt: weight 'Mass': only number \(and diameter\) weighting.*Weight: Number"),
    (smps_text("\t", weight="Surface"), r"s\.txt: weight 'Surface'.*export the scans with Weight: Number"),
    (smps_text("\t", units="dw/dlogDp/cm3 surface"), r"s\.txt: units .*only dW/dlogDp or dW"),
    (smps_text("\t").replace("Channels/Decade\t16", "Channels/Decade\t0"), r"Channels/Decade '0' is not a positive"),
    (smps_text("\t").replace("Channels/Decade\t16", "Channels/Decade\t-16"), r"Channels/Decade '-16' is not a pos"),
    (smps_text("\t").replace("Channels/Decade\t16", "Channels/Decade\tinf"), r"Channels/Decade 'inf' is not a pos"),
    (smps_text("\t").replace("Channels/Decade\t16", "Channels/Decade\t1e308"),
     r"Channels/Decade '1e308' does not match the bin midpoints \(about 15\.8 per decade\)"),
    (smps_text("\t").replace("Channels/Decade\t16", "Channels/Decade\t64"), r"Channels/Decade '64' does not match"),
    (smps_text("\t").replace("\t11.5\t", "\tx\t", 1),
     r"s\.txt: the bin midpoint label 'x' \(column 7\) is not a number, between '10' and '13.3'"),
    (smps_text("\t").replace("\n1\t03/04/26", "\ninf\t03/04/26"), r"s\.txt, line 7: scan number 'inf' is not"),
    (smps_text("\t").replace("\t120\t40.625", "\t120"), r"s\.txt, line 7: 10 cells, the scan's columns end at cell 11"),
    (smps_text("\t").replace("40.625", "x"), r"s\.txt, line 7: Total Conc\. 'x' is not a number"),
    (smps_text("\t").replace("\t\t100\t", "\t\t\t100\t"), r"s\.txt, line 7: 12 cells, the header names 11"),
    (smps_text("\t").replace("\t200\t", "\tinf\t"), r"s\.txt, line 7: a bin value is not finite"),
    (smps_text("\t").replace("\t200\t", "\tnan\t"), r"s\.txt, line 7: a bin value is not finite"),
    (smps_text("\t").replace("\t11.5\t", "\tnan\t"), r"s\.txt: a bin midpoint is not a positive number"),
    (smps_text("\t").replace("10:00:00", "10:75:99"), r"s\.txt, line 7: not a time of day: '10:75:99'"),
    (smps_text("\t").replace("\t200\t", "\t2000\t"), r"s\.txt, line 7: the bins sum to .* the file's Total Conc"),
    (smps_text("\t").replace("\t\t100", "\tx\t100"), r"s\.txt, line 7: the cell under 'Diameter Midpoint'"),
    (smps_text("\t").replace("\t200\t", "\t2o0\t"), r"s\.txt, line 7: a bin value is not a number"),
    (smps_text("\t").replace("\t200\t", "\t-2\t"), r"s\.txt, line 7: a bin value is negative: -2"),
    (smps_text("\t").replace("03/04/26", "03/04/89"), r"s\.txt, line 7: the date 2089-03-04 lies outside"),
    ("just\ttext\n", r"s\.txt: no 'Diameter Midpoint' label"),
])
def test_smps_bad_files(tmp_path, text, message):
    with pytest.raises(ValueError, match=message):
        ccnmodel.read_smps(write(tmp_path, "s.txt", text))
