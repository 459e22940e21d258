"""The type information shipped with the package.

mypy runs in strict mode over the example scripts, the tovelix package and a
file of accepted and refused uses (tests/typing/stub_cases.py); stubtest
compares the stubs with the built module itself.
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

# These run pip, the compiler and mypy in subprocesses: nothing native to
# check under the sanitizers, and slow with their runtimes preloaded.
pytestmark = pytest.mark.skipif(
    bool(os.environ.get("TOVELIX_SANITIZED")), reason="type checking is checked by the normal run"
)

pytest.importorskip("mypy", reason="mypy comes with the test extra")

ROOT = Path(__file__).resolve().parent.parent


def mypy(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "mypy", *args],
        cwd=ROOT,
        capture_output=True,
        text=True,
        check=False,
    )


def test_examples_package_and_stub_cases_pass_mypy_strict():
    result = mypy(
        "--strict",
        "--cache-dir",
        "build/mypy-cache",
        "examples",
        "python/tovelix",
        "tests/typing/stub_cases.py",
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_stubs_match_the_built_module():
    # No allowlist: the binding library's metaclass is declared in the stubs
    # and the functions it generates carry no runtime signatures to differ.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_tovelix"],
        cwd=ROOT / "tests",
        capture_output=True,
        text=True,
        check=False,
    )
    assert result.returncode == 0, result.stdout + result.stderr
