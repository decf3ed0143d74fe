#!/usr/bin/env python3
"""Writes the NuGet package Tolvar.Net.VERSION.nupkg: a zip of the .nuspec, the assembly for
.NET Framework 4.6.2 and later, and libtolvar for each runtime it ships for.

    dotnet/nupkg.py --version 0.2.0 --assembly build-package/dotnet --out build-package/packages \\
        --native linux-x64=build-package/bin/libtolvar.so.0.2.0 \\
        --native win-x64=build-package-windows/bin/tolvar.dll \\
        --native win-x86=build-package-windows-i686/bin/tolvar.dll

Every entry carries the time of SOURCE_DATE_EPOCH when it is set, so the same files give the
same package.
"""

import argparse
import os
import sys
import time
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
PACKAGE_ID = "Tolvar.Net"
# .NET Framework 4.6.2 is the oldest version still supported; the assembly needs only 4.5's API,
# so every supported .NET Framework takes it, and modern .NET falls back to it.
FRAMEWORK_FOLDER = "net462"
# The file name under which each runtime looks for the native library "tolvar".
NATIVE_NAMES = {"win-x64": "tolvar.dll", "win-x86": "tolvar.dll", "linux-x64": "libtolvar.so"}

CONTENT_TYPES = """<?xml version="1.0" encoding="utf-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml" />
  <Default Extension="nuspec" ContentType="application/octet" />
  <Default Extension="dll" ContentType="application/octet" />
  <Default Extension="so" ContentType="application/octet" />
  <Default Extension="xml" ContentType="application/octet" />
  <Default Extension="config" ContentType="application/octet" />
  <Default Extension="targets" ContentType="application/octet" />
  <Default Extension="md" ContentType="application/octet" />
</Types>
"""

RELATIONSHIPS = f"""<?xml version="1.0" encoding="utf-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Type="http://schemas.microsoft.com/packaging/2010/07/manifest" Target="/{PACKAGE_ID}.nuspec" Id="R0" />
</Relationships>
"""


def entries(version: str, assembly: Path, natives: dict) -> list:
    """(name in the package, bytes) for every file of the package, in order."""
    nuspec = (HERE / f"{PACKAGE_ID}.nuspec").read_text(encoding="utf-8").replace("@VERSION@", version)
    files = [
        ("_rels/.rels", RELATIONSHIPS.encode()),
        ("[Content_Types].xml", CONTENT_TYPES.encode()),
        (f"{PACKAGE_ID}.nuspec", nuspec.encode("utf-8")),
        ("README.md", (HERE / "README.md").read_bytes()),
        (f"build/{FRAMEWORK_FOLDER}/{PACKAGE_ID}.targets", (HERE / f"{PACKAGE_ID}.targets").read_bytes()),
    ]
    for name in (f"{PACKAGE_ID}.dll", f"{PACKAGE_ID}.xml", f"{PACKAGE_ID}.dll.config"):
        files.append((f"lib/{FRAMEWORK_FOLDER}/{name}", (assembly / name).read_bytes()))
    # A runtime's first file is the library itself, under the name the runtime looks for; any
    # further ones are the libraries it needs beside it, under their own names.
    for runtime in sorted(natives):
        library, *needed = natives[runtime]
        files.append((f"runtimes/{runtime}/native/{NATIVE_NAMES[runtime]}", Path(library).read_bytes()))
        for file in needed:
            files.append((f"runtimes/{runtime}/native/{Path(file).name}", Path(file).read_bytes()))
    return files


def write(path: Path, files: list) -> None:
    stamp = time.gmtime(int(os.environ.get("SOURCE_DATE_EPOCH", time.time())))[:6]
    stamp = max(stamp, (1980, 1, 1, 0, 0, 0))  # the oldest time a zip entry can hold
    path.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as package:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            package.writestr(info, data)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--version", required=True)
    parser.add_argument("--assembly", required=True, type=Path, help="folder of Tolvar.Net.dll, .xml, .dll.config")
    parser.add_argument("--out", required=True, type=Path, help="folder the package is written to")
    parser.add_argument("--native", action="append", default=[], metavar="RUNTIME=FILE",
                        help=f"the native library of a runtime ({', '.join(NATIVE_NAMES)}); given again for "
                             "the same runtime, a library it needs beside it")
    args = parser.parse_args()
    natives = {}
    for item in args.native:
        runtime, _, file = item.partition("=")
        if runtime not in NATIVE_NAMES or not file:
            parser.error(f"--native {item}: give RUNTIME=FILE with a runtime of {', '.join(NATIVE_NAMES)}")
        natives.setdefault(runtime, []).append(file)
    try:
        files = entries(args.version, args.assembly, natives)
    except OSError as error:
        print(f"nupkg.py: {error}", file=sys.stderr)
        return 2
    path = args.out / f"{PACKAGE_ID}.{args.version}.nupkg"
    write(path, files)
    print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
