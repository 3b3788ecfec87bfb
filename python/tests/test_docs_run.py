"""The docs' blocks run. Every fenced block of the README and the user pages
says what it is: `sh` and `python` blocks are what a user types, and run here
on the example's data (the quick start's first: its data and its campaign
are where the others run), unless a line `<!-- not run: why -->` above one
says why it cannot (a cluster's address, your own scans); `text` blocks are
formats, outputs and synopses."""
import os
import re
import subprocess
import sys

import pytest

from conftest import EXE, ROOT

FENCE = re.compile(r"(<!-- not run: [^>]+ -->\n)?```([a-z]*)\n(.*?)```", re.S)
USER_PAGES = [ROOT / "README.md"] + sorted(p for p in (ROOT / "docs").glob("*.md")
                                          if p.name not in ("developers.md", "validation.md"))


def blocks(page):
    """(language, code, why it is not run or None) of each fenced block."""
    text = page.read_text(encoding="utf-8")
    return [(m.group(2), m.group(3), m.group(1)) for m in FENCE.finditer(text)]


def run_block(folder, lang, code):
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), CCNMODEL_EXE=str(EXE),
               PATH=f"{folder / 'build'}{os.pathsep}{os.environ.get('PATH', '')}", MPLBACKEND="Agg")
    if lang == "sh":
        cmd = ["bash", "-euc", code.replace("python3 ", f"{sys.executable} ")]
    else:
        cmd = [sys.executable, "-c", code]
    return subprocess.run(cmd, cwd=folder, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def quick_start(tmp_path_factory):
    """The quick start's blocks run in a folder where build/ccnmodel is the
    program under test and examples/ the source tree's."""
    d = tmp_path_factory.mktemp("quick")
    (d / "build").mkdir()
    (d / "build" / "ccnmodel").symlink_to(EXE)
    (d / "examples").symlink_to(ROOT / "examples")
    (d / "work").mkdir()
    for lang, code, why in blocks(ROOT / "docs" / "quick-start.md"):
        if lang in ("sh", "python") and why is None:
            p = run_block(d, lang, code)
            assert p.returncode == 0, f"quick-start.md:\n{code}\n{p.stdout[-1500:]}{p.stderr[-1500:]}"
    return d


@pytest.mark.parametrize("page", [p for p in USER_PAGES if p.name != "quick-start.md"], ids=lambda p: p.name)
def test_the_blocks_of_the_pages_run(quick_start, page):
    for lang, code, why in blocks(page):
        assert lang in ("sh", "python", "text"), f"{page.name}: a block without its kind (sh, python or text):\n{code}"
        if lang == "text" or why is not None:
            continue
        p = run_block(quick_start, lang, code)
        assert p.returncode == 0, f"{page.name}:\n{code}\n{p.stdout[-1500:]}{p.stderr[-1500:]}"


def test_the_quick_start_made_a_campaign_with_bounds(quick_start):
    c = quick_start / "campaign"
    assert (c / "results.nc").is_file() and (c / "report.html").is_file()
    assert "ONESIDE=T" in (c / "GrowthModelInputs.dat").read_text()
    assert (c / "campaign.alb").is_file()
