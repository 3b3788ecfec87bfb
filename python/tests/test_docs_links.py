"""Every relative link and anchor of the README and the pages in docs/
resolves: the file exists and, where a #fragment is given, the target page
has a heading whose anchor (as Markdown renderers derive it) is that one."""
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


def slug(heading):
    """GitHub's anchor of a heading: lower case, punctuation dropped, blanks to hyphens."""
    s = heading.strip().lower()
    s = re.sub(r"[^\w\- ]", "", s)
    return s.replace(" ", "-")


def anchors(page):
    seen, out = {}, set()
    in_code = False
    for line in page.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            in_code = not in_code
        if in_code:
            continue
        m = re.match(r"^#{1,6} (.*)", line)
        if m:
            s = slug(m.group(1))
            n = seen.get(s, 0)
            seen[s] = n + 1
            out.add(s if n == 0 else f"{s}-{n}")
    return out


def links(page):
    text = re.sub(r"```.*?```", "", page.read_text(encoding="utf-8"), flags=re.S)
    return [t for t in LINK.findall(text) if not re.match(r"^[a-z]+:", t)]


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_relative_links_and_anchors_resolve(page):
    bad = []
    for target in links(page):
        path, _, frag = target.partition("#")
        dest = (page.parent / path).resolve() if path else page
        if not dest.exists():
            bad.append(f"{target}: no file {dest.relative_to(ROOT) if ROOT in dest.parents else dest}")
        elif frag and dest.suffix == ".md" and frag not in anchors(dest):
            bad.append(f"{target}: no heading with anchor #{frag} in {dest.name}")
    assert not bad, f"{page.name}: " + "; ".join(bad)


def test_slug_matches_the_renderers_rule():
    # The rule the anchors above rely on, on headings of the kinds the pages use.
    assert slug("Fast droplet growth (`FASTGRW=`)") == "fast-droplet-growth-fastgrw"
    assert slug("The whole error bar: the budget (`SSERR=`, `QERR=`)") == "the-whole-error-bar-the-budget-sserr-qerr"
    assert slug("Run files (`*.ion` growth, `*.inp` alpha)") == "run-files-ion-growth-inp-alpha"


# The pages a user reads: history, and how a figure was reached, belong to
# CHANGELOG.md and docs/developers.md; validation.md is written by `make
# validate`.
USER_PAGES = [p for p in PAGES if p.name not in ("developers.md", "validation.md")]
HASH = re.compile(r"\b(?=[0-9a-f]*[a-f])(?=[0-9a-f]*[0-9])[0-9a-f]{7,40}\b")


@pytest.mark.parametrize("page", USER_PAGES, ids=lambda p: p.name)
def test_user_pages_tell_no_history(page):
    """No user page names a version older than the current minor release, a
    commit, or "this machine"."""
    major, minor = (int(x) for x in (ROOT / "VERSION").read_text().split(".")[:2])
    text = page.read_text(encoding="utf-8")
    old = [m.group(0) for m in re.finditer(r"\b(\d+)\.(\d+)\.(\d+)\b", text)
           if (int(m.group(1)), int(m.group(2))) < (major, minor) and int(m.group(1)) == major]
    assert not old, f"{page.name} names earlier versions: {sorted(set(old))}"
    assert not HASH.findall(text), f"{page.name} names commits: {HASH.findall(text)}"
    assert "this machine" not in text.lower()


# Flags the pages name that belong to other commands than the program's two.
OTHER_FLAGS = {"--update": "tests/check_answers.sh", "--system-site-packages": "python3 -m venv",
               "--probe": "bench/roundtrip_random.py", "--cost": "bench/roundtrip_random.py",
               "--cpus-per-task": "Slurm's sbatch"}
NOT_KEYS = {"CXX=": "the compiler's environment variable", "KEY=": "a placeholder"}


def test_pages_name_only_flags_and_keys_the_program_has():
    import os
    import subprocess
    import sys
    exe = os.environ.get("CCNMODEL_EXE", str(ROOT / "build" / "ccnmodel"))
    helps = subprocess.run([exe, "--help"], capture_output=True, text=True, check=True).stdout
    helps += subprocess.run([sys.executable, "-m", "ccnmodel.instruments", "--help"], capture_output=True,
                            text=True, check=True, env=dict(os.environ, PYTHONPATH=str(ROOT / "python"))).stdout
    flags = set(re.findall(r"--[a-z][a-z0-9-]*", helps)) | set(OTHER_FLAGS)
    table = (ROOT / "docs" / "input-files.md").read_text(encoding="utf-8")
    keys = set()
    for line in table.splitlines():
        if line.startswith("| `"):
            keys |= set(re.findall(r"`([A-Z][A-Z0-9]{2,8}=)`", line.split("|")[1]))
    for page in USER_PAGES:
        text = page.read_text(encoding="utf-8")
        unknown_flags = sorted(set(re.findall(r"`(--[a-z][a-z0-9-]*)", text)) - flags)
        assert not unknown_flags, f"{page.name} names flags no command has: {unknown_flags}"
        unknown_keys = sorted(set(re.findall(r"`([A-Z][A-Z0-9]{2,8}=)", text)) - keys - set(NOT_KEYS))
        assert not unknown_keys, f"{page.name} names keys the options table lacks: {unknown_keys}"
