"""Builds a small expression and prints its gradients."""

from _tovelix import Node


def main() -> None:
    x = Node(2.0)
    y = Node(-3.0)
    z = (x * y + x ** 2).relu()
    z.backward()
    print(z)
    print("dz/dx =", x.grad(), " dz/dy =", y.grad())


if __name__ == "__main__":
    main()
