"""The Pythonic face of the conductor: one class whose methods mirror ManagedConductor."""

import ctypes
import os
import threading
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Union

from . import _capi

#: A file path as the operations take it: text, bytes or any path-like object.
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


@dataclass(frozen=True)
class Hub:
    """A selectable hub found by search_device, at its position in the hub library's list."""

    index: int
    hw_id: str
    hw_inst: int


@dataclass(frozen=True)
class SearchResult:
    """What search_device found. True when at least one hub was listed."""

    found: bool
    dev_count: int  #: every hub listed, whatever its type; 0 when the listing failed
    hubs: List[Hub] = field(default_factory=list)  #: the selectable hubs within the capacity

    def __bool__(self) -> bool:
        return self.found


@dataclass(frozen=True)
class PdVersion:
    """What get_pd_version read. `version` is 0 when no device opened, 0xFFFF when the read
    failed."""

    ok: bool
    version: int

    def __bool__(self) -> bool:
        return self.ok


# The library keeps one sink per channel and the last progress function; so does this module,
# so that no callback is collected while the library may still call it.
_keep_alive_lock = threading.Lock()
_sinks: Dict[str, Any] = {}
_last_progress: Any = None


def _int(value: int, name: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise OverflowError(f"{name} {value} is out of range {low}..{high}")
    return value


def _i32(value: int, name: str) -> int:
    return _int(value, name, -(2**31), 2**31 - 1)


def _u32(value: int, name: str) -> int:
    return _int(value, name, 0, 2**32 - 1)


def _u8(value: int, name: str) -> int:
    return _int(value, name, 0, 255)


def _path(path: Optional[PathLike]) -> Optional[str]:
    if path is None:
        return None
    named = os.fspath(path)
    text = os.fsdecode(named) if isinstance(named, bytes) else named
    if "\0" in text:
        # A C text would end there, silently naming another file.
        raise ValueError("embedded null character in path")
    return text


def _line_sink(callback: Optional[Callable[[str], None]]) -> Any:
    if callback is None:
        return _capi.null_function(_capi.LINE_SINK)  # the default writer
    receiver = callback

    def deliver(_context: Optional[int], line: Optional[int], length: int) -> None:
        receiver(ctypes.string_at(line or 0, length).decode("utf-8", "replace"))

    return _capi.LINE_SINK(deliver)


class Conductor:
    """Reprograms the flash of the chip behind a USB hub, and the firmware of the hub's PD
    device, through libtolvar.

    The conductor's state is process-wide: every instance sees the same settings, binding and
    open hub. Call the methods from one thread at a time. Methods are the operations of
    ManagedConductor in snake_case (LoadRTKLib is load_rtk_lib, EnterISP_RTK2 is
    enter_isp_rtk2); booleans come back as bool, codes as int.

    As a context manager it releases the hub library when the block ends:

        with tolvar.Conductor() as conductor:
            if conductor.load_rtk_lib():
                ...
    """

    def __init__(self, library: Optional[ctypes.CDLL] = None) -> None:
        self._lib = library if library is not None else _capi.load_library()

    def __enter__(self) -> "Conductor":
        return self

    def __exit__(self, *exc_info: object) -> None:
        """Releases the hub library (release()), whether or not this block bound it: the
        binding is process-wide."""
        self.release()

    # --- helpers ------------------------------------------------------------------------------

    def _call(self, name: str, *args: Any) -> None:
        _capi.check(self._lib, getattr(self._lib, name)(*args))

    def _result(self, name: str, *args: Any, kind: Any = ctypes.c_int32) -> int:
        out = kind()
        self._call(name, *args, ctypes.byref(out))
        return int(out.value)

    def _flag(self, name: str, *args: Any) -> bool:
        return bool(self._result(name, *args))

    # --- version ------------------------------------------------------------------------------

    def library_version(self) -> str:
        """The version of the loaded libtolvar, "major.minor.patch"."""
        return str(self._lib.tolvar_version_string().decode("ascii"))

    # --- diagnostics --------------------------------------------------------------------------

    def set_debug_trace_sink(self, callback: Optional[Callable[[str], None]]) -> None:
        """Sends every debug-trace line to `callback` (a str, without its line end); None
        restores the default writer. The callback must not raise or call the library."""
        self._set_sink("tolvar_SetDebugTraceSink", "trace", callback)

    def set_console_sink(self, callback: Optional[Callable[[str], None]]) -> None:
        """Sends every console line to `callback`; None restores the default writer. Progress
        lines may arrive from a thread of the hub library during update_pd."""
        self._set_sink("tolvar_SetConsoleSink", "console", callback)

    def _set_sink(self, name: str, channel: str,
                  callback: Optional[Callable[[str], None]]) -> None:
        thunk = _line_sink(callback)
        with _keep_alive_lock:
            self._call(name, thunk, None)
            # Only now is the previous thunk out of the library's hands.
            _sinks[channel] = thunk

    # --- binding ------------------------------------------------------------------------------

    def load_rtk_lib(self, enable_debug: bool = False) -> bool:
        return self._flag("tolvar_LoadRTKLib", int(bool(enable_debug)))

    def set_hub_library_path(self, path: Optional[PathLike]) -> None:
        """Makes the next load_rtk_lib load the hub library from `path` (str, bytes or
        path-like): exactly that file, never searched for. None or "" returns to the default,
        RhHubAPI.dll beside libtolvar. A relative path raises ValueError: make it absolute
        first (os.path.abspath) if the working directory is meant."""
        self._call("tolvar_SetHubLibraryPath", _path(path) or None)

    def hub_library_load_error(self) -> str:
        """Why the last load_rtk_lib loaded no library file, in the platform loader's words
        (the file and the reason); "" when it found and loaded its file."""
        reason = self._lib.tolvar_HubLibraryLoadError() or b""
        return str(reason.decode("utf-8", "replace"))

    def unload_rtk_lib(self) -> None:
        self._call("tolvar_UnloadRTKLib")

    def release(self) -> None:
        self._call("tolvar_Release")

    # --- settings -----------------------------------------------------------------------------

    def set_control_method(self, method: int) -> None:
        self._call("tolvar_SetControlMethod", _i32(method, "method"))

    def set_is_4byte_flash(self, is_4byte: bool) -> None:
        self._call("tolvar_SetIs4ByteFlash", int(bool(is_4byte)))

    def set_i2c_speed_type(self, speed_type: int) -> None:
        self._call("tolvar_SetI2CSpeedType", _i32(speed_type, "speed_type"))

    def set_gpio_index(self, index: int) -> None:
        self._call("tolvar_SetGPIOIndex", _i32(index, "index"))

    def set_device_id(self, hw_inst: int) -> None:
        self._call("tolvar_SetDeviceId", _u32(hw_inst, "hw_inst"))

    # --- hubs ---------------------------------------------------------------------------------

    def search_device(self, capacity: int = 32) -> SearchResult:
        """Lists every hub and selects the last selectable one. Selectable hubs at list
        positions below `capacity` are returned; a failure unbinds the hub library."""
        capacity = _int(capacity, "capacity", 0, 4096)  # 4 KiB of identifier room each
        ids = (_capi.hw_id_t * capacity)()
        insts = (ctypes.c_uint32 * capacity)()
        # No element starts with a NUL anywhere: the library terminates each identifier it
        # writes, so the elements holding a NUL afterwards are the selectable hubs.
        ctypes.memset(ids, 0xFF, ctypes.sizeof(ids))
        dev_count = ctypes.c_int32(0)
        found = ctypes.c_int32(0)
        self._call("tolvar_SearchDevice", ids, capacity, insts, capacity,
                   ctypes.byref(dev_count), ctypes.byref(found))
        hubs = []
        unit = ctypes.sizeof(ctypes.c_wchar)
        for index in range(capacity):
            address = ctypes.addressof(ids) + index * ctypes.sizeof(_capi.hw_id_t)
            units = memoryview(ctypes.string_at(address, ctypes.sizeof(_capi.hw_id_t)))
            units = units.cast("I" if unit == 4 else "H")
            try:
                length = units.tolist().index(0)
            except ValueError:
                continue
            hubs.append(Hub(index, ctypes.wstring_at(address, length), insts[index]))
        return SearchResult(bool(found.value), dev_count.value, hubs)

    def open_device(self, hw_inst: int) -> int:
        """0: open and configured; 1: the I2C set-up failed; 2: the hub did not open."""
        return self._result("tolvar_OpenDevice", _u32(hw_inst, "hw_inst"))

    # --- variant dispatch ---------------------------------------------------------------------

    def enter_isp(self) -> bool:
        return self._flag("tolvar_EnterISP")

    def set_default_value(self) -> None:
        self._call("tolvar_SetDefaultValue")

    def hw_write_protection_disable(self, pin_share: int, gpo_value: int) -> None:
        self._call("tolvar_HWWriteProtectionDisable", _i32(pin_share, "pin_share"),
                   _i32(gpo_value, "gpo_value"))

    def sw_write_protection(self, enable: bool) -> bool:
        return self._flag("tolvar_SWWriteProtection", int(bool(enable)))

    # --- flash --------------------------------------------------------------------------------

    def bank_erase(self, bank_index: int) -> bool:
        return self._flag("tolvar_BankErase", _i32(bank_index, "bank_index"))

    def write_data(self, address1: int, address2: int, address3: int,
                   data: Union[bytes, bytearray, memoryview]) -> bool:
        """Programs the first 256 bytes of `data` (any bytes-like object); False when a status
        poll timed out or `data` holds fewer than 256 bytes."""
        data = bytes(data)
        buffer = (ctypes.c_uint8 * len(data)).from_buffer_copy(data)
        return self._flag("tolvar_WriteData", _i32(address1, "address1"),
                          _i32(address2, "address2"), _i32(address3, "address3"), buffer,
                          len(data))

    def switch_mode(self, user_mode: bool, address: int, flag1: int, flag2: int) -> bool:
        return self._flag("tolvar_SwitchMode", int(bool(user_mode)), _u8(address, "address"),
                          _u8(flag1, "flag1"), _u8(flag2, "flag2"))

    def read_crc(self, start1: int, start2: int, start3: int, end1: int, end2: int,
                 end3: int) -> int:
        """The chip's CRC-8 of the inclusive flash range; 0 on time-out."""
        names = ("start1", "start2", "start3", "end1", "end2", "end3")
        values = (start1, start2, start3, end1, end2, end3)
        return self._result("tolvar_ReadCRC", *(_i32(v, n) for v, n in zip(values, names)))

    def reset(self) -> None:
        self._call("tolvar_Reset")

    def reset_all(self) -> None:
        self._call("tolvar_ResetAll")

    # --- PD firmware --------------------------------------------------------------------------

    def update_pd(self, path: Optional[PathLike],
                  progress: Optional[Callable[[int], None]] = None) -> int:
        """Updates the PD firmware from the file `path` (str or path-like; None for none),
        calling `progress` with each progress report, in percent, possibly from a thread of the
        hub library. 0: done; 1: the hub did not open; 2: the PD device did not open; 3: the
        update failed. A path that cannot be converted raises ValueError, OverflowError or
        MemoryError before anything starts. An exception raised by `progress` is raised here
        once the update has ended."""
        global _last_progress
        raised: List[BaseException] = []
        thunk = _capi.null_function(_capi.PROGRESS)  # no relay
        if progress is not None:
            receiver = progress

            def relay(percent: int) -> None:
                try:
                    receiver(percent)
                except BaseException as error:  # the hub library cannot take it
                    if not raised:
                        raised.append(error)

            thunk = _capi.PROGRESS(relay)
        with _keep_alive_lock:
            # The library calls the function only while this update runs, but keeps it until
            # the next one: so does this module.
            _last_progress = thunk
        code = self._result("tolvar_UpdatePD", _path(path), thunk)
        if raised:
            raise raised[0]
        return code

    def get_pd_version(self, bin_file: bool, path: Optional[PathLike] = None) -> PdVersion:
        """The firmware version recorded in the file `path` (`bin_file`) or running on the PD
        device of the selected hub."""
        version = ctypes.c_uint16(0)
        ok = self._result("tolvar_GetPDVersion", int(bool(bin_file)), _path(path),
                          ctypes.byref(version))
        return PdVersion(bool(ok), version.value)

    # --- the variant sequences themselves -----------------------------------------------------

    def enter_isp_rtk1(self) -> bool:
        return self._flag("tolvar_EnterISP_RTK1")

    def enter_isp_rtk2(self) -> bool:
        return self._flag("tolvar_EnterISP_RTK2")

    def enter_isp_rtk3(self) -> bool:
        return self._flag("tolvar_EnterISP_RTK3")

    def enter_isp_rtk4(self) -> bool:
        return self._flag("tolvar_EnterISP_RTK4")

    def set_default_value_rtk1(self) -> None:
        self._call("tolvar_SetDefaultValue_RTK1")

    def set_default_value_rtk2(self) -> None:
        self._call("tolvar_SetDefaultValue_RTK2")

    def set_default_value_rtk3(self) -> None:
        self._call("tolvar_SetDefaultValue_RTK3")

    def set_default_value_rtk4(self) -> None:
        self._call("tolvar_SetDefaultValue_RTK4")

    def hw_write_protection_disable_rtk1(self) -> None:
        self._call("tolvar_HWWriteProtectionDisable_RTK1")

    def hw_write_protection_disable_rtk2(self, pin_share: int, gpo_value: int) -> None:
        self._call("tolvar_HWWriteProtectionDisable_RTK2", _i32(pin_share, "pin_share"),
                   _i32(gpo_value, "gpo_value"))

    def hw_write_protection_disable_rtk3(self, pin_share: int, gpo_value: int) -> None:
        self._call("tolvar_HWWriteProtectionDisable_RTK3", _i32(pin_share, "pin_share"),
                   _i32(gpo_value, "gpo_value"))

    def hw_write_protection_disable_rtk4(self, pin_share: int, gpo_value: int) -> None:
        self._call("tolvar_HWWriteProtectionDisable_RTK4", _i32(pin_share, "pin_share"),
                   _i32(gpo_value, "gpo_value"))

    def sw_write_protection_rtk1(self, enable: bool) -> bool:
        return self._flag("tolvar_SWWriteProtection_RTK1", int(bool(enable)))

    def sw_write_protection_rtk2(self, enable: bool) -> bool:
        return self._flag("tolvar_SWWriteProtection_RTK2", int(bool(enable)))

    def sw_write_protection_rtk3(self, enable: bool) -> bool:
        return self._flag("tolvar_SWWriteProtection_RTK3", int(bool(enable)))

    def sw_write_protection_rtk4(self, enable: bool, is_4byte: bool) -> bool:
        return self._flag("tolvar_SWWriteProtection_RTK4", int(bool(enable)),
                          int(bool(is_4byte)))
