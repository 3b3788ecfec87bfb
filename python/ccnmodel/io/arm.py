"""The public netCDF streams of the ARM programme's CCN counters."""
from __future__ import annotations

import numpy as np
import pandas as pd

from .text import _Part, _as_paths, _distinct_files, _in_era, _join, _map_files, _refuse_negative, _refuse_overlaps
from ..readers import default_opc_edges_um


# The programme's netCDF variables and their canonical names; temperatures
# converted to degC, flows to cm3/min and pressure to hPa from their units.
_ARM_VARS = {
    "N_CCN": "ccn_cm3", "supersaturation_set_point": "ss_set_pct",
    "T_read_TEC1": "t1_read_C", "T_read_TEC2": "t2_read_C", "T_read_TEC3": "t3_read_C",
    "T_inlet": "t_inlet_C", "Q_sample": "q_sample_ccm", "Q_sheath": "q_sheath_ccm", "P_sample": "p_hPa",
    "temp_unstable": "temp_unstable", "seconds_after_transition": "seconds_after_transition",
    "first_bin_used": "first_bin",
}


# The units each kind of variable is read in, and the factor and offset to
# its canonical one; a unit not listed is refused (never kept as if it were
# the canonical one). Flows at standard conditions (sccm) are not the
# volumetric flows the model takes.
_UNITS = {
    "_C": {"c": (1, 0), "degc": (1, 0), "degreec": (1, 0), "celsius": (1, 0), "k": (1, -273.15),
           "kelvin": (1, -273.15)},
    "_ccm": {"cm3/min": (1, 0), "cm^3/min": (1, 0), "ccm": (1, 0), "ml/min": (1, 0), "cm3min-1": (1, 0),
             "l/min": (1000, 0), "lpm": (1000, 0), "lmin-1": (1000, 0)},
    "p_hPa": {"hpa": (1, 0), "mbar": (1, 0), "mb": (1, 0), "kpa": (10, 0), "pa": (0.01, 0)},
    "cm3": {"cm-3": (1, 0), "cm^-3": (1, 0), "1/cm3": (1, 0), "1/cm^3": (1, 0), "#/cm3": (1, 0),
            "count/cm3": (1, 0), "counts/cm3": (1, 0), "cm-3s-1": None},
}


def _unit_kind(canon: str):
    for kind in ("_C", "_ccm"):
        if canon.endswith(kind):
            return kind
    if canon == "p_hPa":
        return "p_hPa"
    if canon == "ccn_cm3" or canon.startswith("bin_"):
        return "cm3"
    return None


def _convert(values: np.ndarray, units: str, canon: str, where: str = "", name: str = None) -> np.ndarray:
    kind = _unit_kind(canon)
    if kind is None:
        return values
    u = (units or "").strip().lower().replace(" ", "").replace("**", "^")
    rule = _UNITS[kind].get(u)
    if not rule:
        raise ValueError(f"{where}units {units!r} of {name or canon}: not one read ({', '.join(_UNITS[kind])})")
    factor, offset = rule
    return values * factor + offset


def read_arm_ccn(paths, sample_flow_ccm=None, compact=False, workers=None, progress=None) -> pd.DataFrame:
    """The same as read_ccnc (one path or many, a folder or a glob pattern)
    from the public netCDF streams of the ARM
    programme's CCN counters: N_CCN, N_CCN_dN (time, droplet_size; a number
    concentration per bin, cm-3), droplet_size_bounds, the set
    supersaturation, TEC temperatures, inlet temperature, flows, pressure,
    temp_unstable, seconds_after_transition and first_bin_used. What a file
    lacks is missing in the result. Without droplet_size_bounds the
    counter's default bins are used and ``attrs["bins_default"]`` is True.

    A stream whose N_CCN_dN is a count rate (count/s) becomes concentrations
    through its sample flow Q_sample, else through ``sample_flow_ccm``
    (cm3/min) where given; without either its bins stay count rates, whose
    stages give mean diameters and spreads but no concentration (NaN), and
    ``attrs["concentration_unknown"]`` says why. Files whose bins differ
    are refused (one set of bin limits sizes every second).

    ``compact=True`` keeps a float32 variable as float32 where its unit is
    the model's (its values exactly as the file holds them); ``workers``
    and ``progress`` as in read_ccnc."""
    given = _distinct_files(_as_paths(paths, (".nc", ".cdf")), "ARM CCN file")
    if not given:
        raise ValueError("no ARM CCN file given")
    read = _map_files(_read_arm_file, given, (sample_flow_ccm, compact), workers, progress, "ARM CCN files")
    frames = [f for f, _, _ in read]
    rates = [f.attrs["path"] for f, _, rate in read if rate]
    bounds = [(f.attrs["path"], e) for f, e, _ in read if e is not None]
    for (p0, e0), (p1, e1) in zip(bounds, bounds[1:]):
        if len(e0) != len(e1) or not np.allclose(e0, e1, rtol=1e-6):
            raise ValueError(f"{p0} and {p1}: other droplet_size_bounds (bins); read the files of each set of bins "
                             "apart")
    edges = bounds[0][1] if bounds else None
    frames.sort(key=lambda d: d.index.min() if len(d) else pd.Timestamp.max)
    _refuse_overlaps([_Part(f.index.sort_values(), {}, f.attrs) for f in frames])
    if rates and len(rates) != len(frames):
        raise ValueError(f"{', '.join(rates)}: count rates without a sample flow, where the other files give "
                         "concentrations; give the sample flow (sample_flow_ccm=, --sample-flow)")
    df = _join(frames)
    df.attrs.pop("decimals", None)
    df.attrs["bin_unit"] = "counts_per_s" if rates else "cm3"
    if rates:
        df.attrs["concentration_unknown"] = (
            f"{', '.join(rates)}: N_CCN_dN is a count rate and no sample flow is given (Q_sample, or "
            "sample_flow_ccm= / --sample-flow): mean diameters and spreads only, no concentration")
    df.attrs["bin_edges_um"] = default_opc_edges_um() if edges is None else edges
    df.attrs["bins_default"] = edges is None
    df.attrs["source"] = "arm"
    df.attrs["files"] = ", ".join(str(p) for p in given)
    return df


def _read_arm_file(p, sample_flow_ccm, compact):
    """One file: its record, its bin limits (None where it has none) and
    whether its bins are count rates without a flow."""
    import xarray as xr
    edges, rate = None, False
    try:
        ds = xr.open_dataset(p, decode_times=True)
    except Exception as e:  # noqa: BLE001 - any reader error names the file
        raise ValueError(f"{p}: not a readable netCDF file ({e})") from None
    with ds:
        if "time" not in ds.dims:
            raise ValueError(f"{p}: no time dimension")
        if not np.issubdtype(ds["time"].dtype, np.datetime64):
            raise ValueError(f"{p}: its times are no dates (a time without units, or past 2262)")
        t = pd.DatetimeIndex(ds["time"].values)
        if t.isna().any():
            raise ValueError(f"{p}: {int(t.isna().sum())} of its times are missing (the first at record "
                             f"{int(np.argmax(t.isna())) + 1})")
        if len(t):
            _in_era(t.min(), t.max(), str(p))
        data = {}
        where = f"{p}: "
        held = {}  # (each variable as the file holds it)
        for var, canon in _ARM_VARS.items():
            if var in ds.variables and ds[var].dims == ("time",):
                held[canon] = ds[var].values
                data[canon] = _convert(held[canon].astype(float), ds[var].attrs.get("units", ""), canon, where, var)
        if "N_CCN" in data:
            _refuse_negative(data["ccn_cm3"], t, f"{p}: N_CCN")
        if "N_CCN_dN" in ds.variables:
            v = ds["N_CCN_dN"]
            if v.ndim != 2 or "time" not in v.dims:
                raise ValueError(f"{p}: N_CCN_dN is not a (time, droplet_size) table: dims {v.dims}")
            raw = v.transpose("time", ...).values
            dn = raw.astype(float)
            units = (v.attrs.get("units") or "").strip().lower().replace(" ", "")
            if units in ("count/s", "counts/s", "s-1", "1/s", "#/s"):
                # a count rate: a concentration through the sample flow
                if "q_sample_ccm" not in data and sample_flow_ccm is not None:
                    if not (np.isfinite(sample_flow_ccm) and sample_flow_ccm > 0):
                        raise ValueError(f"sample flow {sample_flow_ccm!r} cm3/min: a flow above 0")
                    data["q_sample_ccm"] = np.full(len(t), float(sample_flow_ccm))
                if "q_sample_ccm" in data:
                    dn = dn / (data["q_sample_ccm"][:, None] / 60.0)
                else:
                    rate = True
            else:
                dn = _convert(dn, v.attrs.get("units", ""), "bin_01", where, "N_CCN_dN")
            _refuse_negative(dn, t, f"{p}: N_CCN_dN")
            if "droplet_size_bounds" in ds.variables:
                bv = ds["droplet_size_bounds"]
                b = bv.values.astype(float)
                if b.ndim != 2 or b.shape[1] != 2 or b.shape[0] != dn.shape[1]:
                    raise ValueError(f"{p}: droplet_size_bounds is not one (lower, upper) pair per bin: "
                                     f"shape {b.shape}")
                if not (np.isfinite(b).all() and (b > 0).all()):
                    raise ValueError(f"{p}: droplet_size_bounds holds a missing, non-finite or non-positive "
                                     "bound")
                units = (bv.attrs.get("units") or "").strip().lower().replace(" ", "")
                scale = _SIZE_UNITS.get(units)
                if units and scale is None:
                    raise ValueError(f"{p}: units {bv.attrs.get('units')!r} of droplet_size_bounds: not one "
                                     f"read ({', '.join(_SIZE_UNITS)})")
                if scale is None:  # (no units: nm where the bounds are that large)
                    scale = 1e-3 if b.max() > 100 else 1.0
                b = b * scale
                # bins in the order of their sizes, whatever the file's order
                order = np.argsort(b[:, 0], kind="stable")
                b, dn = b[order], dn[:, order]
                if not ((b[:, 1] > b[:, 0]).all() and np.allclose(b[1:, 0], b[:-1, 1], rtol=1e-6)):
                    raise ValueError(f"{p}: droplet_size_bounds are not adjoining bins (each upper bound the "
                                     "next bin's lower)")
                edges = np.concatenate([b[:, 0], b[-1:, 1]])
            else:
                order = slice(None)
            # (float32 counts kept as the file holds them where they are the
            # model's concentrations unchanged)
            keep32 = compact and raw.dtype == np.float32 and np.array_equal(dn, raw[:, order], equal_nan=True)
            for j in range(dn.shape[1]):
                data[f"bin_{j + 1:02d}"] = dn[:, j].astype(np.float32) if keep32 else np.ascontiguousarray(dn[:, j])
    if compact:  # (a float32 variable kept as the file holds it, where its unit is the model's)
        for canon, x in held.items():
            if x.dtype == np.float32 and np.array_equal(data[canon], x, equal_nan=True):
                data[canon] = x
    return _Part(pd.DatetimeIndex(t, name="time"), data, {"path": str(p)}), edges, rate


# Units of droplet sizes and their factor to um.
_SIZE_UNITS = {"um": 1.0, "µm": 1.0, "μm": 1.0, "micrometer": 1.0, "micrometers": 1.0, "micrometre": 1.0,
               "micrometres": 1.0, "micron": 1.0, "microns": 1.0, "nm": 1e-3, "nanometer": 1e-3,
               "nanometers": 1e-3, "nanometre": 1e-3, "nanometres": 1e-3, "mm": 1e3, "m": 1e6}
