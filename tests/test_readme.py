"""The README's examples run as written and print what it shows."""

import doctest
import re
from pathlib import Path

import pytest
from tovelix.viz import renderer

README = Path(__file__).resolve().parent.parent / "README.md"


def python_blocks() -> list[str]:
    return re.findall(r"^```python\n(.*?)^```", README.read_text(), re.M | re.S)


def test_readme_sessions_print_what_they_show():
    # The interactive blocks form one session, in the order they appear.
    sessions = "\n".join(b for b in python_blocks() if b.lstrip().startswith(">>>"))
    test = doctest.DocTestParser().get_doctest(sessions, {}, "README.md", str(README), 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    result = runner.summarize(verbose=False)
    assert result.attempted > 10
    assert result.failed == 0


def code_blocks() -> list[str]:
    return [b for b in python_blocks() if not b.lstrip().startswith(">>>")]


@pytest.mark.parametrize("index", range(len(code_blocks())))
def test_readme_scripts_run(index, tmp_path, monkeypatch):
    block = code_blocks()[index]
    if "render(" in block and renderer() is None:
        pytest.skip("no renderer: neither Graphviz's dot nor the plot extra is installed")
    (tmp_path / "docs").mkdir()
    monkeypatch.chdir(tmp_path)
    exec(compile(block, f"README block {index}", "exec"), {})
