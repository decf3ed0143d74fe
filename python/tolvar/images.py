"""Image files as the library reads them: raw binary, Intel HEX, Motorola S-record and ELF.

    image = tolvar.load_image("fw.hex")                  # the format recognised by content
    print(image.format, [(s.address, len(s.data)) for s in image.segments])
    tolvar.flash(image, 1, flash_size=1 << 20)           # the banks between segments left alone

A file that is not in its format (a bad checksum, overlapping records, an unknown record type, a
record past `flash_size`) raises ValueError naming the file and the line.
"""

import ctypes
import os
from dataclasses import dataclass
from typing import List, Optional, Union

from . import _capi


class _Segment(ctypes.Structure):
    _fields_ = [
        ("address", ctypes.c_uint64),
        ("data", ctypes.POINTER(ctypes.c_uint8)),
        ("size", ctypes.c_size_t),
    ]


class _Image(ctypes.Structure):
    _fields_ = [
        ("format", ctypes.c_char_p),
        ("segments", ctypes.POINTER(_Segment)),
        ("segment_count", ctypes.c_size_t),
        ("size", ctypes.c_uint64),
        ("entry", ctypes.c_int64),
    ]


@dataclass(frozen=True)
class Segment:
    """Bytes of an image at their flash address."""

    address: int
    data: bytes


@dataclass(frozen=True)
class Image:
    """An image file's data at flash addresses: `format` is "raw", "ihex", "srec" or "elf";
    `segments` ascending and apart; `entry` the start address the file names, if any."""

    format: str
    segments: List[Segment]
    entry: Optional[int] = None

    @property
    def offset(self) -> int:
        """The flash address of the first byte."""
        return self.segments[0].address

    @property
    def data(self) -> bytes:
        """The bytes from `offset` to the last segment's end, 0xFF between segments: what
        tolvar.flash(image.data, offset=image.offset) writes, banks between segments included
        (tolvar.flash(image) leaves those alone)."""
        out = bytearray(b"\xff" * (self.segments[-1].address + len(self.segments[-1].data) - self.offset))
        for s in self.segments:
            out[s.address - self.offset:s.address - self.offset + len(s.data)] = s.data
        return bytes(out)

    @property
    def size(self) -> int:
        """The bytes of all segments."""
        return sum(len(s.data) for s in self.segments)


def _declare(library: ctypes.CDLL) -> ctypes.CDLL:
    library.tolvar_load_image.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint64, ctypes.c_uint64,
                                          ctypes.POINTER(ctypes.POINTER(_Image))]
    library.tolvar_load_image.restype = _capi.status_t
    library.tolvar_free_image.argtypes = [ctypes.POINTER(_Image)]
    library.tolvar_free_image.restype = None
    return library


def load_image(path: Union[str, "os.PathLike[str]"], format: str = "auto", *, offset: int = 0,
               flash_size: Optional[int] = None) -> Image:
    """Reads the image file at `path`. `format`: "auto" (by its content; a binary that merely
    starts with ':' or 'S' stays raw), "raw", "ihex", "srec" or "elf". `offset` (on a 64 KiB bank
    boundary) is where a raw image starts, and how far the addresses of the other formats move.
    With `flash_size`, data placed at or past it is refused."""
    if isinstance(offset, bool) or not isinstance(offset, int) or not 0 <= offset < 2**64:
        raise ValueError(f"offset {offset!r} is not a flash address")
    if flash_size is not None and (isinstance(flash_size, bool) or not isinstance(flash_size, int)
                                   or not 0 < flash_size < 2**64):
        raise ValueError(f"flash_size {flash_size!r} is not the size of a flash part")
    library = _declare(_capi.load_library())
    loaded = ctypes.POINTER(_Image)()
    # The library takes the path as UTF-8; on POSIX that is the file system's own bytes.
    name = os.fsencode(path) if os.name != "nt" else os.fspath(path).encode("utf-8")
    _capi.check(library, library.tolvar_load_image(name, format.encode("utf-8"), offset, flash_size or 0,
                                                   ctypes.byref(loaded)))
    try:
        image = loaded.contents
        segments = [Segment(s.address, ctypes.string_at(s.data, s.size))
                    for s in image.segments[:image.segment_count]]
        return Image((image.format or b"").decode("ascii"), segments, None if image.entry < 0 else image.entry)
    finally:
        library.tolvar_free_image(loaded)
