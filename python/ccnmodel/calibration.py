"""Calibration of the column's thermal efficiency from activation scans of a
reference aerosol (ammonium sulphate): the program's ``calibrate``
subcommand, its side file, the sigmoid fit of one scan, and the efficiency
carried into a campaign's runs."""
import math
import subprocess
from pathlib import Path

import numpy as np
import pandas as pd

from . import campaign

CAL_COLUMNS = ["run", "Q_Lmin", "P_mbar", "dT_set_K", "d50_nm", "eta", "eta_lo", "eta_hi", "flag", "flag_lo",
               "flag_hi", "Sref_pct", "Sref_lo_pct", "Sref_hi_pct", "SS_Kohler_pct", "d50_model_nm"]
SUMMARY_COLUMNS = ["Q_Lmin", "P_mbar", "n", "eta_mean", "eta_sd", "SSERR"]
# with the reference aerosol's droplets (records of 14 values): the counter's
# sizing scale g and its bounds, their flags (4: the record has no droplets,
# g is OPCSCALE= as given), the observed and the model's mean diameter
SCALE_COLUMNS = ["g", "g_lo", "g_hi", "flag_g", "flag_g_lo", "flag_g_hi", "DAVGo_um", "DAVG_model_um"]
SCALE_SUMMARY_COLUMNS = ["g_n", "g_mean", "g_sd", "GERR"]


def read_calibration(path) -> pd.DataFrame:
    """The calibration side file (PREFIX.cal): one row per record, columns
    run, Q_Lmin, P_mbar, dT_set_K, d50_nm, eta, eta_lo, eta_hi, flag,
    flag_lo, flag_hi (0 found, 1 the observed d50 not reached for eta in
    (0, 1.5], 2 failed, 3 a bound widened to hold a single source's),
    Sref_pct, Sref_lo_pct, Sref_hi_pct, SS_Kohler_pct, d50_model_nm. The
    summary per flow rate and pressure (Q_Lmin, P_mbar, n, eta_mean, eta_sd,
    SSERR) is in ``.attrs["summary"]``. A calibration whose records carry
    the reference aerosol's droplets also has the counter's sizing scale
    (SCALE_COLUMNS: g, g_lo, g_hi, flag_g, flag_g_lo, flag_g_hi, DAVGo_um,
    DAVG_model_um) and, in the summary, g_n, g_mean, g_sd and GERR (the
    scale's relative uncertainty at the setting)."""
    rows, summary = [], []
    with open(path, encoding="latin-1") as f:
        header = next(f, "").split()
        scaled = header[len(CAL_COLUMNS):] == SCALE_COLUMNS
        columns = CAL_COLUMNS + (SCALE_COLUMNS if scaled else [])
        summary_columns = SUMMARY_COLUMNS + (SCALE_SUMMARY_COLUMNS if scaled else [])
        for line in f:
            t = line.split()
            if not t:
                continue
            if t[0] == "#":
                if len(t) == len(summary_columns) + 1 and t[1] != "summary:":
                    summary.append([float(t[1]), float(t[2]), int(t[3]), float(t[4]), float(t[5]), float(t[6])]
                                   + ([int(t[7])] + [float(x) for x in t[8:11]] if scaled else []))
                continue
            if len(t) != len(columns):
                raise ValueError(f"{path}: a line of {len(t)} fields, {len(columns)} expected: {line.strip()}")
            rows.append([int(t[0])] + [float(x) for x in t[1:8]] + [int(x) for x in t[8:11]]
                        + [float(x) for x in t[11:16]]
                        + ([float(x) for x in t[16:19]] + [int(x) for x in t[19:22]] + [float(x) for x in t[22:]]
                           if scaled else []))
    df = pd.DataFrame(rows, columns=columns)
    df.attrs["summary"] = pd.DataFrame(summary, columns=summary_columns)
    return df


def scale_summary(calibration: pd.DataFrame):
    """The summary's settings whose records carry the reference's droplets
    (with their count as ``n``), None where none do."""
    summary = calibration.attrs.get("summary", pd.DataFrame(columns=SUMMARY_COLUMNS))
    if "g_mean" not in summary or not (summary["g_n"] > 0).any():
        return None
    return summary[summary["g_n"] > 0].assign(n=lambda x: x["g_n"])


def calibrated_scale(calibration: pd.DataFrame):
    """The counter's sizing scale of a calibration that carries the
    reference aerosol's droplets: the mean of its settings' scales, each
    weighted by its records (the scale is the counter's own, one for every
    setting); None without droplets."""
    s = scale_summary(calibration)
    return None if s is None else float((s["g_mean"] * s["n"]).sum() / s["n"].sum())


def sizing_scale_at(calibration: pd.DataFrame):
    """A function (Q, P) -> (g, GERR): the counter's sizing scale (OPCSCALE=)
    and its relative uncertainty interpolated in the calibrated settings as
    the efficiency is, or None outside them; None when the calibration
    carries no droplets."""
    s = scale_summary(calibration)
    if s is None:
        return None
    g_at, err_at = _eta_at(s, "g_mean"), _eta_at(s, "GERR")

    def at(q, p):
        g = g_at(q, p)
        return None if g is None else (g, err_at(q, p))
    return at


def calibrate(calfile, workdir=None, threads=None, executable=None) -> pd.DataFrame:
    """Runs ``ccnmodel calibrate calfile`` in ``workdir`` (default: the
    file's folder, where the options and settings files are read) and
    returns read_calibration of the side file PREFIX.cal. A non-zero exit
    status raises RunError with the status and the STOP: message."""
    exe = campaign.find_executable(executable)
    calfile = Path(calfile).resolve()
    if not calfile.is_file():
        raise FileNotFoundError(f"calibration file not found: {calfile}")
    work = Path(workdir).resolve() if workdir else calfile.parent
    cmd = [exe] + (["--threads", str(int(threads))] if threads else []) + ["calibrate", str(calfile)]
    p = subprocess.run(cmd, cwd=work, stdin=subprocess.DEVNULL, capture_output=True, text=True, encoding="latin-1")
    if p.returncode != 0:
        raise campaign.RunError(p.returncode, campaign._stop_message(p.stderr + "\n" + p.stdout), p.stderr)
    return read_calibration(calfile.with_suffix(".cal"))


# A calibrated setting holds for runs whose measured flow rate and pressure
# lie within this relative distance of it: a stage's mean flow scatters
# about its set point by a fraction of a percent, and the efficiency
# changes little over a percent or two of flow.
SETTING_TOLERANCE = 0.02


def _eta_at(summary: pd.DataFrame, column="eta_mean"):
    """A function (Q, P) -> eta (or another column of the summary)
    interpolated in the calibrated settings, or None outside them: linear in
    Q (one pressure), in P (one flow rate), in the triangles of the settings
    otherwise; a single setting only there. A flow rate or pressure within
    SETTING_TOLERANCE of a setting (or of the calibrated range's end) is
    taken at it."""
    s = summary[(summary["n"] > 0) & np.isfinite(summary[column].to_numpy(float))]
    if s.empty:
        raise ValueError("the calibration holds no efficiency found (every record flagged)")
    q, p, e = (s[c].to_numpy(float) for c in ("Q_Lmin", "P_mbar", column))

    def near(a, b):
        return abs(a - b) <= SETTING_TOLERANCE * max(abs(a), abs(b))

    def into(x, lo, hi):
        """x within the range [lo, hi] widened by the tolerance, clamped to
        it; None beyond."""
        return min(max(x, lo), hi) if near(x, min(max(x, lo), hi)) else None

    if len(s) == 1:
        return lambda qq, pp: e[0] if near(qq, q[0]) and near(pp, p[0]) else None
    if np.ptp(p) == 0:
        o = np.argsort(q)

        def at_q(qq, pp):
            x = into(qq, q.min(), q.max())
            return float(np.interp(x, q[o], e[o])) if x is not None and near(pp, p[0]) else None
        return at_q
    if np.ptp(q) == 0:
        o = np.argsort(p)

        def at_p(qq, pp):
            x = into(pp, p.min(), p.max())
            return float(np.interp(x, p[o], e[o])) if x is not None and near(qq, q[0]) else None
        return at_p
    from scipy.interpolate import LinearNDInterpolator, NearestNDInterpolator
    f = LinearNDInterpolator(np.column_stack([q, p]), e)
    # (just outside the settings' hull: the nearest setting's, within the tolerance)
    nearest = NearestNDInterpolator(np.column_stack([q, p]), np.arange(len(q)))

    def at(qq, pp):
        v = float(f(qq, pp))
        if math.isnan(v):
            k = int(nearest(qq, pp))
            return e[k] if near(qq, q[k]) and near(pp, p[k]) else None
        return v
    return at


def apply_calibration(runs, calibration: pd.DataFrame) -> pd.DataFrame:
    """A copy of ``runs`` (a DataFrame as write_runs takes it) whose runs
    given by their hot-end wall temperature (Tmax_K) carry the temperature
    the inner wall sees: Tmin_K + eta (Tmax_K - Tmin_K), eta interpolated in
    flow rate and pressure from the calibration's summary (read_calibration
    or calibrate). A column ``eta`` tells the efficiency used. A run outside
    the calibrated flow rates and pressures raises ValueError naming it;
    runs given by their supersaturation stay as they are (eta NaN). The same
    efficiency for a whole batch is the option WALLEFF=."""
    df = pd.DataFrame(runs).copy()
    at = _eta_at(calibration.attrs.get("summary", pd.DataFrame(columns=SUMMARY_COLUMNS)))
    etas = []
    for i, row in df.iterrows():
        t = row.get("Tmax_K")
        if t is None or pd.isna(t):
            etas.append(float("nan"))
            continue
        e = at(float(row["Q_Lmin"]), float(row["P_mbar"]))
        if e is None:
            raise ValueError(f"row {i} (run {row.get('run', '?')}): Q {row['Q_Lmin']} L/min, P {row['P_mbar']} mbar "
                             "lie outside the calibrated flow rates and pressures")
        etas.append(e)
        df.at[i, "Tmax_K"] = float(row["Tmin_K"]) + e * (float(t) - float(row["Tmin_K"]))
    df["eta"] = etas
    return df


def ss_uncertainty(calibration: pd.DataFrame) -> pd.DataFrame:
    """The relative uncertainty of the supersaturation at each calibrated
    setting (a copy of the summary with a column ``SSERR_run``): the
    half-width of the records' Sref bounds relative to Sref (what the
    calibration's own errors of d50 and kappa allow), averaged over the
    setting's records whose bounds were found, combined in quadrature with
    the records' scatter (the summary's SSERR). NaN where no record of the
    setting has both bounds."""
    summary = calibration.attrs.get("summary", pd.DataFrame(columns=SUMMARY_COLUMNS)).copy()
    half = []
    for _, s in summary.iterrows():
        rec = calibration[(calibration["Q_Lmin"] == s["Q_Lmin"]) & (calibration["P_mbar"] == s["P_mbar"])] \
            if len(calibration) else calibration
        ok = rec[(rec["flag"] == 0) & (rec["flag_lo"] == 0) & (rec["flag_hi"] == 0) & (rec["Sref_pct"] > 0)] \
            if len(rec) else rec
        half.append(float(((ok["Sref_hi_pct"] - ok["Sref_lo_pct"]).abs() / (2 * ok["Sref_pct"])).mean())
                    if len(ok) else float("nan"))
    summary["SSERR_run"] = np.hypot(np.asarray(half, float), summary["SSERR"].to_numpy(float))
    return summary


def ss_uncertainty_at(calibration: pd.DataFrame):
    """A function (Q, P) -> the relative uncertainty of the supersaturation
    (ss_uncertainty) interpolated in the calibrated settings as the
    efficiency is, or None outside them or where no bounds were found."""
    table = ss_uncertainty(calibration)
    if not np.isfinite(table["SSERR_run"].to_numpy(float)).any():
        return lambda q, p: None
    return _eta_at(table, "SSERR_run")


def fit_activation(dp_nm, fraction, top=None):
    """Fits the activated fraction of one scan, f = top / (1 + exp(-(ln D -
    ln d50) / w)), by least squares in ln D (scipy). ``top`` fixed (e.g. 1)
    or fitted when None. Returns a dict: d50_nm, d50_err_nm (standard error
    from the fit's covariance), width (w, in ln D), width_err, top."""
    from scipy.optimize import curve_fit
    d = np.asarray(dp_nm, float)
    f = np.asarray(fraction, float)
    ok = np.isfinite(d) & np.isfinite(f) & (d > 0)
    d, f = d[ok], f[ok]
    if len(d) < (3 if top is not None else 4):
        raise ValueError("fit_activation: too few points of a scan")
    x = np.log(d)
    # start: the diameter where the fraction first passes half its top
    t0 = float(np.nanmax(f)) if top is None else float(top)
    above = np.nonzero(f >= 0.5 * t0)[0]
    x0 = x[above[0]] if len(above) else float(np.median(x))
    w0 = max((x.max() - x.min()) / 20.0, 1e-3)
    if top is None:
        def model(xx, lnd, w, tt):
            return tt / (1.0 + np.exp(-(xx - lnd) / w))
        p, cov = curve_fit(model, x, f, p0=[x0, w0, t0], maxfev=20000)
    else:
        def model(xx, lnd, w):
            return top / (1.0 + np.exp(-(xx - lnd) / w))
        p, cov = curve_fit(model, x, f, p0=[x0, w0], maxfev=20000)
    d50 = math.exp(p[0])
    err = math.sqrt(cov[0, 0]) if np.isfinite(cov[0, 0]) else float("nan")
    return {"d50_nm": d50, "d50_err_nm": d50 * err, "width": abs(p[1]),
            "width_err": math.sqrt(cov[1, 1]) if np.isfinite(cov[1, 1]) else float("nan"),
            "top": float(p[2]) if top is None else float(top)}


def activation_diameter(droplets: pd.DataFrame, dp_nm, cut_um=0.75) -> float:
    """The activation diameter (nm) of one growth run whose sections are
    monodisperse particles of the dry diameters ``dp_nm`` (ascending): the
    program's definition, from the run's droplets (read_droplets, one run).
    Each trajectory's critical dry diameter is where its outlet diameter
    crosses the cut, ln D interpolated linearly in ln(outlet diameter)
    between neighbouring sections; the trajectories, sorted by it, each
    stand for the middle of their share of the particles, and the diameter
    at the share 1/2 is interpolated in ln D between neighbours. NaN when
    fewer than half reach the cut at any size of the run."""
    dp = np.asarray(dp_nm, float)
    crit, weight = [], []
    for _, g in droplets.groupby("trajectory"):
        g = g.sort_values("section")
        dout = g["diameter_um"].to_numpy(float)
        n = g["number_cm3"].to_numpy(float)
        weight.append(n[0])
        k = np.nonzero(dout >= cut_um)[0]
        if not len(k):
            crit.append(math.inf)
        elif k[0] == 0:
            crit.append(dp[0])
        else:
            i = k[0]
            f = math.log(cut_um / dout[i - 1]) / math.log(dout[i] / dout[i - 1])
            crit.append(dp[i - 1] * (dp[i] / dp[i - 1]) ** min(max(f, 0.0), 1.0))
    keep = np.asarray(weight) > 0  # trajectories without particles have no share
    o = np.argsort(np.asarray(crit)[keep])
    c = np.asarray(crit)[keep][o]
    w = np.asarray(weight)[keep][o] / np.sum(weight)
    mid = np.cumsum(w) - 0.5 * w
    if mid[0] >= 0.5:
        return float(c[0])
    i = int(np.nonzero(mid >= 0.5)[0][0]) if (mid >= 0.5).any() else len(mid)
    if i >= len(mid) or not math.isfinite(c[i]):
        return float("nan")
    f = (0.5 - mid[i - 1]) / (mid[i] - mid[i - 1])
    return float(c[i - 1] * (c[i] / c[i - 1]) ** f)


# Calibration records from the instruments' own records ------------------

# The columns of a calibration record with the reference's droplets, as
# `ccnmodel calibrate` reads them.
RECORD_HEADER = ("RunID Q(L/min) P(mbar) SAR Tin(K) Tmin(K) Tmax(K) kappa kappa_err d50(nm) d50_err(nm) "
                 "Dd(nm) DAVGo(um) DAVGo_err(um)")
RECORD_COLUMNS = ["run", "Q_Lmin", "P_mbar", "SAR", "Tin_K", "Tmin_K", "Tmax_K", "kappa", "kappa_err", "d50_nm",
                  "d50_err_nm", "Dd_nm", "DAVGo_um", "DAVGo_err_um"]


def calibration_records(ccn, cpc, steps, kappa=0.61, kappa_err=0.02, settle_s=10, droplet_factor=2.2,
                        cut_um=0.75, edges_um=None) -> pd.DataFrame:
    """Calibration records from an activation scan as it is measured: a DMA
    stepping through dry sizes of the reference aerosol, a CPC counting the
    particles and the CCN counter counting those that activate.

    ``ccn``: the counter's 1 Hz record (read_ccnc: its bins, flows,
    pressure and temperatures); ``cpc``: the CPC's number concentration
    (cm-3), a Series indexed by time; ``steps``: the DMA's schedule, a
    DataFrame with ``start``, ``end`` (times) and ``dp_nm`` (the dry size
    held between them). The first ``settle_s`` seconds of each step are
    left out (the DMA's voltage and the counter's flow settling).

    Consecutive steps at one set supersaturation of the counter form a
    scan. Per scan: the activated fraction of each step (the counter's
    concentration above ``cut_um`` over the CPC's) fitted by
    fit_activation (d50 and its standard error); the step nearest
    ``droplet_factor`` times d50 (at least 1.5 times d50), whose mean droplet
    diameter the counter reports (the count-weighted midpoints of its bins
    at or above the cut) with that mean's standard error over its seconds;
    and the setting: flow Q = sample + sheath, SAR, pressure, inlet
    temperature, Tmin = T1 read and Tmax = T3 read (medians over the kept
    seconds). A scan without a step that far above d50 carries no droplets
    (NaN): write_calibration_file then writes its 11 values.

    Returns one row per scan, columns RECORD_COLUMNS; raises ValueError
    naming the scan where it cannot be fitted."""
    from .qc import bin_statistics
    from .readers import default_opc_edges_um
    steps = pd.DataFrame(steps)
    for c in ("start", "end", "dp_nm"):
        if c not in steps:
            raise ValueError(f"steps: no column {c!r} (start, end and dp_nm are needed)")
    need = ["q_sample_ccm", "q_sheath_ccm", "p_hPa", "t_inlet_C", "t1_read_C", "t3_read_C", "ss_set_pct"]
    lack = [c for c in need if c not in ccn]
    if lack:
        raise ValueError("the counter's record lacks " + ", ".join(lack))
    bins = [c for c in ccn.columns if c.startswith("bin_")]
    if not bins:
        raise ValueError("the counter's record has no bins (bin_01, ...)")
    edges = np.asarray(edges_um if edges_um is not None else ccn.attrs.get("bin_edges_um", default_opc_edges_um()),
                       float)
    cpc = pd.Series(cpc).sort_index()
    rows = []
    for _, s in steps.sort_values("start").iterrows():
        a = pd.Timestamp(s["start"]) + pd.Timedelta(seconds=settle_s)
        sec = ccn.loc[(ccn.index >= a) & (ccn.index <= pd.Timestamp(s["end"]))]
        part = cpc.loc[(cpc.index >= a) & (cpc.index <= pd.Timestamp(s["end"]))]
        if len(sec) < 2 or not len(part):
            continue  # a step too short to count: left out
        conc = sec[bins].to_numpy(float)
        if ccn.attrs.get("bin_unit", "counts_per_s") != "cm3":  # counts a second: per volume of sample
            conc = conc / (sec["q_sample_ccm"].to_numpy(float)[:, None] / 60.0)
        tot, mean, _ = bin_statistics(conc, edges, cut_um)
        ok = tot > 0
        rows.append({"dp_nm": float(s["dp_nm"]), "fraction": float(np.mean(tot)) / float(part.mean()),
                     "davg_um": float(np.average(mean[ok], weights=tot[ok])) if ok.any() else np.nan,
                     "davg_se_um": float(np.std(mean[ok], ddof=1) / math.sqrt(ok.sum())) if ok.sum() > 1
                     else np.nan,
                     **{c: float(np.median(sec[c].to_numpy(float))) for c in need}})
    if not rows:
        raise ValueError("no step of the DMA's schedule holds seconds of both records")
    st = pd.DataFrame(rows)
    # consecutive steps at one set supersaturation: one scan
    scan = (st["ss_set_pct"].round(3) != st["ss_set_pct"].round(3).shift()).cumsum()
    out = []
    for k, g in st.groupby(scan, sort=True):
        g = g.sort_values("dp_nm")
        try:
            fit = fit_activation(g["dp_nm"], g["fraction"])
        except (ValueError, RuntimeError) as e:
            raise ValueError(f"scan {k} (set SS {g['ss_set_pct'].iloc[0]:g} %): its activation cannot be "
                             f"fitted ({e})") from None
        d50 = fit["d50_nm"]
        far = g[g["dp_nm"] >= 1.5 * d50]
        drop = far.iloc[int(np.argmin(np.abs(np.log(far["dp_nm"] / (droplet_factor * d50)))))] if len(far) else None
        q_sample, q_sheath = g["q_sample_ccm"].median(), g["q_sheath_ccm"].median()
        out.append({"run": int(k), "Q_Lmin": (q_sample + q_sheath) / 1000.0, "P_mbar": g["p_hPa"].median(),
                    "SAR": q_sheath / q_sample, "Tin_K": g["t_inlet_C"].median() + 273.15,
                    "Tmin_K": g["t1_read_C"].median() + 273.15, "Tmax_K": g["t3_read_C"].median() + 273.15,
                    "kappa": float(kappa), "kappa_err": float(kappa_err), "d50_nm": d50,
                    "d50_err_nm": fit["d50_err_nm"],
                    "Dd_nm": float(drop["dp_nm"]) if drop is not None else np.nan,
                    "DAVGo_um": float(drop["davg_um"]) if drop is not None else np.nan,
                    "DAVGo_err_um": float(drop["davg_se_um"]) if drop is not None else np.nan})
    return pd.DataFrame(out, columns=RECORD_COLUMNS)


def write_calibration_file(records, path):
    """Writes calibration records (calibration_records) as the file that
    `ccnmodel calibrate` reads: its header, then one record a line, with the
    reference's droplets where a record has them."""
    from .campaign import _write_text_whole
    lines = [RECORD_HEADER]
    for _, r in pd.DataFrame(records).iterrows():
        v = [f"{int(r['run'])}"] + [f"{float(r[c]):.6g}" for c in RECORD_COLUMNS[1:11]]
        if all(np.isfinite(float(r[c])) for c in RECORD_COLUMNS[11:]):
            v += [f"{float(r[c]):.6g}" for c in RECORD_COLUMNS[11:]]
        lines.append(" ".join(v))
    _write_text_whole(path, "\n".join(lines) + "\n")
    return Path(path)
