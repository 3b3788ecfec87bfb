"""Every figure draws headless and writes a non-empty image; the command on
the example outputs."""
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import pytest  # noqa: E402

import ccnmodel  # noqa: E402
from ccnmodel import plot  # noqa: E402


def test_growth_figures(batches, tmp_path):
    path = batches["growth_ss"]
    res, drops, opc = ccnmodel.read_results(path), ccnmodel.read_droplets(path), ccnmodel.read_opc(path)
    ss = ccnmodel.read_centreline(path.parent / "CenterlineSS.txt")
    daq = ccnmodel.read_centreline(path.parent / "CenterlineDaq.txt")
    for name, fig in [("act", plot.plot_activation(res, drops)), ("dia", plot.plot_diameter(res)),
                      ("opc", plot.plot_opc(opc)), ("cl", plot.plot_centreline(ss, daq))]:
        out = tmp_path / f"{name}.png"
        fig.savefig(out)
        assert out.stat().st_size > 1000


def test_alpha_figures(batches, tmp_path):
    path = batches["alpha_ss"]
    res = ccnmodel.read_results(path)
    it = ccnmodel.read_iterations(path.parent / "iodat.tmp")
    iv = res[["run", "Alpha"]].assign(Alpha_lo=res["Alpha"] * 0.8, Alpha_hi=1.5, Flag_lo=0, Flag_hi=1)
    rows = []
    for run, a in zip(res["run"], res["Alpha"]):
        for src, f, flag in (("DAVG", 0.9, 0), ("SS", 0.5, 1), ("ALL", 0.4, 1)):
            rows.append(dict(run=run, source=src, relerr=0.01, alpha=a, alpha_lo=a * f, alpha_hi=a / f,
                             flag_lo=0, flag_hi=flag, sensitivity=0.5))
    budget = ccnmodel.readers.pd.DataFrame(rows)
    for name, fig in [("ovp", plot.plot_observed_vs_predicted(res)), ("alpha", plot.plot_alpha(res, iv, budget)),
                      ("budget", plot.plot_budget(budget)), ("search", plot.plot_search(it))]:
        out = tmp_path / f"{name}.svg"
        fig.savefig(out)
        assert out.stat().st_size > 1000


def test_many_runs_use_aggregate_views(batches, tmp_path):
    # a batch of a thousand runs: the OPC heat map and one search polyline
    path = batches["growth_ss"]
    text = path.read_text().splitlines()
    many = [text[0]] + [f" {k:6d}" + text[1][7:] for k in range(1, 1001)]
    big = tmp_path / "big.res"
    big.write_text("\n".join(many) + "\n")
    opc = ccnmodel.read_opc(big)
    assert opc["run"].nunique() == 1000
    fig = plot.plot_opc(opc)
    assert fig.axes[0].collections  # a mesh, not a thousand lines
    out = tmp_path / "opc.png"
    fig.savefig(out)
    assert out.stat().st_size > 1000


@pytest.mark.parametrize("folder, stem, names", [
    ("growth", "ammonium_sulphate", ["activation", "diameter", "opc", "centreline"]),
    ("alpha", "observed", ["observed_vs_predicted", "alpha", "search"]),
])
def test_command_on_the_examples(examples, folder, stem, names):
    res = examples / folder / f"{stem}.res"
    out = examples / "figs"
    r = subprocess.run([sys.executable, "-m", "ccnmodel.plot", str(res), "-o", str(out)],
                       capture_output=True, text=True, check=True)
    for n in names:
        for ext in ("png", "svg"):
            f = out / f"{stem}_{n}.{ext}"
            assert str(f) in r.stdout
            assert f.stat().st_size > 1000


def test_command_without_a_file(tmp_path):
    r = subprocess.run([sys.executable, "-m", "ccnmodel.plot", str(tmp_path / "none.res")],
                       capture_output=True, text=True)
    assert r.returncode == 2
    assert "no such result file" in r.stderr


# The combined ranges of the refit example as an earlier version wrote them
# (run 201: low bound far above the fit; 204: both bounds at the search
# range's end) beside ranges this version writes (flag 3: widened).
BUDGET_FILE = """RunID Source RelErr Alpha Alpha_lo Alpha_hi Flag_lo Flag_hi Sensitivity
    201     SS  0.0500   0.19771   0.11379   0.76281       0       0    0.1591E+01
    201    ALL  0.0000   0.19771   1.33250   1.50000       0       1    0.0000E+00
    202     SS  0.0500   0.19396   0.11924   0.61609       0       0    0.9929E+00
    202    ALL  0.0000   0.19396   0.11924   1.50000       3       1    0.0000E+00
    204     SS  0.0500   0.95057   0.23163   1.50000       0       1    0.1532E+01
    204    ALL  0.0000   0.95057   1.50000   1.50000       1       1    0.0000E+00
"""
INTERVAL_FILE = """ RunID, Alpha, Alpha_lo, Alpha_hi, Flag_lo, Flag_hi, dlnDAVG/dlnAlpha, DAVGo (um), DAVGerr
    201   0.46794   0.46787   0.46787       0       0        0.1076E+00     2.4485  0.0000
    202   0.19396   0.17011   0.22563       0       0        0.7198E-01     2.4485  0.0100
    204   0.95057   0.67288   1.50000       0       1        0.2461E-01     4.9540  0.0100
"""


def test_inverted_widened_and_open_ranges_draw_and_are_named(tmp_path):
    (tmp_path / "b.alb").write_text(BUDGET_FILE)
    (tmp_path / "b.alu").write_text(INTERVAL_FILE)
    budget = ccnmodel.read_budget(tmp_path / "b.alb")
    intervals = ccnmodel.read_intervals(tmp_path / "b.alu")
    res = ccnmodel.readers.pd.DataFrame({"run": [201, 202, 204], "Alpha": [0.19771, 0.19396, 0.95057]})
    fig = plot.plot_alpha(res, intervals, budget)
    labels = fig.axes[0].get_legend_handles_labels()[1]
    assert "all inputs (budget): range leaves out the fit" in labels
    assert "open bound (search range's end)" in labels
    assert "widened or turning bound (flag 3)" in labels
    fig.savefig(tmp_path / "alpha.png")
    fig = plot.plot_budget(budget)
    names = [t.get_text() for t in fig.legends[0].get_texts()]
    assert {"range leaves out the fit", "open bound (search range's end)", "widened or turning bound (flag 3)"} <= set(names)
    fig.savefig(tmp_path / "budget.png")
    assert (tmp_path / "alpha.png").stat().st_size > 1000 and (tmp_path / "budget.png").stat().st_size > 1000
