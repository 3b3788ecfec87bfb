"""The Python round trip: run files, options and settings written from
Python, batches run and read back, NetCDF, and the campaign notebook."""
import math
import subprocess
import threading

import pandas as pd
import pytest

import ccnmodel
from conftest import EXE, ROOT

GROWTH = pd.DataFrame({
    "run": [1, 2, 3],
    "Q_Lmin": [0.5, 0.5, 0.5],
    "P_mbar": [1000.0, 987.25, 1000.0],
    "So_pct": [0.3, 0.45, None],
    "Tmax_K": [None, None, 303.65],
    "SAR": [10.0, 10.0, 10.0],
    "Tin_K": [298.15, 298.15, 298.15],
    "Tmin_K": [298.15, 298.15, 298.15],
    "kappa": [0.6, [0.6, 0.55], 0.61],
    "alpha": [1.0, 0.3, 1.0],
    "N_cm3": [[100.0, 50.0], [100.0, 50.0], 80.0],
    "Dp_nm": [[40.0, 120.0], [40.0, 120.0], 100.0],
})


def folder(tmp_path, name, grid=(20, 16)):
    d = tmp_path / name
    d.mkdir()
    ccnmodel.write_settings(d, grid=grid)
    ccnmodel.write_options(d)
    return d


def test_written_runs_read_back_as_the_same_values(tmp_path):
    d = folder(tmp_path, "g")
    path = ccnmodel.write_runs(GROWTH, d / "c.ion", title="test campaign")
    lines = path.read_text().splitlines()
    assert lines[0] == "test campaign"
    rec = lines[2].split()
    assert rec[:11] == ["1", "0.5", "1000.0", "0.3", "10.0", "298.15", "298.15", "1", "1", "2", "2"]
    assert [float(x) for x in lines[3].split()[2:4]] == [987.25, 0.45]   # round-trip text
    r = ccnmodel.run(d / "c.ion", progress=False)
    res = r.results.set_index("run")
    assert list(res.index) == [1, 2, 3]
    assert res.loc[2, "P_mbar"] == 987.25 and res.loc[2, "So_pct"] == 0.45 and res.loc[3, "Tmax_K"] == 303.65
    assert res.loc[1, "NSEC"] > 0 and res.attrs["mode"] == "growth"
    # the sections of each run as the program read them (one and two sections)
    assert r.droplets.groupby("run")["section"].max().to_dict() == {1: 2, 2: 2, 3: 1}
    assert str(d / "c.res") in r.files and r.log is not None and r.intervals is None


def test_run_equals_the_command_line_batch_byte_for_byte(tmp_path):
    d1, d2 = folder(tmp_path, "a"), folder(tmp_path, "b")
    for d in (d1, d2):
        ccnmodel.write_runs(GROWTH, d / "c.ion")
    ccnmodel.run(d1 / "c.ion", progress=False)
    subprocess.run([str(EXE), "c.ion"], cwd=d2, check=True, stdout=subprocess.DEVNULL)
    assert (d1 / "c.res").read_bytes() == (d2 / "c.res").read_bytes()


def test_shards_equal_the_independent_serial_batch(tmp_path):
    d1, d2 = folder(tmp_path, "s"), folder(tmp_path, "i")
    for d in (d1, d2):
        ccnmodel.write_runs(GROWTH, d / "c.ion")
    r = ccnmodel.run(d1 / "c.ion", shards=2, progress=False)
    ccnmodel.run(d2 / "c.ion", independent=True, progress=False)
    assert (d1 / "c.res").read_bytes() == (d2 / "c.res").read_bytes()
    assert not any(".shard-" in f for f in r.files)


def test_a_stop_raises_run_error_with_its_message(tmp_path):
    d = folder(tmp_path, "e")
    (d / "c.ion").write_text("h\n1 0.5 1000 0.4 10 298.15 298.15 1 1 1 0 0.6 1.0 100 missing.txt\n")
    with pytest.raises(ccnmodel.RunError) as e:
        ccnmodel.run(d / "c.ion", progress=False)
    assert e.value.status == 1
    assert "missing.txt" in e.value.message


@pytest.mark.parametrize("status", [0, 1])
def test_a_batch_that_prints_much_neither_hangs_nor_loses_its_message(tmp_path, status):
    # a long batch prints far more than a pipe holds (64 KB) before it ends
    exe = tmp_path / "talkative"
    exe.write_text("#!/bin/sh\nyes 'Alpha, DAVGo, DAVGp, DistError: 0.1 2e-6 2e-6 1e-3' | head -c 400000\n"
                   "yes 'solver message' | head -c 200000 >&2\n"
                   f"[ {status} = 0 ] || {{ echo 'STOP: the end of a long batch' >&2; exit {status}; }}\n")
    exe.chmod(0o755)
    (tmp_path / "b.ion").write_text("h\n")
    outcome = []

    def call():
        try:
            outcome.append(ccnmodel.run(tmp_path / "b.ion", executable=str(exe), progress=False))
        except ccnmodel.RunError as e:
            outcome.append(e)
    t = threading.Thread(target=call, daemon=True)
    t.start()
    t.join(60)
    assert not t.is_alive(), "ccnmodel.run waits on a full pipe"
    if status == 0:
        assert isinstance(outcome[0], ccnmodel.Results)
    else:
        assert isinstance(outcome[0], ccnmodel.RunError) and "the end of a long batch" in outcome[0].message


@pytest.mark.parametrize("change, message", [
    (dict(Q_Lmin=None), "row 0 (run 1), column Q_Lmin: missing"),
    (dict(P_mbar=math.inf), "column P_mbar: not a finite number"),
    (dict(run=1.5), "column run: the run number is not an integer"),
    (dict(Dp_nm=[40.0, 80.0, 120.0]), "sequences of different lengths"),
    (dict(N_cm3=[1.0] * 301, Dp_nm=[50.0] * 301, kappa=0.6), "301 sections, at most 300"),
    (dict(So_pct=None), "give either So_pct or Tmax_K"),
    (dict(kappa="a lot"), "column kappa: not a number"),
])
def test_bad_rows_are_refused_before_anything_is_written(tmp_path, change, message):
    row = dict(GROWTH.iloc[0])
    row.update(change)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        ccnmodel.write_runs([row], tmp_path / "x.ion")
    assert not (tmp_path / "x.ion").exists()


def test_options_and_settings_are_checked_and_read_by_the_program(tmp_path):
    d = tmp_path / "o"
    d.mkdir()
    ccnmodel.write_options(d, CALCDPL=False, DAVGERR=0.01, SSERR=0.05, FASTGRW=True)
    text = (d / "GrowthModelInputs.dat").read_text()
    assert "CALCDPL=F" in text and "DAVGERR=0.01" in text and "SSERR=0.05" in text
    for bad in (dict(NOSUCH=1), dict(CALCDPL="yes"), dict(DAVGERR=-0.1), dict(MAXDOUT=2.5), dict(QERR=math.nan)):
        with pytest.raises(ValueError):
            ccnmodel.write_options(d, **bad)
    for bad in (dict(grid=(300, 50)), dict(max_iterations=0), dict(solvers=(1, 3, 2, 2))):
        with pytest.raises(ValueError):
            ccnmodel.write_settings(d, **bad)
    ccnmodel.write_settings(d, grid=(20, 16))
    ccnmodel.write_runs(GROWTH.iloc[:1], d / "c.ion")
    out = subprocess.run([str(EXE), "c.ion"], cwd=d, capture_output=True, text=True, check=True).stdout
    assert "Calculate water vapor depletion:  F" in out
    assert "Fast droplet growth integration:  T" in out
    assert "Old/unknown option" not in out


@pytest.mark.parametrize("keys, accurate, fastgrw", [
    ({}, "T", "T"), (dict(ACCURATE=False), "F", "F"), (dict(FASTGRW=False), "T", "F"),
    (dict(ACCURATE=False, FASTGRW=True), "F", "T")])
def test_options_take_the_accurate_path_unless_asked_for_the_default_one(tmp_path, keys, accurate, fastgrw):
    d = tmp_path / "o"
    d.mkdir()
    ccnmodel.write_options(d, **keys)
    text = (d / "GrowthModelInputs.dat").read_text()
    assert f"ACCURATE={accurate}" in text and f"FASTGRW={fastgrw}" in text
    ccnmodel.write_settings(d, grid=(20, 16))
    ccnmodel.write_runs(GROWTH.iloc[:1], d / "c.ion")
    out = subprocess.run([str(EXE), "c.ion"], cwd=d, capture_output=True, text=True, check=True).stdout
    assert ("Fits and fields converged to the solution of the equations:  T" in out) == (accurate == "T")
    assert ("Fast droplet growth integration:  T" in out) == (fastgrw == "T")
    assert "Old/unknown option" not in out


def test_netcdf_round_trip_keeps_values_and_units(tmp_path):
    xr = pytest.importorskip("xarray")
    d = folder(tmp_path, "n")
    ccnmodel.write_options(d, SAVEOPC=True)
    ccnmodel.write_runs(GROWTH, d / "c.ion")
    r = ccnmodel.run(d / "c.ion", progress=False)
    path = r.to_netcdf(tmp_path / "c.nc")
    ds = xr.open_dataset(path)
    assert list(ds["run"].values) == [1, 2, 3]
    assert ds["DAVG_um"].attrs["units"] == "um" and ds["P_mbar"].attrs["units"] == "hPa"
    assert ds["So_pct"].attrs["long_name"] == "stated supersaturation"
    assert (ds["DAVG_um"].values == r.results["DAVG_um"].values).all()
    assert ds["droplet_diameter"].dims == ("run", "section", "trajectory")
    assert ds["opc_number"].dims == ("run", "bin")
    one = r.droplets.iloc[0]
    assert float(ds["droplet_diameter"].sel(run=one["run"], section=one["section"],
                                            trajectory=one["trajectory"])) == one["diameter_um"]
    ds.close()


def test_executable_not_found_is_a_clear_error(tmp_path):
    with pytest.raises(FileNotFoundError, match="ccnmodel executable not found"):
        ccnmodel.campaign.find_executable(str(tmp_path / "nothing"))


def test_campaign_notebook_runs(tmp_path, monkeypatch):
    # the kernel sees this package and the executable under test
    monkeypatch.setenv("PYTHONPATH", str(ROOT / "python"))
    monkeypatch.setenv("CCNMODEL_EXE", str(EXE))
    monkeypatch.setenv("PYDEVD_DISABLE_FILE_VALIDATION", "1")
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    nb_path = ROOT / "examples" / "notebook" / "campaign.ipynb"
    nb = nbformat.read(nb_path, as_version=4)
    assert all(not c.get("outputs") for c in nb.cells if c.cell_type == "code"), "outputs must be stripped"
    client = nbclient.NotebookClient(nb, timeout=300, kernel_name="python3",
                                     resources={"metadata": {"path": str(tmp_path)}})
    client.execute()
    assert (tmp_path / "campaign.nc").exists()
