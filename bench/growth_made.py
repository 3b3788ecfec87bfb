"""What the benchmarks' batch makers share: observations produced by this
program in growth mode at known alphas, written as an alpha run file beside
the maker, its title naming the alphas."""
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
import ccnmodel  # noqa: E402

# the alpha example's aerosol: eight sections, 40-200 nm
DP = [40.0, 50.3, 63.4, 79.7, 100.3, 126.3, 158.9, 200.0]
N = [193.64, 245.48, 257.93, 224.62, 162.13, 96.99, 48.09, 19.76]


def write_observations(here, runs, out_name, title, exe, **options):
    """Grows ``runs`` (dicts with an ``alpha``) with the settings.inp beside
    the maker (``here``) and ``options``, and writes them as alpha runs
    observing what the growth predicted to ``here/out_name``; ``title`` is
    followed by the alphas when it ends with 'alphas'."""
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(Path(here) / "settings.inp", tmp)
        ccnmodel.write_options(tmp, **options)
        ccnmodel.write_runs(runs, Path(tmp) / "g.ion")
        res = ccnmodel.run(Path(tmp) / "g.ion", executable=exe, progress=False).results
    alphas = []
    for run, (_, r) in zip(runs, res.iterrows()):
        alphas.append(run.pop("alpha"))
        run.update(CCNo_cm3=r["CCN_cm3"], DAVGo_um=r["DAVG_um"], SIGo_um=r["SIG_um"])
    if title.endswith("alphas"):
        title += " " + " ".join(f"{a:g}" for a in alphas)
    ccnmodel.write_runs(runs, Path(here) / out_name, title=title)
    print(f"wrote {Path(here) / out_name}")
