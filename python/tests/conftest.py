"""Shared set-up of the Python package's tests.

CTest runs them against the scaled-clock copy of libtolvar (TOLVAR_LIBRARY), whose waits pass
at a small fraction of their length and are logged to TOLVAR_TEST_SLEEP_LOG; the simulator
sits beside that copy as its hub library (TOLVAR_TEST_SIMULATOR names it).
"""

import os
import sys
import tempfile
from pathlib import Path

import pytest

# The package under test is the one in this source tree.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

# The scaled clock reads its settings when the library is loaded, so they are fixed here,
# before any test loads it.
_scratch = Path(tempfile.mkdtemp(prefix="tolvar-pytest-"))
os.environ.setdefault("TOLVAR_TEST_TIME_SCALE", "0.001")
os.environ["TOLVAR_TEST_SLEEP_LOG"] = str(_scratch / "sleeps.log")

import tolvar  # noqa: E402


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


@pytest.fixture
def sleep_log():
    log = SleepLog()
    log.clear()
    return log
