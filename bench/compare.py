"""Another revision's build beside this tree's (`run.py --compare REV`).

build() makes REV's extension and package once: its files from
`git archive`, a wheel built from them by the project's interpreter (pip
wheel, without build isolation, so with the build requirements the
environment already has), unpacked into `build/bench/compare/<sha>/site`.
Later runs find it there. This tree's build is the one installed in the
project's environment.

child() runs one task of bench/trainer.py in a new interpreter of one build:
REV's with PYTHONPATH at its site directory, whose `_tovelix` and `tovelix`
then come before the environment's; this tree's without PYTHONPATH. Both run
the trainer of this tree, so the code timed is the same and only the build
differs. instructions() runs a task under callgrind and returns the
instructions the process executed.
"""

from __future__ import annotations

import io
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path
from typing import Any

from common import BENCH, ROOT, Log

COMPARE_DIR = ROOT / "build" / "bench" / "compare"
TRAINER = BENCH / "trainer.py"
BUILT = "built"  # written last into a build's directory: the build is whole


class CompareError(RuntimeError):
    """REV is not a revision, or its build failed."""


def resolve(rev: str) -> str:
    """The full hash of the commit that REV names in this repository."""
    out = subprocess.run(
        ["git", "rev-parse", "--verify", "--quiet", f"{rev}^{{commit}}"],
        cwd=ROOT,
        capture_output=True,
        text=True,
        check=False,
    )
    if out.returncode != 0:
        raise CompareError(f"{rev!r} names no commit of this repository")
    return out.stdout.strip()


def shown(path: Path) -> str:
    try:
        return str(path.relative_to(ROOT))
    except ValueError:
        return str(path)


def build(rev: str, log: Log, python: str = sys.executable) -> Path:
    """The site directory holding REV's `_tovelix` and `tovelix`, built if
    it is not there yet."""
    sha = resolve(rev)
    home = COMPARE_DIR / sha
    site = home / "site"
    if (home / BUILT).exists():
        log(f"compare: {rev} is {sha[:12]}, built before: {shown(site)}")
        return site
    log(
        f"compare: building {rev} ({sha[:12]}) into {shown(home)}: its files from git archive, "
        "a wheel built by pip without build isolation, unpacked into site/ "
        "(about a minute the first time; later runs reuse it)"
    )
    shutil.rmtree(home, ignore_errors=True)
    source = home / "src"
    source.mkdir(parents=True)
    archive = subprocess.run(
        ["git", "archive", "--format=tar", sha], cwd=ROOT, capture_output=True, check=True
    ).stdout
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        tar.extractall(source, filter="data")
    wheels = home / "wheel"
    command = [python, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation"]
    command += [str(source), "-w", str(wheels)]
    log("  " + " ".join([shown(Path(python)), *command[1:]]))
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        log(done.stdout[-4000:] + done.stderr[-4000:])
        raise CompareError(f"building {rev} failed (pip exited with {done.returncode})")
    (wheel,) = wheels.glob("tovelix-*.whl")
    with zipfile.ZipFile(wheel) as z:
        z.extractall(site)
    (home / BUILT).write_text(f"{rev}\n")
    log(f"  built {wheel.name}, unpacked into {shown(site)}")
    return site


def environment(site: Path | None, repeatable: bool = False) -> dict[str, str]:
    """The child's environment: PYTHONPATH at `site` if given, unset if not.
    `repeatable` fixes what changes the instructions a run executes from one
    run to the next: the hash of strings (dictionaries and sets probe alike)
    and OpenBLAS's worker threads, which spin for work as long as the
    scheduler lets them (one thread, none spinning)."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if site is not None:
        env["PYTHONPATH"] = str(site)
    if repeatable:
        env["PYTHONHASHSEED"] = "0"
        env["OPENBLAS_NUM_THREADS"] = "1"
    return env


def fixed_addresses() -> list[str]:
    """The command prefix that turns off address randomisation for a child,
    where the system has one: the node-object table hashes addresses, so
    its probes differ with them."""
    setarch = shutil.which("setarch")
    return [setarch, platform.machine(), "-R"] if setarch else []


def task_argument(task: dict[str, Any]) -> str:
    return json.dumps(task)


def child(task: dict[str, Any], site: Path | None, python: str = sys.executable) -> dict[str, Any]:
    """What bench/trainer.py returns for `task` in a new interpreter of the
    build at `site` (this tree's for None). Checks that the child imported
    the extension from there."""
    out = subprocess.run(
        [python, str(TRAINER), task_argument(task)],
        env=environment(site),
        capture_output=True,
        text=True,
        check=False,
    )
    if out.returncode != 0:
        raise CompareError(f"the trainer failed ({out.returncode}): {out.stderr[-2000:]}")
    result: dict[str, Any] = json.loads(out.stdout.strip().splitlines()[-1])
    if site is not None and not Path(result["module"]).resolve().is_relative_to(site.resolve()):
        raise CompareError(f"the child imported {result['module']}, not the build in {site}")
    return result


def instructions(task: dict[str, Any], site: Path | None, python: str = sys.executable) -> int:
    """The instructions a child running `task` executes, counted by callgrind
    (from the interpreter's start to its exit), in an environment that makes
    the count repeatable (see environment and fixed_addresses)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run(
            [
                *fixed_addresses(),
                "valgrind",
                "--tool=callgrind",
                f"--callgrind-out-file={tmp}/callgrind.out",
                python,
                str(TRAINER),
                task_argument(task),
            ],
            env=environment(site, repeatable=True),
            capture_output=True,
            text=True,
            check=False,
        )
    found = re.search(r"Collected\s*:\s*(\d+)", out.stderr)
    if out.returncode != 0 or found is None:
        raise CompareError(f"callgrind failed ({out.returncode}): {out.stderr[-2000:]}")
    return int(found.group(1))
