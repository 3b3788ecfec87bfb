"""A budget bound of the accurate path is a root of its edited record, or
flagged. Run 306 of the other-flows benchmark batch (0.3 L/min, 700 mbar,
0.8 %, alpha 0.03) has a section's droplets crossing the counter's sharp cut
near its combined low corner: a refit's point evaluated from another state
can fall on the other side of that crossing, and a bracket closing between
it and the next point is no root (1.6.0 reported 0.01827, flag 0, where the
corner's record has its one root at 0.0190)."""
import sys

import pytest

import ccnmodel
from conftest import EXE, ROOT

sys.path.insert(0, str(ROOT / "bench"))
from bench_accurate import SIX, bound_records  # noqa: E402  (the corner's record as the benchmark builds it)

RUN = ("306 0.3 700.0 0.8 12.0 298.15 298.15 1 8 8 0.6 193.64 245.48 257.93 224.62 162.13 96.99 48.09 19.76 "
       "40.0 50.3 63.4 79.7 100.3 126.3 158.9 200.0 1248.64 10.44695 0.191016")


def fit(folder, record, **options):
    folder.mkdir()
    ccnmodel.write_settings(folder, grid=(50, 50))
    ccnmodel.write_options(folder, **options)
    (folder / "r.inp").write_text("run 306\nheader\n" + record + "\n")
    out = ccnmodel.run(folder / "r.inp", executable=str(EXE), progress=False)
    budget = ccnmodel.read_budget(folder / "r.alb") if (folder / "r.alb").exists() else None
    return out.results, budget


def test_a_found_combined_bound_is_a_root_of_its_record(tmp_path):
    _, budget = fit(tmp_path / "budget", RUN, **SIX)
    all_ = budget[budget["source"] == "ALL"].iloc[0]
    # the corner's record fitted tightly near the reported bound (the
    # record has one root there)
    lo = all_["alpha_lo"]
    corner = bound_records(RUN, budget, "ALL", "lo")[0]
    res, _ = fit(tmp_path / "corner", corner, ACCURATE=False, FASTFIT=True, FASTGRW=True,
                 FITTOL=1e-6, ALPHAMN=lo / 1.1, ALPHAMX=lo * 1.1)
    root = float(res["Alpha"].iloc[0])
    assert root > 0
    assert all_["flag_lo"] == 3 or all_["alpha_lo"] == pytest.approx(root, rel=5e-3)
