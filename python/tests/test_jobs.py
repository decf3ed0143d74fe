"""Whole jobs through tolvar.flash and tolvar.verify on the simulator: the report bank by bank,
the events, a failed job as FlashError, and a stop asked for by the event callback."""

import ctypes
import enum

import pytest

import tolvar

BANK = 0x10000
HUB = 101  # the variant-1 chip of the test world


def image(size, seed=3):
    return bytes((i * 7 + seed + (i >> 8)) & 0xFF for i in range(size))


def read_flash(simulator, address, length):
    buffer = (ctypes.c_uint8 * length)()
    assert simulator.RHSIM_ReadFlash(HUB, address, buffer, length) == 0, simulator.RHSIM_LastError()
    return bytes(buffer)


def test_flash_proves_every_bank_and_verify_proves_it_again(simulator, tmp_path):
    data = image(BANK + 0x300)
    events = []
    report = tolvar.flash(data, 1, device=HUB, flash_size=1 << 20, offset=0x20000, mode_mark=0xF0000,
                          events=events.append)
    assert report.ok and report.outcome_name == "ok" and report.message == ""
    assert [b.bank for b in report.banks] == [2, 3]
    assert all(b.proven and b.attempts == 1 and b.proven_at_end for b in report.banks)
    assert report.banks[0].pages_written == 256 and report.banks[1].pages_written == 3
    check = report.banks[0].checks[0]
    assert (check.first, check.last) == (0x20000, 0x2FFFF) and check.expected == check.read
    assert report.mode_mark_proven and report.reset_requested and report.hub_instance == HUB
    assert read_flash(simulator, 0x20000, len(data)) == data
    assert read_flash(simulator, 0xF0000, 2) == b"\xaa\x55"
    kinds = {e.kind for e in events}
    assert {"phase", "progress", "bank-proven", "note"} <= kinds
    assert [e.bank for e in events if e.kind == "bank-proven"] == [2, 3]
    # A bank that read blank (earlier tests may have written these) was written without its erase.
    left_out = f", {report.erases_left_out} erase(s) left out (those banks read blank)" if report.erases_left_out else ""
    assert events[-1].text == f"Done: 2 bank(s) written and proven by CRC{left_out}, mode mark proven; chip reset."
    assert (report.written, report.left_alone, report.proof) == (2, 0, "default") and report.erases_left_out <= 2

    path = tmp_path / "fw.bin"
    path.write_bytes(data)
    verified = tolvar.verify(path, 1, device=HUB, offset=0x20000, mode_mark=0xF0000)
    assert verified.ok and [b.proven for b in verified.banks] == [True, True]


def test_a_failed_job_raises_flash_error_with_its_report():
    data = image(BANK, seed=9)
    tolvar.flash(data, 1, device=HUB, flash_size=1 << 20)
    other = bytearray(data)
    other[0x1234] ^= 0x01
    with pytest.raises(tolvar.FlashError) as failed:
        tolvar.verify(bytes(other), 1, device=HUB)
    error = failed.value
    assert (error.outcome, error.step, error.bank) == (tolvar.Outcome.DEVICE_FAULT, tolvar.Step.VERIFY, 0)
    assert error.outcome is tolvar.Outcome.DEVICE_FAULT and error.step is tolvar.Step.VERIFY
    assert str(error).startswith("1 of 1 bank(s) do not hold the image (first: bank 0")
    assert not error.report.banks[0].proven

    for keywords, outcome, text in [
        ({"variant": 7}, tolvar.BAD_INPUT, "variant 7 is not a chip variant"),
        ({"variant": 2}, tolvar.BAD_INPUT, "needs the pin-share and GPO value registers"),
        ({"variant": 1, "device": "id:NO-SUCH-BOARD"}, tolvar.NO_DEVICE, "no selectable hub"),
        ({"variant": 1, "device": None}, tolvar.BAD_INPUT, "selectable hubs and no hub chosen"),
    ]:
        args = dict({"device": HUB}, **keywords)
        with pytest.raises(tolvar.FlashError) as refused:
            tolvar.flash(data, args.pop("variant"), **args)
        assert refused.value.outcome == outcome and text in str(refused.value), str(refused.value)
    with pytest.raises(ValueError):
        tolvar.flash(data, 1, device="101")
    with pytest.raises(ValueError, match=r"^tolvar_flash: request->device_text is empty; "):
        tolvar.flash(data, 1, device="id:")  # refused by the library before the job


def test_the_event_callback_stops_the_job_between_pages():
    seen = []

    def stop_after_some_pages(event):
        seen.append(event)
        return event.kind == "progress" and event.done >= 0x2000

    with pytest.raises(tolvar.FlashError) as stopped:
        tolvar.flash(image(2 * BANK), 1, device=HUB, flash_size=1 << 20, events=stop_after_some_pages)
    assert stopped.value.outcome == tolvar.INTERRUPTED
    assert str(stopped.value) == ("interrupted while writing bank 0: the flash is incomplete; "
                                  "start the same job again")
    assert not stopped.value.report.reset_requested
    # The rerun finds the first bank's pages and does the job.
    assert tolvar.flash(image(2 * BANK), 1, device=HUB, flash_size=1 << 20, skip_matching=True).ok


def test_outcomes_and_steps_are_enums_that_keep_their_earlier_forms():
    assert issubclass(tolvar.Outcome, enum.IntEnum) and issubclass(tolvar.Step, enum.IntEnum)
    assert tolvar.DEVICE_FAULT is tolvar.Outcome.DEVICE_FAULT and tolvar.Outcome.BUSY == 5
    assert [tolvar.Step(n).label for n in (0, 5, 11)] == ["", "enter-isp", "final-verify"]
    assert f"{tolvar.Step.FINAL_VERIFY}" == str(tolvar.Step.FINAL_VERIFY) == "final-verify"
    assert f"{tolvar.Step.ERASE:d}" == "8"
    with pytest.warns(DeprecationWarning, match="compare a report's step with tolvar.Step"):
        assert tolvar.Step.VERIFY == "verify"
    with pytest.warns(DeprecationWarning):
        assert tolvar.Step.VERIFY != "erase"
    # A number from a newer library is kept, not refused.
    assert tolvar.Outcome(9) == 9 and tolvar.Step(30).label == "unknown-30"


def test_attempts_is_the_keyword_and_retries_its_deprecated_alias():
    data = image(0x300, seed=5)
    assert tolvar.flash(data, 1, device=HUB, flash_size=1 << 20, attempts=2).ok
    with pytest.warns(DeprecationWarning, match=r"retries=N\) is deprecated"):
        assert tolvar.flash(data, 1, device=HUB, flash_size=1 << 20, retries=2).ok
    with pytest.raises(TypeError, match="give attempts only"):
        tolvar.flash(data, 1, device=HUB, attempts=2, retries=2)
    with pytest.raises(OverflowError, match="attempts 0"):
        tolvar.flash(data, 1, device=HUB, attempts=0)
    for flash_only in ("protect", "skip_matching", "attempts", "retries", "pin_share", "gpo_value"):
        with pytest.raises(TypeError, match=flash_only):
            tolvar.verify(data, 1, device=HUB, **{flash_only: 1})


def test_a_conductor_releases_the_hub_library_when_its_block_ends(simulator):
    with tolvar.Conductor() as conductor:
        assert conductor.load_rtk_lib()
        assert conductor.search_device().found
    # Unbound again: listing needs the library bound.
    assert not tolvar.Conductor().search_device().found


def test_a_hub_library_built_for_another_system_is_named_for_what_it_is(tmp_path):
    # The start of a 32-bit Windows DLL: "MZ", the offset of its PE header, the header with the
    # i386 machine, and the magic of a PE32 optional header.
    head = bytearray(512)
    head[0:2] = b"MZ"
    head[0x3C] = 0x80
    head[0x80:0x86] = b"PE\0\0" + (0x14C).to_bytes(2, "little")
    head[0x98:0x9A] = (0x10B).to_bytes(2, "little")
    dll = tmp_path / "RhHubAPI.dll"
    dll.write_bytes(bytes(head))
    conductor = tolvar.Conductor()
    conductor.set_hub_library_path(dll)
    try:
        with pytest.raises(tolvar.FlashError) as refused:
            tolvar.verify(image(BANK), 1, device=HUB)
    finally:
        conductor.set_hub_library_path(None)
    version = tolvar.__version__
    assert refused.value.outcome == tolvar.NO_DEVICE
    assert str(refused.value) == (
        f"'{dll}' is a Windows library and this tolvar runs on Linux: use a build of the hub library "
        f"for Linux, or the tolvar for Windows (tolvar-{version}-windows-x86.zip)")
