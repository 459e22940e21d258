"""Saving the values of a model to a ``.npz`` file, and restoring them from one."""

from __future__ import annotations

import contextlib
import math
import os
import secrets
import zipfile
import zlib
from collections.abc import Callable
from typing import IO

import numpy as np
import numpy.typing as npt
from _tovelix import MLP

from tovelix.params._bulk import load, values
from tovelix.params._container import Parameters, _writable
from tovelix.params._interrupts import _uninterrupted
from tovelix.params._reading import Vector
from tovelix.params._shape import Shape, shape

# Note [Reading a saved file]
# ~~~~~~~~~~~~~~~~~~~~~~~~~~~
# A saved file may come from anywhere, so restore() trusts nothing in it. A
# .npz file is a zip archive with one .npy member per array, and each member
# starts with a header that declares its dtype and shape. restore() reads the
# header of every member it needs, compares it with what the model needs
# (float32 values, exactly as many as the model has; integer sizes of the
# right count), and only then reads that many bytes of data. A file that
# declares 250 million values, whatever its own size, is refused before
# anything is allocated for it; np.load would allocate the declared array
# first. Members are read by name, never unpickled, and every fault of the
# archive or of a member (not a zip, a missing member, a header that does not
# parse, too little data, a bad checksum) becomes a ValueError that names the
# file and the fault.
#
# A network's file holds "values" (float32, one per parameter), "nin" (an
# integer, -1 when the first layer has no neurons) and "nouts" (one integer
# per layer). A Parameters' file holds "names" (the names in order) and one
# float32 member per name, of that parameter's shape.


def _npz_path(path: str | os.PathLike[str]) -> str:
    """The file that ``save`` writes and ``restore`` reads: ``path``, ending in ``.npz``."""
    name = os.fspath(path)
    return name if name.endswith(".npz") else name + ".npz"


def _saved_path(path: str | os.PathLike[str]) -> str:
    """The file ``restore`` reads: the one ``save`` wrote, else ``path`` itself if it exists.

    The second case lets a file of another kind that was named in full (a
    plain ``.npy``, say) be reported as what it is instead of as missing.
    """
    name, written = os.fspath(path), _npz_path(path)
    if written != name and not os.path.exists(written) and os.path.exists(name):
        return name
    return written


def save(model: MLP | Parameters, path: str | os.PathLike[str]) -> None:
    """Writes the parameter values of ``model`` (and its shape or names) to a ``.npz`` file.

    The ending ``.npz`` is added to ``path`` if it is missing, and ``restore``
    adds it the same way, so both take the same name (Note [Reading a saved
    file] describes the contents).
    """
    model = _writable(model, "save()")
    members: dict[str, npt.NDArray[np.generic]]
    if isinstance(model, Parameters):
        members = {"names": np.array(model.names)}
        for i, name in enumerate(model.names):
            members[name] = np.asarray(model._part(i, model._flat))
    else:
        sizes = shape(model)
        members = {
            "values": values(model),
            "nin": np.array(-1 if sizes.nin is None else sizes.nin, dtype=np.int64),
            "nouts": np.array(sizes.nouts, dtype=np.int64),
        }
    # What np.savez does, written out: its own keyword arguments (file,
    # allow_pickle) would take the place of parameters of those names. The
    # archive is written beside its target under a temporary name and then
    # renamed over it, so an error or a Ctrl-C halfway leaves the old file
    # (or none) in place, never a half-written one.
    target = _npz_path(path)
    handle, partial = _new_file_beside(target)
    try:
        with os.fdopen(handle, "wb") as file, zipfile.ZipFile(file, "w") as archive:
            for key, array in members.items():
                with archive.open(key + ".npy", "w", force_zip64=True) as stream:
                    np.lib.format.write_array(stream, array, allow_pickle=False)
        os.replace(partial, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(partial)
        raise


def _new_file_beside(target: str) -> tuple[int, str]:
    """A new file in the folder of ``target``, under a name of its own, open for writing.

    It is made with the permissions an ordinary open() gives (0o666 less the
    process's umask, which the system applies), not the owner-only ones of
    tempfile.mkstemp, so that the saved file gets the usual ones.
    """
    folder, base = os.path.split(os.path.abspath(target))
    while True:
        partial = os.path.join(folder, f".{base}.{secrets.token_hex(6)}.partial")
        try:
            return os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666), partial
        except FileExistsError:  # taken already: draw another name
            continue


class _FileFault(ValueError):
    """A saved file that restore() cannot take; the message names the file."""


class _SavedFile:
    """The members of a saved ``.npz`` file, each checked before its data is read."""

    def __init__(self, archive: zipfile.ZipFile, name: str) -> None:
        self.archive, self.name = archive, name
        self.members = {
            m[: -len(".npy")] if m.endswith(".npy") else m: m for m in archive.namelist()
        }

    def fault(self, what: str) -> _FileFault:
        return _FileFault(f"{self.name!r} was not written by tovelix.params.save: {what}")

    def read(
        self, key: str, expected: str, fits: Callable[[tuple[int, ...], np.dtype], bool]
    ) -> npt.NDArray[np.generic]:
        """The array of member ``key`` if its declared shape and dtype ``fits``."""
        if key not in self.members:
            raise self.fault(f"it has no member {key!r}")
        try:
            with self.archive.open(self.members[key]) as stream:
                declared, dtype, fortran = _read_npy_header(stream)
                # NumPy's header parser lets a negative size through, whose
                # byte count would be negative too: read(-8) reads it all.
                if dtype.hasobject or min(declared, default=0) < 0 or not fits(declared, dtype):
                    raise self.fault(
                        f"its member {key!r} declares {dtype} values of shape {declared}; "
                        f"expected {expected}"
                    )
                size = math.prod(declared) * dtype.itemsize
                data = stream.read(size)
                if len(data) != size:
                    raise self.fault(
                        f"its member {key!r} holds {len(data)} bytes of data; its header "
                        f"declares {size}"
                    )
        except _FileFault:
            raise
        except _ARCHIVE_FAULTS as error:
            raise self.fault(f"its member {key!r} cannot be read ({error})") from error
        array: npt.NDArray[np.generic] = np.frombuffer(data, dtype=dtype)
        return array.reshape(declared, order="F" if fortran else "C")


# What the zip and zlib modules raise for a damaged archive or member: a bad
# structure or checksum, a compression method or encryption they do not read,
# data that ends early, or a .npy header that does not parse.
_ARCHIVE_FAULTS = (
    zipfile.BadZipFile,
    zlib.error,
    EOFError,
    ValueError,
    NotImplementedError,
    RuntimeError,
    OSError,
)


def _read_npy_header(stream: IO[bytes]) -> tuple[tuple[int, ...], np.dtype, bool]:
    """The shape, dtype and order that a .npy header declares; ValueError if it is not one."""
    version = np.lib.format.read_magic(stream)
    if version == (1, 0):
        shape_, fortran, dtype = np.lib.format.read_array_header_1_0(stream)
    elif version == (2, 0):
        shape_, fortran, dtype = np.lib.format.read_array_header_2_0(stream)
    else:
        raise ValueError(f".npy format version {version[0]}.{version[1]} is not read here")
    return tuple(shape_), np.dtype(dtype), bool(fortran)


def _float32_of_shape(shape: tuple[int, ...]) -> Callable[[tuple[int, ...], np.dtype], bool]:
    """Whether a member declares float32 values (of either byte order) of ``shape``."""
    return lambda declared, dtype: declared == shape and dtype.kind == "f" and dtype.itemsize == 4


def _is_integer(dtype: np.dtype) -> bool:
    return dtype.kind in "iu"


def restore(model: MLP | Parameters, path: str | os.PathLike[str]) -> None:
    """Loads the values saved by ``save`` into ``model``, exactly (see ``load``).

    ``path`` names the file as it was given to ``save``, with or without the
    ending ``.npz``. Raises ValueError, and changes nothing, when the file was
    saved from a model of another shape (the message names both) or is not a
    file that ``save`` wrote (the message names the file and what is wrong).
    Nothing the file declares is read before it is checked (Note [Reading a
    saved file]).
    """
    model = _writable(model, "restore()")
    file = _saved_path(path)
    # A Ctrl-C inside the zip module can leave a half-made object whose
    # finaliser fails, or land in a finaliser, where Python ignores it. The
    # file is read with SIGINT deferred instead (it is no larger than the
    # model), and an interrupt comes after the reading, before the write.
    with _uninterrupted():
        data = _read_saved(model, file)
    load(model, data)


def _read_saved(model: MLP | Parameters, file: str) -> Vector:
    """The values that ``file`` holds for ``model``, checked (Note [Reading a saved file])."""
    with open(file, "rb") as raw:
        try:
            archive = zipfile.ZipFile(raw)
        except _ARCHIVE_FAULTS as error:
            raise ValueError(
                f"{file!r} was not written by tovelix.params.save: it is not a .npz "
                "archive (a zip file of .npy arrays)"
            ) from error
        with archive:
            saved = _SavedFile(archive, file)
            if isinstance(model, Parameters):
                return _read_parameters(saved, model)
            return _read_network(saved, model)


def _read_network(saved: _SavedFile, net: MLP) -> Vector:
    wanted = shape(net)
    if "names" in saved.members and "nouts" not in saved.members:
        raise ValueError(
            f"{saved.name!r} holds a tovelix.params.Parameters, but the model is {wanted}"
        )
    nin = int(saved.read("nin", "one integer", lambda s, d: s == () and _is_integer(d)))
    layers = len(wanted.nouts)
    nouts = saved.read(
        "nouts",
        "one integer per layer",
        lambda s, d: len(s) == 1 and _is_integer(d) and s[0] <= max(layers, 64),
    )
    stored = Shape(None if nin < 0 else nin, tuple(int(n) for n in nouts.tolist()))
    if stored != wanted:
        raise ValueError(
            f"{saved.name!r} holds the parameters of {stored}, but the network is {wanted}"
        )
    count = len(net.parameters())
    data = saved.read("values", f"{count} float32 values", _float32_of_shape((count,)))
    return data.astype(np.float32)


def _read_parameters(saved: _SavedFile, model: Parameters) -> Vector:
    if "names" not in saved.members:
        raise ValueError(
            f"{saved.name!r} holds the parameters of a network, but the model is a "
            f"Parameters ({', '.join(model.names)})"
        )
    # Room for a few more names, and longer ones, than the model's: enough to
    # name the difference in the message, and still small.
    count = len(model.names) + 64
    longest = max([256] + [len(name) for name in model.names])
    names = saved.read(
        "names",
        f"a list of at most {count} names",
        lambda s, d: len(s) == 1 and s[0] <= count and d.kind == "U" and d.itemsize <= 4 * longest,
    )
    stored = tuple(str(n) for n in names.tolist())
    if stored != model.names:
        raise ValueError(
            f"{saved.name!r} holds the parameters {', '.join(stored) or '(none)'}, but the "
            f"model's are {', '.join(model.names)}"
        )
    parts = []
    for name in model.names:
        want = model.shape(name)
        part = saved.read(name, f"float32 values of shape {want}", _float32_of_shape(want))
        parts.append(part.astype(np.float32).ravel())
    return np.concatenate(parts)
