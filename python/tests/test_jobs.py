"""Whole jobs through tolvar.flash and tolvar.verify on the simulator: the report bank by bank,
the events, a failed job as FlashError, and a stop asked for by the event callback."""

import ctypes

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
    # The part was blank: no bank needed its erase.
    assert events[-1].text.startswith("Done: 2 bank(s) written and proven by CRC, 2 erase(s) left out (those "
                                      "banks read blank), mode mark proven")
    assert (report.written, report.left_alone, report.erases_left_out, report.proof) == (2, 0, 2, "default")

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
    assert (error.outcome, error.step, error.bank) == (tolvar.DEVICE_FAULT, "verify", 0)
    assert str(error).startswith("1 of 1 bank(s) do not hold the image (first: bank 0")
    assert not error.report.banks[0].proven

    for keywords, outcome, text in [
        ({"variant": 7}, tolvar.BAD_INPUT, "--variant 7"),
        ({"variant": 2}, tolvar.BAD_INPUT, "needs --pin-share and --gpo-value"),
        ({"variant": 1, "device": "id:NO-SUCH-BOARD"}, tolvar.NO_DEVICE, "no selectable hub"),
        ({"variant": 1, "device": None}, tolvar.BAD_INPUT, "selectable hubs and no --device"),
    ]:
        args = dict({"device": HUB}, **keywords)
        with pytest.raises(tolvar.FlashError) as refused:
            tolvar.flash(data, args.pop("variant"), **args)
        assert refused.value.outcome == outcome and text in str(refused.value), str(refused.value)
    with pytest.raises(ValueError):
        tolvar.flash(data, 1, device="101")


def test_the_event_callback_stops_the_job_between_pages():
    seen = []

    def stop_after_some_pages(event):
        seen.append(event)
        return event.kind == "progress" and event.done >= 0x2000

    with pytest.raises(tolvar.FlashError) as stopped:
        tolvar.flash(image(2 * BANK), 1, device=HUB, flash_size=1 << 20, events=stop_after_some_pages)
    assert stopped.value.outcome == tolvar.INTERRUPTED
    assert str(stopped.value) == ("interrupted while writing bank 0: the flash is incomplete; "
                                  "run the same command again")
    assert not stopped.value.report.reset_requested
    # The rerun finds the first bank's pages and does the job.
    assert tolvar.flash(image(2 * BANK), 1, device=HUB, flash_size=1 << 20, skip_matching=True).ok
