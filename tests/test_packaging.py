"""The wheel: what it holds, and that it works on its own in a new environment.

The wheel is built from this checkout with the build directory the test
environment already uses, so it only relinks what changed.
"""

import os
import subprocess
import sys
import zipfile
from email.parser import Parser
from pathlib import Path

import pytest

# These run pip, the compiler and mypy in subprocesses: nothing native to
# check under the sanitizers, and slow with their runtimes preloaded.
pytestmark = pytest.mark.skipif(
    bool(os.environ.get("TOVELIX_SANITIZED")), reason="packaging is checked by the normal run"
)

ROOT = Path(__file__).resolve().parent.parent


def run(*command: str | Path, cwd: Path = ROOT) -> subprocess.CompletedProcess[str]:
    result = subprocess.run(
        [str(c) for c in command], cwd=cwd, capture_output=True, text=True, check=False
    )
    assert result.returncode == 0, f"{command} failed:\n{result.stdout}\n{result.stderr}"
    return result


@pytest.fixture(scope="module")
def wheel(tmp_path_factory: pytest.TempPathFactory) -> Path:
    out = tmp_path_factory.mktemp("wheel")
    run(
        sys.executable,
        "-m",
        "pip",
        "wheel",
        "--quiet",
        "--no-deps",
        "--no-build-isolation",
        "--wheel-dir",
        out,
        ROOT,
    )
    (built,) = out.glob("tovelix-*.whl")
    return built


def test_wheel_holds_extension_package_and_type_information(wheel: Path):
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        metadata = Parser().parsestr(
            archive.read(next(n for n in names if n.endswith(".dist-info/METADATA"))).decode()
        )

    assert any(n.startswith("_tovelix.cpython-313") and n.endswith(".so") for n in names)
    assert {
        "tovelix/__init__.py",
        "tovelix/viz.py",
        "tovelix/py.typed",
        "tovelix/stepper.css",
        "tovelix/stepper.js",
        "_tovelix-stubs/__init__.pyi",
    } <= names
    assert not any("tests/" in n or n.endswith(".cpp") for n in names)

    assert metadata["Name"] == "tovelix"
    assert metadata["Version"]
    assert "autograd" in metadata["Summary"]
    assert metadata["Requires-Python"] in (">=3.13,<3.14", "<3.14,>=3.13")
    requires = metadata.get_all("Requires-Dist")
    assert any(r.startswith("numpy") and "extra" not in r for r in requires)
    assert {"test", "plot", "data"} <= set(metadata.get_all("Provides-Extra"))
    for package, extra in [
        ("pytest", "test"),
        ("mypy", "test"),
        ("nbclient", "test"),
        ("ipykernel", "test"),
        ("matplotlib", "plot"),
        ("resvg-py", "plot"),
        ("svglib", "plot"),
        ("scikit-learn", "data"),
    ]:
        assert any(r.startswith(package) and f'extra == "{extra}"' in r for r in requires)


def test_wheel_alone_in_a_new_environment(wheel: Path, tmp_path: Path):
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", venv)
    python = venv / "bin" / "python"
    # --no-deps: the module imports without NumPy, and nothing from this
    # checkout or the test environment may leak in.
    run(python, "-m", "pip", "install", "--quiet", "--no-deps", "--no-index", wheel)
    # The stepper's page takes its style and script from the installed package.
    probe = (
        "import _tovelix, tovelix, tovelix.viz, sys;"
        "z = _tovelix.Node(2.0) * _tovelix.Node(3.0); page = tovelix.viz.trace(z).html();"
        "print(z.data(), _tovelix.__file__.startswith(sys.prefix), tovelix.__version__,"
        "'.tvx-stepper .tvx-controls' in page, 'data-started' in page)"
    )
    version = wheel.name.split("-")[1]
    assert run(python, "-c", probe, cwd=tmp_path).stdout.split() == [
        "6.0",
        "True",
        version,
        "True",
        "True",
    ]

    # A type checker pointed at that environment finds the stubs installed
    # with the wheel: the float result cannot go into an int.
    pytest.importorskip("mypy", reason="mypy comes with the test extra")
    program = tmp_path / "uses_stubs.py"
    program.write_text("from _tovelix import Node\nvalue: int = Node(1.0).data()\n")
    checked = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--no-incremental",
            "--python-executable",
            str(python),
            str(program),
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        check=False,
    )
    assert checked.returncode == 1, checked.stdout
    assert 'expression has type "float", variable has type "int"' in checked.stdout
