"""The README and the pages in docs/: their examples run as written and print
what they show, their links lead somewhere, the pages build into a site with
mkdocs, and bench/README.md quotes the latest benchmark run as it is.

In every page, the interactive blocks (```python blocks that start with >>>)
form one doctest session, in the order they appear; every other ```python
block is a script of its own, run in an empty directory.
"""

import doctest
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from helpers import need, need_torch
from tovelix.viz import renderer

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
DOCS = ROOT / "docs"
PAGES = [README, *sorted(DOCS.glob("*.md"))]
README_MAX_LINES = 150  # a front page, not a manual: the rest belongs in docs/

# mkdocs runs in a child interpreter; nothing native to check under the sanitizers.
not_sanitized = pytest.mark.skipif(
    bool(os.environ.get("TOVELIX_SANITIZED")), reason="the docs are checked by the normal run"
)


def page_id(page: Path) -> str:
    return page.relative_to(ROOT).as_posix()


def python_blocks(page: Path) -> list[str]:
    return re.findall(r"^```python\n(.*?)^```", page.read_text(), re.M | re.S)


def is_session(block: str) -> bool:
    return block.lstrip().startswith(">>>")


SESSIONS = [page for page in PAGES if any(map(is_session, python_blocks(page)))]
SCRIPTS = [
    pytest.param(block, id=f"{page_id(page)}-{index}")
    for page in PAGES
    for index, block in enumerate(b for b in python_blocks(page) if not is_session(b))
]


@pytest.mark.parametrize("page", SESSIONS, ids=page_id)
def test_sessions_print_what_they_show(page):
    session = "\n".join(b for b in python_blocks(page) if is_session(b))
    test = doctest.DocTestParser().get_doctest(session, {}, page.name, str(page), 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0


@pytest.mark.parametrize("block", SCRIPTS)
def test_scripts_run(block, tmp_path, monkeypatch):
    if "render(" in block and renderer() is None:
        pytest.skip("no renderer: neither Graphviz's dot nor the plot extra is installed")
    if "from tovelix import torch" in block:
        need_torch()  # the bridge's page: PyTorch comes with the torch extra
    (tmp_path / "docs").mkdir()  # where the pictures' examples write
    monkeypatch.chdir(tmp_path)
    exec(compile(block, "docs block", "exec"), {})


def test_readme_is_a_front_page_whose_links_lead_somewhere():
    text = README.read_text()
    assert len(text.splitlines()) <= README_MAX_LINES, "move the detail into a page of docs/"
    # mkdocs checks the links of docs/; the README is outside the site.
    targets = re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", text)
    assert targets
    missing = [t for t in targets if "://" not in t and not (ROOT / t).exists()]
    assert not missing, f"README.md links to files that do not exist: {missing}"


def mkdocs_build(config_dir: Path, site: Path) -> subprocess.CompletedProcess:
    need("mkdocs", "docs")
    return subprocess.run(
        [sys.executable, "-m", "mkdocs", "build", "--strict", "--site-dir", str(site)],
        cwd=config_dir,
        capture_output=True,
        text=True,
        timeout=300,
    )


@not_sanitized
def test_site_builds_with_every_page_in_its_nav(tmp_path):
    result = mkdocs_build(ROOT, tmp_path / "site")
    assert result.returncode == 0, result.stderr
    built = {p.stem for p in (tmp_path / "site").glob("*.html")}
    assert {p.stem for p in DOCS.glob("*.md")} <= built


@not_sanitized
@pytest.mark.parametrize(
    "fault",
    [
        {"stray.md": "# A page the navigation leaves out\n"},
        {"index.md": "[a page that is not there](nowhere.md)\n"},
        {"index.md": "[an anchor that is not there](install.md#nowhere)\n"},
    ],
    ids=["page-not-in-nav", "broken-link", "missing-anchor"],
)
def test_site_build_refuses(fault, tmp_path):
    # The validation settings of mkdocs.yml turn each of these into a warning,
    # and --strict makes the warning fail the build.
    shutil.copy(ROOT / "mkdocs.yml", tmp_path)
    shutil.copytree(DOCS, tmp_path / "docs")
    for name, text in fault.items():
        with open(tmp_path / "docs" / name, "a") as f:
            f.write("\n" + text)
    result = mkdocs_build(tmp_path, tmp_path / "site")
    assert result.returncode != 0, f"mkdocs built the site despite {fault}"


@pytest.fixture(scope="module")
def readme_figures():
    sys.path.insert(0, str(ROOT / "bench"))
    try:
        import readme_figures
    finally:
        sys.path.remove(str(ROOT / "bench"))
    return readme_figures


def test_bench_readme_quotes_the_latest_run(readme_figures):
    assert readme_figures.main(["--check"]) == 0, (
        "bench/README.md's figures are stale: run ./run.sh python bench/readme_figures.py"
    )


def test_bench_table_rows(readme_figures):
    def spread(median, low, high, unit=None):
        return {"median": median, "min": low, "max": high} | ({"unit": unit} if unit else {})

    report = json.loads((ROOT / "bench" / "results" / "latest.json").read_text())
    report["summary"] = [
        {  # seconds per step are shown in milliseconds
            "figure": "a step",
            "tovelix": spread(0.002, 0.001, 0.003, "s/step"),
            "baseline": spread(0.2, 0.1, 0.3, "s/step"),
            "ratio": spread(100.0, 80.0, 120.0),
            "target": "ratio >= 30",
            "met": False,
        },
        {  # for information: no target shown
            "figure": "a pass",
            "tovelix": spread(7.5, 6.5, 9.5, "ns/node"),
            "baseline": None,
            "ratio": None,
            "target": "none (information)",
            "met": None,
        },
        {  # a check without figures
            "figure": "losses",
            "tovelix": None,
            "baseline": None,
            "ratio": None,
            "target": "bit for bit",
            "met": True,
        },
    ]
    rows = readme_figures.table(report).splitlines()[-5:-2]
    assert rows == [
        "| a step | 2.00 ms/step (1.00-3.00) | 200 ms/step (100-300) | 100× (80.0-120) "
        "| ratio >= 30 | **missed** |",
        "| a pass | 7.50 ns/node (6.50-9.50) |  |  |  |  |",
        "| losses |  |  |  | bit for bit | met |",
    ]
    with pytest.raises(ValueError, match="no figures section"):
        readme_figures.rewrite("# Benchmarks\n", report)
