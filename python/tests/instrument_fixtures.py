"""Fixtures of the instruments' tests: the counter's, the ARM stream's and the SMPS's files as the
instruments write them, and a counter record in memory."""
import numpy as np
import pandas as pd

from ccnmodel import instruments


NAMES = ["Time", "Current SS", "Temps Stabilized", "Delta T", "T1 Set", "T1 Read", "T2 Set", "T2 Read", "T3 Set",
         "T3 Read", "Nafion Set", "T Nafion", "Inlet Set", "T Inlet", "OPC Set", "T OPC", "T Sample", "Sample Flow",
         "Sheath Flow", "Sample Pressure", "Laser Current", "overflow", "Baseline Mon", "1st Stage Mon", "Bin #"] + [
    f"Bin {i}" for i in range(1, 21)] + ["CCN Number Conc", "Valve Set", "Alarm Code", "Alarm Sum"]
PER_COLUMN = NAMES[1:]  # the two-column counter doubles these


def ccnc_row(time, ss=0.3, stab=1, bins=None, alarm=0, q=(50.0, 450.0), t=(25.0, 27.0, 29.0), laser=85.0):
    bins = bins if bins is not None else [0] * 20
    vals = [ss, stab, t[2] - t[0], t[0], t[0], t[1], t[1], t[2], t[2], 20, 20, 25, 25.1, 31, 31, 24.5, q[0], q[1],
            1000.0, laser, 0, 0.1, 1.0, 2] + list(bins) + [sum(bins[1:]) / (q[0] / 60), 0, alarm, alarm]
    return [time] + vals


def ccnc_text(rows, date="03/04/26", names=NAMES, extra_header=("Version, 1.0",), trailing=True):
    lines = list(extra_header) + [f"Date, {date}", "Instrument, CCN-100"]
    pad = [f" {n:<12}" for n in names]
    lines.append(",".join(pad) + ("," if trailing else ""))
    lines.append("units line, skipped")
    for r in rows:
        cells = [r[0]] + [f"{v:>9}" for v in r[1:]]
        lines.append(",".join(cells) + ("," if trailing else ""))
    return "\r\n".join(lines) + "\r\n"


def write(tmp_path, name, text, encoding="latin-1"):
    p = tmp_path / name
    p.write_text(text, encoding=encoding)
    return p


def two_column_names():
    out = ["Time"]
    for n in PER_COLUMN:
        spell = {"1st Stage Mon": "1st Stage Mon."}.get(n, n)
        out += [f"{spell} A", f"{spell} B"]
    return out


def ccnc_lines(rows):
    return ccnc_text(rows).split("\r\n")




def arm_dataset(bounds=True, lack=(), unit_of=(), dn_shape=None):
    t = pd.date_range("2026-03-04 10:00", periods=4, freq="s")
    data = {
        "N_CCN": ("time", np.full(4, 100.0)), "N_CCN_dN": (("time", "droplet_size"), np.ones((4, 20))),
        "supersaturation_set_point": ("time", np.full(4, 0.4)), "T_read_TEC1": ("time", np.full(4, 298.15)),
        "T_read_TEC3": ("time", np.full(4, 30.0)), "Q_sample": ("time", np.full(4, 0.05)),
        "Q_sheath": ("time", np.full(4, 450.0)), "P_sample": ("time", np.full(4, 1000.0)),
        "temp_unstable": ("time", np.zeros(4)),
    }
    units = {"T_read_TEC1": "K", "T_read_TEC3": "degC", "Q_sample": "L/min", "Q_sheath": "cm^3/min",
             "P_sample": "hPa", "N_CCN": "cm-3", "N_CCN_dN": "cm-3"}
    units.update(dict(unit_of))
    if bounds:
        e = np.concatenate([[0.5, 0.75, 1.0], 1.5 + 0.5 * np.arange(18)]) * 1000  # nm
        data["droplet_size_bounds"] = (("droplet_size", "bound"), np.column_stack([e[:-1], e[1:]]))
    import xarray as xr
    ds = xr.Dataset({k: v for k, v in data.items() if k not in lack}, coords={"time": t})
    for k, u in units.items():
        if k in ds:
            ds[k].attrs["units"] = u
    return ds



MIDS = [10.0, 11.5, 13.3, 15.4]  # 16 channels per decade, rounded to 0.1 nm
DIST = [[100.0, 200.0, 300.0, 50.0], [0.0, 10.0, 20.0, 30.0]]


def smps_rows(sep, dec=".", total_label="Total Conc. (#/cm³)", form="classic", weight="Number", units="dw/dlogDp"):
    def num(x):
        return f"{x:g}".replace(".", dec)
    head = [f"Units{sep}{units}", f"Weight{sep}{weight}", f"Channels/Decade{sep}16",
            f"Multiple Charge Correction{sep}TRUE", ""]
    lead = ["Scan Number", "DateTime Sample Start"] if form == "new" else ["Sample #", "Date", "Start Time"]
    cols = lead + ["Sample Temp (C)", "Diameter Midpoint (nm)"] + [num(m) for m in MIDS] + [
        "Scan Up Time(s)", total_label]
    rows = []
    for k, d in enumerate(DIST):
        t = f"03/04/26 10:0{k}:00"
        first = [str(k + 1), t] if form == "new" else [str(k + 1), "03/04/26", f"10:0{k}:00"]
        total = sum(d) / 16 if "dlog" in units.lower() else sum(d)
        rows.append(first + [num(23.5), ""] + [num(v) for v in d] + ["120", num(total)])
    return head, cols, rows


def smps_text(sep, **kw):
    head, cols, rows = smps_rows(sep, **kw)
    return "\n".join(head + [sep.join(cols)] + [sep.join(r) for r in rows]) + "\n"


def smps_columns_text(sep, scans=2):
    head, cols, rows = smps_rows(sep)
    # (more scans: repeats of the first two, a minute apart)
    rows = [r[:2] + [f"10:{k:02d}:00"] + r[3:] for k, r in
            ((k, [str(k + 1)] + rows[k % 2][1:]) for k in range(scans))]
    table = [cols] + rows
    return "\n".join(head + [sep.join(r[i] for r in table) for i in range(len(cols))]) + "\n"


def v11_text(sep, units="dW/dlogDp", weight="Number", cube="\u00b3", status=("Normal Scan", "Normal Scan"),
             pad=3, crlf=True, dist=DIST, start=0, dataset=True):
    """The current software's export: key-value block (booleans lower
    case), the 'Particle Concentration by Midpoint' line, one header with
    the midpoints as column names, lines padded with delimiters."""
    head = [f"Instrument Name{sep}SMPS", f"Dataset Name{sep}2026 03 04 10_00" if dataset else "",
            f"Units{sep}{units}", f"Weight{sep}{weight}", f"Channels/Decade{sep}16",
            f"Multiple Charge Correction{sep}true", "", "Particle Concentration by Midpoint (nm)"]
    cols = ["Scan Number", "DateTime Sample Start", "Test Name", "Detector Status", "Classifier Errors",
            "Sample Flow (L/min)", "Lower Size (nm)", "Upper Size (nm)"] + [f"{m:g}" for m in MIDS] + [
        f"Total Concentration (#/cm{cube})", "Median (nm)"]
    rows = []
    for k, d in enumerate(dist):
        total = sum(d) / (16 if "dlog" in units.lower() else 1)
        rows.append([str(start + k + 1), f"03/04/2026 10:0{start + k}:00", "t", status[k], "Normal Scan", "0.3",
                     "9.5", "16.2"] + [f"{v:g}" for v in d] + [f"{total:g}", "12"])
    end = "\r\n" if crlf else "\n"
    return end.join(h + sep * pad for h in head + [sep.join(cols)] + [sep.join(r) for r in rows]) + end




def record(n=200, **changes):
    """A clean 1 Hz record of one stage (0.3 %), then one of 0.6 %; bins 1
    and 3 count 10 and 30 per second (midpoints 0.625 and 1.25 um)."""
    t = pd.Timestamp("2026-03-04 10:00") + pd.to_timedelta(np.arange(2 * n), unit="s")
    df = pd.DataFrame(index=pd.DatetimeIndex(t, name="time"))
    df["ss_set_pct"] = np.repeat([0.3, 0.6], n)
    df["temps_stabilized"] = 1.0
    for k in (1, 2, 3):
        df[f"t{k}_set_C"] = 25.0 + k
        df[f"t{k}_read_C"] = 25.0 + k
    df["t_inlet_C"] = 25.0
    df["q_sample_ccm"] = 50.0
    df["q_sheath_ccm"] = 500.0
    df["p_hPa"] = 1000.0
    df["laser_current_mA"] = 85.0
    df["alarm"] = 0.0
    for b in instruments.BIN_COLUMNS:
        df[b] = 0.0
    df["bin_01"] = 10.0
    df["bin_03"] = 30.0
    df.attrs["bin_unit"] = "counts_per_s"
    for col, (idx, v) in changes.items():
        df.iloc[idx, df.columns.get_loc(col)] = v
    return df




def smps_long(times, number=(0.0, 5.0, 7.0, 0.0, 3.0), mids=(20.0, 40.0, 80.0, 160.0, 320.0)):
    rows = []
    for k, t in enumerate(times):
        for m, n in zip(mids, number):
            rows.append((k + 1, pd.Timestamp(t), m / 1.1, m * 1.1, m, n * (k + 1)))
    return pd.DataFrame(rows, columns=["scan", "time", "lower_nm", "upper_nm", "mid_nm", "number_cm3"])
