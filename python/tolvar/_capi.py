"""Loading of libtolvar and the ctypes prototypes of its C interface (capi/tolvar.h)."""

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path
from typing import Any, Dict, List, Optional

# The C types of capi/tolvar.h.
status_t = ctypes.c_int32
HW_ID_CAPACITY = 1025
hw_id_t = ctypes.c_wchar * HW_ID_CAPACITY
# The library's callbacks use the C calling convention on every platform.
LINE_SINK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
PROGRESS = ctypes.CFUNCTYPE(None, ctypes.c_int32)



def null_function(prototype: Any) -> Any:
    """A null pointer of a callback type: the library's "none"."""
    return prototype()  # ctypes makes a null pointer of a prototype called without arguments


OK = 0
E_NULL_ARGUMENT = 1
E_INVALID_ARGUMENT = 2
E_OUT_OF_RANGE = 3
E_OUT_OF_MEMORY = 4
E_INTERNAL = 5


class TolvarError(RuntimeError):
    """A failure inside the library that is not one of the conversion errors."""

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.status = status


def error_for(status: int, message: str) -> Exception:
    """The Python exception for a status other than OK, carrying the library's message."""
    kind = {
        E_INVALID_ARGUMENT: ValueError,
        E_OUT_OF_RANGE: OverflowError,
        E_OUT_OF_MEMORY: MemoryError,
    }.get(status)
    if kind is None:
        return TolvarError(message, status)
    error = kind(message)
    setattr(error, "status", status)
    return error


_I32 = ctypes.c_int32
_U32 = ctypes.c_uint32
_U8 = ctypes.c_uint8
_P_I32 = ctypes.POINTER(ctypes.c_int32)

# name: argument types. Every operation returns a status.
_OPERATIONS: Dict[str, List[Any]] = {
    "tolvar_SetDebugTraceSink": [LINE_SINK, ctypes.c_void_p],
    "tolvar_SetConsoleSink": [LINE_SINK, ctypes.c_void_p],
    "tolvar_LoadRTKLib": [_I32, _P_I32],
    "tolvar_UnloadRTKLib": [],
    "tolvar_Release": [],
    "tolvar_SetControlMethod": [_I32],
    "tolvar_SetIs4ByteFlash": [_I32],
    "tolvar_SetI2CSpeedType": [_I32],
    "tolvar_SetGPIOIndex": [_I32],
    "tolvar_SetDeviceId": [_U32],
    "tolvar_SearchDevice": [ctypes.POINTER(hw_id_t), ctypes.c_size_t, ctypes.POINTER(_U32),
                            ctypes.c_size_t, _P_I32, _P_I32],
    "tolvar_OpenDevice": [_U32, _P_I32],
    "tolvar_EnterISP": [_P_I32],
    "tolvar_SetDefaultValue": [],
    "tolvar_HWWriteProtectionDisable": [_I32, _I32],
    "tolvar_SWWriteProtection": [_I32, _P_I32],
    "tolvar_BankErase": [_I32, _P_I32],
    "tolvar_WriteData": [_I32, _I32, _I32, ctypes.POINTER(_U8), ctypes.c_size_t, _P_I32],
    "tolvar_SwitchMode": [_I32, _U8, _U8, _U8, _P_I32],
    "tolvar_ReadCRC": [_I32] * 6 + [_P_I32],
    "tolvar_Reset": [],
    "tolvar_ResetAll": [],
    "tolvar_SetHubLibraryPath": [ctypes.c_wchar_p],
    "tolvar_UpdatePD": [ctypes.c_wchar_p, PROGRESS, _P_I32],
    "tolvar_GetPDVersion": [_I32, ctypes.c_wchar_p, ctypes.POINTER(ctypes.c_uint16), _P_I32],
    "tolvar_HWWriteProtectionDisable_RTK1": [],
    "tolvar_SWWriteProtection_RTK4": [_I32, _I32, _P_I32],
}
for _n in range(1, 5):
    _OPERATIONS[f"tolvar_EnterISP_RTK{_n}"] = [_P_I32]
    _OPERATIONS[f"tolvar_SetDefaultValue_RTK{_n}"] = []
    if _n > 1:
        _OPERATIONS[f"tolvar_HWWriteProtectionDisable_RTK{_n}"] = [_I32, _I32]
    if _n < 4:
        _OPERATIONS[f"tolvar_SWWriteProtection_RTK{_n}"] = [_I32, _P_I32]


def _file_names() -> List[str]:
    if sys.platform == "win32":
        return ["tolvar.dll", "libtolvar.dll"]
    if sys.platform == "darwin":
        return ["libtolvar.dylib"]
    # The development link, then the run-time name that the library package alone provides.
    return ["libtolvar.so", "libtolvar.so.0"]


def _candidates() -> List[str]:
    """Where the library is looked for, in order."""
    configured = os.environ.get("TOLVAR_LIBRARY")
    if configured:
        return [configured]  # named explicitly: nothing else is tried
    beside = Path(__file__).resolve().parent
    found = [str(beside / name) for name in _file_names() if (beside / name).is_file()]
    system = ctypes.util.find_library("tolvar")
    return found + ([system] if system else []) + _file_names()


def _declare(library: ctypes.CDLL) -> ctypes.CDLL:
    library.tolvar_version.argtypes = []
    library.tolvar_version.restype = ctypes.c_uint32
    library.tolvar_version_string.argtypes = []
    library.tolvar_version_string.restype = ctypes.c_char_p
    library.tolvar_last_error.argtypes = []
    library.tolvar_last_error.restype = ctypes.c_char_p
    library.tolvar_status_name.argtypes = [status_t]
    library.tolvar_status_name.restype = ctypes.c_char_p
    library.tolvar_HubLibraryLoadError.argtypes = []
    library.tolvar_HubLibraryLoadError.restype = ctypes.c_char_p
    for name, argtypes in _OPERATIONS.items():
        function = getattr(library, name)
        function.argtypes = argtypes
        function.restype = status_t
    return library


_lock = threading.Lock()
_loaded: Optional[ctypes.CDLL] = None


def load_library() -> ctypes.CDLL:
    """The C interface of libtolvar, loaded once per process.

    From the file named by the environment variable TOLVAR_LIBRARY if it is set; otherwise
    from a libtolvar beside this package, then from the system's library search.
    """
    global _loaded
    with _lock:
        if _loaded is None:
            errors = []
            for candidate in _candidates():
                try:
                    _loaded = _declare(ctypes.CDLL(candidate))
                    break
                except (OSError, AttributeError) as error:
                    errors.append(f"{candidate}: {error}")
            else:
                raise OSError("libtolvar not found; set TOLVAR_LIBRARY to its path. Tried:\n  "
                              + "\n  ".join(errors))
        return _loaded


def check(library: ctypes.CDLL, status: int) -> None:
    """Raises the Python exception for a status other than OK."""
    if status != OK:
        message = (library.tolvar_last_error() or b"").decode("utf-8", "replace")
        raise error_for(status, message)
