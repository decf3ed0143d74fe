"""The package without a hub: loading, the version, settings, argument checks, error mapping,
sinks, and what the operations do while no hub library is bound."""

import os
import re
import subprocess
import sys
import time
from importlib import metadata
from pathlib import Path

import pytest

import tolvar
from conftest import INSTALLED_PACKAGE, SOURCE_TREE
from tolvar import _capi



def test_loads_the_library_named_by_TOLVAR_LIBRARY():
    library = tolvar.load_library()
    assert library._name == os.environ["TOLVAR_LIBRARY"]
    assert tolvar.load_library() is library


def test_the_version_is_the_projects_in_the_library_and_the_package():
    project = os.environ["TOLVAR_TEST_VERSION"]  # from the build's project() line
    assert tolvar.Conductor().library_version() == project
    assert tolvar.__version__ == project
    pyproject = (SOURCE_TREE / "pyproject.toml").read_text()
    assert re.search(r'^version = "([^"]+)"$', pyproject, re.MULTILINE).group(1) == project
    if INSTALLED_PACKAGE:
        assert metadata.version("tolvar") == project


def test_without_a_library_the_version_comes_from_the_package_metadata():
    env = dict(os.environ, TOLVAR_LIBRARY="/nonexistent/libtolvar.so",
               PYTHONPATH=str(Path(tolvar.__file__).resolve().parents[1]))
    run = subprocess.run([sys.executable, "-c", "import tolvar; print(tolvar.__version__)"],
                         env=env, capture_output=True, text=True, check=True)
    expected = os.environ["TOLVAR_TEST_VERSION"] if INSTALLED_PACKAGE else "0+unknown"
    assert run.stdout == expected + "\n"


def test_type_hints_hold(tmp_path):
    """mypy --strict over the package, as a user's type checker sees it (py.typed)."""
    package = Path(tolvar.__file__).resolve().parent
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                          "--cache-dir", str(tmp_path), str(package)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr + " (mypy: scripts/install-deps)"
    assert (package / "py.typed").is_file()


def test_a_missing_library_says_where_it_looked():
    env = dict(os.environ, TOLVAR_LIBRARY="/nonexistent/libtolvar.so",
               PYTHONPATH=str(Path(tolvar.__file__).resolve().parents[1]))
    run = subprocess.run([sys.executable, "-c", "import tolvar; tolvar.Conductor()"],
                         env=env, capture_output=True, text=True)
    assert run.returncode != 0
    assert "OSError: libtolvar not found; set TOLVAR_LIBRARY" in run.stderr
    assert "/nonexistent/libtolvar.so" in run.stderr


@pytest.mark.parametrize("call, trace", [
    (lambda c: c.set_control_method(3), "SetControlMethod 3"),
    (lambda c: c.set_control_method(-2147483648), "SetControlMethod -2147483648"),
    (lambda c: c.set_is_4byte_flash(True), "SetIs4ByteFlash True"),
    (lambda c: c.set_is_4byte_flash(0), "SetIs4ByteFlash False"),
    (lambda c: c.set_i2c_speed_type(2), "SetI2CSpeedType 2"),
    (lambda c: c.set_gpio_index(-5), "SetGPIOIndex -5"),
    (lambda c: c.set_device_id(4294967295), "Set Device pid 4294967295"),
])
def test_settings_are_traced_with_their_value(conductor, captured, call, trace):
    call(conductor)
    assert captured.traces == [trace]


@pytest.mark.parametrize("call, error", [
    (lambda c: c.set_device_id(-1), OverflowError),
    (lambda c: c.set_device_id(2**32), OverflowError),
    (lambda c: c.set_control_method(2**31), OverflowError),
    (lambda c: c.switch_mode(True, 256, 0, 0), OverflowError),
    (lambda c: c.read_crc(0, 0, 0, 0, 0, -(2**31) - 1), OverflowError),
    (lambda c: c.search_device(capacity=-1), OverflowError),
    (lambda c: c.set_gpio_index("1"), TypeError),
    (lambda c: c.open_device(1.0), TypeError),
    (lambda c: c.update_pd("fw\0.bin"), ValueError),  # no NUL inside a C text
])
def test_arguments_that_do_not_fit_are_refused_before_the_call(conductor, captured, call,
                                                               error):
    with pytest.raises(error):
        call(conductor)
    assert captured.traces == []


@pytest.mark.parametrize("status, kind", [
    (_capi.E_INVALID_ARGUMENT, ValueError),
    (_capi.E_OUT_OF_RANGE, OverflowError),
    (_capi.E_OUT_OF_MEMORY, MemoryError),
    (_capi.E_NULL_ARGUMENT, tolvar.TolvarError),
    (_capi.E_INTERNAL, tolvar.TolvarError),
    (99, tolvar.TolvarError),
])
def test_each_status_becomes_its_python_exception(status, kind):
    error = _capi.error_for(status, "the message")
    assert type(error) is kind
    assert str(error) == "the message"
    assert error.status == status


def test_a_refused_call_raises_with_the_message_of_the_library():
    library = tolvar.load_library()
    status = library.tolvar_OpenDevice(1, None)
    assert status == _capi.E_NULL_ARGUMENT
    assert library.tolvar_status_name(status) == b"null-argument"
    with pytest.raises(tolvar.TolvarError, match=r"^tolvar_OpenDevice: code is null$"):
        _capi.check(library, status)


def test_a_sink_set_to_none_gives_the_channel_back_to_the_default(conductor, captured):
    conductor.set_control_method(1)
    conductor.set_debug_trace_sink(None)
    conductor.set_control_method(2)
    assert captured.traces == ["SetControlMethod 1"]


def trace_of_a_setting(tmp_path, **environment):
    """Runs a host that sets the control method and sets no sink: its stderr."""
    env = {k: v for k, v in os.environ.items() if k != "TOLVAR_DEBUG_TRACE"}
    env.update(environment, PYTHONPATH=str(Path(tolvar.__file__).resolve().parents[1]))
    run = subprocess.run([sys.executable, "-c",
                          "import tolvar; tolvar.Conductor().set_control_method(3)"],
                         env=env, capture_output=True, text=True, check=True, cwd=tmp_path)
    return run.stderr


def test_the_default_debug_trace_is_silent_unless_TOLVAR_DEBUG_TRACE_names_a_target(tmp_path):
    assert trace_of_a_setting(tmp_path) == ""
    assert trace_of_a_setting(tmp_path, TOLVAR_DEBUG_TRACE="") == ""
    assert trace_of_a_setting(tmp_path, TOLVAR_DEBUG_TRACE="stderr") == "SetControlMethod 3\n"
    log = tmp_path / "trace.log"
    log.write_text("earlier line\n")
    assert trace_of_a_setting(tmp_path, TOLVAR_DEBUG_TRACE=str(log)) == ""
    assert trace_of_a_setting(tmp_path, TOLVAR_DEBUG_TRACE=str(log)) == ""
    assert log.read_text() == "earlier line\nSetControlMethod 3\nSetControlMethod 3\n"
    # A file that cannot be opened leaves the trace silent; the host runs on.
    assert trace_of_a_setting(tmp_path, TOLVAR_DEBUG_TRACE=str(tmp_path / "no" / "x")) == ""


@pytest.mark.parametrize("path", ["RhHubAPI.dll", "vendor/RhHubAPI.dll", "./RhHubAPI.dll",
                                  b"../RhHubAPI.dll"])
def test_a_relative_hub_library_path_is_refused(conductor, path):
    with pytest.raises(ValueError, match="must be named by its full path"):
        conductor.set_hub_library_path(path)


def test_a_hub_library_that_is_not_there_leaves_the_loaders_reason(conductor, captured, tmp_path):
    missing = tmp_path / "vendor" / "RhHubAPI.dll"
    conductor.set_hub_library_path(missing)
    assert conductor.load_rtk_lib() is False
    assert captured.traces == ["Load Dll Fail"]
    assert conductor.hub_library_load_error() == (
        f"{missing}: cannot open shared object file: No such file or directory")


def test_unbound_operations_fail_without_calling_a_hub_library(conductor, captured):
    assert conductor.search_device() == tolvar.SearchResult(False, 0, [])
    assert conductor.get_pd_version(False) == tolvar.PdVersion(False, 0)
    assert conductor.get_pd_version(True, "fw.bin") == tolvar.PdVersion(False, 0)
    assert conductor.open_device(1) == 2
    assert conductor.write_data(0, 0, 0, bytes(256)) is False
    assert conductor.read_crc(0, 0, 0, 0, 0xFF, 0xFF) == 0
    assert conductor.enter_isp() is False
    assert captured.console == []


def test_a_short_page_is_a_failed_write(conductor):
    assert conductor.write_data(0, 0, 0, b"") is False
    assert conductor.write_data(0, 0, 0, bytearray(255)) is False


def test_update_pause_runs_on_the_scaled_clock(conductor, captured, sleep_log):
    reports = []
    started = time.monotonic()
    assert conductor.update_pd("fw.bin", reports.append) == 1  # no hub opens while unbound
    assert time.monotonic() - started < 5
    assert sleep_log.waits() == [15000]
    assert reports == []
    assert captured.traces == ["UpdatePD hub pid:0", "fn_RH_OpenHub Failed!!"]
