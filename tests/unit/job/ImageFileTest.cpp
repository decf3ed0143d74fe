/*
 * Checks how firmware images are read from Intel HEX, S-record, ELF and raw content, mostly with
 * input built in memory. The builders ihex, srec and ElfWriter make well-formed input, which the
 * refusal tests then damage at a chosen character. The read helpers hand the bytes to readImage
 * and turn its result or its exception into one Read value, so a test can compare segments and
 * error text in the same way. Expected segments are in address order with adjoining data joined,
 * however many records gave it. The format tests also call recogniseImage directly, and the last
 * test gives loadImageFile paths in the file system.
 */
#include "job/Image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Tolvar::job {

namespace {

using Bytes = std::vector<uint8_t>;

// Gives two upper-case digits for the low 8 bits; higher bits are masked off, so 0x1FF gives "FF".
std::string hexByte(unsigned value) {
    static const char* digits = "0123456789ABCDEF";
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

/// One Intel HEX record with its checksum.
std::string ihex(unsigned address, unsigned type, const Bytes& data = {}) {
    // The casts keep 8 bits of the length and 16 of the address: a record takes at most 255 data
    // bytes, and a higher address needs a type 2 or type 4 record before it.
    const Bytes head = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                        static_cast<uint8_t>(address), static_cast<uint8_t>(type)};
    std::string line = ":";
    unsigned sum = 0;
    // Header and data go through one loop because the checksum covers both; the colon is left out
    // of the sum.
    for (const Bytes* part : {&head, &data}) {
        for (uint8_t b : *part) {
            line += hexByte(b);
            sum += b;
        }
    }
    // The checksum is the two's complement of the sum, so that all bytes of a record add up to 0
    // modulo 256. For the end record the sum is 1 and the checksum 0xFF.
    return line + hexByte((0x100 - sum) & 0xFF) + "\n";
}

/// One S-record with its checksum; `addressBytes` by its type.
std::string srec(int type, uint32_t address, const Bytes& data = {}) {
    // Indexed by record type, S0 to S9. S4 is reserved and has no address width, so the test of it
    // writes its record by hand.
    static constexpr int kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    const int width = kAddressBytes[type];
    // The count covers the address, the data and the checksum byte: an S1 record with 4 data bytes
    // says 2 + 4 + 1 = 7.
    Bytes body = {static_cast<uint8_t>(width + data.size() + 1)};
    // The address goes in high byte first, whatever its width.
    for (int i = width - 1; i >= 0; --i) body.push_back(static_cast<uint8_t>(address >> (8 * i)));
    body.insert(body.end(), data.begin(), data.end());
    std::string line = "S" + std::to_string(type);
    unsigned sum = 0;
    for (uint8_t b : body) {
        line += hexByte(b);
        sum += b;
    }
    // Unlike Intel HEX this is the one's complement of the sum: an S9 record at address 0 sums to
    // 3, so its checksum is 0xFC.
    return line + hexByte(~sum & 0xFF) + "\n";
}

const std::string kEnd = ":00000001FF\n";

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Rising bytes that wrap after 0xFF. Calls can continue each other: run(16, 0) followed by run(4,
// 16) equals run(20, 0), which lets a test show that two records were joined in order.
Bytes run(size_t count, uint8_t first) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

/// What reading `text` gives: the segments, or "line N: problem" of the refusal.
struct Read {
    std::vector<ImageSegment> segments;
    std::optional<uint64_t> entry;
    // Empty when the content was read; on a refusal the segments and the entry stay empty instead.
    std::string error;
};

// The default limit of 4 GiB leaves room for any 32-bit address, so a test that is not about the
// flash size need not give one.
Read read(const Bytes& content, ImageFormat format = ImageFormat::Auto, uint64_t shift = 0,
          uint64_t limit = 1ull << 32) {
    ImageReadOptions options;
    options.format = format;
    options.shift = shift;
    options.limit = limit;
    options.limitName = "the flash";
    try {
        const Image image = readImage(content, "fw", options);
        return {image.segments, image.entry, ""};
    } catch (const ImageFileError& e) {
        EXPECT_EQ(std::string(e.what()), "fw" + (e.line() ? " line " + std::to_string(e.line()) : "") + ": " + e.problem());
        return {{}, {}, (e.line() ? "line " + std::to_string(e.line()) + ": " : "") + e.problem()};
    }
}

Read read(const std::string& text, ImageFormat format = ImageFormat::Auto, uint64_t shift = 0,
          uint64_t limit = 1ull << 32) {
    return read(bytesOf(text), format, shift, limit);
}

}  // namespace

TEST(IntelHex, records_place_data_by_the_latest_extended_address) {
    const Read plain = read(ihex(0x0100, 0, run(16, 0)) + ihex(0x0110, 0, run(4, 16)) + ihex(0x0200, 0, {0xAA}) + kEnd);
    ASSERT_EQ(plain.error, "");
    // The first two records adjoin at 0x110 and become one segment of 20 bytes; the gap before
    // 0x200 starts a new one.
    EXPECT_EQ(plain.segments, (std::vector<ImageSegment>{{0x100, run(20, 0)}, {0x200, {0xAA}}}));

    // Linear: the upper 16 bits; the data of a record runs on past 64 KiB.
    const Read linear = read(ihex(0, 4, {0x00, 0x12}) + ihex(0xFFF8, 0, run(16, 0)) + ihex(0, 5, {0, 0x12, 0, 0x40}) + kEnd);
    ASSERT_EQ(linear.error, "");
    // The upper half 0x0012 gives 0x120000, plus 0xFFF8 is 0x12FFF8. The 16 bytes end at 0x130007,
    // in one segment across the 64 KiB border.
    EXPECT_EQ(linear.segments, (std::vector<ImageSegment>{{0x12FFF8, run(16, 0)}}));
    EXPECT_EQ(linear.entry, 0x120040u);

    // Segment: base × 16, and the offset wraps within the 64 KiB of the segment.
    const Read segment = read(ihex(0, 2, {0x10, 0x00}) + ihex(0xFFFC, 0, run(8, 0)) + ihex(0, 3, {0x10, 0x00, 0x00, 0x20}) + kEnd);
    ASSERT_EQ(segment.error, "");
    // Base 0x1000 × 16 is 0x10000. Bytes 0 to 3 fill 0x1FFFC to 0x1FFFF, then the offset wraps and
    // bytes 4 to 7 land at 0x10000, which sorts first.
    EXPECT_EQ(segment.segments, (std::vector<ImageSegment>{{0x10000, run(4, 4)}, {0x1FFFC, run(4, 0)}}));
    // The start record holds a segment and an offset: 0x1000 × 16 + 0x0020.
    EXPECT_EQ(segment.entry, 0x10020u);

    // Lower case, CR LF and CR line ends, blank lines and blanks after a record are all read.
    std::string loose = ihex(0x0100, 0, {0xAB, 0xCD});
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : loose) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Replaces the final line feed by two blanks, a CR LF and an empty line with a CR LF of its
    // own.
    loose.replace(loose.size() - 1, 1, "  \r\n\r\n");
    // A record with one data byte has 13 characters, so substr drops just its line feed and the
    // bare CR becomes the line end.
    const Read relaxed = read(loose + ihex(0x0102, 0, {0xEF}).substr(0, 13) + "\r" + kEnd);
    ASSERT_EQ(relaxed.error, "");
    EXPECT_EQ(relaxed.segments, (std::vector<ImageSegment>{{0x100, {0xAB, 0xCD, 0xEF}}}));
}

TEST(IntelHex, a_file_that_breaks_a_rule_is_refused_naming_its_line) {
    const std::string data = ihex(0x0000, 0, run(16, 0));
    std::string badSum = ihex(0x0010, 0, run(16, 16));
    // The last character is the line feed, so size - 2 is the low checksum digit. Choosing between
    // '0' and '1' makes sure that it changes and stays a hexadecimal digit.
    badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == '0' ? '1' : '0';
    std::string shortCount = ihex(0x0010, 0, run(16, 16));
    // Characters 0 to 8 are the colon, count, address and type, so 9 is the first data digit. The
    // lost byte 0x10 also upsets the checksum, yet the expected refusal is that of the count.
    shortCount.erase(9, 2);  // one data byte gone, the count unchanged
    const struct {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"bad checksum", data + badSum + kEnd, "line 2: its checksum is 0x"},
        {"count and bytes differ", data + shortCount + kEnd, "line 2: its byte count says 16 data bytes, but the record holds 15"},
        {"unknown type", data + ihex(0, 6, {1}) + kEnd, "line 2: record type 0x06 is none of Intel HEX's (00 to 05)"},
        {"address record of a wrong length", ihex(0, 4, {1}) + data + kEnd,
         "line 1: an extended linear address record (type 0x04) holds 2 bytes, but this one holds 1"},
        {"end of file with data", data + ihex(0, 1, {1}) , "line 2: an end-of-file record (type 0x01) holds 0 bytes, but this one holds 1"},
        {"overlapping records", data + ihex(0x0100, 0, {1}) + ihex(0x000F, 0, {1, 2}) + kEnd,
         "line 3: its data at 0x00000F-0x000010 overlaps data given on line 1"},
        {"the same data twice", data + data + kEnd, "line 2: its data at 0x000000-0x00000F overlaps data given on line 1"},
        {"a record after the end", data + kEnd + data, "line 3: a record after the end-of-file record of line 2"},
        {"no end", data, "it has no end-of-file record (:00000001FF): the file may be cut short"},
        {"no data", kEnd, "it holds no data records: there is nothing to flash"},
        {"too short", data + ":0000\n" + kEnd, "line 2: too short for an Intel HEX record"},
        {"odd digits", data + ":1\n" + kEnd, "line 2: its hexadecimal digits do not pair up"},
        {"not hexadecimal", data + ":10000000 code\n" + kEnd, "line 2: not an Intel HEX record"},
    };
    for (const auto& c : cases) {
        // The format is given, not recognised, so the refusal comes from the Intel HEX reader even
        // where the damage would make the content hard to recognise.
        const Read got = read(c.text, ImageFormat::IntelHex);
        EXPECT_EQ(got.error.substr(0, c.error.size()), c.error) << c.name << ": " << got.error;
        EXPECT_TRUE(got.segments.empty()) << c.name;
    }
}

TEST(IntelHex, data_past_the_flash_is_refused_naming_its_line_and_the_offset_moves_it) {
    const std::string text = ihex(0, 4, {0x00, 0x01}) + ihex(0xFFF0, 0, run(16, 0)) + ihex(0, 4, {0x00, 0x02}) +
                             ihex(0x0000, 0, run(16, 16)) + kEnd;
    EXPECT_EQ(read(text, ImageFormat::IntelHex, 0, 0x20000).error,
              "line 4: its data at 0x020000-0x02000F reaches beyond the flash, which ends at 0x01FFFF");
    const Read moved = read(text, ImageFormat::IntelHex, 0x10000, 0x40000);
    ASSERT_EQ(moved.error, "");
    // Moved by 0x10000 the data runs from 0x2FFF0 to 0x3000F, below the limit of 0x40000, and the
    // two records join.
    EXPECT_EQ(moved.segments, (std::vector<ImageSegment>{{0x2FFF0, run(32, 0)}}));
    EXPECT_EQ(read(text, ImageFormat::IntelHex, 0x20000, 0x40000).error,
              "line 4: its data at 0x040000-0x04000F (moved by 0x20000) reaches beyond the flash, which ends at "
              "0x03FFFF");
    // A linear address past 4 GiB is past any flash.
    EXPECT_EQ(read(ihex(0, 4, {0xFF, 0xFF}) + ihex(0xFFF8, 0, run(16, 0)) + kEnd).error.substr(0, 42),
              "line 2: its data at 0xFFFFFFF8-0x100000007");
}

TEST(SRecord, each_record_type_and_the_checks_of_the_format) {
    const std::string header = srec(0, 0, bytesOf("fw"));
    // The S5 record carries its count in the address field: 3 stands for the S1, S2 and S3
    // records, the S0 header not included. The S7 address becomes the entry.
    const Read all = read(header + srec(1, 0x1000, run(4, 0)) + srec(2, 0x123456, {9}) + srec(3, 0x80000000, {7, 8}) +
                          srec(5, 3) + srec(7, 0x80000000));
    ASSERT_EQ(all.error, "");
    EXPECT_EQ(all.segments, (std::vector<ImageSegment>{{0x1000, run(4, 0)}, {0x123456, {9}}, {0x80000000, {7, 8}}}));
    EXPECT_EQ(all.entry, 0x80000000u);

    std::string badSum = srec(1, 0x1000, run(4, 0));
    // The checksum here is 0xE2 and becomes 0xE3. Flipping the low bit keeps a valid digit except
    // for 'A' and 'F', so a change of the record's data could turn this into a case of bad digits.
    badSum[badSum.size() - 2] ^= 1;
    // Records that srec cannot build are written out. S30200FD has a right checksum, so only its
    // length is at fault; S1050000AAFF has a wrong one too, but the count is what must be
    // reported.
    const struct {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"bad checksum", header + badSum + srec(9, 0), "line 2: its checksum is 0x"},
        {"reserved type", header + srec(1, 0, {1}) + "S4030000FC\n" + srec(9, 0), "line 3: record type S4 is reserved"},
        {"count says more", header + "S1050000AAFF\n" + srec(9, 0), "line 2: its byte count says 5 bytes follow, but 4 do"},
        {"records missing", header + srec(1, 0, {1}) + srec(5, 2) + srec(9, 0),
         "line 3: its record count says 2 data records, but the file has 1 before it"},
        {"overlap", srec(1, 0x10, run(8, 0)) + srec(1, 0x14, {1}) + srec(9, 0),
         "line 2: its data at 0x000014-0x000014 overlaps data given on line 1"},
        {"no termination", header + srec(1, 0, {1}), "it has no termination record (S7, S8 or S9)"},
        {"after termination", srec(1, 0, {1}) + srec(9, 0) + srec(1, 8, {1}), "line 3: a record after the termination record of line 2"},
        {"termination with data", srec(1, 0, {1}) + srec(9, 0, {1}), "line 2: an S9 record holds an address and nothing more"},
        {"too short", srec(1, 0, {1}) + "S30200FD\n" + srec(9, 0), "line 2: too short for an S3 record"},
        {"only a header", header + srec(9, 0), "it holds no data records (S1, S2 or S3)"},
    };
    for (const auto& c : cases) {
        const Read got = read(c.text, ImageFormat::SRecord);
        EXPECT_EQ(got.error.substr(0, c.error.size()), c.error) << c.name << ": " << got.error;
    }
}

namespace {

/// A small ELF file: little or big endian, 32 or 64 bits, with the given loadable segments and
/// sections (each with its bytes in the file).
class ElfWriter {
public:
    // The type is the ELF file type: 2 is an executable, 1 a relocatable object, 4 a core dump.
    ElfWriter(bool wide, bool big, uint16_t type = 2) : wide_(wide), big_(big), type_(type) {}

    // Types and flags are the ELF values: type 8 takes no file bytes, and the flags add up 1 for
    // writable, 2 for allocated and 4 for executable. So 6 is code, 3 is data, and 0 is a section
    // that is not loaded.
    struct Section {
        std::string name;
        uint32_t type = 1;  // PROGBITS
        uint64_t flags = 2; // ALLOC
        uint64_t address = 0;
        Bytes bytes;
        uint64_t offset = 0;  // set by build
    };
    // With a section count above 0 the segment spans those neighbouring sections and its own bytes
    // are not referred to; the indices must lie within the section list.
    struct Segment {
        uint64_t physical;
        uint64_t virtualAddress;
        size_t firstSection;  // the sections it holds, by their place in the file
        size_t sections;
        Bytes bytes;          // without sections: its own file bytes
    };

    std::vector<Section> sections;
    std::vector<Segment> segments;
    bool withSectionHeaders = true;

    // Lays out the file header, program headers, section contents, segments' own bytes, name table
    // and section headers in that order. The header fields are filled in last, as the offsets are
    // known only then.
    Bytes build() {
        const size_t header = wide_ ? 64 : 52;
        const size_t phSize = wide_ ? 56 : 32;
        const size_t shSize = wide_ ? 64 : 40;
        // Room for the headers is zeroed first, so fields that are not set below read as 0.
        Bytes file(header + phSize * segments.size(), 0);
        for (Section& s : sections) {
            // No padding is added, so neighbouring sections also adjoin in the file and one
            // segment can cover them.
            s.offset = file.size();
            file.insert(file.end(), s.bytes.begin(), s.bytes.end());
        }
        std::vector<uint64_t> ownOffsets;
        for (Segment& g : segments) {
            // Kept for each segment, even one without own bytes, so that the index matches the
            // segment list.
            ownOffsets.push_back(file.size());
            file.insert(file.end(), g.bytes.begin(), g.bytes.end());
        }
        // The table starts with a NUL, so offset 0 is the empty name. The first section's name is
        // at 1; after ".text" and its NUL the next is at 7.
        std::string names(1, '\0');
        std::vector<size_t> nameAt;
        for (const Section& s : sections) {
            nameAt.push_back(names.size());
            names += s.name + '\0';
        }
        const size_t namesAt = file.size();
        // The name table is a section too: its own name offset goes last and is picked up by the
        // final round of the section header loop.
        nameAt.push_back(names.size());
        names += std::string(".shstrtab") + '\0';
        file.insert(file.end(), names.begin(), names.end());
        const size_t shoff = file.size();
        // Two more than the sections given: the empty header that ELF requires at index 0, and the
        // name table at the end.
        const size_t count = sections.size() + 2;
        if (withSectionHeaders) file.resize(file.size() + shSize * count, 0);

        const uint8_t ident[] = {0x7F, 'E', 'L', 'F', static_cast<uint8_t>(wide_ ? 2 : 1), static_cast<uint8_t>(big_ ? 2 : 1), 1};
        std::memcpy(file.data(), ident, sizeof ident);
        put(file, 16, 2, type_);
        put(file, 18, 2, 0x28);
        put(file, 20, 4, 1);
        // The entry and the two table offsets take 8 bytes each in the 64-bit form instead of 4,
        // so the fields after them sit 12 bytes further on, such as 52 instead of 40.
        put(file, 24, wide_ ? 8 : 4, 0x8000);  // entry
        put(file, wide_ ? 32 : 28, wide_ ? 8 : 4, segments.empty() ? 0 : header);
        put(file, wide_ ? 40 : 32, wide_ ? 8 : 4, withSectionHeaders ? shoff : 0);
        put(file, wide_ ? 52 : 40, 2, header);
        put(file, wide_ ? 54 : 42, 2, phSize);
        put(file, wide_ ? 56 : 44, 2, segments.size());
        put(file, wide_ ? 58 : 46, 2, shSize);
        put(file, wide_ ? 60 : 48, 2, withSectionHeaders ? count : 0);
        put(file, wide_ ? 62 : 50, 2, withSectionHeaders ? count - 1 : 0);
        for (size_t i = 0; i < segments.size(); ++i) {
            const Segment& g = segments[i];
            uint64_t offset = ownOffsets[i], size = g.bytes.size();
            // The size runs from the start of the first section to the end of the last: 0x40 bytes
            // of .text and 0x10 of .data give 0x50.
            if (g.sections) {
                offset = sections[g.firstSection].offset;
                const Section& last = sections[g.firstSection + g.sections - 1];
                size = last.offset + last.bytes.size() - offset;
            }
            const size_t at = header + i * phSize;
            put(file, at, 4, 1);  // PT_LOAD
            // The two forms differ in order as well as in width: the 64-bit header has its flags
            // at byte 4, so the file offset comes at 8, while in the 32-bit one it follows the
            // type directly.
            if (wide_) {
                put(file, at + 8, 8, offset);
                put(file, at + 16, 8, g.virtualAddress);
                put(file, at + 24, 8, g.physical);
                put(file, at + 32, 8, size);
                put(file, at + 40, 8, size + 0x100);  // memory past the file bytes: .bss
            } else {
                put(file, at + 4, 4, offset);
                put(file, at + 8, 4, g.virtualAddress);
                put(file, at + 12, 4, g.physical);
                put(file, at + 16, 4, size);
                put(file, at + 20, 4, size + 0x100);
            }
        }
        if (!withSectionHeaders) return file;
        // Runs once more than there are sections, for the name table. Header 0 is skipped by the +
        // 1 below and stays zero.
        for (size_t i = 0; i <= sections.size(); ++i) {
            const bool table = i == sections.size();
            const size_t at = shoff + (i + 1) * shSize;
            const Section s = table ? Section{".shstrtab", 3, 0, 0, {}, namesAt} : sections[i];
            put(file, at, 4, nameAt[i]);
            put(file, at + 4, 4, s.type);
            put(file, at + 8, wide_ ? 8 : 4, s.flags);
            put(file, at + (wide_ ? 16 : 12), wide_ ? 8 : 4, s.address);
            put(file, at + (wide_ ? 24 : 16), wide_ ? 8 : 4, s.offset);
            // The size is that of the file bytes, so .bss is written with size 0; the name table
            // has no bytes in its Section and takes the length of the names.
            put(file, at + (wide_ ? 32 : 20), wide_ ? 8 : 4, table ? names.size() : s.bytes.size());
        }
        return file;
    }

private:
    // Writes the low bytes of the value in the file's byte order: 0x1234 in 2 bytes is 34 12 when
    // little and 12 34 when big. The file must already reach past the field, as nothing is grown
    // or checked here.
    void put(Bytes& file, size_t at, int bytes, uint64_t value) const {
        for (int i = 0; i < bytes; ++i) {
            file[at + (big_ ? bytes - 1 - i : i)] = static_cast<uint8_t>(value >> (8 * i));
        }
    }

    bool wide_;
    bool big_;
    uint16_t type_;
};

}  // namespace

TEST(Elf, allocated_sections_at_their_load_addresses_as_objcopy_reads_them) {
    for (const bool wide : {false, true}) {
        for (const bool big : {false, true}) {
            ElfWriter elf(wide, big);
            // .text and .data are linked to run from RAM at 0x20000000 but load from flash;
            // .bss takes memory only; .comment is no part of the program.
            elf.sections = {{".text", 1, 6, 0x20000000, run(0x40, 1)},
                            {".data", 1, 3, 0x20000040, run(0x10, 0x80)},
                            {".bss", 8, 3, 0x20000050, {}},
                            {".comment", 1, 0, 0, bytesOf("GCC")}};
            // The segment maps 0x20000000 to load address 0x40000, so .data, linked 0x40 further
            // on, loads at 0x40040 and joins .text in one segment.
            elf.segments = {{0x40000, 0x20000000, 0, 2, {}}};
            const Read got = read(elf.build());
            ASSERT_EQ(got.error, "") << wide << big;
            Bytes both = run(0x40, 1);
            const Bytes data = run(0x10, 0x80);
            both.insert(both.end(), data.begin(), data.end());
            EXPECT_EQ(got.segments, (std::vector<ImageSegment>{{0x40000, both}})) << wide << big;
            // The entry is given as the header has it, not moved to the load address.
            EXPECT_EQ(got.entry, 0x8000u);
        }
    }

    // An object file as `objcopy -I binary` makes it: one section at its own address.
    ElfWriter object(false, false, 1);
    object.sections = {{".data", 1, 3, 0, run(0x30, 5)}};
    EXPECT_EQ(read(object.build()).segments, (std::vector<ImageSegment>{{0, run(0x30, 5)}}));

    // Without section headers, the loadable segments' file bytes.
    ElfWriter stripped(true, true);
    stripped.withSectionHeaders = false;
    // A section count of 0 makes build point the segment at its own 0x20 bytes.
    stripped.segments = {{0x10000, 0x10000, 0, 0, run(0x20, 9)}};
    EXPECT_EQ(read(stripped.build()).segments, (std::vector<ImageSegment>{{0x10000, run(0x20, 9)}}));
}

TEST(Elf, a_file_that_cannot_be_flashed_is_refused_saying_why) {
    ElfWriter overlapping(false, false, 1);
    // .text covers 0x00 to 0x1F and .data starts at 0x10, inside it.
    overlapping.sections = {{".text", 1, 6, 0, run(0x20, 0)}, {".data", 1, 3, 0x10, run(0x20, 0)}};
    EXPECT_EQ(read(overlapping.build()).error, "section .data at 0x000010-0x00002F overlaps section .text");

    ElfWriter nothing(false, false);
    nothing.sections = {{".comment", 1, 0, 0, bytesOf("GCC")}};
    // 61 is the length of the expected beginning; a change to that text needs a new number here.
    EXPECT_EQ(read(nothing.build()).error.substr(0, 61), "it holds nothing to flash: no allocated section has contents;");

    ElfWriter past(false, false);
    // 0x20 bytes from 0x1FFF0 end at 0x2000F, 16 bytes past a flash of 0x20000 bytes.
    past.sections = {{".text", 1, 6, 0x1FFF0, run(0x20, 0)}};
    EXPECT_EQ(read(past.build(), ImageFormat::Elf, 0, 0x20000).error,
              "section .text at 0x01FFF0-0x02000F reaches beyond the flash, which ends at 0x01FFFF");

    ElfWriter core(true, false, 4);
    // A section that could be flashed by itself, so the refusal rests on the file type alone.
    core.sections = {{".text", 1, 6, 0, run(0x20, 0)}};
    EXPECT_EQ(read(core.build()).error, "it is a core dump, not a program");

    ElfWriter cut(false, false);
    cut.sections = {{".text", 1, 6, 0, run(0x20, 0)}};
    Bytes file = cut.build();
    // With no segments the contents start at byte 52: 60 cuts inside .text and loses the section
    // headers, 30 cuts inside the file header, and 5 leaves little more than the magic bytes.
    for (const size_t keep : {size_t{60}, size_t{30}, size_t{5}}) {
        const Read got = read(Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(keep)), ImageFormat::Elf);
        EXPECT_NE(got.error, "") << keep;
    }
    EXPECT_EQ(read(bytesOf(":00000001FF\n"), ImageFormat::Elf).error,
              "it is not an ELF file: it does not start with 0x7F 'ELF'");
}

TEST(ImageFormats, recognised_by_content_and_a_binary_that_merely_starts_like_a_record_stays_raw) {
    const std::string hexText = ihex(0, 0, {1, 2}) + kEnd;
    const std::string srecText = srec(1, 0, {1, 2}) + srec(9, 0);
    // Begins with a colon and hexadecimal digits like a record, but goes on with bytes that are
    // not text.
    Bytes colonBinary = bytesOf(":10000000");
    colonBinary.insert(colonBinary.end(), {0x00, 0xFF, 0x80, 0x0A, 0x41});
    Bytes sBinary = bytesOf("S1");
    sBinary.insert(sBinary.end(), {0x13, 0x00, 0xC3});
    std::string badSum = ihex(0, 0, {1, 2});
    // The checksum 0xFB becomes 0xFC, still two hexadecimal digits, so only the sum is wrong.
    badSum[badSum.size() - 2] ^= 1;
    const struct {
        const char* name;
        Bytes content;
        ImageFormat format;
    } cases[] = {
        {"Intel HEX", bytesOf(hexText), ImageFormat::IntelHex},
        {"S-record", bytesOf(srecText), ImageFormat::SRecord},
        {"ELF", {0x7F, 'E', 'L', 'F', 1, 1, 1}, ImageFormat::Elf},
        {"binary after ':'", colonBinary, ImageFormat::Raw},
        {"binary after 'S1'", sBinary, ImageFormat::Raw},
        {"text that starts with S", bytesOf("Schematic notes\n"), ImageFormat::Raw},
        {"records with a bad checksum", bytesOf(badSum + kEnd), ImageFormat::IntelHex},
        {"one byte", {':'}, ImageFormat::Raw},
    };
    // Recognition does not need a readable image: seven bytes are enough for ELF, and records with
    // a bad checksum still count as Intel HEX instead of falling back to raw.
    for (const auto& c : cases) EXPECT_EQ(recogniseImage(c.content, "fw"), c.format) << c.name;
    EXPECT_EQ(read(hexText).segments, (std::vector<ImageSegment>{{0, {1, 2}}}));
    // Raw content has no addresses of its own, so it is one segment placed at the shift.
    EXPECT_EQ(read(colonBinary, ImageFormat::Auto, 0x10000).segments, (std::vector<ImageSegment>{{0x10000, colonBinary}}));
    // A format that is given wins over the content: the record text itself becomes the image.
    EXPECT_EQ(read(hexText, ImageFormat::Raw).segments, (std::vector<ImageSegment>{{0, bytesOf(hexText)}}));

    // Text that starts as records but is not is a damaged file: refused, not flashed as text.
    try {
        recogniseImage(bytesOf(ihex(0, 0, {1}) + "# a note\n" + kEnd), "fw.hex");
        // Reached only if recogniseImage returns; without it the test would pass when nothing is
        // thrown.
        ADD_FAILURE() << "not refused";
    } catch (const ImageFileError& e) {
        EXPECT_EQ(e.line(), 2u);
        EXPECT_TRUE(e.recognisedOnly());
        EXPECT_EQ(std::string(e.what()), "fw.hex line 2: not an Intel HEX record, though the file starts as Intel HEX: "
                                          "the file is damaged, or is text of another kind");
    }
    EXPECT_EQ(read(Bytes{}).error, "it is empty (0 bytes); check that it was built");
    for (const ImageFormat f : {ImageFormat::Auto, ImageFormat::Raw, ImageFormat::IntelHex, ImageFormat::SRecord, ImageFormat::Elf}) {
        // Each name must lead back to its format, so a new format has to be added to both
        // functions and to this list.
        EXPECT_EQ(imageFormatNamed(imageFormatName(f)), f);
    }
    EXPECT_EQ(imageFormatNamed("hex"), std::nullopt);
}

TEST(ImageFormats, a_file_is_read_only_when_it_is_a_regular_file) {
    EXPECT_THROW(loadImageFile("/no/such/image.hex"), ImageFileError);
    // The current directory exists whatever the test is run from, so this refusal is about the
    // kind of file and not a missing path.
    EXPECT_THROW(loadImageFile("."), ImageFileError);
}

}  // namespace Tolvar::job
