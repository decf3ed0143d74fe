"""Packs the assembly of this build with dotnet/nupkg.py and checks what a NuGet client reads
of it: the entries in their folders, the .nuspec (id, version, readme), and the files unchanged.

    nupkg_layout.py SOURCE_DIR ASSEMBLY_DIR NATIVE_LIBRARY VERSION SCRATCH
"""

import subprocess
import sys
import xml.etree.ElementTree as ElementTree
import zipfile
from pathlib import Path

source, assembly, native, version, scratch = sys.argv[1:]
assembly = Path(assembly)
# A library that the 32-bit one needs beside it (the MinGW unwinder, in the real package).
needed = Path(scratch) / "libgcc_s_dw2-1.dll"
needed.parent.mkdir(parents=True, exist_ok=True)
needed.write_bytes(b"MZ unwinder")
# The Linux library stands in for the Windows ones: the layout is what is checked here.
run = subprocess.run([sys.executable, str(Path(source) / "dotnet" / "nupkg.py"), "--version", version,
                      "--assembly", str(assembly), "--out", scratch,
                      "--native", f"linux-x64={native}", "--native", f"win-x64={native}",
                      "--native", f"win-x86={native}", "--native", f"win-x86={needed}"],
                     capture_output=True, text=True)
assert run.returncode == 0, run.stderr
path = Path(run.stdout.strip())
assert path.name == f"Tolvar.Net.{version}.nupkg", path

with zipfile.ZipFile(path) as package:
    names = package.namelist()
    assert names == [
        "_rels/.rels", "[Content_Types].xml", "Tolvar.Net.nuspec", "README.md",
        "build/net462/Tolvar.Net.targets",
        "lib/net462/Tolvar.Net.dll", "lib/net462/Tolvar.Net.xml", "lib/net462/Tolvar.Net.dll.config",
        "runtimes/linux-x64/native/libtolvar.so", "runtimes/win-x64/native/tolvar.dll",
        "runtimes/win-x86/native/tolvar.dll", "runtimes/win-x86/native/libgcc_s_dw2-1.dll",
    ], names
    ns = {"n": "http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd"}
    metadata = ElementTree.fromstring(package.read("Tolvar.Net.nuspec")).find("n:metadata", ns)
    assert metadata.findtext("n:id", namespaces=ns) == "Tolvar.Net"
    assert metadata.findtext("n:version", namespaces=ns) == version
    assert metadata.findtext("n:readme", namespaces=ns) == "README.md"
    relationship = ElementTree.fromstring(package.read("_rels/.rels"))[0]
    assert relationship.get("Target") == "/Tolvar.Net.nuspec"
    assert package.read("lib/net462/Tolvar.Net.dll") == (assembly / "Tolvar.Net.dll").read_bytes()
    assert package.read("runtimes/linux-x64/native/libtolvar.so") == Path(native).read_bytes()
    assert package.read("runtimes/win-x86/native/libgcc_s_dw2-1.dll") == b"MZ unwinder"
    documentation = ElementTree.fromstring(package.read("lib/net462/Tolvar.Net.xml"))
    members = {m.get("name") for m in documentation.iter("member")}
    assert "M:Tolvar.Jobs.Flash(Tolvar.FlashRequest,System.Action{Tolvar.JobEvent},System.Threading.CancellationToken)" \
        in members, sorted(members)[:10]
    assert "M:Tolvar.ManagedConductor.UpdatePD(System.String,System.Action{System.Int32})" in members
print("the package holds", len(names), "entries in their folders")
