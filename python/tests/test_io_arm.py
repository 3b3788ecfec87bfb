"""The ARM programme's CCN streams: units, bounds, count rates, and the faults refused with the file."""
import numpy as np
import pandas as pd
import pytest

import ccnmodel
from instrument_fixtures import arm_dataset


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


def test_a_year_of_arm_files_reads_in_parallel_compact_and_refuses_other_bins(tmp_path):
    """Files read by worker processes give the frame read here; compact
    keeps the file's float32 values (the same doubles widened); a file
    whose bins differ from the others' is refused, naming both."""
    from ccnmodel.io.text import widen
    paths = []
    for d in range(4):
        ds = arm_dataset()
        ds = ds.assign_coords(time=ds["time"].values + np.timedelta64(d, "D"))
        ds["N_CCN_dN"] = ds["N_CCN_dN"].astype(np.float32) * np.float32(1.1 + d)
        # (the last two files: count rates through a float32 sample flow)
        ds["N_CCN_dN"].attrs["units"] = "cm-3" if d < 2 else "count/s"
        if d >= 2:
            ds["Q_sample"] = ("time", np.full(4, 50.3, np.float32), {"units": "cm3/min"})
        paths.append(tmp_path / f"arm{d}.nc")
        ds.to_netcdf(paths[-1])
    here = ccnmodel.read_arm_ccn(paths, workers=1)
    there = ccnmodel.read_arm_ccn(paths, workers=2)
    pd.testing.assert_frame_equal(here, there, check_exact=True)
    assert ccnmodel.read_arm_ccn(paths[:2], compact=True)["bin_01"].dtype == np.float32
    small = ccnmodel.read_arm_ccn(paths, compact=True)
    for c in here.columns:
        assert np.array_equal(widen(small[c]), here[c].to_numpy(), equal_nan=True), c
    ds = arm_dataset()
    ds["droplet_size_bounds"] = ds["droplet_size_bounds"] * 1.1
    ds.assign_coords(time=ds["time"].values + np.timedelta64(9, "D")).to_netcdf(tmp_path / "other.nc")
    with pytest.raises(ValueError, match=r"arm3.nc and .*other.nc: other droplet_size_bounds"):
        ccnmodel.read_arm_ccn(paths + [tmp_path / "other.nc"])
