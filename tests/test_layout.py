"""The package's layout: its modules import one another without a cycle.

The graph is built from the import statements of every module of tovelix,
read with ast: those at the top, those inside functions (imported when first
called) and those only a type checker follows, so that no module comes back
to itself through any chain of imports, whenever they run.
"""

import ast
from pathlib import Path

import tovelix

PACKAGE = Path(tovelix.__file__).resolve().parent


def module_names(folder: Path, package: str) -> dict[str, Path]:
    """Every module of the package and of its subpackages, by name."""
    names = {}
    for path in folder.rglob("*.py"):
        parts = path.relative_to(folder).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        names[".".join((package, *parts))] = path
    return names


def imported(name: str, path: Path, modules: set[str]) -> set[str]:
    """The modules of the package that the module ``name`` imports, anywhere in it."""
    found: set[str] = set()
    package = name if path.stem == "__init__" else name.rpartition(".")[0]
    for statement in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(statement, ast.Import):
            found.update(alias.name for alias in statement.names)
        elif isinstance(statement, ast.ImportFrom):
            base = statement.module or ""
            if statement.level:
                parent = package.rsplit(".", statement.level - 1)[0]
                base = f"{parent}.{base}" if base else parent
            for alias in statement.names:
                # "from tovelix import viz" imports a module; "from tovelix.viz import draw"
                # a name of one.
                whole = f"{base}.{alias.name}"
                found.add(whole if whole in modules else base)
    return (found & modules) - {name}


def import_graph(folder: Path = PACKAGE, package: str = "tovelix") -> dict[str, set[str]]:
    modules = module_names(folder, package)
    return {name: imported(name, path, set(modules)) for name, path in modules.items()}


def find_cycle(graph: dict[str, set[str]]) -> list[str] | None:
    """A cycle of the graph as the list of its modules (first = last), or None.

    Depth-first, with an explicit stack: a module reached again while it is
    still on the path closes a cycle.
    """
    done: set[str] = set()
    for root in sorted(graph):
        if root in done:
            continue
        path = [root]
        pending = [iter(sorted(graph[root]))]  # for each module on the path, those left
        while pending:
            after = next(pending[-1], None)
            if after is None:
                pending.pop()
                done.add(path.pop())
            elif after in path:
                return path[path.index(after) :] + [after]
            elif after not in done:
                path.append(after)
                pending.append(iter(sorted(graph[after])))
    return None


def test_no_module_imports_itself_back():
    graph = import_graph()
    assert "tovelix._trace" in graph["tovelix.viz"]  # the graph was read
    assert find_cycle(graph) is None


def test_imports_are_found_wherever_they_are(tmp_path):
    (tmp_path / "__init__.py").write_text("from .a import x\n")
    (tmp_path / "a.py").write_text(
        "from typing import TYPE_CHECKING\n"
        "from pkg import b\n"  # a module of the package
        "if TYPE_CHECKING:\n    from pkg.c import Y\n"
        "def later():\n    import pkg.d\n    from . import e\n"
    )
    for name in "bcde":
        (tmp_path / f"{name}.py").write_text("import os\n")
    (tmp_path / "e.py").write_text("from pkg import x\n")  # a name of the package itself
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "__init__.py").write_text("from . import f\nfrom .. import b\n")
    (tmp_path / "sub" / "f.py").write_text("from ..c import Y\n")
    graph = import_graph(tmp_path, "pkg")
    assert graph["pkg"] == {"pkg.a"}
    assert graph["pkg.a"] == {"pkg.b", "pkg.c", "pkg.d", "pkg.e"}
    assert graph["pkg.b"] == set()
    assert graph["pkg.e"] == {"pkg"}
    assert graph["pkg.sub"] == {"pkg.sub.f", "pkg.b"}
    assert graph["pkg.sub.f"] == {"pkg.c"}
    assert find_cycle(graph) == ["pkg", "pkg.a", "pkg.e", "pkg"]


def test_a_cycle_is_found():
    graph = {"a": {"b"}, "b": {"c"}, "c": {"a", "d"}, "d": set()}
    assert find_cycle(graph) == ["a", "b", "c", "a"]
    assert find_cycle({"a": {"b"}, "b": set(), "c": {"b"}}) is None
