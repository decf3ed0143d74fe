"""Image files through tolvar.load_image, and jobs that flash them: the format recognised by
content, a damaged file refused by its line, the banks between segments left alone."""

import ctypes

import pytest

import tolvar

HUB = 101
BANK = 0x10000


def record(count_address_type_data):
    body = bytes(count_address_type_data)
    return ":" + body.hex().upper() + "%02X" % (-sum(body) & 0xFF)


def hex_file(segments):
    """Intel HEX of (address, data) pairs, 16 bytes a record, with extended linear addresses."""
    lines = []
    for address, data in segments:
        for at in range(0, len(data), 16):
            here = address + at
            lines.append(record([2, 0, 0, 4, here >> 24, (here >> 16) & 0xFF]))
            chunk = data[at:at + 16]
            lines.append(record([len(chunk), (here >> 8) & 0xFF, here & 0xFF, 0] + list(chunk)))
    return "\n".join(lines + [":00000001FF"]) + "\n"


def read_flash(simulator, address, length):
    buffer = (ctypes.c_uint8 * length)()
    assert simulator.RHSIM_ReadFlash(HUB, address, buffer, length) == 0, simulator.RHSIM_LastError()
    return bytes(buffer)


def test_load_image_reads_each_format_and_refuses_a_damaged_file_by_its_line(tmp_path):
    hex_path = tmp_path / "fw.hex"
    hex_path.write_text(hex_file([(0x20000, bytes(range(40))), (0x50010, b"\x01\x02")]))
    image = tolvar.load_image(hex_path)
    assert image.format == "ihex" and image.size == 42 and image.offset == 0x20000
    assert image.segments == [tolvar.Segment(0x20000, bytes(range(40))), tolvar.Segment(0x50010, b"\x01\x02")]
    moved = tolvar.load_image(str(hex_path), "ihex", offset=0x10000)
    assert [s.address for s in moved.segments] == [0x30000, 0x60010]
    assert image.data[:40] == bytes(range(40)) and image.data[40:0x30010] == b"\xff" * (0x30010 - 40)

    # Read as raw, the file's text is the image; a binary that merely starts with ':' stays raw.
    assert tolvar.load_image(hex_path, "raw").segments[0].data == hex_path.read_bytes()
    colon = tmp_path / "colon.bin"
    colon.write_bytes(b":" + bytes(range(256)))
    assert tolvar.load_image(colon).format == "raw"

    lines = hex_path.read_text().splitlines()
    lines[2] = lines[2][:-2] + ("00" if lines[2][-2:] != "00" else "01")
    bad = tmp_path / "bad.hex"
    bad.write_text("\n".join(lines) + "\n")
    with pytest.raises(ValueError, match=r"bad.hex line 3: its checksum is"):
        tolvar.load_image(bad)
    with pytest.raises(ValueError, match="reaches beyond the 256 KiB flash"):
        tolvar.load_image(hex_path, flash_size=0x40000)
    with pytest.raises(ValueError):
        tolvar.load_image(hex_path, "hex")


def test_a_hex_file_flashes_its_segments_and_leaves_the_banks_between_alone(simulator, tmp_path):
    between = bytes((i * 5 + 1) & 0xFF for i in range(BANK))
    assert tolvar.flash(between, 1, device=HUB, flash_size=1 << 20, offset=3 * BANK).ok
    first, second = bytes(range(256)) * 2, b"\x5a" * 100
    path = tmp_path / "fw.hex"
    path.write_text(hex_file([(0x20000, first), (0x50010, second)]))

    report = tolvar.flash(path, 1, device=HUB, flash_size=1 << 20)
    assert [b.bank for b in report.banks] == [2, 5]
    assert read_flash(simulator, 0x20000, len(first)) == first
    assert read_flash(simulator, 0x50000, 0x10 + len(second)) == b"\xff" * 0x10 + second
    assert read_flash(simulator, 3 * BANK, BANK) == between  # not in the image: not erased
    image = tolvar.load_image(path)
    assert tolvar.verify(image, 1, device=HUB).ok
    with pytest.raises(ValueError):
        tolvar.flash(image, 1, device=HUB, offset=BANK)
