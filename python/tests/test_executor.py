"""Any executor runs a batch: its shards become tasks, the merge follows,
and the files are the order-independent batch's run serially, byte for
byte: a local process pool, and a Dask LocalCluster (Debian's
python3-distributed) through Client.get_executor()."""
import concurrent.futures
import shutil

import pytest

import ccnmodel
from conftest import EXE, SETTINGS, observed_runs

AEROSOL = dict(kappa=0.6, N_cm3=[200.0, 150.0], Dp_nm=[60.0, 120.0])


@pytest.fixture(scope="module")
def batch(tmp_path_factory):
    """An alpha batch of five runs with its interval, and its serial
    order-independent files."""
    d = tmp_path_factory.mktemp("serial")
    (d / "settings.inp").write_text(SETTINGS)
    ccnmodel.write_options(d, DAVGERR=0.02)
    runs = [dict(run=r, Q_Lmin=0.5, P_mbar=1000.0, So_pct=s, SAR=10.0, Tin_K=298.15, Tmin_K=298.15, alpha=0.3,
                 **AEROSOL) for r, s in zip(range(1, 6), (0.2, 0.3, 0.4, 0.6, 0.8))]
    observed_runs(d, runs)
    ccnmodel.run(d / "a.inp", executable=str(EXE), independent=True, threads=1, progress=False)
    return d, {e: (d / f"a{e}").read_bytes() for e in (".res", ".log", ".alu", ".roots")}


def copy_inputs(src, dst):
    dst.mkdir()
    for f in ("settings.inp", "GrowthModelInputs.dat", "a.inp"):
        shutil.copy(src / f, dst / f)
    return dst


def same_files(d, serial):
    for ext, data in serial.items():
        assert (d / f"a{ext}").read_bytes() == data, ext


def test_a_process_pool_runs_the_shards(batch, tmp_path):
    src, serial = batch
    d = copy_inputs(src, tmp_path / "pool")
    with concurrent.futures.ProcessPoolExecutor(max_workers=2) as pool:
        out = ccnmodel.run(d / "a.inp", executable=str(EXE), shards=3, executor=pool, progress=False)
    assert len(out.results) == 5 and out.roots is not None
    same_files(d, serial)


def test_a_dask_cluster_runs_the_shards(batch, tmp_path):
    distributed = pytest.importorskip("distributed")
    src, serial = batch
    d = copy_inputs(src, tmp_path / "dask")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cl:
        with distributed.Client(cl) as client:
            out = ccnmodel.run(d / "a.inp", executable=str(EXE), shards=2, executor=client.get_executor(),
                               progress=False)
    assert len(out.results) == 5
    same_files(d, serial)


def test_a_failed_shard_raises_with_the_programs_message(batch, tmp_path):
    src, _ = batch
    d = copy_inputs(src, tmp_path / "bad")
    (d / "GrowthModelInputs.dat").write_text("ALPHAMN=2\n")
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        with pytest.raises(ccnmodel.RunError, match="Alpha search range not valid"):
            ccnmodel.run(d / "a.inp", executable=str(EXE), shards=2, executor=pool, progress=False)
