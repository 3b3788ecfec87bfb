"""From stages and SMPS scans to the runs of an alpha (or growth) batch: sections, the scans of a
stage's window, and every refusal with its reason."""
from __future__ import annotations

import math

import numpy as np
import pandas as pd


def sections(number_cm3, mid_nm, max_sections=300):
    """A size distribution as sections: empty bins dropped, adjacent bins
    merged in groups of equal count so that at most ``max_sections``
    remain; a merged section carries the sum of the numbers at their
    number-weighted geometric mean diameter. Returns (N_cm3, Dp_nm)."""
    n = np.asarray(number_cm3, float)
    d = np.asarray(mid_nm, float)
    use = n > 0
    n, d = n[use], d[use]
    if len(n) == 0:
        return np.array([]), np.array([])
    g = max(1, math.ceil(len(n) / max_sections))
    if g == 1:
        return n, d
    groups = np.arange(len(n)) // g
    N = np.bincount(groups, weights=n)
    D = np.exp(np.bincount(groups, weights=n * np.log(d)) / N)
    return N, D


class _Scans:
    """The scans of an SMPS table by time, for the windows of many stages:
    each window's scans found by bisection (a station's year has some
    100,000 scans and 17,000 stages), and each scan's rows at hand."""

    def __init__(self, smps):
        first = smps.drop_duplicates("scan")[["scan", "time"]]
        self.scan = first["scan"].to_numpy()
        self.time = first["time"].to_numpy()
        self.order = np.argsort(self.time, kind="stable")
        self.sorted = self.time[self.order]
        self.smps = smps
        self._rows = None

    def find(self, t0, t1, tolerance_s):
        """The scans that start inside [t0, t1] (in the table's order),
        else the nearest within ``tolerance_s`` (the first in the table of
        those as near): (scans, "inside" | "nearest"), or ([], None)."""
        t0, t1 = np.datetime64(pd.Timestamp(t0), "ns"), np.datetime64(pd.Timestamp(t1), "ns")
        lo = np.searchsorted(self.sorted, t0, "left")
        hi = np.searchsorted(self.sorted, t1, "right")
        if hi > lo:
            return list(self.scan[np.sort(self.order[lo:hi])]), "inside"
        # (the nearest lie just before the window or just after it)
        near = []
        if lo > 0:
            near.append(self.order[np.searchsorted(self.sorted, self.sorted[lo - 1], "left"):lo])
        if hi < len(self.sorted):
            near.append(self.order[hi:np.searchsorted(self.sorted, self.sorted[hi], "right")])
        if not near:
            return [], None
        at = np.concatenate(near)
        second = np.timedelta64(1, "s")
        dist = np.minimum(np.abs((self.time[at] - t0) / second), np.abs((self.time[at] - t1) / second))
        if dist.min() <= tolerance_s:
            return [self.scan[at[dist == dist.min()].min()]], "nearest"
        return [], None

    def rows(self, scans):
        """The table's rows of these scans, in the table's order."""
        if self._rows is None:
            self._rows = self.smps.groupby("scan", sort=False).indices
        return self.smps.iloc[np.sort(np.concatenate([self._rows[s] for s in scans]))]


def _scans_for(smps, t0, t1, tolerance_s):
    return _Scans(smps).find(t0, t1, tolerance_s)


def _other_order_hint(smps, t0, t1, tolerance_s):
    """Where the scans were read month-first or day-first and would match
    the window read the other way, a note that says so."""
    order = smps.attrs.get("date_order")
    if order not in ("mdy", "dmy"):
        return ""
    times = smps.drop_duplicates("scan")[["scan", "time"]]

    def swapped(t):
        try:
            return t.replace(month=t.day, day=t.month)
        except ValueError:
            return pd.NaT
    other = times.assign(time=times["time"].map(swapped)).dropna()
    if not _scans_for(other, t0, t1, tolerance_s)[0]:
        return ""
    flip = "dmy" if order == "mdy" else "mdy"
    how = "assumed" if smps.attrs.get("date_order_assumed") else "given"
    return (f"; the SMPS dates were read {order} ({how}), and read {flip} its scans would match: "
            f"give the date order ({flip})")


# The largest set supersaturation a stage may carry (%): a CCN counter's
# column makes a few percent at most; beyond this the record's value is
# damaged, and the stage is refused with its reason.
SS_MAX_PCT = 10.0


def to_runs(stages, smps, kappa, calibration=None, mode="alpha", alpha=None, tolerance_s=300,
            max_sections=300, first_run=1, keep_faulty=False) -> pd.DataFrame:
    """The stages as runs that write_runs writes unchanged: Q = sample +
    sheath flow (L/min), SAR = sheath/sample, P (mbar), Tin = the inlet
    temperature, Tmin = T1 read, and either So = the set supersaturation or,
    with a calibration (read_calibration), Tmax = T3 read carried to the
    wall by the calibrated efficiency as apply_calibration does. The
    sections are the SMPS scans inside the stage's kept window, averaged
    (else the nearest within ``tolerance_s``). ``mode="alpha"`` adds the
    observations CCNo_cm3, DAVGo_um, SIGo_um; ``mode="growth"`` needs
    ``alpha`` (one value, or one per stage) for a closure.

    Only scans whose status is normal are used (``keep_faulty=True``: all);
    the scans left out are counted by fault in ``attrs["faulty_scans"]``.

    A stage that cannot become a run is never dropped in silence: it is
    listed with its reason in ``attrs["refused"]`` (stage, reason)."""
    if mode not in ("alpha", "growth"):
        raise ValueError(f"mode must be 'alpha' or 'growth', not {mode!r}")
    if mode == "growth" and alpha is None:
        raise ValueError("growth runs need alpha")
    cut = stages.attrs.get("cut_um", 0.75)
    need = ["q_sample_ccm", "q_sheath_ccm", "p_hPa", "t_inlet_C", "t1_read_C"] \
        + (["t3_read_C"] if calibration is not None else [])
    if calibration is not None:
        from .calibration import apply_calibration
    rows, refused = [], []
    status = smps["status"] if "status" in smps else pd.Series("normal", index=smps.index)
    faulty = smps[status != "normal"].drop_duplicates("scan")
    faults = faulty["status"].value_counts().to_dict() if len(faulty) else {}
    use = smps if keep_faulty else smps[status == "normal"]
    alphas = np.broadcast_to(np.asarray(alpha if alpha is not None else np.nan, float), (len(stages),))
    usable, every = _Scans(use), None
    for i, (_, st) in enumerate(stages.iterrows()):
        def refuse(why):
            refused.append({"stage": int(st["stage"]), "start": st["start"], "reason": why})
        if not st["enough"]:
            refuse(f"{st['seconds_kept']} seconds kept, too few")
            continue
        if mode == "alpha" and not (st["davg_um"] > 0):
            refuse(f"no droplets at or above the cut ({cut} um)")
            continue
        lack = [c for c in need if c not in st or pd.isna(st[c])]
        if lack:
            refuse("the record lacks " + ", ".join(lack))
            continue
        scans, how = usable.find(st["window_start"], st["window_end"], tolerance_s)
        if not scans:
            if len(faulty) and every is None:
                every = _Scans(smps)
            bad, _ = every.find(st["window_start"], st["window_end"], tolerance_s) if len(faulty) else ([], 0)
            if bad:
                named = smps[smps["scan"].isin(bad)].drop_duplicates("scan")["status"]
                refuse(f"every SMPS scan of the window is faulty ({'; '.join(sorted(set(named)))})")
            else:
                refuse(f"no SMPS scan within {tolerance_s} s of the kept window" + _other_order_hint(
                    smps, st["window_start"], st["window_end"], tolerance_s))
            continue
        sel = usable.rows(scans)
        avg = sel.groupby("mid_nm", sort=True)["number_cm3"].mean()
        N, D = sections(avg.to_numpy(), avg.index.to_numpy(), max_sections)
        if len(N) == 0:
            refuse("the SMPS scans hold no particles")
            continue
        qs, qsh = float(st["q_sample_ccm"]), float(st["q_sheath_ccm"])
        run = {"run": first_run + len(rows), "stage": int(st["stage"]), "start": st["start"],
               "smps_scans": len(scans), "smps_match": how,
               "Q_Lmin": (qs + qsh) / 1000.0, "P_mbar": float(st["p_hPa"]), "SAR": qsh / qs,
               "Tin_K": float(st["t_inlet_C"]) + 273.15, "Tmin_K": float(st["t1_read_C"]) + 273.15,
               "kappa": kappa, "N_cm3": list(N), "Dp_nm": list(D)}
        if calibration is not None:
            run["Tmax_K"] = float(st["t3_read_C"]) + 273.15
        else:
            run["So_pct"] = float(st["ss_set_pct"])
        if mode == "growth":
            run["alpha"] = float(alphas[i])
        # the observations (a growth batch keeps them beside its runs for a closure)
        run.update(CCNo_cm3=float(st["ccn_cm3"]), DAVGo_um=float(st["davg_um"]), SIGo_um=float(st["sig_um"]),
                   DAVGo_se_um=float(st["davg_se_um"]))
        # the inputs' own variation over the kept window (for the budget; NaN: not known)
        run.update(Q_sd_Lmin=math.hypot(st.get("q_sample_ccm_sd", np.nan), st.get("q_sheath_ccm_sd", np.nan)) / 1000.0,
                   P_sd_mbar=float(st.get("p_hPa_sd", np.nan)))
        if calibration is not None:
            try:
                run = dict(apply_calibration(pd.DataFrame([run]), calibration).iloc[0])
            except ValueError as e:
                refuse(str(e).split(": ", 1)[-1])
                continue
        # a run the model cannot compute is refused here, with its stage
        bad = [f"{k} {run[k]:g}" for k, ok in (
            ("Q_Lmin", lambda v: v > 0), ("P_mbar", lambda v: v > 0), ("SAR", lambda v: v > 0),
            ("Tin_K", lambda v: v > 0), ("Tmin_K", lambda v: v > 0), ("Tmax_K", lambda v: v > 0),
            ("So_pct", lambda v: 0 < v <= SS_MAX_PCT)) + ((("CCNo_cm3", lambda v: v >= 0), ("DAVGo_um", lambda v: v >= 0),
                                             ("SIGo_um", lambda v: v >= 0)) if mode == "alpha" else ())
            if k in run and not (np.isfinite(run[k]) and ok(run[k]))]
        if bad:
            refuse("not a physical input: " + ", ".join(bad))
            continue
        rows.append(run)
    out = pd.DataFrame(rows)
    out.attrs["refused"] = pd.DataFrame(refused, columns=["stage", "start", "reason"])
    out.attrs["faulty_scans"] = {} if keep_faulty else faults
    return out
