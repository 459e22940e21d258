"""Builds a small expression, differentiates it and prints every gradient.

./run.sh python examples/expression.py
"""

from _tovelix import Node


def main() -> None:
    a = Node(2.0)
    b = Node(-3.0)
    c = Node(10.0)
    d = a * b + c  # 2 * -3 + 10 = 4
    e = d**2  # 16
    f = e.relu()  # positive, so unchanged: 16

    f.backward()  # df/df = 1, then the chain rule down to a, b and c

    # df/dd = 2d = 8; df/da = 8b = -24; df/db = 8a = 16; df/dc = 8
    for name, node in [("a", a), ("b", b), ("c", c), ("d", d), ("e", e), ("f", f)]:
        print(f"{name}: {node.op() or 'leaf':>9}  data={node.data():g}  grad={node.grad():g}")


if __name__ == "__main__":
    main()
