"""Readers against files the program wrote: values equal the fixed-width fields."""
import numpy as np
import pandas as pd
import pytest

import ccnmodel

# Start and width of the scalar fields of a result line, by position.
FIELDS = [(0, 7)] + [(7 + 10 * k, 10) for k in range(7)] + [(77, 9), (86, 9)]


def field(line, start, width):
    return float(line[start:start + width])


def lines(path):
    return path.read_text().splitlines()


@pytest.mark.parametrize("name, mode, kind, middle", [
    ("growth_ss", "growth", "supersaturation", ["CCN_cm3", "DAVG_um", "SIG_um"]),
    ("growth_t", "growth", "temperature", ["CCN_cm3", "DAVG_um", "SIG_um"]),
    ("alpha_ss", "alpha", "supersaturation",
     ["CCNo_cm3", "CCNp_cm3", "DAVGo_um", "DAVGp_um", "SIGo_um", "SIGp_um", "Alpha"]),
    ("alpha_t", "alpha", "temperature",
     ["CCNo_cm3", "CCNp_cm3", "DAVGo_um", "DAVGp_um", "SIGo_um", "SIGp_um", "Alpha"]),
])
def test_results_columns_and_values(batches, name, mode, kind, middle):
    path = batches[name]
    df = ccnmodel.read_results(path)
    assert df.attrs == {"mode": mode, "kind": kind}
    first = "So_pct" if kind == "supersaturation" else "Tmaxo_K"
    third = "Tmax_K" if kind == "supersaturation" else "Tmaxp_K"
    assert list(df.columns) == (["run", first, "Sref_pct", "Sp_pct", third, "Tmin_K", "Tin_K", "P_mbar",
                                 "Q_Lmin", "SAR"] + middle + ["NSEC", "NOPC"])
    text = lines(path)[1:]
    assert len(df) == len(text)
    widths = FIELDS + [(95 + 15 * k, 15) for k in range(len(middle) - (mode == "alpha"))]
    if mode == "alpha":
        widths.append((185, 9))
    for row, line in zip(df.itertuples(index=False), text):
        for value, (start, width) in zip(row, widths):
            assert value == field(line, start, width)


def test_failed_first_run_and_counts(batches):
    df = ccnmodel.read_results(batches["growth_ss"])
    assert df["run"].tolist() == [2, 3, 4]
    log = ccnmodel.read_log(batches["growth_ss"].with_suffix(".log"))
    assert log["run"].tolist() == [1]
    assert log["reason"][0] == "CFD model failed"
    assert log.attrs == {"good_runs": 3, "failed_runs": 1}
    alpha_log = ccnmodel.read_log(batches["alpha_ss"].with_suffix(".log"))
    assert alpha_log["run"].tolist() == [11]
    assert alpha_log["reason"][0].startswith("no droplets or dry particles observed")


def test_droplets_tidy_with_sections_from_the_run_file(batches):
    path = batches["growth_ss"]
    df = ccnmodel.read_results(path)
    drops = ccnmodel.read_droplets(path)
    assert list(drops.columns) == ["run", "droplet", "section", "trajectory", "number_cm3", "diameter_um"]
    line = lines(path)[1]
    n = int(df["NSEC"][0])
    assert n > 0 and n % 2 == 0  # two sections
    first = drops[drops["run"] == 2]
    assert len(first) == n
    assert first["number_cm3"].tolist() == [field(line, 144 + 15 * k, 15) for k in range(n)]
    assert first["diameter_um"].tolist() == [field(line, 144 + 15 * (n + k), 15) for k in range(n)]
    assert first["section"].tolist() == [1] * (n // 2) + [2] * (n // 2)
    assert first["trajectory"].tolist() == list(range(1, n // 2 + 1)) * 2
    # the flow shares of one section add up to its number concentration
    assert first[first["section"] == 1]["number_cm3"].sum() == pytest.approx(100, rel=1e-5)


def test_no_droplet_list_and_no_opc(batches):
    path = batches["growth_t"]
    df = ccnmodel.read_results(path)
    assert df["NSEC"].tolist() == [0, 0]
    assert df["NOPC"].tolist() == [0, 0]
    assert ccnmodel.read_droplets(path).empty
    assert ccnmodel.read_opc(path).empty


def test_opc_with_bin_file_and_default_bins(batches):
    path = batches["growth_ss"]
    opc = ccnmodel.read_opc(path, bins=path.parent / "bins.txt")
    assert opc["lower_um"].tolist()[:4] == [0.5, 1.0, 2.0, 4.0]
    assert opc["upper_um"].tolist()[:4] == [1.0, 2.0, 4.0, 8.0]
    df = ccnmodel.read_results(path)
    assert (df["NOPC"] == 4).all()
    line = lines(path)[1]
    n = int(df["NSEC"][0])
    start = 144 + 30 * n + 4
    assert opc[opc["run"] == 2]["number_cm3"].tolist() == [field(line, start + 15 * k, 15) for k in range(4)]
    edges = ccnmodel.default_opc_edges_um()
    assert len(edges) == 21 and edges[0] == 0.5 and edges[-1] == 10.0


def test_asterisk_fields_are_missing_with_a_warning(batches, tmp_path):
    text = lines(batches["growth_ss"])
    # Sp of the second run and the first droplet number overflowed their fields
    line = text[2]
    line = line[:27] + "*" * 10 + line[37:144] + "*" * 15 + line[159:]
    bad = tmp_path / "bad.res"
    bad.write_text("\n".join([text[0], text[1], line, text[3]]) + "\n")
    with pytest.warns(UserWarning, match=r"run 3: column Sp_pct"):
        df = ccnmodel.read_results(bad)
    assert np.isnan(df["Sp_pct"][1])
    assert df["Sp_pct"][0] == field(text[1], 27, 10)
    drops = ccnmodel.read_droplets(bad)
    assert np.isnan(drops[drops["run"] == 3]["number_cm3"].iloc[0])
    assert not drops[drops["run"] == 2]["number_cm3"].isna().any()


def test_centreline_positions_from_header_rows(batches):
    folder = batches["growth_ss"].parent
    for name, col in (("CenterlineSS.txt", "S_pct"), ("CenterlineDaq.txt", "D_m"), ("CenterlineU.txt", "U_m_s")):
        text = lines(folder / name)
        cl = ccnmodel.read_centreline(folder / name)
        assert list(cl.columns) == ["run", "x_m", col]
        assert sorted(cl["run"].unique()) == [2, 3, 4]
        width = 13 if col == "D_m" else 10
        n = (len(text[0]) - 6) // width
        assert len(cl) == 3 * n
        assert cl["x_m"].tolist()[:n] == [field(text[0], 6 + width * k, width) for k in range(n)]
        assert cl[col].tolist()[:n] == [field(text[1], 6 + width * k, width) for k in range(n)]


def test_iterations(batches):
    it = ccnmodel.read_iterations(batches["alpha_ss"].parent / "iodat.tmp")
    assert list(it.columns)[:3] == ["run", "alpha", "error"]
    assert set(it["run"]) == {12, 14}  # the failed run made no evaluation
    final = ccnmodel.read_results(batches["alpha_ss"])
    for run, alpha in zip(final["run"], final["Alpha"]):
        # the fitted alpha is one of the evaluated ones (to the file's digits)
        assert np.min(np.abs(it[it["run"] == run]["alpha"] - alpha)) < 1e-5


def test_not_a_result_file(tmp_path):
    p = tmp_path / "x.res"
    p.write_text("something else\n")
    with pytest.raises(ValueError, match="not a ccnmodel result file"):
        ccnmodel.read_results(p)


def test_intervals(tmp_path, batches):
    from conftest import run_batch
    res = run_batch(tmp_path / "iv", "a.inp", [
        "12 0.5 1000 0.4 10 298.15 298.15 1 1 1 0.6 100 100 80 4.6 0.1",
    ], "DAVGERR=0.02\n")
    iv = ccnmodel.read_intervals(res.with_suffix(".alu"))
    text = lines(res.with_suffix(".alu"))[1]
    assert iv["run"].tolist() == [12]
    assert iv["Alpha"][0] == field(text, 7, 10) == ccnmodel.read_results(res)["Alpha"][0]
    assert iv["Alpha_lo"][0] == field(text, 17, 10) < iv["Alpha"][0] < iv["Alpha_hi"][0] == field(text, 27, 10)
    assert iv["Flag_lo"][0] in (0, 1) and iv["sensitivity"][0] == field(text, 53, 18)
    assert iv["DAVGerr"][0] == 0.02


def test_budget(tmp_path, batches):
    from conftest import run_batch
    res = run_batch(tmp_path / "bud", "a.inp", [
        "12 0.5 1000 0.4 10 298.15 298.15 1 1 1 0.6 100 100 80 4.6 0.1",
        "13 0.5 1000 0.4 10 298.15 298.15 1 1 1 0.6 100 100 80 4.9 0.1",
    ], "DAVGERR=0.02\nSSERR=0.03\nKAPERR=0.1\n")
    b = ccnmodel.read_budget(res.with_suffix(".alb"))
    assert b["run"].tolist() == [12] * 4 + [13] * 4
    assert list(b["source"][:4]) == ["DAVG", "SS", "KAPPA", "ALL"]
    r = ccnmodel.read_results(res).set_index("run")
    iv = ccnmodel.read_intervals(res.with_suffix(".alu")).set_index("run")
    for run, d in b.groupby("run"):
        assert (d["alpha"] == r.loc[run, "Alpha"]).all()
        davg = d[d["source"] == "DAVG"].iloc[0]
        assert davg["alpha_lo"] == iv.loc[run, "Alpha_lo"] and davg["relerr"] == 0.02
        allb = d[d["source"] == "ALL"].iloc[0]
        # the combined range holds every single source's
        assert allb["alpha_lo"] <= d["alpha_lo"].min() and allb["alpha_hi"] >= d["alpha_hi"].max()
        assert allb["sensitivity"] == 0
    assert set(b["flag_lo"]) <= {0, 1, 2, 3}
