"""The instruments' import: the counter's and the SMPS's files on small
fixtures written here in the formats the instruments write, the stages'
checks, the runs, the command line, and the example's round trip through
the program."""
import math
import runpy
import types
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import ccnmodel
from ccnmodel import instruments
from conftest import EXE, ROOT

# ----------------------------------------------------------- counter files

NAMES = ["Time", "Current SS", "Temps Stabilized", "Delta T", "T1 Set", "T1 Read", "T2 Set", "T2 Read", "T3 Set",
         "T3 Read", "Nafion Set", "T Nafion", "Inlet Set", "T Inlet", "OPC Set", "T OPC", "T Sample", "Sample Flow",
         "Sheath Flow", "Sample Pressure", "Laser Current", "overflow", "Baseline Mon", "1st Stage Mon", "Bin #"] + [
    f"Bin {i}" for i in range(1, 21)] + ["CCN Number Conc", "Valve Set", "Alarm Code", "Alarm Sum"]
PER_COLUMN = NAMES[1:]  # the two-column counter doubles these


def ccnc_row(time, ss=0.3, stab=1, bins=None, alarm=0, q=(50.0, 450.0), t=(25.0, 27.0, 29.0), laser=85.0):
    bins = bins if bins is not None else [0] * 20
    vals = [ss, stab, t[2] - t[0], t[0], t[0], t[1], t[1], t[2], t[2], 20, 20, 25, 25.1, 31, 31, 24.5, q[0], q[1],
            1000.0, laser, 0, 0.1, 1.0, 2] + list(bins) + [sum(bins[1:]) / (q[0] / 60), 0, alarm, alarm]
    return [time] + vals


def ccnc_text(rows, date="03/04/26", names=NAMES, extra_header=("Version, 1.0",), trailing=True):
    lines = list(extra_header) + [f"Date, {date}", "Instrument, CCN-100"]
    pad = [f" {n:<12}" for n in names]
    lines.append(",".join(pad) + ("," if trailing else ""))
    lines.append("units line, skipped")
    for r in rows:
        cells = [r[0]] + [f"{v:>9}" for v in r[1:]]
        lines.append(",".join(cells) + ("," if trailing else ""))
    return "\r\n".join(lines) + "\r\n"


def write(tmp_path, name, text, encoding="latin-1"):
    p = tmp_path / name
    p.write_text(text, encoding=encoding)
    return p


def test_counter_file_padded_names_repeated_second_and_midnight(tmp_path):
    rows = [ccnc_row("23:59:58", bins=[1] * 20), ccnc_row("23:59:59"), ccnc_row("23:59:59", ss=0.4),
            ccnc_row("00:00:00", bins=[2] * 20), ccnc_row("00:00:01", alarm=4)]
    df = ccnmodel.read_ccnc(write(tmp_path, "a.csv", ccnc_text(rows)))
    assert list(df.index) == [pd.Timestamp("2026-03-04 23:59:58"), pd.Timestamp("2026-03-04 23:59:59"),
                              pd.Timestamp("2026-03-04 23:59:59"), pd.Timestamp("2026-03-05 00:00:00"),
                              pd.Timestamp("2026-03-05 00:00:01")]
    assert list(df["ss_set_pct"]) == [0.3, 0.3, 0.4, 0.3, 0.3]
    assert list(df["alarm"]) == [0, 0, 0, 0, 4]
    assert df["bin_20"].iloc[3] == 2 and df["t3_read_C"].iloc[0] == 29.0 and df["p_hPa"].iloc[0] == 1000.0
    assert {"q_sample_ccm", "q_sheath_ccm", "t_inlet_C", "laser_current_mA", "first_bin", "ccn_cm3",
            "temps_stabilized"} <= set(df.columns)
    assert [c for c in df.columns if c.startswith("bin_")] == instruments.BIN_COLUMNS


@pytest.mark.parametrize("order, date, day", [("mdy", "03/04/26", "2026-03-04"), ("dmy", "03/04/26", "2026-04-03"),
                                              ("ymd", "26/03/04", "2026-03-04")])
def test_counter_date_order(tmp_path, order, date, day):
    df = ccnmodel.read_ccnc(write(tmp_path, "a.csv", ccnc_text([ccnc_row("10:00:00")], date=date)), date_order=order)
    assert df.index[0] == pd.Timestamp(day + " 10:00:00")


@pytest.mark.parametrize("date, day, assumed", [("13/04/26", "2026-04-13", False), ("04/13/26", "2026-04-13", False),
                                                ("2026/03/04", "2026-03-04", False), ("03/04/26", "2026-03-04", True)])
def test_counter_date_order_inferred_or_said_to_be_assumed(tmp_path, date, day, assumed):
    df = ccnmodel.read_ccnc(write(tmp_path, "a.csv", ccnc_text([ccnc_row("10:00:00")], date=date)))
    assert df.index[0] == pd.Timestamp(day + " 10:00:00") and df.attrs["date_order_assumed"] == assumed


def test_counter_files_in_time_order_header_found_by_content(tmp_path):
    # the later hour given first, and with more key-value lines above its names
    late = write(tmp_path, "b.csv", ccnc_text([ccnc_row("11:00:00", ss=0.5)], extra_header=("A, 1", "B, 2", "C, 3"),
                                             trailing=False))
    early = write(tmp_path, "a.csv", ccnc_text([ccnc_row("10:59:59", ss=0.2)]))
    df = ccnmodel.read_ccnc([late, early])
    assert list(df["ss_set_pct"]) == [0.2, 0.5]


def two_column_names():
    out = ["Time"]
    for n in PER_COLUMN:
        spell = {"1st Stage Mon": "1st Stage Mon."}.get(n, n)
        out += [f"{spell} A", f"{spell} B"]
    return out


def test_two_column_counter(tmp_path):
    a, b = ccnc_row("10:00:00", ss=0.2), ccnc_row("10:00:00", ss=0.7)
    row = ["10:00:00"] + [v for pair in zip(a[1:], b[1:]) for v in pair]
    p = write(tmp_path, "two.csv", ccnc_text([row], names=two_column_names()))
    assert ccnmodel.read_ccnc(p, column="A")["ss_set_pct"].iloc[0] == 0.2
    dfb = ccnmodel.read_ccnc(p, column="B")
    assert dfb["ss_set_pct"].iloc[0] == 0.7 and "first_stage_mon_V" in dfb.columns
    with pytest.raises(ValueError, match="two-column.*column='A' or 'B'"):
        ccnmodel.read_ccnc(p)


def ccnc_lines(rows):
    return ccnc_text(rows).split("\r\n")


def test_counter_variants_other_writers_have(tmp_path):
    rows = [ccnc_row("10:00:00", bins=[1] * 20), ccnc_row("10:00:01", bins=[2] * 20)]
    # three key-value lines above the names, no line between names and data
    text = "\r\n".join(ccnc_lines(rows)[:4] + ccnc_lines(rows)[5:])
    df = ccnmodel.read_ccnc(write(tmp_path, "a.csv", text))
    assert list(df.index) == [pd.Timestamp("2026-03-04 10:00:00"), pd.Timestamp("2026-03-04 10:00:01")]
    assert df["bin_01"].iloc[1] == 2
    # names in other cases and with trailing blanks; a 'time' in lower case
    names = [n.lower() + " " if n.startswith(("Bin", "Current")) else n for n in NAMES]
    names[0] = "time"
    assert ccnmodel.read_ccnc(write(tmp_path, "b.csv", ccnc_text(rows, names=names)))["bin_20"].iloc[0] == 1
    # a counter with 16 bins
    names16 = NAMES[:25] + [f"Bin {i}" for i in range(1, 17)] + NAMES[45:]
    rows16 = [r[:25] + r[25:41] + r[45:] for r in rows]
    df16 = ccnmodel.read_ccnc(write(tmp_path, "c.csv", ccnc_text(rows16, names=names16)))
    assert [c for c in df16.columns if c.startswith("bin_")] == [f"bin_{i:02d}" for i in range(1, 17)]
    # the two-column instrument's own names for the stabilized flag and the concentration
    two = [{"Temps Stabilized A": "Column Temp Stabilized A", "CCN Number Conc A": "Number Conc. A"}.get(n, n)
           for n in two_column_names()]
    a, b = ccnc_row("10:00:00", stab=0), ccnc_row("10:00:00", ss=0.7)
    row = ["10:00:00"] + [v for pair in zip(a[1:], b[1:]) for v in pair]
    dfa = ccnmodel.read_ccnc(write(tmp_path, "two.csv", ccnc_text([row], names=two)), column="A")
    assert dfa["temps_stabilized"].iloc[0] == 0 and "ccn_cm3" in dfa.columns


@pytest.mark.parametrize("text, kw, message", [
    ("Date, 03/04/26\nno names here\n", {}, r"a\.csv: no column-name line"),
    (ccnc_text([ccnc_row("10:00:00", ss="7.0, 0.3")]), {},
     r"a\.csv, line 6: 50 fields, the column names name 49: a field too many shifts"),
    (ccnc_text([ccnc_row("10:00:00"), ccnc_row("10:00:01"), ccnc_row("10:00:02", ss="7.0, 0.3")]), {},
     r"a\.csv, line 8: 50 fields"),
    (ccnc_text([ccnc_row("10:00:00")]) + "10:00:01, 0.3, 1\r\n", {},
     r"a\.csv, line 7: 3 fields, the column names name 49: the line is cut short"),
    (ccnc_text([ccnc_row("09:75:99")]), {}, r"a\.csv, line 6: not a time of day: '09:75:99'"),
    (ccnc_text([ccnc_row("99:59:59")]), {}, r"a\.csv, line 6: not a time of day: '99:59:59'"),
    (ccnc_text([ccnc_row("09:30:00"), ccnc_row("23:59:59"), ccnc_row("09:30:02")]), {},
     r"a\.csv, line 8: the time steps back from 23:59:59 \(line 7\) to 09:30:02"),
    (ccnc_text([ccnc_row("10:00:00")], date="03/04/9999"), {}, r"a\.csv, line 2: not a date .*year 9999"),
    (ccnc_text([ccnc_row("10:00:00"), ccnc_row("10:0x:01")]), {}, r"a\.csv, line 7: not a time"),
    (ccnc_text([ccnc_row("10:00:00"), ccnc_row("10:00:01", ss="0.3q")]), {},
     r"a\.csv, line 7: column 'Current SS': not a number"),
    (ccnc_text([ccnc_row("10:00:00")], date="13/40/26"), {}, r"a\.csv, line 2: not a date"),
    (ccnc_text([ccnc_row("10:00:00")]), {"column": "A"}, r"single-column"),
    (ccnc_text([]), {}, r"no data lines"),
    # a NUL would cut 50.40 to 5.0; a stray quote is its own line's bad cell
    (ccnc_text([ccnc_row("10:00:00"), ccnc_row("10:00:01")]).replace("50.0,", "5\x000.40,", 1), {},
     r"a\.csv, line 6: a NUL byte"),
    (ccnc_text([ccnc_row("10:00:00", ss='"0.3'), ccnc_row("10:00:01")]), {},
     r"a\.csv, line 6: column 'Current SS': not a number: '\"0.3'"),
    (ccnc_text([ccnc_row("10:00:00"), ccnc_row("10:00:01", bins=[0, 5, -9999] + [0] * 17)]), {},
     r"a\.csv, line 7: column 'Bin 3': a negative count: '-9999'"),
    (ccnc_text([ccnc_row("10:00:00")], date="03/04/1989"), {}, r"a\.csv, line 2: the date 1989-03-04 lies outside"),
    (ccnc_text([ccnc_row("10:00:00")], date="03/04/2099"), {}, r"a\.csv, line 2: the date 2099-03-04 lies outside"),
])
def test_counter_bad_files_name_file_and_line(tmp_path, text, kw, message):
    with pytest.raises(ValueError, match=message):
        ccnmodel.read_ccnc(write(tmp_path, "a.csv", text), **kw)


def test_counter_files_given_as_a_folder_or_a_pattern(tmp_path):
    """A folder of a day's hourly files, or a glob pattern, reads as the
    list of its files; a folder or pattern that finds none is refused."""
    day = tmp_path / "day"
    day.mkdir()
    files = [write(day, f"CCN 100 data 2603041{h}0000.csv", ccnc_text([ccnc_row(f"1{h}:00:{k:02d}") for k in range(5)]))
             for h in range(3)]
    (day / "notes.md").write_text("not a counter file\n")
    want = ccnmodel.read_ccnc(files)
    pd.testing.assert_frame_equal(ccnmodel.read_ccnc(day), want)
    pd.testing.assert_frame_equal(ccnmodel.read_ccnc(str(day / "CCN*.csv")), want)
    (tmp_path / "empty").mkdir()
    with pytest.raises(FileNotFoundError, match="empty: a folder without files of .csv"):
        ccnmodel.read_ccnc(tmp_path / "empty")
    with pytest.raises(FileNotFoundError, match=r"nothing\*\.csv: no file matches"):
        ccnmodel.read_ccnc(str(tmp_path / "nothing*.csv"))


def test_a_counter_file_given_twice_or_overlapping_is_refused(tmp_path):
    """Each second counts once: the same file under another spelling, or two
    files whose seconds overlap, are refused with both named."""
    a = write(tmp_path, "a.csv", ccnc_text([ccnc_row(f"10:00:{k:02d}") for k in range(10)]))
    b = write(tmp_path, "b.csv", ccnc_text([ccnc_row(f"10:00:{k:02d}") for k in range(5, 15)]))
    (tmp_path / "sub").mkdir()
    with pytest.raises(ValueError, match=r"a\.csv and .*sub/\.\./a\.csv are the same file"):
        ccnmodel.read_ccnc([a, tmp_path / "sub" / ".." / "a.csv"])
    with pytest.raises(ValueError, match=r"a\.csv and .*b\.csv overlap: both hold the seconds from "
                                         r"2026-03-04 10:00:05 to 2026-03-04 10:00:09"):
        ccnmodel.read_ccnc([b, a])


# ----------------------------------------------------------- ARM streams


def arm_dataset(bounds=True, lack=(), unit_of=(), dn_shape=None):
    t = pd.date_range("2026-03-04 10:00", periods=4, freq="s")
    data = {
        "N_CCN": ("time", np.full(4, 100.0)), "N_CCN_dN": (("time", "droplet_size"), np.ones((4, 20))),
        "supersaturation_set_point": ("time", np.full(4, 0.4)), "T_read_TEC1": ("time", np.full(4, 298.15)),
        "T_read_TEC3": ("time", np.full(4, 30.0)), "Q_sample": ("time", np.full(4, 0.05)),
        "Q_sheath": ("time", np.full(4, 450.0)), "P_sample": ("time", np.full(4, 1000.0)),
        "temp_unstable": ("time", np.zeros(4)),
    }
    units = {"T_read_TEC1": "K", "T_read_TEC3": "degC", "Q_sample": "L/min", "Q_sheath": "cm^3/min",
             "P_sample": "hPa", "N_CCN": "cm-3", "N_CCN_dN": "cm-3"}
    units.update(dict(unit_of))
    if bounds:
        e = np.concatenate([[0.5, 0.75, 1.0], 1.5 + 0.5 * np.arange(18)]) * 1000  # nm
        data["droplet_size_bounds"] = (("droplet_size", "bound"), np.column_stack([e[:-1], e[1:]]))
    import xarray as xr
    ds = xr.Dataset({k: v for k, v in data.items() if k not in lack}, coords={"time": t})
    for k, u in units.items():
        if k in ds:
            ds[k].attrs["units"] = u
    return ds


def test_arm_stream_units_bounds_and_what_is_missing(tmp_path):
    arm_dataset().to_netcdf(tmp_path / "a.nc")
    df = ccnmodel.read_arm_ccn(tmp_path / "a.nc")
    assert df["t1_read_C"].iloc[0] == pytest.approx(25.0) and df["t3_read_C"].iloc[0] == 30.0
    assert df["q_sample_ccm"].iloc[0] == pytest.approx(50.0) and df["q_sheath_ccm"].iloc[0] == 450.0
    assert "t2_read_C" not in df.columns and "t_inlet_C" not in df.columns and "alarm" not in df.columns
    assert not df.attrs["bins_default"] and df.attrs["bin_edges_um"][1] == pytest.approx(0.75)
    st = ccnmodel.stages(df, settle_s=0, min_seconds=1)
    # bins in cm-3: 19 bins at or above 0.75 um, one count each
    assert st["ccn_cm3"].iloc[0] == pytest.approx(19.0)
    assert set(st.attrs["skipped"]) == {"alarm", "temperature", "laser"}
    arm_dataset(bounds=False, lack=("N_CCN",)).to_netcdf(tmp_path / "b.nc")
    df = ccnmodel.read_arm_ccn(tmp_path / "b.nc")
    assert df.attrs["bins_default"] and "ccn_cm3" not in df.columns
    np.testing.assert_allclose(df.attrs["bin_edges_um"], ccnmodel.default_opc_edges_um())


def test_arm_bounds_large_to_small_and_in_units_are_read_as_sizes(tmp_path):
    """Bounds listed from the largest bin, or in metres, give the same bins
    and statistics as the plain file; a declared missing value costs its
    second."""
    ref = arm_dataset()
    ref["N_CCN_dN"][:, 5] = 3.0  # a bin that tells the order
    ref.to_netcdf(tmp_path / "a.nc")
    want = ccnmodel.stages(ccnmodel.read_arm_ccn(tmp_path / "a.nc"), settle_s=0, min_seconds=1).iloc[0]
    rev = ref.isel(droplet_size=slice(None, None, -1))
    rev.to_netcdf(tmp_path / "b.nc")
    metres = ref.copy(deep=True)
    metres["droplet_size_bounds"] = metres["droplet_size_bounds"] * 1e-9
    metres["droplet_size_bounds"].attrs["units"] = "m"
    metres.to_netcdf(tmp_path / "c.nc")
    for f in ("b.nc", "c.nc"):
        df = ccnmodel.read_arm_ccn(tmp_path / f)
        np.testing.assert_allclose(df.attrs["bin_edges_um"][:3], [0.5, 0.75, 1.0])
        got = ccnmodel.stages(df, settle_s=0, min_seconds=1).iloc[0]
        assert got["davg_um"] == pytest.approx(want["davg_um"]) and got["ccn_cm3"] == pytest.approx(want["ccn_cm3"])
    missing = ref.copy(deep=True)
    missing["N_CCN_dN"][1, 3] = -1.0
    missing["N_CCN_dN"].encoding["_FillValue"] = -1.0
    missing.to_netcdf(tmp_path / "d.nc")
    st = ccnmodel.stages(ccnmodel.read_arm_ccn(tmp_path / "d.nc"), settle_s=0, min_seconds=1).iloc[0]
    assert st["dropped_missing"] == 1 and st["seconds_kept"] == 3 and st["davg_um"] == pytest.approx(want["davg_um"])


def test_arm_count_rates_become_concentrations_through_the_sample_flow(tmp_path):
    arm_dataset(unit_of={"N_CCN_dN": "count/s"}).to_netcdf(tmp_path / "a.nc")
    df = ccnmodel.read_arm_ccn(tmp_path / "a.nc")
    assert df["bin_01"].iloc[0] == pytest.approx(1.0 / (50.0 / 60.0))  # one count a second over 50 cm3/min
    want = ccnmodel.stages(df, settle_s=0, min_seconds=1).iloc[0]
    # without a flow in the file: the diameters and spreads, no concentration, and why;
    # with the flow given, the concentrations too
    arm_dataset(unit_of={"N_CCN_dN": "count/s"}, lack=("Q_sample",)).to_netcdf(tmp_path / "b.nc")
    df = ccnmodel.read_arm_ccn(tmp_path / "b.nc")
    st = ccnmodel.stages(df, settle_s=0, min_seconds=1)
    assert "b.nc: N_CCN_dN is a count rate and no sample flow" in st.attrs["concentration_unknown"]
    assert np.isnan(st["ccn_cm3"].iloc[0])
    assert st["davg_um"].iloc[0] == pytest.approx(want["davg_um"]) and st["sig_um"].iloc[0] == pytest.approx(
        want["sig_um"])
    given = ccnmodel.stages(ccnmodel.read_arm_ccn(tmp_path / "b.nc", sample_flow_ccm=50.0), settle_s=0,
                            min_seconds=1).iloc[0]
    assert given["ccn_cm3"] == pytest.approx(want["ccn_cm3"])
    # a stream with concentrations and one of count rates without a flow do not mix
    later = arm_dataset()
    later.assign_coords(time=later["time"].values + np.timedelta64(1, "h")).to_netcdf(tmp_path / "c.nc")
    with pytest.raises(ValueError, match=r"b\.nc: count rates without a sample flow, where the other files"):
        ccnmodel.read_arm_ccn([tmp_path / "b.nc", tmp_path / "c.nc"])


@pytest.mark.parametrize("change, message", [
    (dict(unit_of={"Q_sheath": "m3/s"}), r"units 'm3/s' of Q_sheath: not one read"),
    (dict(unit_of={"T_read_TEC3": "degF"}), r"units 'degF' of T_read_TEC3"),
    (dict(unit_of={"P_sample": "atm"}), r"units 'atm' of P_sample"),
    (dict(unit_of={"Q_sheath": "sccm"}), r"units 'sccm' of Q_sheath"),
    (dict(unit_of={"P_sample": ""}), r"units '' of P_sample"),
    (dict(unit_of={"N_CCN_dN": ""}), r"units '' of N_CCN_dN"),
    ("time without units", r"its times are no dates"),
    ("1-D N_CCN_dN", r"N_CCN_dN is not a \(time, droplet_size\) table"),
    ("1-D bounds", r"droplet_size_bounds is not one \(lower, upper\) pair per bin"),
    ("NaN bounds", r"droplet_size_bounds holds a missing, non-finite or non-positive bound"),
    ("bounds in furlongs", r"units 'furlong' of droplet_size_bounds: not one read"),
    ("a NaN time", r"1 of its times are missing \(the first at record 2\)"),
    ("times since 1800", r"the date 1800-01-01 lies outside the instruments' era"),
    ("an undeclared -9999", r"N_CCN_dN at 2026-03-04 10:00:02 \(record 3\): a negative concentration \(-9999"),
])
def test_arm_stream_faults_name_the_file(tmp_path, change, message):
    if isinstance(change, dict):
        ds = arm_dataset(**change)
    else:
        ds = arm_dataset()
        if change == "time without units":
            ds = ds.assign_coords(time=np.arange(4.0))
        elif change == "1-D N_CCN_dN":
            ds["N_CCN_dN"] = ("time", np.ones(4))
        elif change == "1-D bounds":
            ds["droplet_size_bounds"] = ("droplet_size", np.arange(20.0))
        elif change == "NaN bounds":
            ds["droplet_size_bounds"][:] = np.nan
        elif change == "bounds in furlongs":
            ds["droplet_size_bounds"].attrs["units"] = "furlong"
        elif change == "a NaN time":
            t = ds["time"].values.copy()
            t[1] = np.datetime64("NaT")
            ds = ds.assign_coords(time=t)
        elif change == "times since 1800":
            ds = ds.assign_coords(time=pd.date_range("1800-01-01", periods=4, freq="s"))
        else:
            ds["N_CCN_dN"][2, 5] = -9999.0
    ds.to_netcdf(tmp_path / "a.nc")
    with pytest.raises(ValueError, match=r"a\.nc: .*" + message):
        ccnmodel.read_arm_ccn(tmp_path / "a.nc")


# -------------------------------------------------------------- SMPS files

MIDS = [10.0, 11.5, 13.3, 15.4]  # 16 channels per decade, rounded to 0.1 nm
DIST = [[100.0, 200.0, 300.0, 50.0], [0.0, 10.0, 20.0, 30.0]]


def smps_rows(sep, dec=".", total_label="Total Conc. (#/cm³)", form="classic", weight="Number", units="dw/dlogDp"):
    def num(x):
        return f"{x:g}".replace(".", dec)
    head = [f"Units{sep}{units}", f"Weight{sep}{weight}", f"Channels/Decade{sep}16",
            f"Multiple Charge Correction{sep}TRUE", ""]
    lead = ["Scan Number", "DateTime Sample Start"] if form == "new" else ["Sample #", "Date", "Start Time"]
    cols = lead + ["Sample Temp (C)", "Diameter Midpoint (nm)"] + [num(m) for m in MIDS] + [
        "Scan Up Time(s)", total_label]
    rows = []
    for k, d in enumerate(DIST):
        t = f"03/04/26 10:0{k}:00"
        first = [str(k + 1), t] if form == "new" else [str(k + 1), "03/04/26", f"10:0{k}:00"]
        total = sum(d) / 16 if "dlog" in units.lower() else sum(d)
        rows.append(first + [num(23.5), ""] + [num(v) for v in d] + ["120", num(total)])
    return head, cols, rows


def smps_text(sep, **kw):
    head, cols, rows = smps_rows(sep, **kw)
    return "\n".join(head + [sep.join(cols)] + [sep.join(r) for r in rows]) + "\n"


def smps_columns_text(sep, scans=2):
    head, cols, rows = smps_rows(sep)
    # (more scans: repeats of the first two, a minute apart)
    rows = [r[:2] + [f"10:{k:02d}:00"] + r[3:] for k, r in
            ((k, [str(k + 1)] + rows[k % 2][1:]) for k in range(scans))]
    table = [cols] + rows
    return "\n".join(head + [sep.join(r[i] for r in table) for i in range(len(cols))]) + "\n"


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


def v11_text(sep, units="dW/dlogDp", weight="Number", cube="\u00b3", status=("Normal Scan", "Normal Scan"),
             pad=3, crlf=True, dist=DIST, start=0, dataset=True):
    """The current software's export: key-value block (booleans lower
    case), the 'Particle Concentration by Midpoint' line, one header with
    the midpoints as column names, lines padded with delimiters."""
    head = [f"Instrument Name{sep}SMPS", f"Dataset Name{sep}2026 03 04 10_00" if dataset else "",
            f"Units{sep}{units}", f"Weight{sep}{weight}", f"Channels/Decade{sep}16",
            f"Multiple Charge Correction{sep}true", "", "Particle Concentration by Midpoint (nm)"]
    cols = ["Scan Number", "DateTime Sample Start", "Test Name", "Detector Status", "Classifier Errors",
            "Sample Flow (L/min)", "Lower Size (nm)", "Upper Size (nm)"] + [f"{m:g}" for m in MIDS] + [
        f"Total Concentration (#/cm{cube})", "Median (nm)"]
    rows = []
    for k, d in enumerate(dist):
        total = sum(d) / (16 if "dlog" in units.lower() else 1)
        rows.append([str(start + k + 1), f"03/04/2026 10:0{start + k}:00", "t", status[k], "Normal Scan", "0.3",
                     "9.5", "16.2"] + [f"{v:g}" for v in d] + [f"{total:g}", "12"])
    end = "\r\n" if crlf else "\n"
    return end.join(h + sep * pad for h in head + [sep.join(cols)] + [sep.join(r) for r in rows]) + end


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


# ------------------------------------------------------------------ stages


def record(n=200, **changes):
    """A clean 1 Hz record of one stage (0.3 %), then one of 0.6 %; bins 1
    and 3 count 10 and 30 per second (midpoints 0.625 and 1.25 um)."""
    t = pd.Timestamp("2026-03-04 10:00") + pd.to_timedelta(np.arange(2 * n), unit="s")
    df = pd.DataFrame(index=pd.DatetimeIndex(t, name="time"))
    df["ss_set_pct"] = np.repeat([0.3, 0.6], n)
    df["temps_stabilized"] = 1.0
    for k in (1, 2, 3):
        df[f"t{k}_set_C"] = 25.0 + k
        df[f"t{k}_read_C"] = 25.0 + k
    df["t_inlet_C"] = 25.0
    df["q_sample_ccm"] = 50.0
    df["q_sheath_ccm"] = 500.0
    df["p_hPa"] = 1000.0
    df["laser_current_mA"] = 85.0
    df["alarm"] = 0.0
    for b in instruments.BIN_COLUMNS:
        df[b] = 0.0
    df["bin_01"] = 10.0
    df["bin_03"] = 30.0
    df.attrs["bin_unit"] = "counts_per_s"
    for col, (idx, v) in changes.items():
        df.iloc[idx, df.columns.get_loc(col)] = v
    return df


@pytest.mark.parametrize("changes, reason, dropped", [
    ({}, None, 0),
    ({"temps_stabilized": (slice(60, 75), 0.0)}, "unstable", 15),
    ({"temps_stabilized": (slice(30, 75), 0.0)}, "unstable", 15),  # the settling seconds count as settling
    ({"alarm": ([100, 150], 8.0)}, "alarm", 2),
    ({"q_sample_ccm": (slice(100, 104), 30.0)}, "sar", 4),  # 500/30 = 16.7
    ({"q_sheath_ccm": (slice(100, 103), 380.0)}, "sar", 3),  # 7.6
    ({"t2_read_C": (slice(120, 126), 27.6)}, "temperature", 6),
    ({"laser_current_mA": (slice(120, 121), 0.0)}, "laser", 1),
    # a missing cell costs its second, not its stage (nor splits it)
    ({"bin_03": ([100], np.nan)}, "missing", 1),
    ({"bin_01": ([100, 130], np.inf)}, "missing", 2),
    ({"ss_set_pct": ([100], np.nan)}, "missing", 1),
    ({"q_sample_ccm": (slice(100, 103), np.nan)}, "missing", 3),
    ({"t2_read_C": ([150], np.nan)}, "missing", 1),
])
def test_stages_drop_what_each_check_should(changes, reason, dropped):
    st = ccnmodel.stages(record(**changes))
    assert list(st["ss_set_pct"]) == [0.3, 0.6]
    first = st.iloc[0]
    assert first["dropped_settling"] == 60 and first["seconds"] == 200
    for name in instruments.CHECKS:
        if name != "settling":
            assert first[f"dropped_{name}"] == (dropped if name == reason else 0), name
    assert first["seconds_kept"] == 140 - dropped
    assert np.isfinite(first["ccn_cm3"]) and np.isfinite(first["davg_um"])
    assert st.iloc[1]["seconds_kept"] == 140
    assert st.attrs["checks"] == list(instruments.CHECKS) and st.attrs["skipped"] == []


def test_stage_statistics_from_the_bins_above_the_cut():
    df = record()
    df.iloc[0:400:2, df.columns.get_loc("bin_04")] = 20.0  # every other second: 20 in 1.5-2.0 um
    st = ccnmodel.stages(df, settle_s=0)
    s = st.iloc[0]
    # bins 3 and 4 (1.0-1.5, 1.5-2.0 um) above 0.75 um: 30 + 10 a second on average, over 50/60 cm3/s
    assert s["ccn_cm3"] == pytest.approx(40.0 / (50 / 60))
    assert s["davg_um"] == pytest.approx((30 * 1.25 + 10 * 1.75) / 40)
    assert s["sig_um"] == pytest.approx(np.sqrt((30 * 1.25 ** 2 + 10 * 1.75 ** 2) / 40 - s["davg_um"] ** 2))
    # per second the mean is 1.25 or (30*1.25+20*1.75)/50 = 1.45: standard error of 200 such seconds
    per = np.tile([1.45, 1.25], 100)
    assert s["davg_se_um"] == pytest.approx(np.std(per, ddof=1) / np.sqrt(200))
    # a cut of 1.5 um leaves only bin 4
    assert ccnmodel.stages(df, settle_s=0, cut_um=1.5).iloc[0]["davg_um"] == pytest.approx(1.75)


def test_stages_cut_at_set_temperature_and_gap_and_skip_missing_checks():
    df = record().drop(columns=["laser_current_mA", "alarm"])
    df.iloc[100:, df.columns.get_loc("t3_set_C")] = 29.0
    df.iloc[100:, df.columns.get_loc("t3_read_C")] = 29.0
    df.index = df.index.where(np.arange(len(df)) < 300, df.index + pd.Timedelta(minutes=5))
    st = ccnmodel.stages(df)
    assert list(st["seconds"]) == [100, 100, 100, 100]
    assert st.attrs["skipped"] == ["alarm", "laser"]


# -------------------------------------------------------------------- runs


def smps_long(times, number=(0.0, 5.0, 7.0, 0.0, 3.0), mids=(20.0, 40.0, 80.0, 160.0, 320.0)):
    rows = []
    for k, t in enumerate(times):
        for m, n in zip(mids, number):
            rows.append((k + 1, pd.Timestamp(t), m / 1.1, m * 1.1, m, n * (k + 1)))
    return pd.DataFrame(rows, columns=["scan", "time", "lower_nm", "upper_nm", "mid_nm", "number_cm3"])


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


@pytest.mark.parametrize("text, message", [
    ("", r"b\.txt: 0 bin limits; a bin needs two"),
    ("0.5 0.75 nan 1.5\n", r"b\.txt: every bin limit must be a finite size above 0"),
    ("0 0.75 1.0\n", r"b\.txt: every bin limit must be a finite size above 0"),
    ("-1 0.75 1.0\n", r"b\.txt: every bin limit must be a finite size above 0"),
    ("10 5 2 1\n", r"b\.txt: the bin limits must increase: 10 is followed by 5"),
    ("0.5 0.75 x\n", r"b\.txt: a bin limit is not a number: 'x'"),
])
def test_bin_limit_files_are_checked_and_named(tmp_path, capsys, text, message):
    f = write(tmp_path, "b.txt", text)
    with pytest.raises(ValueError, match=message):
        ccnmodel.read_opc_edges_um(f)
    # the command line says it in one line, naming the file, before it reads the data
    assert instruments.main(["x.csv", "--smps", "s.txt", "--kappa", "0.6", "--bins", str(f),
                             "-o", str(tmp_path / "r.inp")]) == 1
    err = capsys.readouterr().err
    assert err.startswith("error: ") and "b.txt" in err and err.count("\n") == 1, err


@pytest.mark.parametrize("args, message", [
    (["--kappa", "-1"], "--kappa -1: a hygroscopicity above 0"), (["--kappa", "nan"], "--kappa nan"),
    (["--kappa", "0.6", "--max-sections", "0"], "--max-sections 0: at least 1"),
    (["--kappa", "0.6", "--run", "--dp-err", "0.05"], "--dp-err: go with --budget"),
    (["--kappa", "0.6", "--run", "--budget", "--ss-err", "1.5"], "--ss-err 1.5: a relative uncertainty in [0, 1)"),
    (["--kappa", "0.6", "--run", "--budget", "--kappa-err", "nan"], "--kappa-err nan"),
    (["--kappa", "0.6", "--settle", "nan"], "--settle nan: seconds, 0 or more"),
    (["--kappa", "0.6", "--settle", "-5"], "--settle -5: seconds, 0 or more"),
    (["--kappa", "0.6", "--cut", "-1"], "--cut -1: a diameter above 0"),
    (["--kappa", "0.6", "--cut", "nan"], "--cut nan: a diameter above 0")])
def test_command_line_refuses_bad_values_without_a_traceback(tmp_path, capsys, args, message):
    out = tmp_path / "c.inp"
    with pytest.raises(SystemExit) as e:
        instruments.main(["x.csv", "--smps", "s.txt", "-o", str(out)] + args)
    assert e.value.code == 2 and message in capsys.readouterr().err and not out.exists()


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


# ------------------------------------------------------------ command line


def test_command_line_writes_the_run_file_or_nothing(tmp_path, capsys):
    rows = [ccnc_row(f"10:{m:02d}:{s:02d}", bins=[0, 0, 30] + [0] * 17) for m in range(4) for s in range(60)]
    ccn = write(tmp_path, "CCN 100 data.csv", ccnc_text(rows))
    smps = write(tmp_path, "s.txt", smps_text("\t"))
    out = tmp_path / "c.inp"
    assert instruments.main([str(ccn), "--smps", str(smps), "--kappa", "0.6", "-o", str(out)]) == 0
    text = capsys.readouterr().out
    assert "240 seconds in 1 stages, 180 kept" in text and f"1 runs written to {out}" in text
    # both files' dates (03/04/26) could be either order: read month-first, and said
    assert "s.txt: the dates' order cannot be told from the file; read as mdy" in text
    assert "the counter's dates' order cannot be told from its files; read as mdy" in text
    # the one scan inside the kept window (10:01:00-10:03:59), its empty first bin dropped
    assert out.read_text().splitlines()[2].startswith("1 0.5 1000.0 0.3 9.0 298.25 298.15 1 3 3 0.6 0.625 1.25 "
                                                      "1.875 11.5 13.3 15.4 ")
    # the counter's own bin limits (um): the 30 counts of bin 3 at 2.0-4.0 um
    bins = write(tmp_path, "bins.txt", "\n".join(str(x) for x in [0.5, 1.0, 2.0, 4.0] + list(range(5, 22))) + "\n")
    assert instruments.main([str(ccn), "--smps", str(smps), "--kappa", "0.6", "--bins", str(bins), "-o", str(out)]) == 0
    assert out.read_text().splitlines()[2].split()[-3:-1] == ["36.0", "3.0"]
    capsys.readouterr()
    bad = write(tmp_path, "bad.csv", ccnc_text(rows[:3] + [ccnc_row("10:00:0x")]))
    out2 = tmp_path / "d.inp"
    assert instruments.main([str(bad), "--smps", str(smps), "--kappa", "0.6", "-o", str(out2)]) == 1
    assert "bad.csv, line 9: not a time" in capsys.readouterr().err and not out2.exists()


# ------------------------------------------------------- the round trip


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


# ---------------------------------------------- the campaign in one command


@pytest.fixture(scope="module")
def instrument_data(tmp_path_factory):
    d = tmp_path_factory.mktemp("instrument")
    mk = types.SimpleNamespace(**runpy.run_path(str(ROOT / "examples/instrument/make_instrument_data.py")))
    assert mk.main([str(EXE), "--grid", "20", "16", "--out", str(d / "data")]) == 0
    ccnmodel.write_settings(d, grid=(20, 16))
    return d, mk


def campaign_args(d, mk, out, *extra):
    files = sorted((d / "data").glob("CCN*.csv"))
    return [str(f) for f in files] + ["--smps", str(d / "data/smps.txt"), "--kappa", "0.6", "--max-sections",
                                      str(mk.MAX_SECTIONS), "--settings", str(d / "settings.inp"), "-o", str(out),
                                      "--run"] + list(extra)


def mk_file(d):
    return d / "data" / "smps.txt"


def _sha256(path):
    import hashlib
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def render(page, tmp_path):
    """The page's DOM as headless Chromium renders it (skipped without the browser)."""
    import shutil
    import subprocess
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        pytest.skip("no chromium to render the report")
    p = subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                        f"--user-data-dir={tmp_path / 'chromium'}", "--dump-dom", page.resolve().as_uri()],
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr[-2000:]
    return p.stdout


def test_the_campaign_in_one_command(instrument_data, tmp_path, capsys, monkeypatch):
    xr = pytest.importorskip("xarray")
    monkeypatch.setenv("CCNMODEL_EXE", str(EXE))
    d, mk = instrument_data
    out = tmp_path / "campaign"
    opts = tmp_path / "budget.dat"
    opts.write_text("DAVGERR=0.02\nSSERR=0.05\n")
    assert instruments.main(campaign_args(d, mk, out, "--shards", "2", "--options", str(opts))) == 0
    assert f"the campaign is in {out.resolve()}" in capsys.readouterr().out
    names = {p.name for p in out.iterdir()}
    assert {"campaign.inp", "GrowthModelInputs.dat", "settings.inp", "campaign.res", "campaign.roots",
            "results.nc"} <= names
    options = (out / "GrowthModelInputs.dat").read_text()
    assert "OPCFIT=T" in options and "ACCURATE=T" in options and "* The model's droplets seen through" in options
    res = ccnmodel.read_results(out / "campaign.res")
    np.testing.assert_allclose(res["Alpha"], [a for _, a in mk.STAGES], rtol=0.035)
    with xr.open_dataset(out / "results.nc") as ds:
        assert list(ds["Alpha"].values) == list(res["Alpha"])
        assert list(ds["DAVGo_um"].values) == list(res["DAVGo_um"])
        assert list(ds["run_stage"].values) == list(range(1, len(mk.STAGES) + 1))
        assert ds.sizes["stage"] == len(mk.STAGES) and list(ds["roots"].values) == [1] * len(mk.STAGES)
        budget = ccnmodel.read_budget(out / "campaign.alb")
        ss = budget[budget["source"] == "SS"]
        assert list(ds["budget_SS_lo"].values) == list(ss["alpha_lo"])
        assert list(ds["budget_SS_flag_hi"].values) == list(ss["flag_hi"])
        assert list(ds["Alpha_lo"].values) == list(ccnmodel.read_intervals(out / "campaign.alu")["Alpha_lo"])
    check_cf(out / "results.nc")
    # the folder itself reads back as the campaign's Dataset
    whole = ccnmodel.read_results(out)
    assert isinstance(whole, xr.Dataset) and list(whole["Alpha"].values) == list(res["Alpha"])
    assert ccnmodel.open_campaign(out).sizes["stage"] == len(mk.STAGES)
    with pytest.raises(FileNotFoundError, match="no results.nc"):
        ccnmodel.read_results(tmp_path)
    # the report: one file, no network, rendered by a real browser with the numbers of results.nc
    page = (out / "report.html").read_text()
    assert "http://" not in page and "https://" not in page and "data:image/png;base64," in page
    dom = render(out / "report.html", tmp_path)
    for a in res["Alpha"]:
        assert f"{a:.5g}" in dom
    assert "Provenance" in dom and "ccnmodel 1." in dom and _sha256(mk_file(d)) in dom
    # a rerun into the same folder is refused and leaves it as it was
    before = {p.name: p.read_bytes() for p in out.iterdir() if p.is_file()}
    assert instruments.main(campaign_args(d, mk, out)) == 1
    assert "holds files already; --force replaces them" in capsys.readouterr().err
    assert {p.name: p.read_bytes() for p in out.iterdir() if p.is_file()} == before
    # a step that fails says which, and where what it wrote is; the old campaign stays
    bad = tmp_path / "bad.dat"
    bad.write_text("ALPHAMN=2\n")
    assert instruments.main(campaign_args(d, mk, out, "--force", "--options", str(bad))) == 1
    err = capsys.readouterr().err
    assert "error: running the batch:" in err and "Alpha search range not valid" in err
    kept = Path(err.split("what was written is in ")[1].strip())
    assert (kept / "GrowthModelInputs.dat").read_text().endswith("ALPHAMN=2\n")
    assert {p.name: p.read_bytes() for p in out.iterdir() if p.is_file()} == before
    # --force replaces it whole
    assert instruments.main(campaign_args(d, mk, out, "--force", "--threads", "2")) == 0
    assert (out / "results.nc").is_file() and (out / "campaign.res").read_bytes() == before["campaign.res"]


def check_cf(path):
    """results.nc as CF tools read it: every unit parsed by UDUNITS-2 (its
    command line, from Debian's udunits-bin), real long names, the flags
    with their meanings and fill values, the stages on a time coordinate
    with bounds, and the 1 Hz record's quality bits agreeing with the
    seconds each stage dropped per check."""
    import shutil
    import subprocess
    import xarray as xr
    udunits = shutil.which("udunits2")
    with xr.open_dataset(path, decode_times=False, mask_and_scale=False) as raw:
        units = {str(v.attrs["units"]) for v in raw.variables.values() if "units" in v.attrs}
        for name, v in raw.variables.items():
            a = v.attrs
            if name not in ("stage_start", "stage_refused", "stage_time_bounds") and v.dtype.kind != "O":
                assert "units" in a, name
            rest = name.split("stage_", 1)[-1]
            if "long_name" in a and "_" in rest:  # (a description, not the variable's name again)
                assert rest not in a["long_name"], (name, a["long_name"])
            for key in ("flag_values", "flag_masks"):
                if key in a:
                    assert len(np.atleast_1d(a[key])) == len(a["flag_meanings"].split()), name
            for anc in a.get("ancillary_variables", "").split():
                assert anc in raw.variables, (name, anc)
        # (bounds carry the coordinate's units, or none and inherit them)
        assert raw["stage_time_bounds"].attrs.get("units", raw["stage_time"].attrs["units"]) == \
            raw["stage_time"].attrs["units"]
        assert raw["stage_time"].attrs["bounds"] == "stage_time_bounds"
        for v in ("run_stage", "budget_SS_flag_lo", "roots_flag"):
            if v in raw:
                assert raw[v].attrs["_FillValue"] == -1, v
    with xr.open_dataset(path) as ds:
        checks = list(instruments.CHECKS)
        qc = ds["qc_record"].values
        first = np.where(qc > 0, np.log2(qc & -qc).astype(int) + 1, 0)  # the lowest failing check: the reason counted
        for k, name in enumerate(checks, start=1):
            per_stage = pd.Series(first == k).groupby(ds["record_stage"].values).sum()
            np.testing.assert_array_equal(per_stage.reindex(ds["stage"].values, fill_value=0).to_numpy(),
                                          ds[f"stage_dropped_{name}"].values, err_msg=name)
        kept = pd.Series(qc == 0).groupby(ds["record_stage"].values).sum()
        np.testing.assert_array_equal(kept.reindex(ds["stage"].values).to_numpy(), ds["stage_seconds_kept"].values)
    if udunits is None:
        pytest.skip("udunits2 (Debian's udunits-bin) is not installed")
    for u in sorted(units):
        out = subprocess.run([udunits, "-H", u, "-W", u], capture_output=True, text=True).stdout
        assert "Don't recognize" not in out and "1" in out, (u, out)


def _tree(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in sorted(Path(folder).rglob("*")) if p.is_file()}


@pytest.mark.parametrize("case", ["the inputs' folder", "a campaign and a notes file", "no campaign's list",
                                  "an input inside a campaign"])
def test_force_replaces_only_a_campaign(instrument_data, tmp_path, capsys, monkeypatch, case):
    """--force never deletes what a campaign did not write: a folder holding
    other files is refused, naming one, and kept byte for byte."""
    monkeypatch.setenv("CCNMODEL_EXE", str(EXE))
    d, mk = instrument_data
    out = tmp_path / "out"
    out.mkdir()
    args = campaign_args(d, mk, out, "--force")
    if case == "the inputs' folder":
        # the user's counter files, SMPS export and notes, given as the campaign's folder
        for f in list((d / "data").glob("CCN*.csv")) + [d / "data/smps.txt"]:
            (out / f.name).write_bytes(f.read_bytes())
        (out / "notes.txt").write_text("station log\n")
        args = [str(out / f.name) for f in sorted((d / "data").glob("CCN*.csv"))] + [
            "--smps", str(out / "smps.txt"), "--kappa", "0.6", "--max-sections", str(mk.MAX_SECTIONS),
            "--settings", str(d / "settings.inp"), "-o", str(out), "--run", "--force"]
        expect = "lies in"
    elif case == "a campaign and a notes file":
        (out / "campaign.res").write_text("x\n")
        (out / instruments.CAMPAIGN_MARKER).write_text("# list\ncampaign.res\n")
        (out / "sub").mkdir()
        (out / "sub" / "notes.txt").write_text("mine\n")
        expect = "sub/notes.txt is not a file a campaign wrote"
    elif case == "no campaign's list":
        (out / "campaign.res").write_text("x\n")
        expect = "campaign.res is not a file a campaign wrote"
    else:
        (out / instruments.CAMPAIGN_MARKER).write_text("# list\nopts.dat\n")
        (out / "opts.dat").write_text("DAVGERR=0.02\n")
        args += ["--options", str(out / "opts.dat")]
        expect = "lies in"
    before = _tree(out)
    assert instruments.main(args) == 1
    err = capsys.readouterr().err
    assert expect in err and err.count("\n") == 1, err
    assert _tree(out) == before
    assert [p.name for p in tmp_path.iterdir()] == ["out"]  # no temporary folder beside it


@pytest.mark.parametrize("signal_kind, status, word", [(KeyboardInterrupt, 130, "interrupted"),
                                                       (instruments._Terminated, 143, "terminated")])
def test_an_interrupted_campaign_leaves_nothing(instrument_data, tmp_path, capsys, monkeypatch, signal_kind,
                                                status, word):
    """Ctrl-C or SIGTERM during the batch: one line, the exit status of the
    signal, no traceback and no temporary folder beside the campaign's."""
    import ccnmodel.campaign as campaign

    def interrupted(*args, **kwargs):
        raise signal_kind()

    monkeypatch.setattr(campaign, "run", interrupted)
    d, mk = instrument_data
    out = tmp_path / "c"
    assert instruments.main(campaign_args(d, mk, out)) == status
    err = capsys.readouterr().err
    assert err.startswith(word) and err.count("\n") == 1 and "Traceback" not in err
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("where", ["campaign", "figures", "run file"])
def test_an_unwritable_place_gives_one_line(instrument_data, tmp_path, capsys, where):
    """A folder that cannot be made (under a file): one line naming the
    path and the reason, exit 1."""
    d, mk = instrument_data
    blocker = tmp_path / "a_file"
    blocker.write_text("mine\n")
    if where == "campaign":
        args = campaign_args(d, mk, blocker / "c")
    else:
        files = sorted((d / "data").glob("CCN*.csv"))
        args = [str(f) for f in files] + ["--smps", str(d / "data/smps.txt"), "--kappa", "0.6", "--max-sections",
                                          str(mk.MAX_SECTIONS)]
        args += ["-o", str(tmp_path / "r.inp"), "--figures", str(blocker / "figs")] if where == "figures" else \
            ["-o", str(blocker / "r.inp")]
    assert instruments.main(args) == 1
    err = capsys.readouterr().err
    assert err.startswith("error: ") and err.count("\n") == 1 and str(blocker) in err, err
    assert blocker.read_text() == "mine\n"


def test_the_campaign_on_a_dask_scheduler(instrument_data, tmp_path, capsys, monkeypatch):
    distributed = pytest.importorskip("distributed")
    monkeypatch.setenv("CCNMODEL_EXE", str(EXE))
    d, mk = instrument_data
    here, there = tmp_path / "here", tmp_path / "there"
    assert instruments.main(campaign_args(d, mk, here)) == 0
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cl:
        assert instruments.main(campaign_args(d, mk, there, "--shards", "2", "--scheduler", cl.scheduler_address)) == 0
    for f in ("campaign.res", "campaign.roots", "campaign.log"):
        assert (there / f).read_bytes() == (here / f).read_bytes(), f


def test_each_stage_carries_its_own_diameter_uncertainty_to_the_budget(instrument_data, tmp_path, monkeypatch):
    """--budget: each stage's standard error with the counter's sizing
    uncertainty becomes its run's DAVGERR (campaign.unc); a larger sizing
    uncertainty gives every run a wider DAVG range."""
    xr = pytest.importorskip("xarray")
    monkeypatch.setenv("CCNMODEL_EXE", str(EXE))
    d, mk = instrument_data
    widths = {}
    for sizing in ("0.25", "0.5"):
        out = tmp_path / f"c{sizing}"
        assert instruments.main(campaign_args(d, mk, out, "--budget", "--sizing-um", sizing)) == 0
        runs = ccnmodel.read_results(out / "campaign.res")
        inp = (out / "campaign.unc").read_text().splitlines()
        assert inp[0] == "RunID DAVGERR SSERR QERR PERR DPERR KAPERR" and len(inp) == len(runs) + 1
        iv = ccnmodel.read_intervals(out / "campaign.alu")
        e = [float(line.split()[1]) for line in inp[1:]]
        np.testing.assert_allclose(iv["DAVGerr"], e, atol=5e-5)
        assert all(x >= float(sizing) / davg * (1 - 1e-4) for x, davg in zip(e, runs["DAVGo_um"]))
        widths[sizing] = np.log(iv["Alpha_hi"] / iv["Alpha_lo"]).to_numpy()
        # every input of the budget, each with its source in the options, the NetCDF and the page
        budget = ccnmodel.read_budget(out / "campaign.alb")
        ss = budget[budget["source"] == "SS"]
        assert list(ss["relerr"]) == [instruments.SS_UNCALIBRATED] * len(runs)
        assert set(budget["source"]) == {"DAVG", "SS", "Q", "P", "DP", "KAPPA", "ALL"}
        assert "*   DPERR: 0.03: the sizing check of mobility" in (out / "GrowthModelInputs.dat").read_text()
        with xr.open_dataset(out / "results.nc") as ds:
            np.testing.assert_allclose(ds["uncertainty_DAVGERR"].values, e, rtol=1e-5)
            assert "Petters" in ds["uncertainty_KAPERR"].attrs["source"]
        assert "where they come from" in (out / "report.html").read_text()
    assert (widths["0.5"] > widths["0.25"]).all()


def test_the_calibration_gives_each_run_its_supersaturation_uncertainty(instrument_data, tmp_path, monkeypatch):
    """--budget --calibration: the runs are given by their wall temperature
    (the stage's measured flow, a little off the calibrated set point, taken
    at it) and each run's SSERR is the calibration's bounds with its scatter,
    which the budget's SS line carries."""
    monkeypatch.setenv("CCNMODEL_EXE", str(EXE))
    d, mk = instrument_data
    cal = tmp_path / "c.cal"
    cal.write_text("RunID Q_Lmin P_mbar dT_set_K d50_nm eta eta_lo eta_hi flag flag_lo flag_hi Sref_pct Sref_lo_pct "
                   "Sref_hi_pct SS_Kohler_pct d50_model_nm\n"
                   "1 0.5 1000 4 72.37 0.85 0.80 0.91 0 0 0 0.24600 0.23000 0.26300 0.24540 72.37\n"
                   "2 0.5 1000 8 44.39 0.85 0.80 0.91 0 0 0 0.49732 0.46500 0.53200 0.51104 44.39\n"
                   "# 0.5 1000 2 0.85 0.0005 0.0003\n")
    expected = ccnmodel.calibration.ss_uncertainty(ccnmodel.read_calibration(cal))["SSERR_run"][0]
    out = tmp_path / "c"
    assert instruments.main(campaign_args(d, mk, out, "--budget", "--calibration", str(cal))) == 0
    unc = [ln.split() for ln in (out / "campaign.unc").read_text().splitlines()[1:]]
    assert [float(u[2]) for u in unc] == pytest.approx([expected] * len(mk.STAGES), rel=1e-5)
    budget = ccnmodel.read_budget(out / "campaign.alb")
    assert list(budget[budget["source"] == "SS"]["relerr"]) == [round(expected, 4)] * len(set(budget["run"]))
    assert "the calibration's bounds" in (out / "GrowthModelInputs.dat").read_text()
