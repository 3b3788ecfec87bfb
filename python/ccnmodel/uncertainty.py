"""The budget's per-run relative uncertainties of a campaign, each with its source."""
from __future__ import annotations

import numpy as np
import pandas as pd


# Defaults of the budget's uncertainties (relative, one standard deviation
# unless said), each with where it comes from; every one can be overridden
# on the command line.
# The counter's sizing uncertainty (um): the programme's instrument handbook
# gives about +-0.25 um for the counter's optical sizing.
COUNTER_SIZING_UM = 0.25
# The supersaturation without a calibration: at least what a calibration's
# own errors leave (2 % in d50 and +-0.05 in kappa of ammonium sulphate move
# the efficiency, and the supersaturation with it, by -6.3 % to +7.2 %).
SS_UNCALIBRATED = 0.07
# Flow and pressure: the meters' accuracy (assumed: what a routine check
# against a reference meter holds), combined with the stage's own variation.
FLOW_ACCURACY = 0.02
PRESSURE_ACCURACY = 0.01
# Dry diameters: the sizing check of mobility spectrometers against PSL
# spheres accepts +-3 % (Wiedensohler et al., 2012, AMT 5, 657-685).
DP_SIZING = 0.03
# Kappa: ammonium sulphate's kappa from CCN activation (0.61) and from
# hygroscopic growth (0.53) differ by 13 % (Petters and Kreidenweis, 2007,
# ACP 7, 1961-1971): a pure salt's kappa is not known better than +-10 %.
KAPPA_REL = 0.1

UNC_KEYS = ["DAVGERR", "SSERR", "QERR", "PERR", "DPERR", "KAPERR"]


def stage_davg_uncertainty(runs, sizing_um=COUNTER_SIZING_UM) -> np.ndarray:
    """Each run's relative uncertainty of the observed mean diameter: the
    stage's standard error combined with the counter's sizing uncertainty,
    sqrt(se^2 + sizing^2) / DAVGo."""
    se = runs["DAVGo_se_um"].to_numpy(float) if "DAVGo_se_um" in runs else np.zeros(len(runs))
    return np.sqrt(np.nan_to_num(se) ** 2 + sizing_um ** 2) / runs["DAVGo_um"].to_numpy(float)


def campaign_uncertainties(runs, calibration=None, sizing_um=None, ss_err=None,
                           flow_accuracy=FLOW_ACCURACY, pressure_accuracy=PRESSURE_ACCURACY, dp_err=DP_SIZING,
                           kappa_err=KAPPA_REL) -> pd.DataFrame:
    """Each run's relative uncertainties of the budget (columns run and
    DAVGERR SSERR QERR PERR DPERR KAPERR), ``attrs["sources"]`` saying
    where each comes from:

    - DAVGERR: the stage's standard error with the counter's sizing:
      ``sizing_um`` when given; else, with a calibration that carries the
      reference aerosol's droplets, its sizing scale's relative uncertainty
      (GERR) at the run's flow rate and pressure times DAVGo; else
      COUNTER_SIZING_UM;
    - SSERR: ``ss_err`` when given; else with a calibration
      (read_calibration) its bounds and scatter at the run's flow rate and
      pressure (calibration.ss_uncertainty), else SS_UNCALIBRATED;
    - QERR, PERR: the stage's standard deviation over its kept window
      (Q_sd_Lmin, P_sd_mbar of to_runs) relative to the mean, combined with
      the meter's accuracy;
    - DPERR, KAPERR: one value for every run.

    A value that is not finite or not below 1 (a stage too unsteady) is
    NaN: that run keeps the options' value."""
    n = len(runs)
    col = lambda c: runs[c].to_numpy(float) if c in runs else np.zeros(n)  # noqa: E731
    out = pd.DataFrame({"run": runs["run"].to_numpy(int)})
    from .calibration import sizing_scale_at
    scale_at = sizing_scale_at(calibration) if calibration is not None and sizing_um is None else None
    if scale_at is not None:
        # the calibrated scale's uncertainty is relative: g D is known to GERR
        gerr = [scale_at(float(q), float(p)) for q, p in zip(col("Q_Lmin"), col("P_mbar"))]
        davg = col("DAVGo_um")
        sizing = np.array([COUNTER_SIZING_UM if x is None else x[1] * d for x, d in zip(gerr, davg)])
        se = np.nan_to_num(col("DAVGo_se_um"))
        out["DAVGERR"] = np.sqrt(se ** 2 + sizing ** 2) / davg
        src = {"DAVGERR": "the stage's standard error of the mean diameter with the calibrated sizing scale's "
                          "uncertainty (GERR of the calibration's reference droplets, at the run's flow rate and "
                          "pressure)"
                          + (f"; {COUNTER_SIZING_UM:g} um where the calibration has no scale" if None in gerr
                             else "")}
    else:
        sizing = COUNTER_SIZING_UM if sizing_um is None else sizing_um
        out["DAVGERR"] = stage_davg_uncertainty(runs, sizing)
        src = {"DAVGERR": f"the stage's standard error of the mean diameter with the counter's sizing uncertainty, "
                          f"{sizing:g} um"
                          + (" (the programme's instrument handbook: about +-0.25 um)" if sizing_um is None
                             else " (--sizing-um)")}
    if ss_err is not None:
        out["SSERR"] = float(ss_err)
        src["SSERR"] = f"{ss_err:g} for every run (--ss-err)"
    elif calibration is not None:
        from .calibration import ss_uncertainty_at
        at = ss_uncertainty_at(calibration)
        v = [at(float(q), float(p)) for q, p in zip(col("Q_Lmin"), col("P_mbar"))]
        out["SSERR"] = [SS_UNCALIBRATED if x is None else x for x in v]
        src["SSERR"] = ("the calibration's bounds of the supersaturation (its errors of d50 and kappa) with its "
                        "scatter, at the run's flow rate and pressure"
                        + (f"; {SS_UNCALIBRATED:g} where the calibration found no bounds" if None in v else ""))
    else:
        out["SSERR"] = SS_UNCALIBRATED
        src["SSERR"] = (f"{SS_UNCALIBRATED:g}: no calibration given (--calibration); what a calibration's own errors "
                        "leave (2 % in d50 and +-0.05 in kappa move the supersaturation by -6.3 % to +7.2 %, "
                        "docs/calibration.md), which an uncalibrated set point does not better")
    with np.errstate(divide="ignore", invalid="ignore"):
        out["QERR"] = np.hypot(np.nan_to_num(col("Q_sd_Lmin")) / col("Q_Lmin"), flow_accuracy)
        out["PERR"] = np.hypot(np.nan_to_num(col("P_sd_mbar")) / col("P_mbar"), pressure_accuracy)
    src["QERR"] = (f"the stage's standard deviation of the total flow over its kept window with a flow accuracy of "
                   f"{flow_accuracy:g}" + (" (assumed: what a routine check against a reference flow meter holds; "
                                           "--flow-accuracy)" if flow_accuracy == FLOW_ACCURACY else ""))
    src["PERR"] = (f"the stage's standard deviation of the pressure over its kept window with a sensor accuracy of "
                   f"{pressure_accuracy:g}" + (" (assumed: what a check against a reference barometer holds; "
                                               "--pressure-accuracy)" if pressure_accuracy == PRESSURE_ACCURACY
                                              else ""))
    out["DPERR"] = float(dp_err)
    src["DPERR"] = f"{dp_err:g}" + (": the sizing check of mobility spectrometers against PSL spheres accepts +-3 % "
                                    "(Wiedensohler et al., 2012, Atmos. Meas. Tech. 5, 657-685)"
                                    if dp_err == DP_SIZING else " (--dp-err)")
    out["KAPERR"] = float(kappa_err)
    src["KAPERR"] = f"{kappa_err:g}" + (": ammonium sulphate's kappa from CCN activation (0.61) and from hygroscopic "
                                        "growth (0.53) differ by 13 % (Petters and Kreidenweis, 2007, Atmos. Chem. "
                                        "Phys. 7, 1961-1971); an assumed ambient kappa is less certain (--kappa-err)"
                                        if kappa_err == KAPPA_REL else " (--kappa-err)")
    for k in UNC_KEYS:
        v = out[k].to_numpy(float)
        out[k] = np.where(np.isfinite(v) & (v >= 0) & (v < 1), v, np.nan)
    out.attrs["sources"] = src
    return out


def unc_text(unc: pd.DataFrame) -> str:
    """The side file the program reads beside the run file (PREFIX.unc): a
    header, then per run its number and six relative uncertainties, '-'
    where the options' value holds."""
    lines = ["RunID " + " ".join(UNC_KEYS)]
    for _, r in unc.iterrows():
        lines.append(f"{int(r['run'])} " + " ".join("-" if not np.isfinite(r[k]) else f"{r[k]:.6g}"
                                                    for k in UNC_KEYS))
    return "\n".join(lines) + "\n"
