"""The docs' runnable blocks run: the quick start's shell commands on the
example's data, then its Python and that of the README and the outputs page
on the campaign they made."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import EXE, ROOT


def blocks(page, lang):
    text = (ROOT / page).read_text(encoding="utf-8")
    return re.findall(rf"```{lang}\n(.*?)```", text, flags=re.S)


@pytest.fixture(scope="module")
def quick_start(tmp_path_factory):
    """The quick start's shell blocks, in a folder where build/ccnmodel is
    the program under test and examples/ the source tree's."""
    d = tmp_path_factory.mktemp("quick")
    (d / "build").mkdir()
    (d / "build" / "ccnmodel").symlink_to(EXE)
    (d / "examples").symlink_to(ROOT / "examples")
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), CCNMODEL_EXE=str(EXE))
    for block in blocks("docs/quick-start.md", "sh"):
        script = block.replace("python3 ", f"{sys.executable} ")
        p = subprocess.run(["bash", "-euc", script], cwd=d, env=env, capture_output=True, text=True,
                           stdin=subprocess.DEVNULL)
        assert p.returncode == 0, p.stdout[-2000:] + p.stderr[-2000:]
    return d


@pytest.mark.parametrize("page", ["docs/quick-start.md", "docs/outputs.md", "README.md"])
def test_the_python_of_the_pages_runs(quick_start, page):
    found = blocks(page, "python")
    assert found, f"{page} has no Python block"
    for block in found:
        p = subprocess.run([sys.executable, "-c", block], cwd=quick_start, capture_output=True, text=True,
                           env=dict(os.environ, PYTHONPATH=str(ROOT / "python"), CCNMODEL_EXE=str(EXE)))
        assert p.returncode == 0, f"{page}:\n{block}\n{p.stderr[-2000:]}"


def test_the_quick_start_made_a_campaign_with_bounds(quick_start):
    c = quick_start / "campaign"
    assert (c / "results.nc").is_file() and (c / "report.html").is_file()
    assert "ONESIDE=T" in (c / "GrowthModelInputs.dat").read_text()
    assert (c / "campaign.alb").is_file()
