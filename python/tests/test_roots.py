"""Every root of a fit on the accurate path, as Python sees them: where the
droplets straddle the counter's cut the observation is met by several
alphas. read_results carries each run's roots and flag, read_roots the
roots file, the alpha figure rings such runs and crosses their other roots,
and the NetCDF export keeps the counts."""
import matplotlib
import pytest

import ccnmodel
from ccnmodel import plot
from conftest import EXE, SETTINGS, observed_runs

matplotlib.use("Agg")

AEROSOL = dict(kappa=0.6, N_cm3=[250.0, 250.0, 150.0, 50.0], Dp_nm=[40.0, 63.4, 100.3, 158.9])
# run, Q, P, SS, alpha: the first two straddle the cut (two roots), the last does not
CASES = [(1, 1.0, 850.0, 0.2, 0.04), (2, 0.8, 900.0, 0.3, 0.014), (3, 0.5, 1000.0, 0.4, 0.3)]


@pytest.fixture(scope="module")
def fitted(tmp_path_factory):
    d = tmp_path_factory.mktemp("roots")
    (d / "settings.inp").write_text(SETTINGS)
    ccnmodel.write_options(d)  # the accurate path
    runs = [dict(run=r, Q_Lmin=q, P_mbar=p, So_pct=s, SAR=10.0, Tin_K=298.15, Tmin_K=298.15, alpha=a, **AEROSOL)
            for r, q, p, s, a in CASES]
    observed_runs(d, runs)
    return d, ccnmodel.run(d / "a.inp", executable=str(EXE), progress=False)


def test_results_carry_every_root_and_the_flag(fitted):
    d, out = fitted
    res = out.results
    assert list(res["roots"]) == [2, 2, 1]
    assert list(res["roots_flag"] & 4) == [4, 4, 0]
    for (_, r), (_, _, _, _, a) in zip(res.iterrows(), CASES):
        assert r["Alpha"] == pytest.approx(a, rel=0.02)
        assert min(abs(x - r["Alpha"]) for x in r["roots_alpha"]) < 1e-5
    roots = ccnmodel.read_roots(d / "a.roots")
    assert out.roots is not None and len(out.roots) == len(roots) == 5
    chosen = roots[roots["chosen"]].set_index("run")
    assert list(chosen.index) == [1, 2, 3]
    assert list(chosen["alpha"]) == pytest.approx(list(res["Alpha"]), abs=1e-5)
    # the other root of each straddling run counts fewer droplets
    for run in (1, 2):
        other = roots[(roots["run"] == run) & ~roots["chosen"]]
        assert (other["CCN_cm3"] < chosen.loc[run, "CCN_cm3"]).all()


def test_the_alpha_figure_marks_runs_with_several_roots(fitted):
    _, out = fitted
    fig = plot.plot_alpha(out.results)
    labels = [t.get_text() for t in fig.axes[0].get_legend().get_texts()]
    assert "several roots: chosen by CCN and spread" in labels and "other roots (not chosen)" in labels
    ringed = [ln for ln in fig.axes[0].lines if ln.get_label() == "several roots: chosen by CCN and spread"]
    assert len(ringed[0].get_xdata()) == 2


def test_netcdf_keeps_the_root_counts(fitted, tmp_path):
    pytest.importorskip("xarray")
    _, out = fitted
    ds = ccnmodel.to_xarray(out)
    assert list(ds["roots"].values) == [2, 2, 1]
    assert "roots_alpha" not in ds
    out.to_netcdf(tmp_path / "a.nc")
