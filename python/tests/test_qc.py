"""The stages and their checks: what each check drops, and the statistics above the cut."""
import numpy as np
import pandas as pd
import pytest

import ccnmodel
from ccnmodel import instruments
from instrument_fixtures import record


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


def test_gaps_end_stages_and_are_listed_midnight_does_not():
    """A missing hour ends a stage and is listed with the seconds it lacks;
    a stage running on across midnight is one stage."""
    df = record()
    t = df.index.to_numpy()
    # the second stage's record an hour later (an hourly file missing)
    shifted = np.where(np.arange(len(df)) >= 300, t + np.timedelta64(3600, "s"), t)
    df.index = pd.DatetimeIndex(shifted, name="time")
    st = ccnmodel.stages(df)
    gaps = st.attrs["gaps"]
    assert len(gaps) == 1 and gaps["seconds"].iloc[0] == 3600
    assert gaps["before"].iloc[0] == df.index[299] and gaps["after"].iloc[0] == df.index[300]
    assert list(st["seconds"]) == [200, 100, 100]
    # the same record across midnight: no gap, the stages as without it
    late = record()
    late.index = late.index - late.index[0] + pd.Timestamp("2026-03-04 23:58:00")
    st2 = ccnmodel.stages(late)
    assert len(st2.attrs["gaps"]) == 0 and list(st2["seconds"]) == [200, 200]


def test_stages_of_a_compact_record_are_those_of_the_full_one(tmp_path):
    """A long record read compact (the stages' columns in float32 and
    uint): the same stages, seconds and gaps to the last bit, through a
    missing cell, an alarm, a gap and a repeated second, and in slices
    smaller than the record."""
    import ccnmodel.qc as qc
    from ccnmodel.io.ccnc import RECORD_COLUMNS
    from test_io_ccnc import _noisy_day_text
    from instrument_fixtures import write
    path = write(tmp_path, "day.csv", _noisy_day_text(np.random.default_rng(11), n=2500))
    full = ccnmodel.read_ccnc(path)
    small = ccnmodel.read_ccnc(path, columns=RECORD_COLUMNS, compact=True)
    drop = full.index[1200:1300]
    full, small = full.drop(drop), small.drop(drop)  # a gap of 100 s
    a = instruments.stages(full)
    with pytest.MonkeyPatch.context() as m:
        m.setattr(qc, "_SLICE", 333)  # (slices that cut stages)
        b = instruments.stages(small)
    assert len(a) > 3 and len(a.attrs["gaps"]) == 1
    pd.testing.assert_frame_equal(a[[c for c in a.columns if c in b.columns]], b, check_exact=True)
    pd.testing.assert_frame_equal(a.attrs["seconds"], b.attrs["seconds"], check_exact=True, check_like=True)
    pd.testing.assert_frame_equal(a.attrs["gaps"], b.attrs["gaps"], check_exact=True)
