#pragma once

// What a library file was built for, read from its header: a Windows DLL (PE) or an ELF shared
// object, its word size and its processor. A hub library that does not load is most often one
// built for another architecture (a 32-bit vendor DLL beside a 64-bit tolvar.dll), which the
// loader reports only as a bad format; its header says which.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace Tolvar::platform {

struct LibraryFormat {
    enum class System : uint8_t { Unknown, Windows, Elf };
    System system = System::Unknown;
    /// 32 or 64; 0 when unknown.
    unsigned bits = 0;
    /// "x86", "x86-64", "ARM", "ARM64"; empty for a processor of another kind.
    std::string machine;

    bool known() const { return system != System::Unknown; }
    bool operator==(const LibraryFormat&) const = default;
};

/// The format the first bytes of a file show; unknown for a file too short, of another kind, or
/// with a PE header beyond the first 4 KiB.
LibraryFormat libraryFormat(std::span<const uint8_t> head);

/// The format of the file open in `file`, read from its start; unknown for a null `file`.
LibraryFormat readLibraryFormat(std::FILE* file);

/// The format of the code that is running: what a library must be built for to load here.
LibraryFormat ownFormat();

}  // namespace Tolvar::platform
