"""A budget bound of the accurate path is a root of its edited record, or
flagged. Run 306 of the other-flows benchmark batch (0.3 L/min, 700 mbar,
0.8 %, alpha 0.03) has a section's droplets crossing the counter's sharp cut
near its combined low corner: a refit's point evaluated from another state
can fall on the other side of that crossing, and a bracket closing between
it and the next point is no root (1.6.0 reported 0.01827, flag 0, where the
corner's record has its one root at 0.0190)."""
import pytest

import ccnmodel
from conftest import EXE

RUN = ("306 0.3 700.0 0.8 12.0 298.15 298.15 1 8 8 0.6 193.64 245.48 257.93 224.62 162.13 96.99 48.09 19.76 "
       "40.0 50.3 63.4 79.7 100.3 126.3 158.9 200.0 1248.64 10.44695 0.191016")
SIX = dict(SSERR=0.05, QERR=0.02, PERR=0.01, DPERR=0.03, KAPERR=0.1, DAVGERR=0.01)


def corner_record(budget, side):
    """The run with every input at the end of the sign rule's corner: where
    its sensitivity raises the prediction and the observation down (lo),
    or the reverse (hi)."""
    t = RUN.split()
    sens = dict(zip(budget["source"], budget["sensitivity"]))
    sign = 1 if side == "lo" else -1
    f = {k: 1 + SIX[key] if sign * (1 if sens[k] >= 0 else -1) > 0 else 1 - SIX[key]
         for k, key in (("Q", "QERR"), ("P", "PERR"), ("SS", "SSERR"), ("DP", "DPERR"), ("KAPPA", "KAPERR"))}
    at = {"Q": [1], "P": [2], "SS": [3], "KAPPA": [10], "DP": range(19, 27)}
    for k, idx in at.items():
        for i in idx:
            t[i] = repr(float(t[i]) * f[k])
    t[28] = repr(float(t[28]) * (1 - SIX["DAVGERR"] if side == "lo" else 1 + SIX["DAVGERR"]))
    return " ".join(t)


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
    res, _ = fit(tmp_path / "corner", corner_record(budget, "lo"), ACCURATE=False, FASTFIT=True, FASTGRW=True,
                 FITTOL=1e-6, ALPHAMN=lo / 1.1, ALPHAMX=lo * 1.1)
    root = float(res["Alpha"].iloc[0])
    assert root > 0
    assert all_["flag_lo"] == 3 or all_["alpha_lo"] == pytest.approx(root, rel=5e-3)
