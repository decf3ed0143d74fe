"""Whole jobs through the flash engine: flash an image and prove it, or verify a flash.

    import tolvar
    report = tolvar.flash("fw.bin", variant=1, flash_size=1 << 20, mode_mark=0xF0000)
    for bank in report.banks:
        print(bank.bank, bank.attempts, bank.proven)

A job that does not end done and proven raises FlashError, which carries the report.
"""

import ctypes
import enum
import os
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable, List, Optional, Union

from . import _capi
from .images import Image, _Segment, load_image


class _Numbered(enum.IntEnum):
    """An enum of the library's numbers that takes a number it does not name (from a newer
    library) as a member of its own rather than failing on it."""

    @classmethod
    def _missing_(cls, value: object) -> Any:
        if not isinstance(value, int):
            return None
        member = int.__new__(cls, value)
        member._name_ = f"UNKNOWN_{value}"
        member._value_ = value
        return member


class Outcome(_Numbered):
    """How a job ended; the values are the exit codes of the tool."""

    OK = 0            #: done, and every bank (and the mode mark, when asked for) proven
    DEVICE_FAULT = 1  #: the chip did not do what was asked
    BAD_INPUT = 2     #: the request could not be carried out as given; nothing was touched
    NO_DEVICE = 3     #: no hub library, no hub, or the hub stopped answering
    INTERRUPTED = 4   #: stopped on request between two pages; the flash is incomplete
    BUSY = 5          #: another job holds the hub


class Step(_Numbered):
    """The step of a job where it failed. str() gives the name reports use ("final-verify")."""

    NONE = 0
    INPUT = 1         #: checking the request and the image
    SELECT = 2        #: choosing the hub
    LOCK = 3          #: taking the hub for the job
    OPEN = 4          #: opening the hub and its I2C master
    ENTER_ISP = 5     #: ISP mode and the chip's default values
    UNPROTECT = 6     #: lifting the hardware and software write protection
    SURVEY = 7        #: reading the CRCs of the banks the job leaves alone
    ERASE = 8
    WRITE = 9
    VERIFY = 10       #: proving a bank right after it was written
    FINAL_VERIFY = 11  #: proving the banks again after the last write
    MODE_MARK = 12
    PROTECT = 13
    RESET = 14

    @property
    def label(self) -> str:
        """The name reports and JSON documents use: "erase", "final-verify"; "" for NONE."""
        return "" if self is Step.NONE else self.name.lower().replace("_", "-")

    def __str__(self) -> str:
        return self.label

    def __format__(self, spec: str) -> str:
        return self.label if not spec else int.__format__(self, spec)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, str):
            # Before Step, a report's step was its name.
            warnings.warn("compare a report's step with tolvar.Step, not with its name",
                          DeprecationWarning, stacklevel=2)
            return self.label == other
        return int.__eq__(self, other)

    def __ne__(self, other: object) -> bool:
        return not self == other

    __hash__ = int.__hash__


# The outcomes by their earlier names, tolvar.OK to tolvar.BUSY.
OK = Outcome.OK
DEVICE_FAULT = Outcome.DEVICE_FAULT
BAD_INPUT = Outcome.BAD_INPUT
NO_DEVICE = Outcome.NO_DEVICE
INTERRUPTED = Outcome.INTERRUPTED
BUSY = Outcome.BUSY

_BANK_CHECKS = 4
_DEVICE_DEFAULT, _DEVICE_INSTANCE, _DEVICE_ID, _DEVICE_PATH = range(4)


# The structs of capi/tolvar.h, field for field; tests/test_layout.py compares them with the
# layout the C compiler gives the header.
class _Request(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("image", ctypes.POINTER(ctypes.c_uint8)),
        ("image_size", ctypes.c_size_t),
        ("image_name", ctypes.c_char_p),
        ("offset", ctypes.c_uint64),
        ("variant", ctypes.c_int32),
        ("four_byte", ctypes.c_int32),
        ("flash_size", ctypes.c_uint64),
        ("pin_share", ctypes.c_int32),
        ("gpo_value", ctypes.c_int32),
        ("speed", ctypes.c_int32),
        ("device_kind", ctypes.c_int32),
        ("device_instance", ctypes.c_uint32),
        ("device_text", ctypes.c_char_p),
        ("mode_mark", ctypes.c_int64),
        ("protect", ctypes.c_int32),
        ("thorough", ctypes.c_int32),
        ("skip_matching", ctypes.c_int32),
        ("attempts", ctypes.c_uint32),
        ("wait_lock_seconds", ctypes.c_uint32),
        ("segments", ctypes.POINTER(_Segment)),
        ("segment_count", ctypes.c_size_t),
    ]


class _Event(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("kind", ctypes.c_int32),
        ("kind_name", ctypes.c_char_p),
        ("phase_name", ctypes.c_char_p),
        ("bank", ctypes.c_int64),
        ("done", ctypes.c_uint64),
        ("total", ctypes.c_uint64),
        ("text", ctypes.c_char_p),
    ]


class _Check(ctypes.Structure):
    _fields_ = [
        ("first", ctypes.c_uint64),
        ("last", ctypes.c_uint64),
        ("expected", ctypes.c_int32),
        ("read", ctypes.c_int32),
        ("splits_pages", ctypes.c_int32),
    ]


class _Bank(ctypes.Structure):
    _fields_ = [
        ("bank", ctypes.c_uint32),
        ("first", ctypes.c_uint64),
        ("last", ctypes.c_uint64),
        ("pages_written", ctypes.c_uint32),
        ("pages_skipped", ctypes.c_uint32),
        ("attempts", ctypes.c_uint32),
        ("proven", ctypes.c_int32),
        ("matched", ctypes.c_int32),
        ("proven_at_end", ctypes.c_int32),
        ("page_checks", ctypes.c_uint32),
        ("check_count", ctypes.c_uint32),
        ("checks", _Check * _BANK_CHECKS),
        ("seconds", ctypes.c_double),
    ]


class _Report(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("bank_size", ctypes.c_uint32),
        ("banks", ctypes.POINTER(_Bank)),
        ("banks_capacity", ctypes.c_uint32),
        ("bank_count", ctypes.c_uint32),
        ("outcome", ctypes.c_int32),
        ("outcome_name", ctypes.c_char_p),
        ("step", ctypes.c_char_p),
        ("step_code", ctypes.c_int32),
        ("bank", ctypes.c_int64),
        ("message", ctypes.c_char_p),
        ("hub_instance", ctypes.c_uint32),
        ("thorough", ctypes.c_int32),
        ("escalated", ctypes.c_int32),
        ("mode_mark_proven", ctypes.c_int32),
        ("protection_requested", ctypes.c_int32),
        ("protection_confirmed", ctypes.c_int32),
        ("reset_requested", ctypes.c_int32),
        ("reset_confirmed", ctypes.c_int32),
        ("results_trusted", ctypes.c_int32),
        ("lean_writes", ctypes.c_int32),
        ("accesses_failed", ctypes.c_uint64),
        ("hub_calls", ctypes.c_uint64),
        ("seconds", ctypes.c_double),
        ("written", ctypes.c_uint32),
        ("left_alone", ctypes.c_uint32),
        ("erases_left_out", ctypes.c_uint32),
        ("proof", ctypes.c_char_p),
    ]


ImageSource = Union[bytes, bytearray, memoryview, str, "os.PathLike[str]", Image]

_EVENT_FN = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.POINTER(_Event))


@dataclass(frozen=True)
class Event:
    """One event of a running job: kind "phase", "progress", "bank-proven", "bank-retried",
    "bank-skipped", "bank-differs", "warning" or "note"."""

    kind: str
    phase: str
    bank: Optional[int]
    done: int
    total: int
    text: str


@dataclass(frozen=True)
class Check:
    """One CRC check of a bank's proof; `expected` is None for the read of an anchor byte."""

    first: int
    last: int
    expected: Optional[int]
    read: int
    splits_pages: bool


@dataclass(frozen=True)
class BankReport:
    bank: int
    first: int
    last: int
    pages_written: int
    pages_skipped: int
    attempts: int
    proven: bool
    matched: bool
    proven_at_end: Optional[bool]
    page_checks: int
    checks: List[Check]
    seconds: float


@dataclass(frozen=True)
class FlashReport:
    """What a job did. `outcome` says how it ended; `step` and `bank` say where a job that
    failed stopped."""

    outcome: Outcome
    outcome_name: str
    step: Step
    bank: Optional[int]
    message: str
    hub_instance: int
    thorough: bool
    escalated: bool
    mode_mark_proven: Optional[bool]
    protection_requested: bool
    protection_confirmed: bool
    reset_requested: bool
    reset_confirmed: bool
    results_trusted: bool
    lean_writes: bool
    accesses_failed: int
    hub_calls: int
    seconds: float
    banks: List[BankReport] = field(default_factory=list)
    #: Banks written and proven; banks left alone (skip_matching), which already held the image;
    #: banks written without an erase, since they read blank.
    written: int = 0
    left_alone: int = 0
    erases_left_out: int = 0
    #: "default" or "thorough", the proof the banks got; "" when no bank was proven.
    proof: str = ""

    @property
    def ok(self) -> bool:
        return self.outcome == Outcome.OK


class FlashError(RuntimeError):
    """A job that did not end done and proven."""

    def __init__(self, report: FlashReport):
        super().__init__(report.message)
        self.report = report
        self.outcome = report.outcome
        self.step = report.step
        self.bank = report.bank


def _declare(library: ctypes.CDLL) -> ctypes.CDLL:
    for name in ("tolvar_flash", "tolvar_verify"):
        function = getattr(library, name)
        function.argtypes = [ctypes.POINTER(_Request), _EVENT_FN, ctypes.c_void_p, ctypes.POINTER(_Report)]
        function.restype = _capi.status_t
    library.tolvar_flash_request_init_sized.argtypes = [ctypes.POINTER(_Request), ctypes.c_uint32]
    library.tolvar_flash_request_init_sized.restype = _capi.status_t
    library.tolvar_flash_report_init_sized.argtypes = [ctypes.POINTER(_Report), ctypes.c_uint32,
                                                       ctypes.POINTER(_Bank), ctypes.c_uint32, ctypes.c_uint32]
    library.tolvar_flash_report_init_sized.restype = _capi.status_t
    return library


def _image(image: "ImageSource", offset: int) -> Union[bytes, Image]:
    """Bytes to place at `offset`, or an image that places its data itself. A file is read as
    load_image reads it, its format recognised by content."""
    if isinstance(image, (bytes, bytearray, memoryview)):
        return bytes(image)
    if isinstance(image, Image):
        if offset:
            raise ValueError("an Image carries its addresses: load it with load_image(path, offset=...) instead")
        return image
    loaded = load_image(image)
    if loaded.format == "raw":
        return loaded.segments[0].data  # placed at `offset` by the job, which checks it
    return load_image(image, loaded.format, offset=offset) if offset else loaded


def _optional_int(value: Optional[int], name: str, low: int, high: int, none: int) -> int:
    if value is None:
        return none
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise OverflowError(f"{name} {value} is out of range {low}..{high}")
    return value


def _device(request: _Request, device: Union[int, str, None]) -> None:
    """An int is a hub instance; "id:TEXT" and "path:TEXT" a part of the identifier or path."""
    if device is None:
        request.device_kind = _DEVICE_DEFAULT
    elif isinstance(device, int) and not isinstance(device, bool):
        request.device_kind = _DEVICE_INSTANCE
        request.device_instance = _optional_int(device, "device", 0, 2**32 - 1, 0)
    elif isinstance(device, str) and device.startswith(("id:", "path:")):
        kind, _, text = device.partition(":")
        request.device_kind = _DEVICE_ID if kind == "id" else _DEVICE_PATH
        request.device_text = text.encode("utf-8")
    else:
        raise ValueError(f"device {device!r} is neither a hub instance nor 'id:TEXT' or 'path:TEXT'")


def _bank(b: _Bank) -> BankReport:
    checks = [Check(first=c.first, last=c.last, expected=None if c.expected < 0 else c.expected, read=c.read,
                    splits_pages=bool(c.splits_pages))
              for c in b.checks[:min(b.check_count, _BANK_CHECKS)]]
    return BankReport(bank=b.bank, first=b.first, last=b.last, pages_written=b.pages_written,
                      pages_skipped=b.pages_skipped, attempts=b.attempts, proven=bool(b.proven),
                      matched=bool(b.matched), proven_at_end=None if b.proven_at_end < 0 else bool(b.proven_at_end),
                      page_checks=b.page_checks, checks=checks, seconds=b.seconds)


def _report(r: _Report, banks: "ctypes.Array[_Bank]") -> FlashReport:
    return FlashReport(
        outcome=Outcome(r.outcome), outcome_name=_text(r.outcome_name), step=Step(r.step_code),
        bank=None if r.bank < 0 else r.bank, message=_text(r.message), hub_instance=r.hub_instance,
        thorough=bool(r.thorough), escalated=bool(r.escalated),
        mode_mark_proven=None if r.mode_mark_proven < 0 else bool(r.mode_mark_proven),
        protection_requested=bool(r.protection_requested), protection_confirmed=bool(r.protection_confirmed),
        reset_requested=bool(r.reset_requested), reset_confirmed=bool(r.reset_confirmed),
        results_trusted=bool(r.results_trusted), lean_writes=bool(r.lean_writes),
        accesses_failed=r.accesses_failed, hub_calls=r.hub_calls, seconds=r.seconds,
        banks=[_bank(banks[i]) for i in range(min(r.bank_count, len(banks)))],
        written=r.written, left_alone=r.left_alone, erases_left_out=r.erases_left_out, proof=_text(r.proof))


def _text(value: Optional[bytes]) -> str:
    return (value or b"").decode("utf-8", "replace")


def _run(name: str, image: "ImageSource", variant: int, *, offset: int = 0, flash_size: Optional[int] = None,
         is_4byte: bool = False, pin_share: Optional[int] = None, gpo_value: Optional[int] = None, speed: int = 0,
         device: Union[int, str, None] = None, mode_mark: Optional[int] = None, protect: bool = False,
         thorough: bool = False, skip_matching: bool = False, attempts: Optional[int] = None, wait_lock: int = 0,
         events: Optional[Callable[[Event], Any]] = None) -> FlashReport:
    library = _declare(_capi.load_library())
    request = _Request()
    _capi.check(library, library.tolvar_flash_request_init_sized(ctypes.byref(request), ctypes.sizeof(request)))
    request.offset = _optional_int(offset, "offset", 0, 2**64 - 1, 0)
    source = _image(image, request.offset)
    data = source if isinstance(source, bytes) else b""
    buffer = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0")
    request.image = ctypes.cast(buffer, ctypes.POINTER(ctypes.c_uint8))
    request.image_size = len(data)
    request.image_name = (os.fsdecode(image) if isinstance(image, (str, os.PathLike)) else "image").encode("utf-8")
    # Bank span of the job, for the report's room.
    first, end = request.offset, request.offset + max(len(data), 1)
    if isinstance(source, Image):
        segments = (_Segment * len(source.segments))()
        kept: List[Any] = []  # the segments' bytes, alive until the job has run
        for i, s in enumerate(source.segments):
            kept.append((ctypes.c_uint8 * max(len(s.data), 1)).from_buffer_copy(s.data or b"\0"))
            segments[i] = _Segment(s.address, ctypes.cast(kept[-1], ctypes.POINTER(ctypes.c_uint8)), len(s.data))
        request.segments = segments
        request.segment_count = len(source.segments)
        first, end = source.offset, source.segments[-1].address + len(source.segments[-1].data)
    request.variant = _optional_int(variant, "variant", -(2**31), 2**31 - 1, 0)
    request.four_byte = bool(is_4byte)
    request.flash_size = _optional_int(flash_size, "flash_size", 1, 2**64 - 1, 0)
    request.pin_share = _optional_int(pin_share, "pin_share", 0, 0xFFFF, -1)
    request.gpo_value = _optional_int(gpo_value, "gpo_value", 0, 0xFFFF, -1)
    request.speed = _optional_int(speed, "speed", 0, 255, 0)
    _device(request, device)
    request.mode_mark = _optional_int(mode_mark, "mode_mark", 0, 2**63 - 1, -1)
    request.protect = bool(protect)
    request.thorough = bool(thorough)
    request.skip_matching = bool(skip_matching)
    request.attempts = _optional_int(attempts, "attempts", 1, 1000, 0)
    request.wait_lock_seconds = _optional_int(wait_lock, "wait_lock", 0, 2**32 - 1, 0)

    raised: List[BaseException] = []

    def relay(_context: Optional[int], event_pointer: "ctypes._Pointer[_Event]") -> int:
        if events is None or raised:
            return 1 if raised else 0
        e = event_pointer.contents
        try:
            stop = events(Event(kind=_text(e.kind_name), phase=_text(e.phase_name),
                                bank=None if e.bank < 0 else e.bank, done=e.done, total=e.total,
                                text=_text(e.text)))
            return 1 if stop else 0
        except BaseException as error:  # Ctrl-C included: the job stops at its next safe point
            raised.append(error)
            return 1

    callback = _EVENT_FN(relay)
    # Room for every bank the image touches.
    bank = 0x10000
    capacity = max(1, (end - 1) // bank - first // bank + 1)
    banks = (_Bank * capacity)()
    report = _Report()
    _capi.check(library, library.tolvar_flash_report_init_sized(
        ctypes.byref(report), ctypes.sizeof(report), banks, capacity, ctypes.sizeof(_Bank)))
    _capi.check(library, getattr(library, name)(ctypes.byref(request), callback, None, ctypes.byref(report)))
    result = _report(report, banks)
    if raised:
        raise raised[0]
    if not result.ok:
        raise FlashError(result)
    return result


def _attempts(attempts: Optional[int], retries: Optional[int]) -> Optional[int]:
    """`attempts`, or the deprecated `retries` that meant the same."""
    if retries is None:
        return attempts
    if attempts is not None:
        raise TypeError("give attempts only: retries is its deprecated name")
    warnings.warn("flash(retries=N) is deprecated: it counts attempts at a bank, so it is now called attempts",
                  DeprecationWarning, stacklevel=3)
    return retries


def flash(image: ImageSource, variant: int, *, offset: int = 0, flash_size: Optional[int] = None,
          is_4byte: bool = False, pin_share: Optional[int] = None, gpo_value: Optional[int] = None,
          speed: int = 0, device: Union[int, str, None] = None, mode_mark: Optional[int] = None,
          protect: bool = False, thorough: bool = False, skip_matching: bool = False,
          attempts: Optional[int] = None, wait_lock: int = 0,
          events: Optional[Callable[[Event], Any]] = None, retries: Optional[int] = None) -> FlashReport:
    """Flashes `image` (bytes; the path of a file, read as load_image reads it; or an Image) and
    proves it bank by bank. `offset` places bytes and a raw file, and moves the addresses of
    a file of another format.

    `attempts` is the number of attempts at a bank before the job gives up (None: the
    library's default, 8); `retries` is its deprecated name. `events` receives an Event for
    each step of the job; a truthy return value stops the job at its next safe point
    (INTERRUPTED). Raises FlashError unless the job ends done and proven.
    """
    return _run("tolvar_flash", image, variant, offset=offset, flash_size=flash_size, is_4byte=is_4byte,
                pin_share=pin_share, gpo_value=gpo_value, speed=speed, device=device, mode_mark=mode_mark,
                protect=protect, thorough=thorough, skip_matching=skip_matching,
                attempts=_attempts(attempts, retries), wait_lock=wait_lock, events=events)


def verify(image: ImageSource, variant: int, *, offset: int = 0, flash_size: Optional[int] = None,
           is_4byte: bool = False, speed: int = 0, device: Union[int, str, None] = None,
           mode_mark: Optional[int] = None, thorough: bool = False, wait_lock: int = 0,
           events: Optional[Callable[[Event], Any]] = None) -> FlashReport:
    """Proves that the flash holds `image` (and the mode mark at `mode_mark`, when given); the
    keywords mean what they mean for flash(). Raises FlashError when it does not."""
    return _run("tolvar_verify", image, variant, offset=offset, flash_size=flash_size, is_4byte=is_4byte,
                speed=speed, device=device, mode_mark=mode_mark, thorough=thorough, wait_lock=wait_lock,
                events=events)
