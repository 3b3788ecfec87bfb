"""The counter's 1 Hz CSV files: names, dates, variants, and the bad files refused with file and line."""
import re
import pandas as pd
import pytest

import ccnmodel
from ccnmodel import instruments
from instrument_fixtures import NAMES, ccnc_lines, ccnc_row, ccnc_text, two_column_names, write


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


def test_two_column_counter(tmp_path):
    a, b = ccnc_row("10:00:00", ss=0.2), ccnc_row("10:00:00", ss=0.7)
    row = ["10:00:00"] + [v for pair in zip(a[1:], b[1:]) for v in pair]
    p = write(tmp_path, "two.csv", ccnc_text([row], names=two_column_names()))
    assert ccnmodel.read_ccnc(p, column="A")["ss_set_pct"].iloc[0] == 0.2
    dfb = ccnmodel.read_ccnc(p, column="B")
    assert dfb["ss_set_pct"].iloc[0] == 0.7 and "first_stage_mon_V" in dfb.columns
    with pytest.raises(ValueError, match="two-column.*column='A' or 'B'"):
        ccnmodel.read_ccnc(p)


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


def _noisy_day_text(rng, n=3000, start="23:20:00"):
    """A clean file as the counter writes it, crossing midnight: values of
    0 to 4 decimals and 1 to 8 digits, empty cells, repeated seconds."""
    t0 = pd.Timestamp("2026-03-04 " + start)
    rows = []
    for k in range(n):
        t = (t0 + pd.Timedelta(seconds=k - (k % 97 == 5))).strftime("%H:%M:%S")
        bins = list(rng.poisson(30 if k % 500 else 60000, 20))
        row = ccnc_row(t, ss=round(0.1 * (1 + k // 700), 2), bins=bins,
                       q=(round(rng.normal(50, 0.3), 2), round(rng.normal(450, 1), 1)),
                       t=(round(rng.normal(25, 0.01), 3), 27.0, round(rng.normal(29, 0.01), 4)),
                       laser=round(rng.uniform(10, 99999), int(rng.integers(0, 3))))
        rows.append(row)
    text = ccnc_text(rows).splitlines()
    for i in rng.choice(range(8, len(text)), 20, replace=False):  # empty cells: missing values
        cells = text[i].split(",")
        cells[int(rng.integers(1, 30))] = "   "
        text[i] = ",".join(cells)
    return "\r\n".join(text) + "\r\n"


def test_the_fast_reader_gives_the_careful_readers_doubles_and_compact_gives_them_back(tmp_path):
    """A clean file is read from its bytes; the careful reader's values,
    times and midnight to the bit. compact=True stores each column in a
    smaller type whose widened values are the same doubles; columns= keeps
    only those named."""
    import numpy as np
    from ccnmodel.io import ccnc
    from ccnmodel.io.text import widen
    path = write(tmp_path, "day.csv", _noisy_day_text(np.random.default_rng(7)))
    fast = ccnc._read_ccnc_fast(path, None, None)
    assert fast is not None  # (a clean file takes the fast path)
    careful = ccnc._read_ccnc_careful(path, None, None)
    assert (fast.index == careful.index).all() and fast.index[-1].day == 5
    assert fast.data.keys() == careful.data.keys()
    for c in careful.data:
        assert np.array_equal(fast.data[c], careful.data[c], equal_nan=True), c
    full = ccnmodel.read_ccnc(path)
    small = ccnmodel.read_ccnc(path, columns=ccnc.RECORD_COLUMNS, compact=True, workers=1)
    assert list(small.columns) == [c for c in full.columns if c in ccnc.RECORD_COLUMNS]
    kinds = small.dtypes.to_dict()
    bins = [c for c in small.columns if c.startswith("bin_")]
    assert all(kinds[c] in (np.uint16, np.float32) for c in bins)
    assert np.dtype(np.uint16) in {kinds[c] for c in bins}  # (counts up to 60,000: a missing one makes the bin float32)
    assert kinds["q_sample_ccm"] == np.float32 and small.attrs["decimals"]["q_sample_ccm"] == 2
    for c in small.columns:
        assert np.array_equal(widen(small[c], small.attrs["decimals"].get(c)), full[c].to_numpy(), equal_nan=True), c
    assert small.memory_usage().sum() < 0.4 * full[small.columns].memory_usage().sum()


@pytest.mark.parametrize("fault", ["a quoted cell", "a time without its leading zero", "a blank line of spaces",
                                   "a cell in exponent form", "a long cell"])
def test_an_unusual_file_takes_the_careful_reader(tmp_path, fault):
    """Whatever the fast reader does not read as the careful one would, it
    leaves to it (the same frame, or the same refusal)."""
    import numpy as np
    from ccnmodel.io import ccnc
    rows = [ccnc_row(f"10:00:{k:02d}", bins=[k] * 20) for k in range(10)]
    lines = ccnc_text(rows).splitlines()
    last = lines[-1].split(",")
    if fault == "a quoted cell":
        last[3] = '"2.0"'
    elif fault == "a time without its leading zero":
        lines = [ln[1:] if ln.startswith("10:00:0") else ln for ln in lines]
    elif fault == "a blank line of spaces":
        lines.insert(len(lines) - 2, "      ")
    elif fault == "a cell in exponent form":
        last[3] = "2.0e0"
    else:
        last[3] = "2.00000000000000000000001"
    if fault not in ("a time without its leading zero", "a blank line of spaces"):
        lines[-1] = ",".join(last)
    path = write(tmp_path, "a.csv", "\n".join(lines) + "\n")
    exponent = fault in ("a cell in exponent form", "a long cell")
    assert (ccnc._read_ccnc_fast(path, None, None) is None) != exponent
    try:
        want = ccnc._read_ccnc_careful(path, None, None)
    except ValueError as e:
        with pytest.raises(ValueError, match=re.escape(str(e))):
            ccnmodel.read_ccnc(path)
        return
    got = ccnmodel.read_ccnc(path)
    assert (got.index == want.index).all()
    for c in want.data:
        assert np.array_equal(got[c].to_numpy(), want.data[c], equal_nan=True), c


@pytest.mark.parametrize("dropped, column", [("Laser Current", "laser_current_mA"),
                                             ("Sheath Flow", "q_sheath_ccm"), ("Bin 20", "bin_20")])
def test_files_whose_columns_differ_are_named(tmp_path, dropped, column):
    """An hour whose file lacks a column the stages read (its set-up
    changed) would lose every second in silence when read with the others:
    the file and the column are named. Read alone it is read."""
    first = write(tmp_path, "a.csv", ccnc_text([ccnc_row(f"10:00:0{s}") for s in range(3)]))
    k = NAMES.index(dropped)
    names = NAMES[:k] + NAMES[k + 1:]
    rows = [ccnc_row(f"11:00:0{s}") for s in range(3)]
    second = write(tmp_path, "b.csv", ccnc_text([r[:k] + r[k + 1:] for r in rows], names=names))
    assert column not in ccnmodel.read_ccnc(second).columns
    with pytest.raises(ValueError, match=rf"b\.csv: lacks the columns {column} that .*a\.csv has"):
        ccnmodel.read_ccnc([first, second])
