/*
 * Compares the format of a library with that of this process and words the first difference that
 * keeps the two apart. The checks run from coarse to fine, operating system, processor family,
 * then word size, so each message can rely on the earlier properties not having differed. An empty
 * machine name or a bit count of 0 in the library's format passes its check rather than counting
 * as a mismatch.
 */
#include "job/LibraryMismatch.h"

#include "capi/tolvar_version.h"

namespace Tolvar::job {

namespace {

using System = platform::LibraryFormat::System;

// x86 and x86-64 are one family, as are ARM and ARM64: within one, only the word size differs.
std::string family(const std::string& machine) {
    if (machine == "x86" || machine == "x86-64") return "x86";
    if (machine == "ARM" || machine == "ARM64") return "ARM";
    // A machine outside these two families is a family of its own and matches only its exact
    // spelling.
    return machine;
}

// The zip of the Windows tolvar that loads an x86 DLL of `bits`.
std::string windowsZip(unsigned bits) {
    return std::string("tolvar-") + TOLVAR_VERSION_TEXT + "-windows-" + (bits == 32 ? "x86" : "x86_64") + ".zip";
}

std::string bitness(unsigned bits) { return std::to_string(bits) + "-bit"; }

}  // namespace

std::optional<std::string> libraryMismatch(const std::string& file, const platform::LibraryFormat& found,
                                           const platform::LibraryFormat& own) {
    if (!found.known() || !own.known()) return std::nullopt;
    // The test for 0 matters because windowsZip names the x86_64 zip for anything but 32.
    const bool x86Dll = found.system == System::Windows && family(found.machine) == "x86" && found.bits != 0;
    if (found.system != own.system) {
        if (own.system == System::Windows) {
            return file + " is a library for Linux (ELF) and this tolvar is for Windows: use the hub vendor's "
                          "RhHubAPI.dll for Windows";
        }
        return file + " is a Windows library and this tolvar runs on Linux: use a build of the hub library for "
                      "Linux, or the tolvar for Windows" +
               (x86Dll ? " (" + windowsZip(found.bits) + ")" : std::string());
    }
    // An x86 library in an x86-64 process passes here, so that the word size check below can name
    // the fitting zip.
    if (!found.machine.empty() && !own.machine.empty() && family(found.machine) != family(own.machine)) {
        return file + " is a library for " + found.machine + " and this tolvar is for " + own.machine +
               ": use a hub library built for " + own.machine;
    }
    if (found.bits == 0 || found.bits == own.bits) return std::nullopt;
    std::string text = file + " is a " + bitness(found.bits) + " library and this tolvar is " + bitness(own.bits) + ": ";
    if (x86Dll) return text + "use the " + bitness(found.bits) + " tolvar (" + windowsZip(found.bits) + ")";
    return text + "use a " + bitness(own.bits) + " build of the hub library";
}

}  // namespace Tolvar::job
