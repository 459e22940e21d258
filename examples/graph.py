"""Draws the graph of a small expression after backward().

    ./run.sh python examples/graph.py [out.svg | out.png | out.dot]

Without an argument it redraws docs/graph.svg, the picture in the README. An
.svg or .png file needs Graphviz's dot program; a .dot file holds the Graphviz
text and needs nothing.
"""

import sys
from pathlib import Path

from _tovelix import Node
from tovelix.viz import render, to_dot

# The README's picture, found from this file so that any working directory works.
README_PICTURE = Path(__file__).resolve().parent.parent / "docs" / "graph.svg"


def main(path: Path) -> None:
    x = Node(2.0)
    w = Node(-0.5)
    b = Node(1.5)
    y = (w * x + b).relu()
    loss = y * y + x  # x is used twice: by the product and by this sum
    loss.backward()

    names = {x: "x", w: "w", b: "b", y: "y", loss: "loss"}
    if path.suffix == ".dot":
        path.write_text(to_dot(loss, names=names))
    else:
        render(loss, path, names=names)
    print(f"wrote {path}")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else README_PICTURE)
