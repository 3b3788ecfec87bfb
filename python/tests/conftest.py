"""Fixtures written by the program itself: small batches on a coarse column."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
EXE = Path(os.environ.get("CCNMODEL_EXE", ROOT / "build" / "ccnmodel"))

SETTINGS = """CCN chamber settings
-
-
-
Parabolic inlet profile
T
Sheath and sample saturation ratios
0.8 0.3
Grid
ni nj
20 16
Velocity
solve u v p
F
T and C
T T
Iterations
maxit
5000
sormax
1e-7
Relaxation
urfu urfp
0.7 0.1
urft urfc
1.0 1.0
Solvers
u p
1 1
t c
2 2
"""


def run_batch(folder: Path, runfile: str, records, options: str = "", extra=None) -> Path:
    """Writes the run file and options into `folder`, runs the program, and
    returns the result file."""
    if not EXE.exists():
        pytest.fail(f"{EXE} not built: run `make build` first (or set CCNMODEL_EXE)")
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "settings.inp").write_text(SETTINGS)
    (folder / "GrowthModelInputs.dat").write_text(options)
    for name, text in (extra or {}).items():
        (folder / name).write_text(text)
    (folder / runfile).write_text("header\n" + "\n".join(records) + "\n")
    subprocess.run([str(EXE), runfile], cwd=folder, check=True, stdout=subprocess.DEVNULL)
    return folder / (runfile.rsplit(".", 1)[0] + ".res")


def observed_runs(folder: Path, runs):
    """Grows ``runs`` (dicts with an ``alpha``) in ``folder`` with its
    options and settings, and writes them as the alpha run file a.inp,
    observing what the growth predicted."""
    import ccnmodel
    ccnmodel.write_runs(runs, folder / "g.ion")
    grown = ccnmodel.run(folder / "g.ion", executable=str(EXE), progress=False).results
    for run, (_, g) in zip(runs, grown.iterrows()):
        run.pop("alpha")
        run.update(CCNo_cm3=g["CCN_cm3"], DAVGo_um=g["DAVG_um"], SIGo_um=g["SIG_um"])
    ccnmodel.write_runs(runs, folder / "a.inp")
    return folder / "a.inp"


@pytest.fixture(scope="session")
def batches(tmp_path_factory):
    base = tmp_path_factory.mktemp("batches")
    b = {}
    # growth, supersaturation kind first, a failed first run, OPC with a bin
    # file in nm, centreline files, a temperature-kind run later
    b["growth_ss"] = run_batch(base / "g1", "g.ion", [
        "1 0.5 1000 0.0 10 298.15 298.15 1 1 2 2 0.6 1.0 100 100 40 120",
        "2 0.5 1000 0.35 10 298.15 298.15 1 1 2 2 0.6 1.0 100 100 40 120",
        "3 0.5 1000 303.15 10 298.15 298.15 1 1 2 2 0.6 1.0 100 100 40 120",
        "4 0.5 1000 0.7 10 298.15 298.15 1 1 2 2 0.6 1.0 100 100 40 120",
    ], "SAVESSC=T\nSAVEDPC=T\nSAVEUVC=T\nSAVEOPC=T\nOPCFILE=bins.txt\n",
        {"bins.txt": "500\n1000\n2000\n4000\n8000\n"})
    # growth, temperature kind first, no OPC, NSEC 0
    b["growth_t"] = run_batch(base / "g2", "t.ion", [
        "7 0.5 1000 303.0 10 298.15 298.15 1 1 1 1 0.6 1.0 100 80",
        "8 0.5 1000 0.4 10 298.15 298.15 1 1 1 1 0.6 1.0 100 80",
    ], "MAXDOUT=1\n")
    # alpha, supersaturation kind, failed first run, iteration file
    b["alpha_ss"] = run_batch(base / "a1", "a.inp", [
        "11 0.5 1000 0.4 10 298.15 298.15 1 1 1 0.6 100 100 0 3 0.1",
        "12 0.5 1000 0.4 10 298.15 298.15 1 1 1 0.6 100 100 80 4.6 0.1",
        "14 0.5 1000 0.5 10 298.15 298.15 1 1 1 0.6 100 100 80 5.5 0.1",
    ], "OPTDATA=1\n")
    # alpha, temperature kind
    b["alpha_t"] = run_batch(base / "a2", "t.inp", [
        "13 0.5 1000 304.15 10 298.15 298.15 1 1 1 0.6 100 100 80 5.0 0.1",
    ])
    return b


@pytest.fixture
def examples(tmp_path):
    """The stored outputs of the example batches (as the program wrote them)."""
    for d in ("growth", "alpha"):
        shutil.copytree(ROOT / "tests" / "answers" / d, tmp_path / d)
    shutil.copy(ROOT / "examples" / "growth" / "ammonium_sulphate.ion", tmp_path / "growth")
    shutil.copy(ROOT / "examples" / "alpha" / "observed.inp", tmp_path / "alpha")
    return tmp_path
