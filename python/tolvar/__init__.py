"""Tolvar for Python: reprograms the flash of the chip behind a USB hub, and the firmware of the
hub's PD device, through libtolvar's C interface (ctypes; no compiled extension).

    import tolvar
    with tolvar.Conductor() as conductor:      # released again at the end of the block
        if conductor.load_rtk_lib():
            result = conductor.search_device()

    report = tolvar.flash("fw.bin", variant=1, flash_size=1 << 20)   # the whole job, proven
    assert report.outcome is tolvar.Outcome.OK
    image = tolvar.load_image("fw.hex")                              # raw, Intel HEX, S-record, ELF

The library is taken from the file named by TOLVAR_LIBRARY, else from beside this package, else
from the system's library search. tolvar.__version__ is the version of that library; without
one, the version this package was installed as.
"""

from importlib import metadata

from ._capi import TolvarError, load_library
from .conductor import Conductor, Hub, PathLike, PdVersion, SearchResult
from .images import Image, Segment, load_image
from .jobs import (BAD_INPUT, BUSY, DEVICE_FAULT, INTERRUPTED, NO_DEVICE, OK, BankReport, Check, Event,
                   FlashError, FlashReport, Outcome, Step, flash, verify)

__all__ = ["Conductor", "Hub", "PathLike", "PdVersion", "SearchResult", "TolvarError",
           "load_library", "flash", "verify", "FlashReport", "BankReport", "Check", "Event",
           "FlashError", "Outcome", "Step", "OK", "DEVICE_FAULT", "BAD_INPUT", "NO_DEVICE",
           "INTERRUPTED", "BUSY", "Image", "Segment", "load_image"]


def _version() -> str:
    try:
        return str(load_library().tolvar_version_string().decode("ascii"))
    except OSError:
        pass
    try:
        return metadata.version("tolvar")
    except metadata.PackageNotFoundError:
        return "0+unknown"


def __getattr__(name: str) -> str:
    # Read when asked for, so that importing the package loads no library.
    if name == "__version__":
        return _version()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
