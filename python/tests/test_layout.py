"""The package's ctypes declarations of the C structs against capi/tolvar.h: the same fields in
the same order (read from the header), at the offsets and sizes the C compiler gives them
(printed by tests/e2e/layout/struct_layout.c)."""

import ctypes
import os
import re
import subprocess
from pathlib import Path

import pytest

from tolvar import images, jobs

HEADER = Path(__file__).resolve().parents[2] / "capi" / "tolvar.h"

DECLARED = {
    "tolvar_flash_request": jobs._Request,
    "tolvar_event": jobs._Event,
    "tolvar_check": jobs._Check,
    "tolvar_bank_report": jobs._Bank,
    "tolvar_flash_report": jobs._Report,
    "tolvar_image_segment": images._Segment,
    "tolvar_image": images._Image,
}


def header_fields():
    """The field names of each struct of the header, in order."""
    text = HEADER.read_text()
    fields = {}
    for name, body in re.findall(r"typedef struct (\w+) \{(.*?)\} \1;", text, re.DOTALL):
        body = re.sub(r"/\*.*?\*/", "", body, flags=re.DOTALL)
        fields[name] = re.findall(r"(\w+)(?:\[\w+\])?;", body)
    return fields


@pytest.fixture(scope="module")
def compiled():
    """{struct: (sizeof, {field: (offset, size)})} as the C compiler lays them out."""
    helper = os.environ.get("TOLVAR_TEST_LAYOUT")
    if not helper:
        pytest.skip("TOLVAR_TEST_LAYOUT names no layout helper (CTest sets it)")
    run = subprocess.run([helper], capture_output=True, text=True, check=True)
    layout = {}
    for line in run.stdout.splitlines():
        struct, field, offset, size = line.split()
        if field == "-":
            layout[struct] = (int(size), {})
        else:
            layout[struct][1][field] = (int(offset), int(size))
    return layout


def test_the_header_declares_the_structs_the_package_declares():
    assert set(header_fields()) == set(DECLARED)


@pytest.mark.parametrize("struct", sorted(DECLARED))
def test_ctypes_lays_out_each_struct_as_the_c_compiler_does(compiled, struct):
    declared = DECLARED[struct]
    names = [name for name, _ in declared._fields_]
    assert names == header_fields()[struct]
    size, fields = compiled[struct]
    assert list(fields) == names, "the layout helper lists every field of the header"
    assert ctypes.sizeof(declared) == size
    assert {name: (getattr(declared, name).offset, getattr(declared, name).size) for name in names} == fields
