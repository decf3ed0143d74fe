"""Whole jobs through the Python package against the hub simulator: listing hubs, flashing and
proving an image on each chip variant, updating the PD firmware with progress, reading the
versions, and the paths that the narrow conversion has to mend."""

import ctypes
import os
import random
import subprocess
from pathlib import Path

import pytest

import tolvar
from conftest import SIM_HUBS

BANK = 0x10000
PAGE = 0x100


def crc8(data, crc=0):
    """CRC-8 as the chip computes it: polynomial 0x07, initial value 0, no reflection, no final
    XOR."""
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def test_crc8_of_an_erased_bank_is_0xDE():
    assert crc8(b"\xff" * BANK) == 0xDE
    assert crc8(b"123456789") == 0xF4  # the check value of this CRC


@pytest.fixture
def make_firmware(tmp_path):
    """Writes a firmware file with the simulator's own tool and returns its path."""
    tool = os.environ.get("TOLVAR_TEST_MKFW")
    if not tool:
        library = Path(os.environ["TOLVAR_LIBRARY"])
        tool = library.parents[2] / "bin" / "rhhub-mkfw"
    if not Path(tool).is_file():
        pytest.fail(f"no firmware maker at {tool}")

    def make(version, name="pd.bin", size=2048):
        path = tmp_path / name
        subprocess.run([str(tool), "--version", hex(version), "--size", str(size), "--force",
                        "-o", str(path)], check=True, capture_output=True)
        return path

    return make


# --- Hubs ------------------------------------------------------------------------------------


def test_lists_the_hubs_and_selects_the_last_selectable_one(bound, captured):
    result = bound.search_device()
    selectable = [(i, h) for i, h in enumerate(SIM_HUBS) if h["dev_type"] == 2]
    assert result.found
    assert result.dev_count == len(SIM_HUBS)
    assert result.hubs == [tolvar.Hub(i, h["hw_id"], h["inst"]) for i, h in selectable]
    assert captured.console[0] == f"Device count:{len(SIM_HUBS)}"
    assert f"hwID:{SIM_HUBS[1]['hw_id']}" in captured.console
    assert captured.console[-2:] == [f"Get dwDevInst:{selectable[-1][1]['inst']}",
                                     "Free Device Memory"]


def test_hubs_beyond_the_capacity_are_left_out(bound):
    result = bound.search_device(capacity=2)
    assert result.dev_count == len(SIM_HUBS)
    assert result.hubs == [tolvar.Hub(1, SIM_HUBS[1]["hw_id"], SIM_HUBS[1]["inst"])]


# --- Flash ---------------------------------------------------------------------------------------


def read_flash(simulator, inst, address, length):
    buffer = (ctypes.c_uint8 * length)()
    assert simulator.RHSIM_ReadFlash(inst, address, buffer, length) == 0, \
        simulator.RHSIM_LastError()
    return bytes(buffer)


@pytest.mark.parametrize("variant", [1, 2, 3, 4])
def test_flashes_an_image_and_proves_it_by_crc(bound, simulator, variant):
    inst = variant * 100 + 1
    bank = 1
    image = random.Random(variant).randbytes(16 * PAGE)

    bound.set_control_method(variant)
    assert bound.open_device(inst) == 0
    assert bound.enter_isp()
    bound.set_default_value()
    bound.hw_write_protection_disable(0x101C, 0x1041)  # where the simulated pin is wired
    assert bound.sw_write_protection(False)

    assert bound.bank_erase(bank)
    assert bound.read_crc(bank, 0x00, 0x00, bank, 0xFF, 0xFF) == crc8(b"\xff" * BANK) == 0xDE
    for page in range(len(image) // PAGE):
        assert bound.write_data(bank, page, 0x00, image[page * PAGE:(page + 1) * PAGE])
    last = len(image) - 1
    assert bound.read_crc(bank, 0, 0, bank, last >> 8, last & 0xFF) == crc8(image)
    assert bound.read_crc(bank, 0, 0, bank, 0xFF, 0xFF) == \
        crc8(image + b"\xff" * (BANK - len(image)))
    assert read_flash(simulator, inst, bank * BANK, len(image)) == image
    bound.reset()


def test_without_lifting_the_protection_the_crc_tells(bound):
    bound.set_control_method(1)
    assert bound.open_device(101) == 0
    assert bound.enter_isp()
    bound.set_default_value()
    bound.hw_write_protection_disable(0, 0)
    assert bound.sw_write_protection(False)
    assert bound.bank_erase(2)
    assert bound.sw_write_protection(True)
    assert bound.write_data(2, 0, 0, bytes(PAGE))  # the chip ignores it quietly
    assert bound.read_crc(2, 0, 0, 2, 0xFF, 0xFF) == 0xDE


# --- PD firmware -------------------------------------------------------------------------------


@pytest.fixture
def pd_hub(bound):
    """A bound conductor with hub 101 open for the closing reset and selected for the PD."""
    assert bound.open_device(101) == 0
    bound.set_device_id(101)
    return bound


def test_updates_the_pd_firmware_with_progress_from_0_to_100(pd_hub, captured, make_firmware,
                                                              sleep_log):
    firmware = make_firmware(0x0203)
    assert pd_hub.get_pd_version(True, firmware) == tolvar.PdVersion(True, 0x0203)
    reports = []
    assert pd_hub.update_pd(firmware, reports.append) == 0
    assert reports[0] == 0 and reports[-1] == 100
    assert reports == sorted(reports)
    assert [line for line in captured.console if line.startswith("callback")] == \
        [f"callback to .net:{p}%" for p in reports]
    assert 15000 in sleep_log.waits()
    assert pd_hub.get_pd_version(False) == tolvar.PdVersion(True, 0x0203)


def test_a_failed_update_is_code_3_and_keeps_the_running_version(pd_hub, simulator,
                                                                   make_firmware):
    before = pd_hub.get_pd_version(False)
    assert simulator.RHSIM_SetFault(b"pd_update_fail_at", b"50") == 0
    reports = []
    assert pd_hub.update_pd(make_firmware(0x0777), reports.append) == 3
    assert reports and max(reports) <= 50
    assert pd_hub.get_pd_version(False) == before


def test_an_exception_of_the_progress_function_is_raised_after_the_update(pd_hub,
                                                                           make_firmware):
    def fail(percent):
        raise RuntimeError(f"host gave up at {percent}")

    with pytest.raises(RuntimeError, match="host gave up at 0"):
        pd_hub.update_pd(make_firmware(0x0304), fail)
    assert pd_hub.get_pd_version(False) == tolvar.PdVersion(True, 0x0304)


def test_a_file_that_is_no_firmware_fails_the_update_and_the_read(pd_hub, tmp_path):
    junk = tmp_path / "junk.bin"
    junk.write_bytes(b"not firmware")
    assert pd_hub.update_pd(junk) == 3
    assert pd_hub.get_pd_version(True, junk) == tolvar.PdVersion(False, 0xFFFF)


def test_a_lone_surrogate_in_the_path_becomes_a_question_mark(pd_hub, make_firmware):
    # The library's UTF-8 conversion has no counterpart for a lone surrogate and puts '?' in
    # its place, so the hub library opens "fw?.bin".
    firmware = make_firmware(0x0405, name="fw?.bin")
    mended = str(firmware).replace("fw?.bin", "fw\ud800.bin")
    assert pd_hub.get_pd_version(True, mended) == tolvar.PdVersion(True, 0x0405)
    assert pd_hub.update_pd(mended) == 0
    assert pd_hub.get_pd_version(False) == tolvar.PdVersion(True, 0x0405)


def test_a_path_outside_ascii_reaches_the_hub_library(pd_hub, make_firmware):
    firmware = make_firmware(0x0506, name="firmware-\u00e9\u4e2d.bin")
    assert pd_hub.get_pd_version(True, firmware) == tolvar.PdVersion(True, 0x0506)
    assert pd_hub.get_pd_version(True, os.fsencode(firmware)) == tolvar.PdVersion(True, 0x0506)
