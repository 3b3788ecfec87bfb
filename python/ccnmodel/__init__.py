"""Readers and plots of the files written by the ccnmodel CCN chamber model.

>>> import ccnmodel
>>> runs = ccnmodel.read_results("exp7.res")        # one row per run
>>> drops = ccnmodel.read_droplets("exp7.res")      # run, section, trajectory, number, diameter
>>> opc = ccnmodel.read_opc("exp7.res")             # run, bin edges, count
"""
from .readers import (
    read_centreline,
    read_droplets,
    read_intervals,
    read_budget,
    read_roots,
    read_iterations,
    read_log,
    read_opc,
    read_results,
    open_campaign,
    default_opc_edges_um,
    read_opc_edges_um,
)

from .campaign import (  # noqa: E402
    Results,
    RunError,
    collect,
    run,
    to_xarray,
    write_options,
    write_runs,
    write_settings,
)

from .calibration import (  # noqa: E402
    activation_diameter,
    apply_calibration,
    calibrate,
    calibration_records,
    write_calibration_file,
    fit_activation,
    read_calibration,
)

# The instruments' readers are loaded when first used, so that
# `python3 -m ccnmodel.instruments` runs its module once.
_INSTRUMENTS = ("read_ccnc", "read_arm_ccn", "read_smps", "stages", "to_runs")


def __getattr__(name):
    if name in _INSTRUMENTS:
        from . import instruments
        return getattr(instruments, name)
    if name == "run_campaign" or name == "workflow":  # (campaigns from Python, with the readers they need)
        import importlib
        workflow = importlib.import_module(__name__ + ".workflow")
        return workflow if name == "workflow" else workflow.run_campaign
    raise AttributeError(f"module 'ccnmodel' has no attribute {name!r}")


__all__ = [
    "read_ccnc",
    "read_arm_ccn",
    "read_smps",
    "stages",
    "to_runs",
    "run_campaign",
    "read_calibration",
    "calibrate",
    "apply_calibration",
    "calibration_records",
    "write_calibration_file",
    "fit_activation",
    "activation_diameter",
    "write_runs",
    "write_options",
    "write_settings",
    "run",
    "collect",
    "Results",
    "RunError",
    "to_xarray",
    "read_roots",
    "read_results",
    "open_campaign",
    "read_droplets",
    "read_opc",
    "read_log",
    "read_centreline",
    "read_iterations",
    "read_intervals",
    "read_budget",
    "default_opc_edges_um",
    "read_opc_edges_um",
]


def _version():
    # the repository's VERSION file (the program's own version), else the
    # version recorded when the package was installed
    from pathlib import Path
    f = Path(__file__).resolve().parents[2] / "VERSION"
    if f.is_file():
        return f.read_text().strip()
    try:
        from importlib.metadata import version
        return version("ccnmodel")
    except Exception:
        return "unknown"


__version__ = _version()
