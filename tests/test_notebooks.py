"""The notebooks in notebooks/ run from top to bottom in a fresh kernel.

Each is executed by nbclient in a new kernel of this environment's Python (a
first cell, added here, checks that), from a scratch directory, and any error
in any cell fails the test. The notebooks are kept in the repository without
outputs.
"""

import re
import sys
from pathlib import Path

import pytest
from helpers import in_ci

nbformat = pytest.importorskip("nbformat", reason="the test extra brings nbformat")
nbclient = pytest.importorskip("nbclient", reason="the test extra brings nbclient")

# Notebooks that need the torch extra, which CI installs: elsewhere they skip without it.
NEED_TORCH = {"06-from-tovelix-to-pytorch"}

NOTEBOOKS = sorted((Path(__file__).resolve().parent.parent / "notebooks").glob("*.ipynb"))


def test_the_notebooks_are_there():
    assert [p.stem for p in NOTEBOOKS] == [
        "01-chain-rule",
        "02-training",
        "03-digits",
        "04-stepping-through-backward",
        "05-your-own-model",
        "06-from-tovelix-to-pytorch",
        "07-check-your-own-engine",
    ]


@pytest.mark.parametrize("path", NOTEBOOKS, ids=lambda p: p.stem)
def test_notebook_is_stored_without_outputs(path):
    notebook = nbformat.read(path, as_version=4)
    nbformat.validate(notebook)
    for cell in notebook.cells:
        if cell.cell_type == "code":
            assert cell.outputs == [] and cell.execution_count is None, cell.source[:60]


@pytest.mark.heavy
@pytest.mark.parametrize("path", NOTEBOOKS, ids=lambda p: p.stem)
def test_notebook_runs_top_to_bottom(path, tmp_path):
    if path.stem in NEED_TORCH and not in_ci():
        pytest.importorskip("torch", reason=f'{path.stem} needs PyTorch: "tovelix[torch]"')
    notebook = nbformat.read(path, as_version=4)
    check = f"import sys\nassert sys.prefix == {sys.prefix!r}, sys.prefix"
    notebook.cells.insert(0, nbformat.v4.new_code_cell(check))
    client = nbclient.NotebookClient(
        notebook,
        kernel_name="python3",
        timeout=600,
        resources={"metadata": {"path": str(tmp_path)}},
    )
    client.execute()  # raises CellExecutionError, naming the cell, on any error
    outputs = [o for cell in notebook.cells if cell.cell_type == "code" for o in cell.outputs]
    assert not [o for o in outputs if o.output_type == "error"]
    if path.stem == "02-training":
        # draw(loss, net=small) as a cell's value: the picture, with named
        # parameters (drawn by dot or, without it, by the in-process renderer).
        pictures = [
            o.data["image/svg+xml"] for o in outputs if "image/svg+xml" in o.get("data", {})
        ]
        assert any("L0.N2.w1" in svg and "L1.N0.b" in svg for svg in pictures)
        # The movie of the Adam run: one frame per snapshot (every 8 of 120
        # steps), played in the page and written to a GIF.
        (movie,) = [
            o.data["text/html"]
            for o in outputs
            if "anim-controls" in o.get("data", {}).get("text/html", "")
        ]
        assert len(re.findall(r"frames\[\d+\] = ", movie)) == 15
        assert (tmp_path / "adam-boundary.gif").stat().st_size > 0
    if path.stem == "07-check-your-own-engine":
        # The planted bug is found and named; the fixed engine passes.
        texts = ["".join(o.get("text", "")) for o in outputs]
        assert any(
            "check failed at w1" in t and "grad = ...) where it should add" in t for t in texts
        )
        assert any(t.startswith("check passed") for t in texts)
    if path.stem == "03-digits":
        # The top of one picture's loss, drawn after backward(): the loss and
        # its ten scores, whose gradients (softmax minus the true digit's 1)
        # are none of them 0 and add up to 0.
        texts = [
            o.data["text/plain"]
            for o in outputs
            if "loss (cross_entropy)" in o.get("data", {}).get("text/plain", "")
        ]
        (text,) = texts
        grads = [float(g) for g in re.findall(r"grad (\S+)", text)]
        assert len(grads) == 11 and grads[0] == 1.0 and all(grads)
        assert abs(sum(grads[1:])) < 1e-3
