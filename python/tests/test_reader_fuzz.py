"""The readers' contract under damaged files: the counter's CSV and the SMPS
export of the tests' fixtures, mutated at random (cells, bytes, lines,
units; seeds of this test's own). Every outcome is one of two: a refusal,
a ValueError that names the file; or a record whose stages are finite and
whose seconds add up (kept plus dropped for every reason). No other
exception, no NaN smuggled into a kept stage."""
import numpy as np
import pytest

import ccnmodel
from ccnmodel import instruments
from instrument_fixtures import ccnc_row, ccnc_text, smps_text

CELLS = ["", " ", "nan", "NaN", "inf", "-1", "-9999", "x", '"', '"1.0"', "\x00", "1e400", "0", "1,5", "10:00:61",
         "03/04/1889", "\t", ";", "ÿ"]


def mutate(text: str, rng: np.random.Generator) -> str:
    """One random damage of a text file."""
    lines = text.split("\n")
    kind = rng.integers(7)
    i = int(rng.integers(len(lines)))
    if kind == 0:  # a cell replaced
        for sep in (",", "\t"):
            cells = lines[i].split(sep)
            if len(cells) > 1:
                cells[int(rng.integers(len(cells)))] = str(rng.choice(CELLS))
                lines[i] = sep.join(cells)
                break
    elif kind == 1:  # a line dropped
        del lines[i]
    elif kind == 2:  # a line repeated
        lines.insert(i, lines[i])
    elif kind == 3:  # two lines swapped
        j = int(rng.integers(len(lines)))
        lines[i], lines[j] = lines[j], lines[i]
    elif kind == 4:  # cut short
        return text[:int(rng.integers(len(text)))]
    elif kind == 5:  # a byte changed
        k = int(rng.integers(len(text)))
        return text[:k] + chr(int(rng.integers(256))) + text[k + 1:]
    else:  # a unit or a name changed
        lines[i] = lines[i].replace("Sample Flow", "Sample Flux").replace("dw/dlogDp", "dw/dlogDp/cm2")
    return "\n".join(lines)


def counter_text():
    rows = [ccnc_row(f"10:{m:02d}:{s:02d}", ss=0.3 if m < 3 else 0.6, bins=[0, 5, 7] + [1] * 17)
            for m in range(6) for s in range(0, 60, 5)]
    return ccnc_text(rows)


def check_counter(path):
    try:
        df = ccnmodel.read_ccnc(path)
        st = ccnmodel.stages(df, settle_s=10, min_seconds=1)
    except ValueError as e:
        assert path.name in str(e), str(e)
        return "refused"
    dropped = st[[f"dropped_{n}" for n in instruments.CHECKS]].sum(axis=1)
    assert (st["seconds_kept"] + dropped == st["seconds"]).all()
    assert st["seconds"].sum() == len(df)
    kept = st[st["seconds_kept"] > 0]
    assert np.isfinite(kept["ccn_cm3"]).all(), kept["ccn_cm3"]
    with_droplets = kept[kept["ccn_cm3"] > 0]
    assert np.isfinite(with_droplets["davg_um"]).all() and np.isfinite(with_droplets["sig_um"]).all()
    return "accepted"


def check_smps(path):
    try:
        df = ccnmodel.read_smps(path)
    except ValueError as e:
        assert path.name in str(e), str(e)
        return "refused"
    assert np.isfinite(df["number_cm3"]).all() and (df["number_cm3"] >= 0).all()
    assert (df["upper_nm"] > df["lower_nm"]).all() and df["time"].notna().all()
    return "accepted"


@pytest.mark.parametrize("kind, seed", [("counter", 5401), ("smps", 5402)])
def test_damaged_files_are_refused_by_name_or_read_whole(tmp_path, kind, seed):
    rng = np.random.default_rng(seed)
    base = counter_text() if kind == "counter" else smps_text("\t")
    check = check_counter if kind == "counter" else check_smps
    outcomes = {"refused": 0, "accepted": 0}
    for n in range(150):
        text = base
        for _ in range(int(rng.integers(1, 4))):
            text = mutate(text, rng)
        path = tmp_path / f"{kind}{n}.{'csv' if kind == 'counter' else 'txt'}"
        path.write_bytes(text.encode("latin-1", errors="replace"))
        outcomes[check(path)] += 1
    # both outcomes occur often: the mutations are neither all harmless nor all fatal
    assert outcomes["refused"] >= 15 and outcomes["accepted"] >= 15, outcomes
