"""The campaign in one command: its folder, results.nc and report, --force, interrupts, unwritable
places, a Dask scheduler, and the budget's per-run uncertainties."""
import runpy
import types
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import ccnmodel
from ccnmodel import instruments
from conftest import EXE, ROOT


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
        # the budget by default, each range saying what it bounds (a CF flag)
        allb = budget[budget["source"] == "ALL"]
        assert "ONESIDE=T" in options and list(ds["Alpha_all_bounded"].values) == list(allb["bounded"])
        assert ds["Alpha_all_bounded"].attrs["flag_meanings"].split()[1] == "lower_bound_only"
        assert ((allb["flag_hi"] != 1) | allb["bounded"].isin([1, 3])).all()
    check_cf(out / "results.nc")
    undocumented = [v for v in _variables(out / "results.nc") if not _documented(v)]
    assert not undocumented, f"results.nc variables without a line in docs/outputs.md: {undocumented}"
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
    # the first table: per stage, alpha with its range or its one-sided bound
    from ccnmodel.readers import SIDED
    assert dom.index("α per stage") < dom.index("Provenance")
    for _, b in allb.iterrows():
        text = {0: f"({b['alpha_lo']:.3g} – {b['alpha_hi']:.3g})", 1: f"&gt; {b['alpha_lo']:.3g}",
                2: f"&lt; {b['alpha_hi']:.3g}", 3: "no bound"}[int(b["bounded"])]
        assert text in dom and SIDED[int(b["bounded"])] in dom, text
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


def _variables(path):
    import xarray as xr
    with xr.open_dataset(path) as ds:
        return list(ds.variables)


def _documented(name):
    """Whether docs/outputs.md names the variable in a table's first column
    (placeholders <SRC>, <check>, <column> stand for a source of the
    budget, a check and a column of the counter's record)."""
    import re
    text = (ROOT / "docs" / "outputs.md").read_text(encoding="utf-8")
    from ccnmodel.io.ccnc import RECORD_COLUMNS
    from ccnmodel.qc import CHECKS
    columns = "|".join(c for c in RECORD_COLUMNS if not c.startswith("bin_") and c != "ccn_cm3")
    fill = {"<SRC>": "(DAVG|SS|Q|P|DP|KAPPA|ALL)", "<check>": f"({'|'.join(CHECKS)})", "<column>": f"({columns})"}
    for line in text.splitlines():
        if not line.startswith("| `"):
            continue
        for doc in re.findall(r"`([^`]+)`", line.split("|")[1]):
            pattern = re.escape(doc)
            for k, v in fill.items():
                pattern = pattern.replace(re.escape(k), v)
            if re.fullmatch(pattern, name):
                return True
    return False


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
                                  "an input inside a campaign", "a link to a folder", "an empty folder"])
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
    elif case in ("a link to a folder", "an empty folder"):
        (out / "campaign.res").write_text("x\n")
        (out / instruments.CAMPAIGN_MARKER).write_text("# list\ncampaign.res\n")
        if case == "a link to a folder":
            (tmp_path / "mine").mkdir()
            (tmp_path / "mine" / "data.txt").write_text("mine\n")
            (out / "archive").symlink_to(tmp_path / "mine")
        else:
            (out / "archive").mkdir()
        expect = "archive is not a file a campaign wrote"
    else:
        (out / instruments.CAMPAIGN_MARKER).write_text("# list\nopts.dat\n")
        (out / "opts.dat").write_text("DAVGERR=0.02\n")
        args += ["--options", str(out / "opts.dat")]
        expect = "lies in"
    before = _tree(out)
    entries = sorted(p.name for p in out.iterdir())
    assert instruments.main(args) == 1
    err = capsys.readouterr().err
    assert expect in err and err.count("\n") == 1, err
    assert _tree(out) == before and sorted(p.name for p in out.iterdir()) == entries
    assert sorted(p.name for p in tmp_path.iterdir()) == (["mine", "out"] if case == "a link to a folder"
                                                          else ["out"])  # no temporary folder beside it


@pytest.mark.parametrize("signal_kind, status, word", [(KeyboardInterrupt, 130, "interrupted"),
                                                       (instruments._Terminated, 143, "terminated")])
@pytest.mark.parametrize("finished", [0, 1])
def test_an_interrupted_campaign_keeps_its_finished_runs(instrument_data, tmp_path, capsys, monkeypatch, signal_kind,
                                                         status, word, finished):
    """Ctrl-C or SIGTERM during the batch: one line, the exit status of the
    signal, no traceback; with no chunk finished no folder is left, else the
    unfinished campaign stays for --resume, which goes on only with the same
    arguments and the same files made from its inputs."""
    import shutil
    import ccnmodel.chunks as chunks

    def interrupted(runfile, n, **kwargs):
        for k in range(1, finished + 1):
            chunks.chunk_file(runfile, k, n).write_text("a finished chunk\n")
        raise signal_kind()

    monkeypatch.setattr(chunks, "run_chunks", interrupted)
    d, mk = instrument_data
    shutil.copytree(d / "data", tmp_path / "data")
    shutil.copy(d / "settings.inp", tmp_path)
    out = tmp_path / "c"
    args = campaign_args(tmp_path, mk, out, "--chunk-runs", "2")
    assert instruments.main(args) == status
    err = capsys.readouterr().err
    assert err.startswith(word) and err.count("\n") == 1 and "Traceback" not in err
    partial = tmp_path / "c.partial"
    if not finished:
        assert "nothing was written" in err and not partial.exists() and not out.exists()
        return
    assert f"kept in {partial}" in err and "--resume" in err and (partial / "campaign.shard-1-of-3").exists()
    # a new start without --resume or --force is refused, the folder kept
    assert instruments.main(args) == 1
    assert "holds an unfinished campaign: --resume" in capsys.readouterr().err
    # while another command works there, neither --resume nor --force touches it
    import fcntl
    import os
    fd = os.open(partial, os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    try:
        for flag in ("--resume", "--force"):
            assert instruments.main(args + [flag]) == 1
            assert f"another campaign command is at work in {partial}" in capsys.readouterr().err
    finally:
        os.close(fd)
    assert (partial / "campaign.shard-1-of-3").exists()
    # other arguments, or inputs that make other files, are named and refused
    assert instruments.main([x if x != "0.6" else "0.5" for x in args] + ["--resume"]) == 1
    err = capsys.readouterr().err
    assert "started otherwise: --kappa: 0.6 then, 0.5 now (--force starts afresh)" in err, err
    ccn = sorted((tmp_path / "data").glob("CCN*.csv"))[0]  # (its pressure read 10 hPa lower)
    ccn.write_text(ccn.read_text(encoding="latin-1").replace(",  1000.0,", ",   990.0,"), encoding="latin-1")
    assert instruments.main(args + ["--resume"]) == 1
    err = capsys.readouterr().err
    assert "campaign.inp, campaign.unc would differ" in err and f"{ccn} changed since" in err, err
    assert (partial / "campaign.shard-1-of-3").exists()


def _in(folder, args, **kw):
    import os
    import subprocess
    import sys
    env = dict(os.environ, CCNMODEL_EXE=str(EXE), PYTHONPATH=str(ROOT / "python"))
    folder.mkdir(exist_ok=True)
    return subprocess.Popen([sys.executable, "-m", "ccnmodel.instruments"] + args, cwd=folder, env=env,
                            stdin=subprocess.DEVNULL, **kw)


@pytest.mark.parametrize("stop", ["before its state", "before its report", "before its move"])
def test_a_campaign_stopped_at_any_step_is_finished_by_resume(instrument_data, tmp_path, capsys, monkeypatch,
                                                               stop):
    """A stop between any two steps leaves a folder that --resume finishes
    with the files of a campaign never stopped, computing no run twice."""
    import shutil
    import ccnmodel.report as report
    monkeypatch.setenv("CCNMODEL_EXE", str(EXE))
    d, mk = instrument_data
    args = campaign_args(d, mk, "campaign", "--chunk-runs", "2")
    (tmp_path / "whole").mkdir()
    monkeypatch.chdir(tmp_path / "whole")
    assert instruments.main(args) == 0
    whole = tmp_path / "whole/campaign"
    (tmp_path / "stopped").mkdir()
    monkeypatch.chdir(tmp_path / "stopped")
    partial = tmp_path / "stopped/campaign.partial"
    if stop == "before its state":
        partial.mkdir()
        for f in ("campaign.inp", "GrowthModelInputs.dat", instruments.PARTIAL_MARKER):
            (partial / f).write_bytes((whole / f).read_bytes() if (whole / f).exists() else b"")
    elif stop == "before its report":
        def fails(*a, **k):
            raise OSError(28, "No space left on device", "report.html")
        with monkeypatch.context() as m:
            m.setattr(report, "write_report", fails)
            assert instruments.main(args) == 1
        assert len(list(partial.glob("campaign.shard-*"))) == 3 and (partial / "campaign.res").exists()
    else:
        shutil.copytree(whole, partial)
        (partial / instruments.RESUME_STATE).write_text("{}")
        (partial / instruments.PARTIAL_MARKER).write_text("")
    capsys.readouterr()
    assert instruments.main(args + ["--resume"]) == 0
    out = capsys.readouterr().out
    if stop == "before its report":
        assert f"{len(mk.STAGES)} of {len(mk.STAGES)} runs done" in out
    assert _tree(tmp_path / "stopped/campaign") == _tree(whole) and not partial.exists()


def test_a_killed_campaign_resumes_to_the_same_files(instrument_data, tmp_path):
    """kill -9 of the command once its first chunk is whole: its shard
    processes die with it, --resume computes only the runs not done, and
    every file equals those of a campaign never stopped."""
    import os
    import subprocess
    import time
    d, mk = instrument_data
    args = campaign_args(d, mk, "campaign", "--chunk-runs", "1", "--shards", "1", "--threads", "1")
    whole = _in(tmp_path / "whole", args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert whole.wait() == 0, whole.stderr.read()
    p = _in(tmp_path / "killed", args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    partial = tmp_path / "killed/campaign.partial"
    t0 = time.monotonic()
    while not list(partial.glob("campaign.shard-*")):
        assert p.poll() is None and time.monotonic() - t0 < 120
        time.sleep(0.002)
    p.kill()
    p.wait()
    done = len(list(partial.glob("campaign.shard-*")))
    assert 1 <= done < len(mk.STAGES)
    time.sleep(0.3)
    for pid in filter(str.isdigit, os.listdir("/proc")):  # no shard process left behind
        try:
            assert not os.readlink(f"/proc/{pid}/cwd").startswith(str(partial)), f"process {pid} still runs there"
        except OSError:
            pass
    r = _in(tmp_path / "killed", args + ["--resume"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = r.communicate()
    assert r.returncode == 0, err
    assert f"{done} of {len(mk.STAGES)} runs done" in out
    assert _tree(tmp_path / "killed/campaign") == _tree(tmp_path / "whole/campaign")
    assert not partial.exists()
    # a finished campaign has nothing to resume
    r = _in(tmp_path / "killed", args + ["--resume"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert r.communicate()[0].strip().endswith("is complete: nothing to resume") and r.returncode == 0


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
    """The chunks as tasks of a Dask cluster, from the command line and from
    Python for two campaigns at once: the files of the local campaign."""
    distributed = pytest.importorskip("distributed")
    monkeypatch.setenv("CCNMODEL_EXE", str(EXE))
    d, mk = instrument_data
    here, there = tmp_path / "here/campaign", tmp_path / "there/campaign"
    for folder in (here, there):
        folder.parent.mkdir()
    monkeypatch.chdir(here.parent)
    assert instruments.main(campaign_args(d, mk, "campaign")) == 0
    files = [str(f) for f in sorted((d / "data").glob("CCN*.csv"))]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cl:
        monkeypatch.chdir(there.parent)
        assert instruments.main(campaign_args(d, mk, "campaign", "--chunk-runs", "2", "--scheduler",
                                              cl.scheduler_address)) == 0
        with distributed.Client(cl) as client:
            futures = [ccnmodel.workflow.run_campaign(files, d / "data/smps.txt", 0.6, tmp_path / name,
                                                      executor=client.get_executor(), wait=False, chunk_runs=1,
                                                      max_sections=mk.MAX_SECTIONS, settings=d / "settings.inp")
                       for name in ("site1", "site2")]
            assert [f.result(timeout=600) for f in futures] == [tmp_path / "site1", tmp_path / "site2"]
    # (the report too: it names the command without how it ran)
    assert _tree(there) == _tree(here)
    for other in (tmp_path / "site1", tmp_path / "site2"):
        assert {k: v for k, v in _tree(other).items() if k != "report.html"} == \
            {k: v for k, v in _tree(here).items() if k != "report.html"}
    with pytest.raises(ccnmodel.workflow.CampaignError, match="status 1"):
        ccnmodel.workflow.run_campaign(files, d / "data/smps.txt", 0.6, here)  # (a campaign is there)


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


def test_a_long_campaign_is_reported_binned(instrument_data, tmp_path, monkeypatch):
    """Past report.LONG stages the page shows the record and the fits by
    hour, day or week and the tables summarised by set supersaturation."""
    import ccnmodel.netcdf as netcdf
    import ccnmodel.report as report
    xr = pytest.importorskip("xarray")
    monkeypatch.setenv("CCNMODEL_EXE", str(EXE))
    monkeypatch.setattr(report, "LONG", 3)
    monkeypatch.setattr(netcdf, "LONG_RECORD", 100)
    d, mk = instrument_data
    out = tmp_path / "c"
    assert instruments.main(campaign_args(d, mk, out)) == 0
    # a long record is compressed in results.nc, and reads back the same
    sec = instruments.stages(instruments.read_ccnc(sorted((d / "data").glob("CCN*.csv")))).attrs["seconds"]
    with xr.open_dataset(out / "results.nc") as ds:
        assert ds["record_ccn_cm3"].encoding["zlib"] and ds["qc_record"].encoding["zlib"]
        assert np.array_equal(ds["record_ccn_cm3"].values, sec["ccn_cm3"].to_numpy(), equal_nan=True)
        assert list(ds["qc_record"].values) == list(sec["qc"])
    page = (out / "report.html").read_text()
    assert page.count("data:image/png;base64,") == 3  # record, closure, alpha
    assert f"{len(mk.STAGES)} stages, summarised by set supersaturation" in page
    assert f"{len(mk.STAGES)} fits, summarised by set supersaturation" in page
    res = ccnmodel.read_results(out / "campaign.res")
    assert all(f"<td>{a:.5g}</td>" not in page for a in res["Alpha"])  # (no row per fit)
    sec = pd.Series([1.0, 2.0, 4.0, np.nan], index=pd.to_datetime(["2026-01-01 00:10", "2026-01-01 00:50",
                                                                    "2026-01-01 01:10", "2026-01-01 01:20"]))
    t, med, lo, hi = report._binned(sec.index, sec.to_numpy(), "h")
    assert list(t.hour) == [0, 1] and list(med) == [1.5, 4.0] and lo[0] == pytest.approx(1.1)


@pytest.mark.parametrize("case", ["a user's folder of campaign-like names", "a plain file", "a symlink"])
def test_a_partial_name_the_command_did_not_make_is_never_touched(instrument_data, tmp_path, capsys, monkeypatch,
                                                                   case):
    """NAME.partial beside the target that the command did not make (a
    user's folder holding only names a campaign writes, a file, a link) is
    refused in one line and left as it was, with or without --force."""
    monkeypatch.setenv("CCNMODEL_EXE", str(EXE))
    d, mk = instrument_data
    partial = tmp_path / "c.partial"
    if case == "a plain file":
        partial.write_text("mine\n")
    elif case == "a symlink":
        (tmp_path / "elsewhere").mkdir()
        (tmp_path / "elsewhere/settings.inp").write_text("mine\n")
        partial.symlink_to(tmp_path / "elsewhere")
    else:
        partial.mkdir()
        (partial / "settings.inp").write_text("mine\n")
    for extra in ([], ["--force"], ["--resume"]):
        assert instruments.main(campaign_args(d, mk, tmp_path / "c", *extra)) == 1
        err = capsys.readouterr().err
        assert err.startswith("error: ") and err.count("\n") == 1 and str(partial) in err, err
        assert "Traceback" not in err
        mine = partial if case == "a plain file" else partial / "settings.inp"
        assert mine.read_text() == "mine\n"


def test_ctrl_c_after_the_chunks_are_merged_keeps_the_campaign(instrument_data, tmp_path, capsys, monkeypatch):
    """A stop after the chunks are removed but before the campaign's list
    is written keeps the folder with its results, and --resume finishes it."""
    import ccnmodel.campaign_folder as cf
    monkeypatch.setenv("CCNMODEL_EXE", str(EXE))
    d, mk = instrument_data
    monkeypatch.chdir(tmp_path)
    args = campaign_args(d, mk, "c", "--chunk-runs", "2")

    def stopped(*args):
        raise KeyboardInterrupt()
    with monkeypatch.context() as m:
        m.setattr(cf, "_write_marker", stopped)
        assert instruments.main(args) == 130
    err = capsys.readouterr().err
    partial = tmp_path / "c.partial"
    assert "nothing was written" not in err and f"kept in {partial}" in err, err
    assert (partial / "campaign.res").exists() and (partial / "results.nc").exists()
    assert instruments.main(args + ["--resume"]) == 0
    assert (tmp_path / "c/results.nc").exists() and not partial.exists()
    assert not (tmp_path / "c" / instruments.PARTIAL_MARKER).exists()
    assert instruments._not_campaigns(tmp_path / "c") is None


def test_a_quoted_glob_of_counter_files_is_read_as_counter_files(instrument_data, tmp_path, capsys):
    d, mk = instrument_data
    out = tmp_path / "r.inp"
    args = [str(d / "data/CCN*.csv"), "--smps", str(d / "data/smps.txt"), "--kappa", "0.6", "--max-sections",
            str(mk.MAX_SECTIONS), "-o", str(out)]
    assert instruments.main(args) == 0, capsys.readouterr().err
    assert f"{len(mk.STAGES)} runs written to {out}" in capsys.readouterr().out
    assert out.read_text(encoding="latin-1").count("\n") > len(mk.STAGES)


def test_an_unreadable_input_gives_one_line(instrument_data, tmp_path, capsys, monkeypatch):
    """A file the user may not read (as root every file is readable: the
    reader's own PermissionError stands in) is one line naming it."""
    import ccnmodel.cli as cli
    d, mk = instrument_data
    smps = str(tmp_path / "smps.txt")

    def denied(path, **kw):
        raise PermissionError(13, "Permission denied", path)
    monkeypatch.setattr(cli, "read_smps", denied)
    files = sorted((d / "data").glob("CCN*.csv"))
    args = [str(f) for f in files] + ["--smps", smps, "--kappa", "0.6", "-o", str(tmp_path / "r.inp")]
    assert instruments.main(args) == 1
    err = capsys.readouterr().err
    assert err == f"error: {smps}: Permission denied\n", err


def test_resume_names_what_differs_from_a_finished_or_complete_campaign(instrument_data, tmp_path, capsys,
                                                                          monkeypatch):
    """A finished campaign not yet moved into place, and a complete one, are
    resumed only with the arguments they were made with; otherwise the
    difference is named and nothing moves or runs."""
    import ccnmodel.campaign_folder as cf
    monkeypatch.setenv("CCNMODEL_EXE", str(EXE))
    d, mk = instrument_data
    monkeypatch.chdir(tmp_path)
    args = campaign_args(d, mk, "c", "--chunk-runs", "3")
    other = [x if x != "0.6" else "0.5" for x in args]

    def stopped(*a, **k):
        raise KeyboardInterrupt()
    with monkeypatch.context() as m:
        m.setattr(cf, "_move_into_place", stopped)
        assert instruments.main(args) == 130
    capsys.readouterr()
    partial = tmp_path / "c.partial"
    assert (partial / instruments.CAMPAIGN_MARKER).is_file()
    assert instruments.main(other + ["--resume"]) == 1
    err = capsys.readouterr().err
    assert "finished campaign" in err and "--kappa: 0.6 then, 0.5 now" in err, err
    assert partial.is_dir() and not (tmp_path / "c").exists()
    assert instruments.main(args + ["--resume"]) == 0
    assert (tmp_path / "c/results.nc").is_file() and not partial.exists()
    capsys.readouterr()
    before = _tree(tmp_path / "c")
    assert instruments.main(other + ["--resume"]) == 1
    err = capsys.readouterr().err
    assert "complete campaign" in err and "--kappa: 0.6 then, 0.5 now" in err, err
    assert instruments.main(args + ["--resume"]) == 0
    assert "is complete: nothing to resume" in capsys.readouterr().out
    assert _tree(tmp_path / "c") == before


def test_the_campaigns_folder_is_its_own(instrument_data, tmp_path, capsys, monkeypatch):
    """An existing empty folder takes the campaign; the working folder, one
    holding it, or figures inside the campaign are refused before any run."""
    monkeypatch.setenv("CCNMODEL_EXE", str(EXE))
    d, mk = instrument_data
    (tmp_path / "empty").mkdir()
    assert instruments.main(campaign_args(d, mk, tmp_path / "empty")) == 0
    assert (tmp_path / "empty/results.nc").is_file()
    (tmp_path / "work").mkdir()
    monkeypatch.chdir(tmp_path / "work")
    for out, extra, message in ((".", [], "holds the working folder"), (str(tmp_path), [], "holds the working folder"),
                                (str(tmp_path / "c"), ["--figures", str(tmp_path / "c/figs")], "--figures"),
                                (str(tmp_path / "c"), ["--figures", str(tmp_path / "c.partial")], "--figures")):
        with pytest.raises(SystemExit) as e:
            instruments.main(campaign_args(d, mk, out, *extra))
        assert e.value.code == 2 and message in capsys.readouterr().err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["empty", "work"]


@pytest.mark.parametrize("case, message", [
    ("gzip hour", "a gzip-compressed file; decompress it first (gunzip)"),
    ("gzip hour in a folder", "compressed files (CCN 100 data 260315110000.csv.gz); decompress them first"),
    ("bins file of 2 limits", "bins.txt: 2 bin limits for the counter's 20 bins"),
    ("a damaged set supersaturation", None),
])
def test_input_faults_are_named(instrument_data, tmp_path, capsys, case, message):
    """Each fault names its file and what to do, in one line, never a
    traceback; a stage whose set supersaturation is damaged is refused with
    its reason, the other stages written."""
    import gzip
    import shutil
    d, mk = instrument_data
    ccn = tmp_path / "ccn"
    shutil.copytree(d / "data", ccn)
    files = sorted(ccn.glob("CCN*.csv"))
    given, extra = [str(f) for f in files], []
    if case.startswith("gzip"):
        packed = ccn / "CCN 100 data 260315110000.csv.gz"
        packed.write_bytes(gzip.compress(files[1].read_bytes()))
        given = [str(files[0]), str(packed)] if case == "gzip hour" else [str(ccn)]
    elif case == "bins file of 2 limits":
        (tmp_path / "bins.txt").write_text("0.5\n0.75\n")
        extra = ["--bins", str(tmp_path / "bins.txt")]
    else:
        # the 0.6 % stage's set point read as 1e5 throughout
        text = files[1].read_text(encoding="latin-1").replace(",    0.60,", ",100000.00,")
        files[1].write_text(text, encoding="latin-1")
    out = tmp_path / "r.inp"
    status = instruments.main(given + ["--smps", str(ccn / "smps.txt"), "--kappa", "0.6", "--max-sections",
                                       str(mk.MAX_SECTIONS), "-o", str(out)] + extra)
    o, err = capsys.readouterr()
    assert "Traceback" not in err
    if message is None:
        assert status == 0 and "not a physical input: So_pct 100000" in o, o
        assert f"{len(mk.STAGES) - 1} runs written" in o
    else:
        assert status == 1 and err.count("\n") == 1 and message in err, err


def test_a_resume_names_files_as_it_likes_and_clears_its_own_temporaries(instrument_data, tmp_path, capsys,
                                                                          monkeypatch):
    """The same options file named relatively or absolutely is the same
    campaign; a temporary of the command's state left by a kill as it was
    written does not block --resume."""
    import ccnmodel.chunks as chunks
    monkeypatch.setenv("CCNMODEL_EXE", str(EXE))
    d, mk = instrument_data
    monkeypatch.chdir(tmp_path)
    (tmp_path / "opts.txt").write_text("DAVGERR=0.02\n")

    real = chunks.run_chunks

    def interrupted(runfile, n, **kwargs):
        real(runfile, n, **kwargs)  # (the chunks finished, then the stop)
        raise KeyboardInterrupt()
    with monkeypatch.context() as m:
        m.setattr(chunks, "run_chunks", interrupted)
        assert instruments.main(campaign_args(d, mk, "c", "--chunk-runs", "3", "--options",
                                              str(tmp_path / "opts.txt"))) == 130
    (tmp_path / "c.partial" / (instruments.RESUME_STATE + ".x1y2z3")).write_text("{")
    capsys.readouterr()
    status = instruments.main(campaign_args(d, mk, "c", "--chunk-runs", "3", "--options", "./opts.txt", "--resume"))
    out, err = capsys.readouterr()
    assert status == 0 and "going on with the unfinished campaign" in out, err
    assert "* Your options (opts.txt)" in (tmp_path / "c/GrowthModelInputs.dat").read_text()


def test_a_clock_step_back_keeps_results_nc_time_increasing(instrument_data, tmp_path, monkeypatch):
    """A step back of the counter's clock by 30 s is kept by the reader
    (seconds repeat): results.nc then holds their times in an auxiliary
    coordinate, so that no time coordinate repeats a value."""
    xr = pytest.importorskip("xarray")
    import shutil
    monkeypatch.setenv("CCNMODEL_EXE", str(EXE))
    d, mk = instrument_data
    shutil.copytree(d / "data", tmp_path / "data")
    shutil.copy(d / "settings.inp", tmp_path)
    first = sorted((tmp_path / "data").glob("CCN*.csv"))[0]
    lines = first.read_bytes().decode("latin-1").split("\r\n")
    fmt = "%H:%M:%S"
    for i, line in enumerate(lines):
        head = line.split(",", 1)[0]
        if len(head) == 8 and head[2] == ":" and head[0].isdigit() and head >= "09:45:00":
            t = (pd.Timestamp("2026-03-15 " + head) - pd.Timedelta(seconds=30)).strftime(fmt)
            lines[i] = t + line[8:]
    first.write_bytes("\r\n".join(lines).encode("latin-1"))
    out = tmp_path / "c"
    assert instruments.main(campaign_args(tmp_path, mk, out)) == 0
    with xr.open_dataset(out / "results.nc") as ds:
        assert "record_time" in ds.coords and "time" not in ds.coords
        t = ds["record_time"].values
        assert (np.diff(t) == np.timedelta64(0, "s")).any()  # the seconds the step back repeats
        assert ds.sizes["time"] == len(t)


def test_a_refused_replacement_leaves_nothing_beside(instrument_data, tmp_path, capsys, monkeypatch):
    """--force over a campaign that cannot be moved aside says so, keeps the
    new one in its partial folder and leaves no empty folder beside it."""
    import ccnmodel.campaign_folder as cf
    monkeypatch.setenv("CCNMODEL_EXE", str(EXE))
    d, mk = instrument_data
    out = tmp_path / "c"
    assert instruments.main(campaign_args(d, mk, out)) == 0
    real = Path.rename

    def refused(self, target):
        if self == out:
            raise PermissionError(13, "Permission denied", str(self))
        return real(self, target)
    with monkeypatch.context() as m:
        m.setattr(cf.Path, "rename", refused)
        assert instruments.main(campaign_args(d, mk, out, "--force")) == 1
    err = capsys.readouterr().err
    assert "Permission denied" in err and "the new campaign is in" in err, err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c", "c.partial"]


def test_the_report_reads_at_a_campaigns_scale():
    """Failed runs grouped by their reason, its numbers as ranges; a long
    list of inputs shown by its ends with the list's checksum."""
    from ccnmodel.report import failures_by_reason
    log = pd.DataFrame({"run": [3, 4, 9, 11], "reason": [
        "droplets always smaller than seen in OPC (obs, pred):     5.2513    4.1177",
        "droplets always smaller than seen in OPC (obs, pred):     6.0100    4.2000",
        "field not found", "droplets always smaller than seen in OPC (obs, pred):     5.5000    3.9000"]})
    g = failures_by_reason(log).set_index("count")
    assert list(g.index) == [3, 1]
    assert g.loc[3, "numbers"] == "5.2513 to 6.01, 3.9 to 4.2" and g.loc[3, "runs"] == "3, 4, 11"
    assert g.loc[1, "reason"] == "field not found" and g.loc[1, "numbers"] == ""


def test_a_long_list_of_inputs_is_shown_by_its_ends(instrument_data, tmp_path, monkeypatch):
    import hashlib
    import ccnmodel.report as report
    xr = pytest.importorskip("xarray")
    monkeypatch.setenv("CCNMODEL_EXE", str(EXE))
    monkeypatch.setattr(report, "PROVENANCE_SHOWN", 2)
    d, mk = instrument_data
    out = tmp_path / "c"
    assert instruments.main(campaign_args(d, mk, out)) == 0
    page = (out / "report.html").read_text()
    with xr.open_dataset(out / "results.nc") as ds:
        files, sums = list(ds["input_file"].values), list(ds["input_sha256"].values)
    assert len(files) == 4 and sums[2] == _sha256(Path(files[2]))
    whole = hashlib.sha256("".join(f"{h}  {f}\n" for f, h in zip(files, sums)).encode()).hexdigest()
    assert "4 input files" in page and whole in page and "2 more files" in page
    assert sums[0] in page and sums[-1] in page and sums[1] not in page


def test_alpha_per_stage_gives_the_stages_set_supersaturation():
    """Runs given by their wall temperature (a calibrated campaign) carry no
    set supersaturation: the first table takes the stage's."""
    import types
    from ccnmodel.report import alpha_by_stage
    runs = pd.DataFrame({"run": [1, 2], "stage": [3, 4], "start": ["s3", "s4"]})
    stages = pd.DataFrame({"stage": [3, 4], "ss_set_pct": [0.2, 0.4]})
    res = pd.DataFrame({"run": [1, 2], "Alpha": [0.05, 0.3]})
    budget = pd.DataFrame({"run": [1, 2], "source": ["ALL", "ALL"], "alpha_lo": [0.03, 0.1], "alpha_hi": [0.07, 1.5],
                           "bounded": [0, 1]})
    t = alpha_by_stage(runs, types.SimpleNamespace(results=res, budget=budget), stages)
    assert list(t["set SS (%)"]) == [0.2, 0.4] and list(t["stage"]) == [3, 4]
    assert list(t["α"]) == ["0.05 (0.03 – 0.07)", "> 0.1"]
    assert list(t["what the range says"]) == ["constrains alpha", "a lower bound only"]
