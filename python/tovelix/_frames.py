"""The stepper's pictures as still frames: one per position, for slides and GIFs.

Note [Frames of the stepper]
~~~~~~~~~~~~~~~~~~~~~~~~~~~~
The stepper (Note [The stepper] in tovelix._stepper) draws the graph once and
lets a script rewrite it for each position: gradient texts, the box being
handled and those done, the contribution on each arrow. A frame is that
picture at one position, made here by the same rewriting, done in Python on
the SVG's elements, so that every frame has the same layout: the graph is
laid out once, and only texts and colours change. The script's sentence for
the position is written under the picture, on as many lines as the longest
one needs, so that all frames have one size.

A frame is SVG; PNG and PDF are made from it in this process
(tovelix._convert), with or without Graphviz's ``dot``, and a GIF from the
PNGs with Pillow.
"""

from __future__ import annotations

import copy
import io
import os
import re
import textwrap
import xml.etree.ElementTree as ET
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any, Final, Literal

from tovelix._render import convert

__all__ = ["FrameFormat", "frames", "save_frames", "save_gif"]

FrameFormat = Literal["png", "svg", "pdf"]
_FRAME_FORMATS: Final = ("png", "svg", "pdf")

_SVG: Final = "http://www.w3.org/2000/svg"

# The stepper's colours (its style sheet, stepper.css), written as attributes.
_CURRENT: Final = {"fill": "#ffe9a8", "stroke": "#d62728", "stroke-width": "3"}
_DONE: Final = {"fill": "#e3f4e1"}
_CARRY_LINE: Final = {"stroke": "#d62728", "stroke-width": "2"}
_CARRY_TEXT: Final = {"fill": "#d62728", "font-weight": "bold"}

# The sentence under the picture: its size and the width of a character, in points.
_FONT_SIZE: Final = 11.0
_LINE: Final = 14.0
_CHAR: Final = 5.6
_NUMBER: Final = re.compile(r"[-+]?\d*\.?\d+")


def _tag(name: str) -> str:
    return f"{{{_SVG}}}{name}"


def _texts(element: ET.Element) -> list[ET.Element]:
    return list(element.iter(_tag("text")))


def _shapes(element: ET.Element) -> list[ET.Element]:
    return [e for e in element.iter() if e.tag in (_tag("path"), _tag("polygon"))]


def _paint(elements: Sequence[ET.Element], attributes: Mapping[str, str]) -> None:
    for element in elements:
        for name, value in attributes.items():
            element.set(name, value)


def frames(svg: str, prefix: str, data: Mapping[str, Any], say_start: str) -> list[str]:
    """The stepper's picture ``svg`` at every position, from 0 (the start) to the last step.

    ``prefix`` starts the ids of its boxes and arrows, ``data`` is the
    stepper's data (its ``start``, ``initial`` and ``steps``, as Note [The
    stepper] describes) and ``say_start`` the sentence of position 0.
    """
    # SVG as the default namespace when written out (ElementTree's registry is
    # global: set when frames are asked for, not when this module is imported)
    ET.register_namespace("", _SVG)
    root = ET.fromstring(svg)
    width, height, view = _size(root)
    columns = max(24, int(view[2] / _CHAR))
    says = [say_start, *(step["say"] for step in data["steps"])]
    wrapped = [textwrap.wrap(say, columns) or [""] for say in says]
    lines = max(len(w) for w in wrapped)
    extra = lines * _LINE + 8.0

    out = []
    for position, say_lines in enumerate(wrapped):
        frame = copy.deepcopy(root)
        found = {e.get("id"): e for e in frame.iter(_tag("g")) if e.get("id")}
        _state(frame, found, prefix, data, position)
        _caption(frame, say_lines, width, height, view, extra)
        out.append(ET.tostring(frame, encoding="unicode"))
    return out


def _size(root: ET.Element) -> tuple[float, float, list[float]]:
    view = [float(v) for v in (root.get("viewBox") or "0 0 100 100").split()]
    width = float(_NUMBER.match(root.get("width", "") or str(view[2])).group())  # type: ignore[union-attr]
    height = float(_NUMBER.match(root.get("height", "") or str(view[3])).group())  # type: ignore[union-attr]
    return width, height, view


def _state(
    frame: ET.Element,
    found: Mapping[str | None, ET.Element],
    prefix: str,
    data: Mapping[str, Any],
    position: int,
) -> None:
    """Rewrites ``frame`` as the stepper's script shows ``position``."""

    def element(kind: str, i: int) -> ET.Element | None:
        return found.get(f"{prefix}-{kind}{i}")

    def set_grad(i: int, text: str) -> None:
        g = element("n", i)
        if g is None:
            return
        for t in _texts(g):
            if (t.text or "").startswith("grad"):
                t.text = text
                return

    for i, text in enumerate(data["initial"]):
        set_grad(i, text)
    for arrow in frame.iter(_tag("g")):
        if arrow.get("class") == "edge":
            texts = _texts(arrow)
            if len(texts) > 1:
                texts[-1].text = "·"
    if data["start"] >= 0:
        set_grad(data["start"], "grad 1")
    current = data["start"]
    done: list[int] = []
    carried: list[int] = []
    for s in range(position):
        step = data["steps"][s]
        if step["box"] >= 0:
            done.append(step["box"])
        for i, text in step["grad"] + step["updates"]:
            set_grad(i, text)
        for k, text in step["edges"]:
            g = element("e", k)
            if g is not None and len(_texts(g)) > 1:
                _texts(g)[-1].text = text
            if s == position - 1:
                carried.append(k)
        current = step["box"]
    for i in done:
        g = element("n", i)
        if g is not None and i != current:
            _paint(_shapes(g), _DONE)
    g = element("n", current) if current >= 0 else None
    if g is not None:
        _paint(_shapes(g), _CURRENT)
    for k in carried:
        g = element("e", k)
        if g is not None:
            _paint([e for e in _shapes(g) if e.tag == _tag("path")], _CARRY_LINE)
            _paint(_texts(g), _CARRY_TEXT)


def _caption(
    frame: ET.Element,
    lines: Sequence[str],
    width: float,
    height: float,
    view: list[float],
    extra: float,
) -> None:
    """Writes the sentence under the picture, which grows by ``extra`` points."""
    scale = height / view[3] if view[3] else 1.0
    frame.set("viewBox", f"{view[0]:g} {view[1]:g} {view[2]:g} {view[3] + extra:g}")
    frame.set("width", f"{width:g}pt")
    frame.set("height", f"{height + extra * scale:g}pt")
    frame.attrib.pop("style", None)  # the stepper's shrink-to-fit is for pages
    background = ET.SubElement(frame, _tag("rect"))
    for name, value in (
        ("x", view[0]),
        ("y", view[1] + view[3]),
        ("width", view[2]),
        ("height", extra),
    ):
        background.set(name, f"{value:g}")
    background.set("fill", "white")
    for n, line in enumerate(lines):
        text = ET.SubElement(frame, _tag("text"))
        text.set("x", f"{view[0] + 6:g}")
        text.set("y", f"{view[1] + view[3] + 4 + (n + 1) * _LINE - 3:g}")
        text.set("font-family", "Helvetica,Arial,sans-serif")
        text.set("font-size", f"{_FONT_SIZE:g}")
        text.text = line


def check_format(format: object) -> FrameFormat:
    if format not in _FRAME_FORMATS:
        raise ValueError(f"format must be one of {', '.join(_FRAME_FORMATS)}, got {format!r}")
    return format


def check_directory(directory: str | os.PathLike[str]) -> None:
    target = Path(directory)
    if target.exists() and not target.is_dir():
        raise NotADirectoryError(f"{str(target)!r} is a file, not a directory for the frames")


def check_seconds(seconds: object) -> None:
    if not isinstance(seconds, float | int) or isinstance(seconds, bool):
        raise TypeError(f"seconds must be a number, got {seconds!r}")
    if not 0.02 <= seconds <= 60:
        raise ValueError(f"seconds must be from 0.02 to 60, got {seconds!r}")


def save_frames(
    pictures: Sequence[str], directory: str | os.PathLike[str], format: FrameFormat, dpi: float
) -> list[Path]:
    """Writes each frame to ``directory`` as ``step-000.png``, ``step-001.png``, ...

    Every frame is made before any file is written, so a failure leaves the
    directory as it was.
    """
    check_directory(directory)
    if format == "svg":
        encoded = [
            ('<?xml version="1.0" encoding="UTF-8"?>\n' + svg + "\n").encode() for svg in pictures
        ]
    else:
        encoded = [convert(svg, format, dpi) for svg in pictures]
    target = Path(directory)
    target.mkdir(parents=True, exist_ok=True)
    digits = max(3, len(str(len(pictures) - 1)))
    paths = []
    for position, data in enumerate(encoded):
        path = target / f"step-{position:0{digits}d}.{format}"
        path.write_bytes(data)
        paths.append(path)
    return paths


def save_gif(
    pictures: Sequence[str], path: str | os.PathLike[str], seconds: float, dpi: float
) -> Path:
    """Writes the frames as an animated GIF that shows each for ``seconds`` and loops."""
    check_seconds(seconds)
    pngs = [convert(svg, "png", dpi) for svg in pictures]
    try:
        from PIL import Image
    except ImportError:
        raise ImportError(
            "an animated GIF is made with Pillow; pip install 'tovelix[plot]'", name="PIL"
        ) from None
    first, *rest = [Image.open(io.BytesIO(png)).convert("RGB") for png in pngs]
    target = Path(path)
    first.save(
        target,
        format="GIF",
        save_all=True,
        append_images=rest,
        duration=int(round(seconds * 1000)),
        loop=0,
    )
    return target
