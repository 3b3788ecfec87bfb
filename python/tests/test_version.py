"""One version number: VERSION is what the program, the Python package, the
citation file and the changelog say."""
import re
import subprocess

import ccnmodel
from conftest import EXE, ROOT


def test_every_place_tells_the_version_of_the_version_file():
    version = (ROOT / "VERSION").read_text().strip()
    assert re.fullmatch(r"\d+\.\d+\.\d+", version)
    out = subprocess.run([str(EXE), "--version"], capture_output=True, text=True, check=True).stdout
    assert out.split()[:2] == ["ccnmodel", version]
    assert ccnmodel.__version__ == version
    cff = (ROOT / "CITATION.cff").read_text()
    assert re.search(r'^version: "([^"]+)"$', cff, re.M).group(1) == version
    changelog = (ROOT / "CHANGELOG.md").read_text()
    assert re.search(r"^## (\S+)", changelog, re.M).group(1) == version


def test_command_line_page_holds_the_programs_help_text():
    readme = (ROOT / "docs" / "command-line.md").read_text()
    section = readme.split("`ccnmodel --help` prints:\n\n```text\n", 1)[1].split("```", 1)[0]
    out = subprocess.run([str(EXE), "--help"], capture_output=True, text=True, check=True).stdout
    assert section == out
