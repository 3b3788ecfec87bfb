"""The instruments' command line: its checks of flags and files, and the run file it writes or not."""
import pytest

import ccnmodel
from ccnmodel import instruments
from instrument_fixtures import ccnc_row, ccnc_text, smps_text, write


@pytest.mark.parametrize("text, message", [
    ("", r"b\.txt: 0 bin limits; a bin needs two"),
    ("0.5 0.75 nan 1.5\n", r"b\.txt: every bin limit must be a finite size above 0"),
    ("0 0.75 1.0\n", r"b\.txt: every bin limit must be a finite size above 0"),
    ("-1 0.75 1.0\n", r"b\.txt: every bin limit must be a finite size above 0"),
    ("10 5 2 1\n", r"b\.txt: the bin limits must increase: 10 is followed by 5"),
    ("0.5 0.75 x\n", r"b\.txt: a bin limit is not a number: 'x'"),
])
def test_bin_limit_files_are_checked_and_named(tmp_path, capsys, text, message):
    f = write(tmp_path, "b.txt", text)
    with pytest.raises(ValueError, match=message):
        ccnmodel.read_opc_edges_um(f)
    # the command line says it in one line, naming the file, before it reads the data
    assert instruments.main(["x.csv", "--smps", "s.txt", "--kappa", "0.6", "--bins", str(f),
                             "-o", str(tmp_path / "r.inp")]) == 1
    err = capsys.readouterr().err
    assert err.startswith("error: ") and "b.txt" in err and err.count("\n") == 1, err


@pytest.mark.parametrize("args, message", [
    (["--kappa", "-1"], "--kappa -1: a hygroscopicity above 0"), (["--kappa", "nan"], "--kappa nan"),
    (["--kappa", "0.6", "--max-sections", "0"], "--max-sections 0: at least 1"),
    (["--kappa", "0.6", "--run", "--no-budget", "--dp-err", "0.05"], "--dp-err: go with the budget"),
    (["--kappa", "0.6", "--dp-err", "0.05"], "--dp-err: go with the budget"),
    (["--kappa", "0.6", "--run", "--budget", "--no-budget"], "--budget and --no-budget: one or the other"),
    (["--kappa", "0.6", "--no-budget"], "--no-budget goes with --run"),
    (["--kappa", "0.6", "--run", "--budget", "--ss-err", "1.5"], "--ss-err 1.5: a relative uncertainty in [0, 1)"),
    (["--kappa", "0.6", "--run", "--budget", "--kappa-err", "nan"], "--kappa-err nan"),
    (["--kappa", "0.6", "--settle", "nan"], "--settle nan: seconds, 0 or more"),
    (["--kappa", "0.6", "--settle", "-5"], "--settle -5: seconds, 0 or more"),
    (["--kappa", "0.6", "--cut", "-1"], "--cut -1: a diameter above 0"),
    (["--kappa", "0.6", "--cut", "nan"], "--cut nan: a diameter above 0"),
    (["--kappa", "0.6", "--resume"], "--force and --resume go with --run"),
    (["--kappa", "0.6", "--chunk-runs", "2"], "--chunk-runs, --scheduler"),
    (["--kappa", "0.6", "--run", "--chunk-runs", "0"], "--shards, --threads and --chunk-runs: at least 1")])
def test_command_line_refuses_bad_values_without_a_traceback(tmp_path, capsys, args, message):
    out = tmp_path / "c.inp"
    with pytest.raises(SystemExit) as e:
        instruments.main(["x.csv", "--smps", "s.txt", "-o", str(out)] + args)
    assert e.value.code == 2 and message in capsys.readouterr().err and not out.exists()




def test_command_line_writes_the_run_file_or_nothing(tmp_path, capsys):
    rows = [ccnc_row(f"10:{m:02d}:{s:02d}", bins=[0, 0, 30] + [0] * 17) for m in range(4) for s in range(60)]
    ccn = write(tmp_path, "CCN 100 data.csv", ccnc_text(rows))
    smps = write(tmp_path, "s.txt", smps_text("\t"))
    out = tmp_path / "c.inp"
    assert instruments.main([str(ccn), "--smps", str(smps), "--kappa", "0.6", "-o", str(out)]) == 0
    text = capsys.readouterr().out
    assert "240 seconds in 1 stages, 180 kept" in text and f"1 runs written to {out}" in text
    # both files' dates (03/04/26) could be either order: read month-first, and said
    assert "s.txt: the dates' order cannot be told from the file; read as mdy" in text
    assert "the counter's dates' order cannot be told from its files; read as mdy" in text
    # the one scan inside the kept window (10:01:00-10:03:59), its empty first bin dropped
    assert out.read_text().splitlines()[2].startswith("1 0.5 1000.0 0.3 9.0 298.25 298.15 1 3 3 0.6 0.625 1.25 "
                                                      "1.875 11.5 13.3 15.4 ")
    # the counter's own bin limits (um): the 30 counts of bin 3 at 2.0-4.0 um
    bins = write(tmp_path, "bins.txt", "\n".join(str(x) for x in [0.5, 1.0, 2.0, 4.0] + list(range(5, 22))) + "\n")
    assert instruments.main([str(ccn), "--smps", str(smps), "--kappa", "0.6", "--bins", str(bins), "-o", str(out)]) == 0
    assert out.read_text().splitlines()[2].split()[-3:-1] == ["36.0", "3.0"]
    capsys.readouterr()
    bad = write(tmp_path, "bad.csv", ccnc_text(rows[:3] + [ccnc_row("10:00:0x")]))
    out2 = tmp_path / "d.inp"
    assert instruments.main([str(bad), "--smps", str(smps), "--kappa", "0.6", "-o", str(out2)]) == 1
    assert "bad.csv, line 9: not a time" in capsys.readouterr().err and not out2.exists()


def test_an_arm_folder_with_a_readme_is_read_as_arm_streams(tmp_path, capsys):
    from instrument_fixtures import arm_dataset
    (tmp_path / "arm").mkdir()
    arm_dataset().to_netcdf(tmp_path / "arm" / "a.nc")
    (tmp_path / "arm" / "README.txt").write_text("ARM CCN stream\n")
    status = instruments.main([str(tmp_path / "arm"), "--smps", str(tmp_path / "none.txt"), "--kappa", "0.6",
                               "-o", str(tmp_path / "r.inp")])
    err = capsys.readouterr().err
    # (read as ARM: it goes on to the SMPS file, which is missing)
    assert status == 1 and "none.txt" in err and "without files of" not in err, err
