#!/usr/bin/env python3
"""Makes an hour of the CCN counter's 1 Hz record (two hourly files) and an
SMPS export, as the instruments write them, from this program in growth
mode at known alphas.

The counter steps through supersaturation stages of ten minutes. Each stage
starts with its temperatures settling (Temps Stabilized 0, T read away from
T set); a few seconds raise an alarm, a few have a flow upset. The SMPS
scans every five minutes a lognormal aerosol with a slow drift. The
droplets of each stage are a growth run on the stage's averaged SMPS scans
(the same import that reads the files back builds those runs), seen
through the counter's bins with its sizing response (OPCFIT=T); the counts
per second are Poisson draws around that spectrum times the sample flow.

With --eta E the column's wall sees E times the set temperature difference
(WALLEFF=E: the stages' set supersaturations are then not what the column
makes, and only a calibration tells it), and with --scale G the counter
reports G times each droplet's diameter (OPCSCALE=G), as an uncalibrated
instrument would.

Usage: make_instrument_data.py [EXE] [--grid NI NJ] [--out DIR] [--eta E] [--scale G]
Writes DIR/CCN 100 data 260315090000.csv, ...100000.csv, DIR/smps.txt and
DIR/truth.csv (stage, set supersaturation, alpha).
"""
import argparse
import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parents[1] / "python"))
import ccnmodel  # noqa: E402
from ccnmodel import instruments  # noqa: E402

DAY = pd.Timestamp("2026-03-15")
START = DAY + pd.Timedelta(hours=9, minutes=30)
STAGE_S = 600
# set supersaturation (%) and the alpha that makes the stage's droplets
STAGES = [(0.2, 0.05), (0.3, 0.1), (0.4, 0.2), (0.6, 0.05), (0.8, 0.1), (1.0, 0.2)]
KAPPA = 0.6
Q_SAMPLE, Q_SHEATH, P_HPA = 50.0, 450.0, 1000.0  # cm3/min, hPa
T1, T_INLET = 25.0, 25.0  # degC
SETTLE_S = 75  # seconds of each stage with temperatures still moving
CPD = 32  # SMPS channels per decade
MAX_SECTIONS = 16
OPTIONS = dict(FASTGRW=True, SAVEOPC=True, OPCFIT=True)

CCNC_HEADER = ("Time, Current SS , Temps Stabilized, Delta T , T1 Set , T1 Read , T2 Set , T2 Read , T3 Set , "
               "T3 Read , Nafion Set , T Nafion , Inlet Set , T Inlet , OPC Set , T OPC , T Sample , "
               "Sample Flow , Sheath Flow , Sample Pressure , Laser Current , overflow , Baseline Mon , "
               "1st Stage Mon , Bin # , " + " , ".join(f"Bin {i}" for i in range(1, 21))
               + " , CCN Number Conc , Valve Set , Alarm Code , Alarm Sum ,")


def delta_t(ss):
    """The counter's column temperature difference for a set supersaturation."""
    return 2.0 + 9.0 * ss


def record(rng):
    """The 1 Hz record without counts: one row a second."""
    n = STAGE_S * len(STAGES)
    t = START + pd.to_timedelta(np.arange(n), unit="s")
    stage = np.arange(n) // STAGE_S
    into = np.arange(n) % STAGE_S
    ss = np.array([STAGES[s][0] for s in stage])
    dt = delta_t(ss)
    settling = into < SETTLE_S
    # the read temperatures approach the new set point
    lag = np.where(settling, 1.5 * np.exp(-into / 15.0), 0.0)
    df = pd.DataFrame(index=pd.DatetimeIndex(t, name="time"))
    df["ss_set_pct"] = ss
    df["temps_stabilized"] = (~settling).astype(float)
    df["delta_t_C"] = dt
    for k, frac in ((1, 0.0), (2, 0.5), (3, 1.0)):
        df[f"t{k}_set_C"] = T1 + frac * dt
        df[f"t{k}_read_C"] = T1 + frac * dt - frac * lag + rng.normal(0, 0.01, n)
    df["t_inlet_C"] = T_INLET + rng.normal(0, 0.02, n)
    df["q_sample_ccm"] = Q_SAMPLE + rng.normal(0, 0.2, n)
    df["q_sheath_ccm"] = Q_SHEATH + rng.normal(0, 1.0, n)
    df["p_hPa"] = P_HPA + rng.normal(0, 0.3, n)
    df["laser_current_mA"] = 85.0 + rng.normal(0, 0.5, n)
    df["alarm"] = 0.0
    # a few alarm seconds and one flow upset, all after settling
    for s in range(len(STAGES)):
        alarms = s * STAGE_S + rng.choice(np.arange(SETTLE_S + 30, STAGE_S), 3, replace=False)
        df.iloc[alarms, df.columns.get_loc("alarm")] = 4.0
    upset = slice(2 * STAGE_S + 300, 2 * STAGE_S + 310)
    df.iloc[upset, df.columns.get_loc("q_sample_ccm")] = 35.0  # sheath-to-sample ratio 12.9
    return df


def smps_scans(rng):
    """Scans every five minutes from 09:25 to 10:35: number per bin."""
    mids = np.round(10 ** (np.arange(1.0 + 0.5 / CPD, np.log10(600.0), 1.0 / CPD)), 1)
    starts = [START - pd.Timedelta(minutes=5) + pd.Timedelta(minutes=5 * i) for i in range(15)]
    scans = []
    for i, _ in enumerate(starts):
        n_tot = 1800.0 * (1 + 0.05 * np.sin(i / 3.0))
        dg, sg = 70.0 * (1 + 0.03 * np.cos(i / 4.0)), 1.7
        dndlog = n_tot / (np.sqrt(2 * np.pi) * np.log10(sg)) * np.exp(
            -0.5 * (np.log10(mids / dg) / np.log10(sg)) ** 2)
        scans.append(dndlog)
    return starts, mids, np.array(scans)


def write_smps(path, starts, mids, dndlog):
    """The maker's export in row orientation: tab separated, Latin-1."""
    head = ["Sample File\tsmps_20260315.S80", "Classifier Model\t3082", "DMA Model\t3081",
            "Multiple Charge Correction\tTRUE", "Diffusion Correction\tTRUE", "Units\tdw/dlogDp", "Weight\tNumber",
            f"Channels/Decade\t{CPD}", ""]
    cols = ["Sample #", "Date", "Start Time", "Sample Temp (C)", "Sample Pressure (kPa)", "Mean Free Path (m)",
            "Diameter Midpoint (nm)"] + [f"{m:.1f}" for m in mids] + [
        "Scan Time (s)", "Retrace Time (s)", "Scan Resolution (Hz)", "Total Conc. (#/cm³)"]
    rows = []
    dlog = 1.0 / CPD
    for i, (t, d) in enumerate(zip(starts, dndlog)):
        total = float(np.sum(d) * dlog)
        rows.append("\t".join([str(i + 1), t.strftime("%m/%d/%y"), t.strftime("%H:%M:%S"), "23.1", "101.3",
                               "6.7e-08", ""] + [f"{v:.6g}" for v in d] + ["120", "15", "10", f"{total:.6g}"]))
    Path(path).write_text("\n".join(head + ["\t".join(cols)] + rows) + "\n", encoding="latin-1")


def write_ccnc(folder, df, counts):
    """The counter's hourly files, named by their first second."""
    bins = [f"bin_{i:02d}" for i in range(1, 21)]
    df = df.copy()
    for j, b in enumerate(bins):
        df[b] = counts[:, j]
    edges = ccnmodel.default_opc_edges_um()
    tot = counts[:, 1:].sum(axis=1)  # bin 2 on (0.75 um) counted as CCN
    df["ccn_cm3"] = tot / (df["q_sample_ccm"] / 60.0)
    assert len(edges) == 21
    files = []
    for _, part in df.groupby(df.index.floor("h")):  # one file an hour
        lo = part.index[0]
        name = Path(folder) / f"CCN 100 data {lo.strftime('%y%m%d%H%M%S')}.csv"
        lines = ["Version, 1.00", f"Date, {lo.strftime('%m/%d/%y')}", "Instrument, CCN-100 (synthetic)",
                 "Start Time, " + lo.strftime("%H:%M:%S"), CCNC_HEADER,
                 "hh:mm:ss, %, -, C, C, C, C, C, C, C, C, C, C, C, C, C, C, ccm, ccm, mb, mA"]
        for t, r in part.iterrows():
            v = [t.strftime("%H:%M:%S"), f"{r.ss_set_pct:8.2f}", f"{r.temps_stabilized:2.0f}", f"{r.delta_t_C:7.2f}"]
            for k in (1, 2, 3):
                v += [f"{r[f't{k}_set_C']:7.2f}", f"{r[f't{k}_read_C']:7.2f}"]
            v += [f"{20.0:7.2f}", f"{20.1:7.2f}", f"{T_INLET:7.2f}", f"{r.t_inlet_C:7.2f}", f"{r.t3_set_C + 2:7.2f}",
                  f"{r.t3_set_C + 2:7.2f}", f"{24.5:7.2f}", f"{r.q_sample_ccm:8.2f}", f"{r.q_sheath_ccm:8.2f}",
                  f"{r.p_hPa:8.1f}", f"{r.laser_current_mA:7.1f}", f"{0:3d}", f"{0.12:6.2f}", f"{1.05:6.2f}",
                  f"{2:3d}"]
            v += [f"{int(r[b]):7d}" for b in bins]
            v += [f"{r.ccn_cm3:9.2f}", f"{0:2d}", f"{int(r.alarm):3d}", f"{int(r.alarm):3d}"]
            lines.append(",".join(v) + ",")
        name.write_text("\r\n".join(lines) + "\r\n", encoding="latin-1")
        files.append(name)
    return files


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("exe", nargs="?", default=None, help="the ccnmodel executable")
    ap.add_argument("--grid", nargs=2, type=int, default=None, help="grid of the growth runs (default: settings.inp)")
    ap.add_argument("--out", default=str(here / "data"))
    ap.add_argument("--seed", type=int, default=20260315)
    ap.add_argument("--eta", type=float, default=None, help="the wall's thermal efficiency (default: none, runs by SS)")
    ap.add_argument("--scale", type=float, default=None, help="the counter's sizing scale (default 1)")
    a = ap.parse_args(argv)
    rng = np.random.default_rng(a.seed)
    out = Path(a.out)
    out.mkdir(parents=True, exist_ok=True)
    df = record(rng)
    starts, mids, dndlog = smps_scans(rng)
    write_smps(out / "smps.txt", starts, mids, dndlog)
    # the stages' growth runs, built by the import itself
    st = instruments.stages(df.assign(**{b: 0.0 for b in instruments.BIN_COLUMNS}))
    alphas = [STAGES[int((s.start - START) / pd.Timedelta(seconds=STAGE_S))][1] for s in st.itertuples()]
    runs = instruments.to_runs(st, ccnmodel.read_smps(out / "smps.txt"), KAPPA, mode="growth", alpha=alphas,
                               max_sections=MAX_SECTIONS)
    assert len(runs) == len(STAGES), runs.attrs["refused"]
    options = dict(OPTIONS)
    if a.eta is not None:
        # the column's own: the hot end read, of which the wall sees eta
        runs = runs.drop(columns="So_pct").assign(
            Tmax_K=[float(s.t3_read_C) + 273.15 for s in st.itertuples()])
        options["WALLEFF"] = a.eta
    if a.scale is not None:
        options["OPCSCALE"] = a.scale
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        if a.grid:
            ccnmodel.write_settings(work, grid=tuple(a.grid))
        else:
            shutil.copy(here / "settings.inp", work)
        ccnmodel.write_options(work, **options)
        ccnmodel.write_runs(runs, work / "truth.ion")
        res = ccnmodel.run(work / "truth.ion", executable=a.exe, progress=False)
    opc = res.opc.pivot(index="run", columns="bin", values="number_cm3")
    # Poisson counts a second around the spectrum times the sample flow
    stage_of = ((df.index - START) / pd.Timedelta(seconds=STAGE_S)).astype(int)
    rate = opc.to_numpy()[stage_of] * (df["q_sample_ccm"].to_numpy()[:, None] / 60.0)
    settling = df["temps_stabilized"].to_numpy() == 0
    rate[settling] *= np.linspace(0.2, 1.0, SETTLE_S)[(np.arange(len(df)) % STAGE_S)[settling], None]
    counts = rng.poisson(rate)
    files = write_ccnc(out, df, counts)
    pd.DataFrame({"stage": range(1, len(STAGES) + 1), "ss_set_pct": [s for s, _ in STAGES],
                  "alpha": [a_ for _, a_ in STAGES], "davg_um": res.results["DAVG_um"].to_numpy()}).to_csv(
        out / "truth.csv", index=False)
    for f in files + [out / "smps.txt", out / "truth.csv"]:
        print(f"wrote {f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
