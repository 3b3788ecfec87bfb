"""NetCDF: a batch's results as an xarray Dataset (to_xarray), and a campaign's results.nc with its
stages, its 1 Hz record and its budget inputs."""
from __future__ import annotations

import re
from pathlib import Path

import numpy as np
import pandas as pd


_LONG_NAMES = {
    "So": "stated supersaturation", "Tmaxo": "stated hot-end wall temperature",
    "Sref": "field supersaturation reached", "Sp": "peak supersaturation with droplets",
    "Tmax": "hot-end wall temperature", "Tmin": "inlet-end wall temperature", "Tin": "inlet temperature",
    "P": "pressure", "Q": "total flow rate", "SAR": "sheath-to-aerosol flow ratio",
    "CCN": "predicted CCN number concentration", "CCNo": "observed CCN number concentration",
    "CCNp": "predicted CCN number concentration", "DAVG": "predicted mean droplet diameter",
    "DAVGo": "observed mean droplet diameter", "DAVGp": "predicted mean droplet diameter",
    "SIG": "predicted standard deviation of the droplet diameter",
    "SIGo": "observed standard deviation of the droplet diameter",
    "SIGp": "predicted standard deviation of the droplet diameter",
    "Alpha": "fitted water-vapour uptake coefficient", "NSEC": "number of droplet sizes listed",
    "NOPC": "number of OPC bins",
}
_ROOT_NAMES = {"roots": "number of alphas at which the predicted mean diameter meets the observed one",
               "roots_flag": "flags of the fit's roots: 4 several (chosen by CCN and spread), "
                             "8 the fit's CCN, spread or diameter disagrees with the observation, "
                             "16 no root: the observation beyond the search's range, bounded on one side, "
                             "32 the written diameter the same at 10 % less and more alpha: no alpha can be told"}
_CF_UNITS = {"pct": "percent", "K": "K", "mbar": "hPa", "Lmin": "L min-1", "cm3": "cm-3", "um": "um"}


def _split(col):
    base, _, unit = col.partition("_")
    return base, _CF_UNITS.get(unit, "1")


def to_xarray(results):
    """A Dataset with ``run`` as dimension: every result column a variable
    with CF ``units`` and ``long_name``; the droplets as (run, section,
    trajectory) variables, the OPC spectrum as (run, bin) when present;
    intervals and every budget source (bounds and flags) as variables when
    the batch wrote them."""
    import xarray as xr

    r = results.results
    if r is None:
        raise ValueError("the batch wrote no result file")
    runs = r["run"].to_numpy()
    ri = {v: i for i, v in enumerate(runs)}  # position of each run number
    ds = xr.Dataset(coords={"run": ("run", runs, {"long_name": "run number", "units": "1"})})
    for col in r.columns:
        if col in ("run", "roots_alpha"):  # (the roots' alphas: a list per run)
            continue
        if col in ("roots", "roots_flag"):
            attrs = {"units": "1", "long_name": _ROOT_NAMES[col], "_FillValue": -1}
            if col == "roots_flag":
                attrs.update(flag_masks=np.array([4, 8, 16, 32], np.int64),
                             flag_meanings="several_roots fit_disagrees_with_observation "
                                           "observation_beyond_search_range diameter_flat_in_alpha")
            ds[col] = ("run", r[col].to_numpy(dtype="int64", na_value=-1), attrs)
            continue
        base, units = _split(col)
        ds[col] = ("run", r[col].to_numpy(), {"units": units, "long_name": _LONG_NAMES.get(base, base)})
    d = results.droplets
    if d is not None and len(d):
        sec = np.sort(d["section"].unique())
        traj = np.sort(d["trajectory"].unique())
        shape = (len(runs), len(sec), len(traj))
        dia, num = np.full(shape, np.nan), np.full(shape, np.nan)
        si = np.searchsorted(sec, d["section"].to_numpy())
        ti = np.searchsorted(traj, d["trajectory"].to_numpy())
        rr = np.array([ri[v] for v in d["run"].to_numpy()])
        dia[rr, si, ti] = d["diameter_um"].to_numpy()
        num[rr, si, ti] = d["number_cm3"].to_numpy()
        ds = ds.assign_coords(section=("section", sec, {"long_name": "aerosol size section", "units": "1"}),
                              trajectory=("trajectory", traj, {"long_name": "flow trajectory", "units": "1"}))
        ds["droplet_diameter"] = (("run", "section", "trajectory"), dia,
                                  {"units": "um", "long_name": "outlet droplet diameter"})
        ds["droplet_number"] = (("run", "section", "trajectory"), num,
                                {"units": "cm-3", "long_name": "outlet droplet number concentration"})
    o = results.opc
    if o is not None and len(o):
        bins = np.sort(o["bin"].unique())
        arr = np.full((len(runs), len(bins)), np.nan)
        arr[[ri[v] for v in o["run"]], np.searchsorted(bins, o["bin"].to_numpy())] = o["number_cm3"].to_numpy()
        first = o[o["run"] == o["run"].iloc[0]].sort_values("bin")
        ds = ds.assign_coords(bin=("bin", bins, {"long_name": "OPC bin", "units": "1"}))
        ds["opc_lower"] = ("bin", first["lower_um"].to_numpy(), {"units": "um", "long_name": "OPC bin lower limit"})
        ds["opc_upper"] = ("bin", first["upper_um"].to_numpy(), {"units": "um", "long_name": "OPC bin upper limit"})
        ds["opc_number"] = (("run", "bin"), arr, {"units": "cm-3", "long_name": "simulated OPC number concentration"})
    iv = results.intervals
    if iv is not None and len(iv):
        iv = iv.set_index("run").reindex(runs)
        ds["Alpha_lo"] = ("run", iv["Alpha_lo"].to_numpy(), {"units": "1", "long_name": "lower bound of alpha (DAVG)"})
        ds["Alpha_hi"] = ("run", iv["Alpha_hi"].to_numpy(), {"units": "1", "long_name": "upper bound of alpha (DAVG)"})
    b = results.budget
    if b is not None and len(b):
        allb = b[b["source"] == "ALL"].set_index("run").reindex(runs)
        ds["Alpha_all_lo"] = ("run", allb["alpha_lo"].to_numpy(),
                              {"units": "1", "long_name": "lower bound of alpha, all inputs"})
        ds["Alpha_all_hi"] = ("run", allb["alpha_hi"].to_numpy(),
                              {"units": "1", "long_name": "upper bound of alpha, all inputs"})
        if "bounded" in allb:
            # (ONESIDE=T) what the combined range bounds: a side is open at the
            # search's limit, or where beyond its bound the predicted diameter
            # moves less than the observation's own uncertainty
            ds["Alpha_all_bounded"] = ("run", allb["bounded"].fillna(-1).to_numpy(int),
                                       {"units": "1", "long_name": "what the range of alpha, all inputs, bounds",
                                        "_FillValue": -1, "flag_values": np.arange(4, dtype=np.int64),
                                        "flag_meanings": "lower_and_upper_bound lower_bound_only upper_bound_only "
                                                         "no_bound"})
            for v in ("Alpha_all_lo", "Alpha_all_hi"):
                ds[v].attrs["ancillary_variables"] = "Alpha_all_bounded"
        # every source of the budget, with its flags (0 found, 1 open at the
        # range's limit, 2 failed, 3 the response turns or jumps, 4 another
        # root's branch; -1 where the run has no such line)
        for src in [x for x in b["source"].cat.categories if (b["source"] == x).any()]:
            one = b[b["source"] == src].set_index("run").reindex(runs)
            name = f"{src} uncertainty" if src != "ALL" else "all inputs"
            for col, what in (("alpha_lo", "lower bound of alpha"), ("alpha_hi", "upper bound of alpha")):
                ds[f"budget_{src}_{col[-2:]}"] = ("run", one[col].to_numpy(float),
                                                  {"units": "1", "long_name": f"{what}, {name}"})
            for col in ("flag_lo", "flag_hi"):
                ds[f"budget_{src}_{col}"] = ("run", one[col].fillna(-1).to_numpy(int),
                                             {"units": "1", "long_name": f"flag of the {col[-2:]} bound, {name}",
                                              "_FillValue": -1, "flag_values": np.arange(5, dtype=np.int64),
                                              "flag_meanings": "found open_at_range_limit failed "
                                                               "response_turns_or_jumps other_roots_branch"})
                ds[f"budget_{src}_{col[-2:]}"].attrs["ancillary_variables"] = f"budget_{src}_{col}"
    if "Alpha" in ds and "roots_flag" in ds:
        ds["Alpha"].attrs["ancillary_variables"] = "roots_flag"
    ds.attrs.update({"Conventions": "CF-1.8", "source": "ccnmodel", "mode": r.attrs.get("mode", ""),
                     "title": "ccnmodel batch results"})
    return ds


# Units (UDUNITS-2) and descriptions of the stage table's columns, by the
# unit their name ends in and by their name.
_SUFFIX_UNITS = (("_pct", "percent"), ("_C", "degC"), ("_ccm", "cm3 min-1"), ("_hPa", "hPa"), ("_mA", "mA"),
                 ("_V", "V"), ("_cm3", "cm-3"), ("_um", "um"))
_STAGE_NAMES = {
    "seconds": ("s", "duration of the stage (seconds of the record)"),
    "seconds_kept": ("s", "seconds of the stage kept by every check"),
    "ss_set_pct": ("percent", "set supersaturation"),
    "temps_stabilized": ("1", "counter's temperatures-stabilized flag (1 stable)"),
    "delta_t_C": ("degC", "temperature difference down the column"),
    "t_inlet_C": ("degC", "inlet temperature"), "t_sample_C": ("degC", "sample temperature"),
    "t_opc_C": ("degC", "optical counter temperature"), "t_nafion_C": ("degC", "Nafion humidifier temperature"),
    "q_sample_ccm": ("cm3 min-1", "sample flow"), "q_sheath_ccm": ("cm3 min-1", "sheath flow"),
    "p_hPa": ("hPa", "sample pressure"), "laser_current_mA": ("mA", "laser current"),
    "first_bin": ("1", "first counter bin counted as CCN"), "overflow": ("1", "counter overflow"),
    "ccn_cm3": ("cm-3", "CCN number concentration from the bins at or above the cut"),
    "ccn_instrument_cm3": ("cm-3", "CCN number concentration as the counter reports it"),
    "davg_um": ("um", "mean droplet diameter above the cut (count-weighted bin midpoints)"),
    "sig_um": ("um", "standard deviation of the droplet diameter above the cut"),
    "davg_se_um": ("um", "standard error of the mean droplet diameter from the 1 Hz scatter"),
    "enough": ("1", "whether the stage kept enough seconds (1) or not (0)"),
    "alarm": ("1", "counter alarm code"), "alarm_sum": ("1", "counter alarm sum"), "valve_set": ("1", "valve set"),
}


def _stage_attrs(col: str):
    """units and long_name of a stage column (medians over the kept seconds,
    _sd their standard deviations, dropped_<reason> counts of seconds)."""
    if col.startswith("dropped_"):
        return {"units": "s", "long_name": f"seconds of the stage dropped by the check {col[8:]!r}"}
    sd = col.endswith("_sd")
    base = col[:-3] if sd else col
    units, what = _STAGE_NAMES.get(base, (None, None))
    if units is None:
        units = next((u for suf, u in _SUFFIX_UNITS if base.endswith(suf)), "1")
        m = re.fullmatch(r"t(\d)_(set|read)_C", base)
        what = (f"TEC {m.group(1)} temperature, {'set point' if m.group(2) == 'set' else 'read'}" if m else
                base.replace("_", " ").strip())
    if sd:
        return {"units": units, "long_name": f"standard deviation over the stage's kept seconds of the {what}"}
    if base in ("seconds", "seconds_kept", "enough") or base.startswith(("ccn", "davg", "sig")):
        return {"units": units, "long_name": what}
    return {"units": units, "long_name": f"median over the stage's kept seconds of the {what}"}


def _campaign_netcdf(work: Path, results, st, runs, unc=None, inputs=None):
    # (inputs: the input files with their SHA-256, (path, checksum) pairs)
    """results.nc: the batch's results (to_xarray) with the stages (on the
    time of their start, their end as bounds), the counter's 1 Hz record
    with a quality-control bitmask of every check, the runs' stages, the
    budget's per-run uncertainties with their sources, and every refusal;
    units as UDUNITS-2 reads them, flags as CF 1.8 flags."""
    from .qc import CHECKS
    ds = results.to_xarray()
    stage_cols = [c for c in st.columns if np.issubdtype(st[c].dtype, np.number) and c != "stage"]
    ds = ds.assign_coords(stage=("stage", st["stage"].to_numpy(int), {"long_name": "stage of the counter's record",
                                                                       "units": "1"}))
    start = pd.DatetimeIndex(st["start"]).to_numpy()
    end = pd.DatetimeIndex(st["end"]).to_numpy()
    ds = ds.assign_coords(stage_time=("stage", start, {"standard_name": "time", "long_name": "start of the stage",
                                                       "bounds": "stage_time_bounds"}))
    ds["stage_time_bounds"] = (("stage", "nv"), np.column_stack([start, end]),
                               {"long_name": "first and last second of the stage"})
    # (a coordinate and its bounds in the same units, as CF asks)
    for v in ("stage_time", "stage_time_bounds"):
        ds[v].encoding.update(units="seconds since 1970-01-01 00:00:00", calendar="proleptic_gregorian")
    for c in stage_cols:
        attrs = _stage_attrs(c)
        attrs["coordinates"] = "stage_time"
        ds[f"stage_{c}"] = ("stage", st[c].to_numpy(float), attrs)
    ds["stage_start"] = ("stage", start, {"long_name": "stage start"})
    ref = runs.attrs["refused"]
    why = {int(r["stage"]): r["reason"] for _, r in ref.iterrows()}
    ds["stage_refused"] = ("stage", np.array([why.get(int(k), "") for k in st["stage"]], dtype=object),
                           {"long_name": "why the stage became no run (empty: it did)"})
    sec = st.attrs.get("seconds")
    if sec is not None and len(sec):
        names = list(CHECKS)
        t = sec.index.to_numpy()
        if len(t) < 2 or (np.diff(t.astype("datetime64[ns]").astype(np.int64)) > 0).all():
            ds = ds.assign_coords(time=("time", t, {"standard_name": "time",
                                                    "long_name": "second of the counter's record"}))
        else:
            # (a clock step back the record kept repeats seconds: a time
            # coordinate must increase, so their times go to an auxiliary
            # coordinate of the record's dimension)
            ds = ds.assign_coords(record_time=("time", t, {
                "standard_name": "time", "long_name": "second of the counter's record (its clock stepped back: "
                                                      "some seconds repeat)"}))
        ds["record_stage"] = ("time", sec["stage"].to_numpy(np.int32),
                              {"long_name": "stage of the second", "units": "1"})
        ds["record_ss_set_pct"] = ("time", sec["ss_set_pct"].to_numpy(float),
                                   {"long_name": "set supersaturation", "units": "percent",
                                    "ancillary_variables": "qc_record"})
        ds["record_ccn_cm3"] = ("time", sec["ccn_cm3"].to_numpy(float),
                                {"long_name": "CCN number concentration from the bins at or above the cut",
                                 "units": "cm-3", "ancillary_variables": "qc_record"})
        ds["record_davg_um"] = ("time", sec["davg_um"].to_numpy(float),
                                {"long_name": "mean droplet diameter above the cut", "units": "um",
                                 "ancillary_variables": "qc_record"})
        qc = {"long_name": "quality check results of the second", "units": "1",
              "flag_masks": np.array([1 << k for k in range(len(names))], np.int32),
              "flag_meanings": " ".join(names), "flag_method": "bit",
              "description": "one bit per check, every check the second fails (0: it passes all and is "
                             "kept); a second fails settling in the first seconds of its stage"}
        for k, n in enumerate(names, start=1):
            qc[f"bit_{k}_description"] = CHECKS[n]
            qc[f"bit_{k}_assessment"] = "Bad"
        ds["qc_record"] = ("time", sec["qc"].to_numpy(np.int32), qc)
    if "stage" in runs:
        run_stage = dict(zip(runs["run"], runs["stage"]))
        ds["run_stage"] = ("run", np.array([run_stage.get(int(r), -1) for r in ds["run"].values]),
                           {"long_name": "stage of the run", "units": "1", "_FillValue": -1})
    if unc is not None:
        by_run = unc.set_index("run")
        for k in unc.attrs["sources"]:  # (the budget's keys, in their order)
            ds[f"uncertainty_{k}"] = ("run", by_run[k].reindex(ds["run"].values).to_numpy(float),
                                      {"long_name": f"relative uncertainty {k} of the run's budget",
                                       "units": "1", "source": unc.attrs["sources"][k]})
    if inputs:
        ds["input_file"] = ("input_file", np.array([str(p) for p, _ in inputs], dtype=object),
                            {"long_name": "input file of the campaign, as given"})
        ds["input_sha256"] = ("input_file", np.array([h for _, h in inputs], dtype=object),
                              {"long_name": "SHA-256 of the input file"})
    if results.log is not None and len(results.log):
        failed = dict(zip(results.log["run"], results.log["reason"]))
        ds.attrs["failed_runs"] = "; ".join(f"run {k}: {v}" for k, v in failed.items())
    ds.attrs["title"] = "ccnmodel campaign: stages, runs and fits"
    path = work / "results.nc"
    encoding = {}
    if "time" in ds.dims and ds.sizes["time"] > LONG_RECORD:
        # (a long record compressed, a day a chunk: a station's year of 1 Hz
        # seconds would be some 1.2 GB as it is, and compresses well)
        for v in ("record_stage", "record_ss_set_pct", "record_ccn_cm3", "record_davg_um", "qc_record"):
            encoding[v] = {"zlib": True, "complevel": 1, "shuffle": True,
                           "chunksizes": (min(86400, ds.sizes["time"]),)}
    ds.to_netcdf(path, encoding=encoding)
    return path


#: Seconds of the record past which results.nc compresses it (a week).
LONG_RECORD = 7 * 86400
