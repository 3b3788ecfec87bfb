"""Every root of a fit on the accurate path, as Python sees them: where the
droplets straddle the counter's cut the observation is met by several
alphas. read_results carries each run's roots and flag, read_roots the
roots file, the alpha figure rings such runs and crosses their other roots,
and the NetCDF export keeps the counts."""
import matplotlib
import pytest

import ccnmodel
from ccnmodel import plot
from conftest import EXE, ROOT, SETTINGS, observed_runs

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


# A hump beside a jump: the mean diameter rises to 7.2943 um near alpha
# 0.37, falls to 7.2811 at 0.381 and jumps up as a droplet crosses the cut.
# Over +-10 % of alpha it moves by 2.3e-3 only, less than a loosely settled
# scan point can tell; each observation must fit back to its own alpha (or
# list it among the roots, flagged 4), and a fit whose settled diameter
# misses the observation is never flag 0.
HUMP = dict(Q_Lmin=0.369, P_mbar=732.1, So_pct=0.5819, SAR=10.0, Tin_K=298.15, Tmin_K=298.15, kappa=0.339,
            N_cm3=[222.13, 463.08, 755.68, 965.32, 965.32, 755.68, 463.08, 222.13],
            Dp_nm=[28.28, 39.23, 54.40, 75.45, 104.63, 145.11, 201.24, 279.09])


def test_a_hump_beside_a_jump_fits_back_to_its_own_alpha(tmp_path):
    import shutil
    shutil.copy(ROOT / "examples/alpha/settings.inp", tmp_path / "settings.inp")
    ccnmodel.write_options(tmp_path)  # the accurate path, the sharp cut
    alphas = [0.31, 0.32042, 0.34, 0.36, 0.37]
    runs = [dict(run=k + 1, alpha=a, **HUMP) for k, a in enumerate(alphas)]
    observed_runs(tmp_path, runs)
    out = ccnmodel.run(tmp_path / "a.inp", executable=str(EXE), progress=False, threads=2, independent=True)
    res = out.results
    assert len(res) == len(alphas)
    for (_, r), a in zip(res.iterrows(), alphas):
        right = abs(r["Alpha"] / a - 1) <= 0.02 or (r["roots_flag"] & 4 and
                                                     any(abs(x / a - 1) <= 0.02 for x in r["roots_alpha"]))
        assert right, (a, r["Alpha"], r["roots_flag"], r["roots_alpha"])
        if r["roots_flag"] == 0:
            assert abs(r["DAVGp_um"] / r["DAVGo_um"] - 1) <= 2e-4, r


# With OPCFIT=T and few droplets inside one counter bin, the reported mean
# diameter is the bin's middle whatever the alpha: such a run is flagged 32
# (the diameter as written is the same at 10 % less and more alpha), and its
# interval and budget are open on both sides.
FLAT = [dict(run=932, Q_Lmin=0.648, P_mbar=801.2, So_pct=0.2058, kappa=0.106, alpha=0.47057,
             N_cm3=[5.44, 11.35, 18.52, 23.66, 23.66, 18.52, 11.35, 5.44],
             Dp_nm=[23.57, 29.23, 36.24, 44.94, 55.72, 69.09, 85.66, 106.21]),
        dict(run=1025, Q_Lmin=0.457, P_mbar=826.9, So_pct=0.1210, kappa=0.441, alpha=0.5,
             N_cm3=[44.99, 93.80, 153.06, 195.52, 195.52, 153.06, 93.80, 44.99],
             Dp_nm=[14.32, 19.03, 25.30, 33.62, 44.69, 59.40, 78.96, 104.95])]


def test_runs_no_fit_can_tell_are_flagged_and_open(tmp_path):
    import shutil
    shutil.copy(ROOT / "examples/alpha/settings.inp", tmp_path / "settings.inp")
    ccnmodel.write_options(tmp_path, OPCFIT=True)
    observed_runs(tmp_path, [dict(r, SAR=10.0, Tin_K=298.15, Tmin_K=298.15) for r in FLAT])
    ccnmodel.write_options(tmp_path, OPCFIT=True, DAVGERR=0.001, SSERR=0.05, ONESIDE=True)
    out = ccnmodel.run(tmp_path / "a.inp", executable=str(EXE), progress=False, independent=True)
    assert list(out.results["roots_flag"] & 32) == [32, 32]
    b = out.budget
    assert (b["alpha_lo"] == 0.001).all() and (b["alpha_hi"] == 1.5).all() and (b["bounded"] == 3).all()
    assert (out.intervals["Bounded"] == 3).all()
