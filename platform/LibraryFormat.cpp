/*
 * Tells what a library file was built for by matching its opening magic and decoding the PE or ELF
 * header. readLibraryFormat loads the start of the file, libraryFormat picks the decoder, and
 * ownFormat describes the running code in the same terms, so the two can be compared. Both
 * decoders check the size before they read and answer unknown when bytes are missing.
 */
#include "platform/LibraryFormat.h"

#include <vector>

namespace Tolvar::platform {

namespace {

// Goes from the last byte down: 4C 01 gives 0x014C. The caller makes sure the range lies within
// `bytes`.
uint32_t little(std::span<const uint8_t> bytes, size_t at, size_t count) {
    uint32_t value = 0;
    for (size_t i = count; i-- > 0;) value = value << 8 | bytes[at + i];
    return value;
}

uint32_t big(std::span<const uint8_t> bytes, size_t at, size_t count) {
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) value = value << 8 | bytes[at + i];
    return value;
}

// The machine field of a PE file header (IMAGE_FILE_MACHINE_*).
std::string peMachine(uint32_t machine) {
    switch (machine) {
        case 0x014C: return "x86";
        case 0x8664: return "x86-64";
        case 0x01C0:
        case 0x01C4: return "ARM";
        case 0xAA64: return "ARM64";
        default: return {};
    }
}

// The e_machine field of an ELF header (EM_*).
std::string elfMachine(uint32_t machine) {
    switch (machine) {
        case 3: return "x86";
        case 62: return "x86-64";
        case 40: return "ARM";
        case 183: return "ARM64";
        default: return {};
    }
}

LibraryFormat portableExecutable(std::span<const uint8_t> head) {
    // The DOS header's e_lfanew points at "PE\0\0", then the file header, whose machine field
    // comes first, then the optional header, whose magic tells PE32 from PE32+.
    constexpr size_t kNewHeaderAt = 0x3C;
    if (head.size() < kNewHeaderAt + 4) return {};
    const size_t pe = little(head, kNewHeaderAt, 4);
    // 4 bytes of signature and 20 of file header come before it.
    constexpr size_t kOptionalMagicAt = 24;
    // The first test keeps the subtraction from wrapping. With 4096 bytes in hand, the largest
    // offset accepted is 4070, which leaves exactly the 26 needed.
    if (pe > head.size() || head.size() - pe < kOptionalMagicAt + 2) return {};
    if (head[pe] != 'P' || head[pe + 1] != 'E' || head[pe + 2] != 0 || head[pe + 3] != 0) return {};
    LibraryFormat format;
    format.system = LibraryFormat::System::Windows;
    format.machine = peMachine(little(head, pe + 4, 2));
    const uint32_t magic = little(head, pe + kOptionalMagicAt, 2);
    format.bits = magic == 0x10B ? 32 : magic == 0x20B ? 64 : 0;
    return format;
}

LibraryFormat elf(std::span<const uint8_t> head) {
    constexpr size_t kMachineAt = 18;
    if (head.size() < kMachineAt + 2) return {};
    const uint8_t wordSize = head[4];
    const uint8_t byteOrder = head[5];
    // Without a valid byte order the machine field cannot be read: B7 00 is 183 (ARM64) in
    // little-endian order but 46848 in big-endian.
    if ((wordSize != 1 && wordSize != 2) || (byteOrder != 1 && byteOrder != 2)) return {};
    LibraryFormat format;
    format.system = LibraryFormat::System::Elf;
    format.bits = wordSize == 1 ? 32 : 64;
    format.machine = elfMachine(byteOrder == 1 ? little(head, kMachineAt, 2) : big(head, kMachineAt, 2));
    return format;
}

}  // namespace

LibraryFormat libraryFormat(std::span<const uint8_t> head) {
    // Old DOS programs start with "MZ" too, so the decoder still has to find the PE signature.
    if (head.size() >= 2 && head[0] == 'M' && head[1] == 'Z') return portableExecutable(head);
    if (head.size() >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return elf(head);
    return {};
}

LibraryFormat readLibraryFormat(std::FILE* file) {
    if (!file) return {};
    // DOS stubs are short: the PE header of every linker's output starts well within this.
    std::vector<uint8_t> head(4096);
    // Cut to what was really read, so that the size checks do not take zero filler for file
    // content.
    head.resize(std::fread(head.data(), 1, head.size(), file));
    return libraryFormat(head);
}

LibraryFormat ownFormat() {
    LibraryFormat format;
#if defined(_WIN32)
    format.system = LibraryFormat::System::Windows;
#elif defined(__ELF__)
    format.system = LibraryFormat::System::Elf;
#endif
    format.bits = sizeof(void*) * 8;
#if defined(__x86_64__) || defined(_M_X64)
    // Spelled as in peMachine and elfMachine, because formats compare by this text.
    format.machine = "x86-64";
#elif defined(__i386__) || defined(_M_IX86)
    format.machine = "x86";
#elif defined(__aarch64__) || defined(_M_ARM64)
    format.machine = "ARM64";
#elif defined(__arm__) || defined(_M_ARM)
    format.machine = "ARM";
#endif
    return format;
}

}  // namespace Tolvar::platform
