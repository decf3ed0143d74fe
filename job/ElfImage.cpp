// ELF, read as `objcopy -O binary` reads it: the contents of each allocated section that has
// any, at its load address — the physical address of the loadable segment whose file bytes hold
// the section, or the section's own address where no segment does (an object file). A file
// without section headers gives its loadable segments' file bytes at their physical addresses.
// Uninitialised memory (.bss, a segment's memory past its file bytes) is not in the flash.

#include <vector>

#include "job/ImageParsing.h"
#include "job/Text.h"

namespace Tolvar::job::detail {

namespace {

constexpr uint32_t kLoadSegment = 1;    // PT_LOAD
constexpr uint32_t kNoBits = 8;         // SHT_NOBITS: takes memory, holds no bytes in the file
constexpr uint64_t kAllocated = 0x2;    // SHF_ALLOC: part of the program's memory
constexpr uint16_t kManyHeaders = 0xFFFF;  // PN_XNUM, SHN_XINDEX: the count is in section 0

// A loadable program header, cut down to what placing file bytes needs and widened to 64 bits for
// both classes. The size in memory is left out, since memory past the file bytes is not flashed.
struct Segment {
    uint64_t offset;
    uint64_t fileSize;
    uint64_t physical;
};

// Reads one ELF file of either class and byte order. The constructor settles both, the readers
// below apply them to each field, and read() gathers the bytes in data_. The content is only
// viewed, so it has to outlive this object.
class ElfFile {
public:
    ElfFile(std::span<const uint8_t> content, const std::string& name, const ImageReadOptions& options)
        : content_(content), data_(name, options) {
        wide_ = content.size() > 4 && content[4] == 2;
        // Bytes 4 and 5 give the class and the byte order. The code after each fail() counts on it
        // not returning: content[5] is read below only because shorter files have been turned away
        // here.
        if (content.size() <= 5 || (content[4] != 1 && content[4] != 2)) {
            data_.fail(0, "ELF class " + std::to_string(content.size() > 4 ? content[4] : 0) +
                              " is neither 32-bit (1) nor 64-bit (2): the file is damaged");
        }
        if (content[5] != 1 && content[5] != 2) {
            data_.fail(0, "its ELF byte order " + std::to_string(content[5]) +
                              " is neither little (1) nor big endian (2): the file is damaged");
        }
        bigEndian_ = content[5] == 2;
    }

    Image read();

private:
    uint64_t number(uint64_t at, int bytes) const;
    /// A field that is 4 bytes wide in a 32-bit file and 8 in a 64-bit one.
    uint64_t word(uint64_t at) const { return number(at, wide_ ? 8 : 4); }
    // For header fields whose position depends on the class, because the addresses before them are
    // wider in a 64-bit file.
    uint64_t header(uint64_t at32, uint64_t at64, int bytes) const { return number(wide_ ? at64 : at32, bytes); }
    std::vector<Segment> loadSegments(uint64_t sectionZero) const;
    std::string sectionName(uint64_t table, uint64_t nameOffset, uint64_t index) const;

    std::span<const uint8_t> content_;
    SegmentBuilder data_;
    bool wide_ = false;
    bool bigEndian_ = false;
};

uint64_t ElfFile::number(uint64_t at, int bytes) const {
    // Compares with what is left after `at` instead of adding, so an offset near the top of 64
    // bits cannot wrap and pass.
    if (at > content_.size() || static_cast<uint64_t>(bytes) > content_.size() - at) {
        data_.fail(0, "its headers reach past the end of the file: it is cut short or damaged");
    }
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        // Takes the most significant byte first, which in a little-endian file is the last one:
        // the bytes 0x34 0x12 give 0x1234 there and 0x3412 in a big-endian file.
        const uint8_t b = content_[at + (bigEndian_ ? i : bytes - 1 - i)];
        value = value << 8 | b;
    }
    return value;
}

// `sectionZero` is the file offset of section header 0, or 0 without a section table; it is needed
// only when the segment count overflowed its 16-bit field.
std::vector<Segment> ElfFile::loadSegments(uint64_t sectionZero) const {
    const uint64_t table = header(28, 32, wide_ ? 8 : 4);
    const uint64_t size = header(42, 54, 2);
    uint64_t count = header(44, 56, 2);
    if (count == kManyHeaders && sectionZero) count = number(sectionZero + (wide_ ? 44 : 28), 4);  // sh_info
    std::vector<Segment> segments;
    if (table == 0 || count == 0) return segments;
    // Comes before the division below, which it also keeps from dividing by zero.
    if (size < (wide_ ? 56u : 32u)) data_.fail(0, "its program headers are too small to be ELF's: the file is damaged");
    if (count > content_.size() / size) data_.fail(0, "its program headers reach past the end of the file");
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = table + i * size;
        if (number(at, 4) != kLoadSegment) continue;
        // The two classes order these fields differently, not just wider. The physical address is
        // taken, not the virtual one: initialised data may run in RAM while its bytes are stored
        // in flash.
        const Segment s = wide_ ? Segment{number(at + 8, 8), number(at + 32, 8), number(at + 24, 8)}
                                : Segment{number(at + 4, 4), number(at + 16, 4), number(at + 12, 4)};
        segments.push_back(s);
    }
    return segments;
}

// The name serves only as a label for the data and its messages, so a name that cannot be used
// gives "section 3" or the like instead of failing the file.
std::string ElfFile::sectionName(uint64_t table, uint64_t nameOffset, uint64_t index) const {
    const std::string fallback = "section " + std::to_string(index);
    if (table == 0) return fallback;
    const uint64_t offset = word(table + (wide_ ? 24 : 16));
    const uint64_t size = word(table + (wide_ ? 32 : 20));
    if (offset > content_.size() || size > content_.size() - offset || nameOffset >= size) return fallback;
    std::string name;
    // Ends at the zero byte, the end of the string table or 64 characters, so an unterminated name
    // cannot run on; unprintable characters become '?'.
    for (uint64_t at = offset + nameOffset; at < offset + size && content_[at] != 0 && name.size() < 64; ++at) {
        const char c = static_cast<char>(content_[at]);
        name += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return name.empty() ? fallback : "section " + name;
}

Image ElfFile::read() {
    Image image;
    image.format = ImageFormat::Elf;
    const uint64_t type = header(16, 16, 2);
    if (type == 4) data_.fail(0, "it is a core dump, not a program");
    // Leaves relocatable files (1), executables (2) and shared objects (3).
    if (type < 1 || type > 3) data_.fail(0, "ELF file type " + std::to_string(type) + " is not a program");
    const uint64_t table = header(32, 40, wide_ ? 8 : 4);
    const uint64_t size = header(46, 58, 2);
    uint64_t count = header(48, 60, 2);
    uint64_t names = header(50, 62, 2);
    const uint64_t entrySize = wide_ ? 64 : 40;
    if (table && size < entrySize) data_.fail(0, "its section headers are too small to be ELF's: the file is damaged");
    // Zero stands for "no section table" from here on, and a nonzero value also means that `size`
    // is large enough to divide by.
    const uint64_t sectionZero = table && size ? table : 0;
    // A count of 0 beside a table means that the real number did not fit its field and is held in
    // section 0.
    if (sectionZero && count == 0) count = word(sectionZero + (wide_ ? 32 : 20));         // sh_size
    if (sectionZero && names == kManyHeaders) names = number(sectionZero + (wide_ ? 40 : 24), 4);  // sh_link
    const std::vector<Segment> segments = loadSegments(sectionZero);
    if (sectionZero && count > content_.size() / size) data_.fail(0, "its section headers reach past the end of the file");
    // A names index outside the table gives 0, which makes sectionName() fall back to numbers.
    const uint64_t nameTable = sectionZero && names && names < count ? table + names * size : 0;

    bool anySection = false;
    // Starts at 1: section 0 is a reserved entry with no contents.
    for (uint64_t i = 1; sectionZero && i < count; ++i) {
        const uint64_t at = table + i * size;
        // Set before the filter on purpose of the fallback below: a file that has sections, but
        // none to flash, does not fall back to its segments.
        anySection = true;
        const uint64_t sectionType = number(at + 4, 4);
        const uint64_t flags = word(at + 8);
        const uint64_t own = word(at + (wide_ ? 16 : 12));
        const uint64_t offset = word(at + (wide_ ? 24 : 16));
        const uint64_t bytes = word(at + (wide_ ? 32 : 20));
        // Skipped before the bounds check, as a section without file bytes may state a size larger
        // than the file.
        if (!(flags & kAllocated) || sectionType == kNoBits || sectionType == 0 || bytes == 0) continue;
        const std::string origin = sectionName(nameTable, number(at, 4), i);
        if (offset > content_.size() || bytes > content_.size() - offset) {
            data_.fail(0, origin + " reaches past the end of the file: it is cut short");
        }
        uint64_t load = own;
        for (const Segment& s : segments) {
            // The section must lie wholly inside the segment's file bytes; the earlier tests keep
            // the subtractions from going below zero. A section at offset 0x1200 in a segment with
            // offset 0x1000 and physical address 0x8000 loads at 0x8200. The first segment that
            // fits wins.
            if (offset >= s.offset && offset - s.offset <= s.fileSize && bytes <= s.fileSize - (offset - s.offset)) {
                load = s.physical + (offset - s.offset);
                break;
            }
        }
        data_.add(load, content_.subspan(offset, bytes), 0, origin);
    }
    // Reached with no section table, or with one that holds only the reserved entry.
    if (!anySection) {
        for (size_t i = 0; i < segments.size(); ++i) {
            const Segment& s = segments[i];
            if (s.offset > content_.size() || s.fileSize > content_.size() - s.offset) {
                data_.fail(0, "loadable segment " + std::to_string(i) + " reaches past the end of the file: it is "
                              "cut short");
            }
            data_.add(s.physical, content_.subspan(s.offset, s.fileSize), 0, "loadable segment " + std::to_string(i));
        }
    }
    if (data_.empty()) {
        data_.fail(0, "it holds nothing to flash: no allocated section has contents; make a binary with "
                      "'objcopy -O binary' from the linked program");
    }
    // An entry of 0 is taken as none given. Otherwise it moves by the same shift as the data, so
    // that it still points at the same code.
    if (const uint64_t entry = word(24)) image.entry = entry + data_.shift();
    image.segments = data_.finish();
    return image;
}

}  // namespace

// Checks the signature first, so that the class and byte order are read only from a file that
// claims to be ELF.
Image readElf(std::span<const uint8_t> content, const std::string& name, const ImageReadOptions& options) {
    if (!isElf(content)) {
        throw ImageFileError(name, 0, "it is not an ELF file: it does not start with 0x7F 'ELF'");
    }
    return ElfFile(content, name, options).read();
}

}  // namespace Tolvar::job::detail
