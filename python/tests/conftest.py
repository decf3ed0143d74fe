"""Shared set-up of the Python package's tests.

CTest runs them against the scaled-clock copy of libtolvar (TOLVAR_LIBRARY), whose waits pass
at a small fraction of their length and are logged to TOLVAR_TEST_SLEEP_LOG; the simulator
sits beside that copy as its hub library (TOLVAR_TEST_SIMULATOR names it).

The package under test is the one in this source tree, or with TOLVAR_TEST_INSTALLED_PACKAGE=1
the one installed into the interpreter (scripts/test pip-installs it into a virtual environment).
"""

import atexit
import ctypes
import json
import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

SOURCE_TREE = Path(__file__).resolve().parents[1]
INSTALLED_PACKAGE = os.environ.get("TOLVAR_TEST_INSTALLED_PACKAGE") == "1"
if not INSTALLED_PACKAGE:
    sys.path.insert(0, str(SOURCE_TREE))

# The scaled clock reads its settings when the library is loaded, so they are fixed here,
# before any test loads it.
_scratch = Path(tempfile.mkdtemp(prefix="tolvar-pytest-"))
atexit.register(shutil.rmtree, _scratch, ignore_errors=True)
os.environ.setdefault("TOLVAR_TEST_TIME_SCALE", "0.001")
os.environ["TOLVAR_TEST_SLEEP_LOG"] = str(_scratch / "sleeps.log")
# The hub locks of whole jobs in a folder of this run.
(_scratch / "run").mkdir(mode=0o700)
os.environ["XDG_RUNTIME_DIR"] = str(_scratch / "run")


def _find_simulator():
    named = os.environ.get("TOLVAR_TEST_SIMULATOR")
    if named:
        return Path(named)  # part of the build: missing is a failure, not a skip
    library = os.environ.get("TOLVAR_LIBRARY")
    beside = Path(library).parent / "RhHubAPI.dll" if library else None
    return beside if beside and beside.is_file() else None


SIMULATOR = _find_simulator()

# One hub of another type, then one selectable hub per chip variant; each instance number
# starts with its variant. The simulator runs on the same time scale as the library and keeps
# its chips in a folder of this run.
SIM_HUBS = [
    {"inst": 102, "dev_type": 1, "hw_id": "USB\\VID_FFFF&PID_0001\\ROOT", "chip": False,
     "pd": False},
] + [
    {"inst": variant * 100 + 1, "dev_type": 2,
     "hw_id": f"USB\\VID_FFFF&PID_5411\\TOLVAR-PY-{variant}-\u00e9",
     "chip": {"variant": variant}, "pd": {"version": 0x0100}}
    for variant in (1, 2, 3, 4)
]
_sim_config = _scratch / "sim.json"
_sim_config.write_text(json.dumps({
    "time_scale": float(os.environ["TOLVAR_TEST_TIME_SCALE"]),
    "state_dir": str(_scratch / "sim-state"),
    "hubs": SIM_HUBS,
}))
os.environ["RHHUB_SIM_CONFIG"] = str(_sim_config)

import tolvar  # noqa: E402

if INSTALLED_PACKAGE and SOURCE_TREE in Path(tolvar.__file__).resolve().parents:
    raise RuntimeError(f"the installed package was asked for, but {tolvar.__file__} was imported")


class Captured:
    """Both diagnostic channels of the library, line by line."""

    def __init__(self):
        self.traces = []
        self.console = []

    def clear(self):
        self.traces.clear()
        self.console.clear()


@pytest.fixture
def captured():
    return Captured()


@pytest.fixture
def conductor(captured):
    """A conductor whose diagnostics are captured; unbound again afterwards."""
    conductor = tolvar.Conductor()
    conductor.set_debug_trace_sink(captured.traces.append)
    conductor.set_console_sink(captured.console.append)
    yield conductor
    conductor.unload_rtk_lib()
    conductor.set_control_method(0)
    conductor.set_is_4byte_flash(False)
    conductor.set_gpio_index(-1)
    conductor.set_i2c_speed_type(0)
    conductor.set_device_id(0)
    conductor.set_hub_library_path(None)
    conductor.set_debug_trace_sink(None)
    conductor.set_console_sink(None)


class SleepLog:
    """The waits the library asked for, in milliseconds."""

    path = Path(os.environ["TOLVAR_TEST_SLEEP_LOG"])

    def clear(self):
        self.path.write_text("")

    def waits(self):
        if not self.path.exists():
            return []
        return [int(line.split()[1]) for line in self.path.read_text().splitlines()]


@pytest.fixture(scope="session")
def simulator():
    """The simulator's control functions (RHSIM_*), from the file the library loads."""
    if SIMULATOR is None:
        pytest.skip("no hub simulator beside the library")
    sim = ctypes.CDLL(str(SIMULATOR))
    sim.RHSIM_SetFault.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    sim.RHSIM_SetFault.restype = ctypes.c_int
    sim.RHSIM_ClearFaults.argtypes = []
    sim.RHSIM_ClearFaults.restype = None
    sim.RHSIM_ReadFlash.argtypes = [ctypes.c_uint32, ctypes.c_uint32,
                                    ctypes.POINTER(ctypes.c_uint8), ctypes.c_uint32]
    sim.RHSIM_ReadFlash.restype = ctypes.c_int
    sim.RHSIM_LastError.argtypes = []
    sim.RHSIM_LastError.restype = ctypes.c_char_p
    return sim


@pytest.fixture
def bound(conductor, simulator, captured):
    """A conductor bound to the simulator, diagnostics of the binding forgotten."""
    simulator.RHSIM_ClearFaults()
    assert conductor.load_rtk_lib(False)
    captured.clear()
    yield conductor
    simulator.RHSIM_ClearFaults()


@pytest.fixture
def sleep_log():
    log = SleepLog()
    log.clear()
    return log
