"""Whole jobs through the flash engine: flash an image and prove it, or verify a flash.

    import tolvar
    report = tolvar.flash("fw.bin", variant=1, flash_size=1 << 20, mode_mark=0xF0000)
    for bank in report.banks:
        print(bank.bank, bank.attempts, bank.proven)

A job that does not end done and proven raises FlashError, which carries the report.
"""

import ctypes
import os
from dataclasses import dataclass, field
from typing import Any, Callable, List, Optional, Union

from . import _capi

# Outcomes of a job; the values are the exit codes of the tool.
OK = 0
DEVICE_FAULT = 1
BAD_INPUT = 2
NO_DEVICE = 3
INTERRUPTED = 4
BUSY = 5

_BANK_CHECKS = 4
_DEVICE_DEFAULT, _DEVICE_INSTANCE, _DEVICE_ID, _DEVICE_PATH = range(4)


class _Request(ctypes.Structure):
    _fields_ = [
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
    ]


class _Event(ctypes.Structure):
    _fields_ = [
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
        ("banks", ctypes.POINTER(_Bank)),
        ("banks_capacity", ctypes.c_uint32),
        ("bank_count", ctypes.c_uint32),
        ("outcome", ctypes.c_int32),
        ("outcome_name", ctypes.c_char_p),
        ("step", ctypes.c_char_p),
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


ImageSource = Union[bytes, bytearray, memoryview, str, "os.PathLike[str]"]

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
    """What a job did. `outcome` is one of OK, DEVICE_FAULT, BAD_INPUT, NO_DEVICE, INTERRUPTED,
    BUSY; `step` and `bank` say where a job that failed stopped."""

    outcome: int
    outcome_name: str
    step: str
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
        return self.outcome == OK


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
    return library


def _image_bytes(image: "ImageSource") -> bytes:
    if isinstance(image, (bytes, bytearray, memoryview)):
        return bytes(image)
    with open(os.fspath(image), "rb") as f:
        return f.read()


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
    checks = [Check(c.first, c.last, None if c.expected < 0 else c.expected, c.read, bool(c.splits_pages))
              for c in b.checks[:min(b.check_count, _BANK_CHECKS)]]
    return BankReport(b.bank, b.first, b.last, b.pages_written, b.pages_skipped, b.attempts, bool(b.proven),
                      bool(b.matched), None if b.proven_at_end < 0 else bool(b.proven_at_end), b.page_checks,
                      checks, b.seconds)


def _text(value: Optional[bytes]) -> str:
    return (value or b"").decode("utf-8", "replace")


def _run(name: str, image: "ImageSource", variant: int, *, offset: int = 0, flash_size: Optional[int] = None,
         is_4byte: bool = False, pin_share: Optional[int] = None, gpo_value: Optional[int] = None, speed: int = 0,
         device: Union[int, str, None] = None, mode_mark: Optional[int] = None, protect: bool = False,
         thorough: bool = False, skip_matching: bool = False, retries: Optional[int] = None, wait_lock: int = 0,
         events: Optional[Callable[[Event], Any]] = None) -> FlashReport:
    library = _declare(_capi.load_library())
    data = _image_bytes(image)
    buffer = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0")
    request = _Request()
    request.image = ctypes.cast(buffer, ctypes.POINTER(ctypes.c_uint8))
    request.image_size = len(data)
    request.image_name = (os.fsdecode(image) if isinstance(image, (str, os.PathLike)) else "image").encode("utf-8")
    request.offset = _optional_int(offset, "offset", 0, 2**64 - 1, 0)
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
    request.attempts = _optional_int(retries, "retries", 1, 1000, 0)
    request.wait_lock_seconds = _optional_int(wait_lock, "wait_lock", 0, 2**32 - 1, 0)

    raised: List[BaseException] = []

    def relay(_context: Optional[int], event_pointer: "ctypes._Pointer[_Event]") -> int:
        if events is None or raised:
            return 1 if raised else 0
        e = event_pointer.contents
        try:
            stop = events(Event(_text(e.kind_name), _text(e.phase_name), None if e.bank < 0 else e.bank, e.done,
                                e.total, _text(e.text)))
            return 1 if stop else 0
        except BaseException as error:  # Ctrl-C included: the job stops at its next safe point
            raised.append(error)
            return 1

    callback = _EVENT_FN(relay)
    # Room for every bank the image touches.
    bank = 0x10000
    capacity = max(1, (request.offset + max(len(data), 1) - 1) // bank - request.offset // bank + 1)
    banks = (_Bank * capacity)()
    report = _Report()
    report.banks = banks
    report.banks_capacity = capacity
    _capi.check(library, getattr(library, name)(ctypes.byref(request), callback, None, ctypes.byref(report)))
    result = FlashReport(
        report.outcome, _text(report.outcome_name), _text(report.step), None if report.bank < 0 else report.bank,
        _text(report.message), report.hub_instance, bool(report.thorough), bool(report.escalated),
        None if report.mode_mark_proven < 0 else bool(report.mode_mark_proven), bool(report.protection_requested),
        bool(report.protection_confirmed), bool(report.reset_requested), bool(report.reset_confirmed),
        bool(report.results_trusted), bool(report.lean_writes), report.accesses_failed, report.hub_calls,
        report.seconds, [_bank(banks[i]) for i in range(min(report.bank_count, len(banks)))],
        report.written, report.left_alone, report.erases_left_out, _text(report.proof))
    if raised:
        raise raised[0]
    if not result.ok:
        raise FlashError(result)
    return result


def flash(image: ImageSource, variant: int, *, offset: int = 0, flash_size: Optional[int] = None,
          is_4byte: bool = False, pin_share: Optional[int] = None, gpo_value: Optional[int] = None,
          speed: int = 0, device: Union[int, str, None] = None, mode_mark: Optional[int] = None,
          protect: bool = False, thorough: bool = False, skip_matching: bool = False,
          retries: Optional[int] = None, wait_lock: int = 0,
          events: Optional[Callable[[Event], Any]] = None) -> FlashReport:
    """Flashes `image` (bytes, or the path of a file) and proves it bank by bank.

    `events` receives an Event for each step of the job; a truthy return value stops the job
    at its next safe point (INTERRUPTED). Raises FlashError unless the job ends done and proven.
    """
    return _run("tolvar_flash", image, variant, offset=offset, flash_size=flash_size, is_4byte=is_4byte,
                pin_share=pin_share, gpo_value=gpo_value, speed=speed, device=device, mode_mark=mode_mark,
                protect=protect, thorough=thorough, skip_matching=skip_matching, retries=retries,
                wait_lock=wait_lock, events=events)


def verify(image: ImageSource, variant: int, *, offset: int = 0, flash_size: Optional[int] = None,
           is_4byte: bool = False, pin_share: Optional[int] = None, gpo_value: Optional[int] = None,
           speed: int = 0, device: Union[int, str, None] = None, mode_mark: Optional[int] = None,
           protect: bool = False, thorough: bool = False, skip_matching: bool = False,
           retries: Optional[int] = None, wait_lock: int = 0,
           events: Optional[Callable[[Event], Any]] = None) -> FlashReport:
    """Proves that the flash holds `image`; the keywords are those of flash() (protect,
    skip_matching and retries do nothing here). Raises FlashError when it does not."""
    return _run("tolvar_verify", image, variant, offset=offset, flash_size=flash_size, is_4byte=is_4byte,
                pin_share=pin_share, gpo_value=gpo_value, speed=speed, device=device, mode_mark=mode_mark,
                protect=protect, thorough=thorough, skip_matching=skip_matching, retries=retries,
                wait_lock=wait_lock, events=events)
