"""results.nc: a campaign's batch results with its stages, runs and budget inputs."""
from __future__ import annotations

from pathlib import Path

import numpy as np
import pandas as pd

from .uncertainty import UNC_KEYS


def _campaign_netcdf(work: Path, results, st, runs, unc=None):
    """results.nc: the batch's results (to_xarray) with the stages, the
    runs' stages, the budget's per-run uncertainties with their sources,
    and every refusal."""
    ds = results.to_xarray()
    stage_cols = [c for c in st.columns if np.issubdtype(st[c].dtype, np.number) and c != "stage"]
    ds = ds.assign_coords(stage=("stage", st["stage"].to_numpy(int), {"long_name": "stage of the counter's record",
                                                                       "units": "1"}))
    for c in stage_cols:
        ds[f"stage_{c}"] = ("stage", st[c].to_numpy(float), {"long_name": f"stage {c}", "units": "1"})
    ds["stage_start"] = ("stage", pd.DatetimeIndex(st["start"]).to_numpy(), {"long_name": "stage start"})
    ref = runs.attrs["refused"]
    why = {int(r["stage"]): r["reason"] for _, r in ref.iterrows()}
    ds["stage_refused"] = ("stage", np.array([why.get(int(k), "") for k in st["stage"]], dtype=object),
                           {"long_name": "why the stage became no run (empty: it did)"})
    if "stage" in runs:
        run_stage = dict(zip(runs["run"], runs["stage"]))
        ds["run_stage"] = ("run", np.array([run_stage.get(int(r), -1) for r in ds["run"].values]),
                           {"long_name": "stage of the run", "units": "1"})
    if unc is not None:
        by_run = unc.set_index("run")
        for k in UNC_KEYS:
            ds[f"uncertainty_{k}"] = ("run", by_run[k].reindex(ds["run"].values).to_numpy(float),
                                      {"long_name": f"relative uncertainty {k} of the run's budget",
                                       "units": "1", "source": unc.attrs["sources"][k]})
    if results.log is not None and len(results.log):
        failed = dict(zip(results.log["run"], results.log["reason"]))
        ds.attrs["failed_runs"] = "; ".join(f"run {k}: {v}" for k, v in failed.items())
    ds.attrs["title"] = "ccnmodel campaign: stages, runs and fits"
    path = work / "results.nc"
    ds.to_netcdf(path)
    return path
