// Intel HEX: ':' and pairs of hex digits a line — byte count, 16-bit address, record type, data,
// and a checksum that makes the sum of the record's bytes 0. Data records are placed by the
// latest extended address record: a segment base (type 02, address = base × 16 + offset, the
// offset wrapping within its 64 KiB) or the upper 16 bits of a linear address (type 04).

#include "job/ImageParsing.h"
#include "job/Text.h"

namespace Tolvar::job::detail {

namespace {

enum RecordType : uint8_t {
    kData = 0x00,
    kEndOfFile = 0x01,
    kExtendedSegmentAddress = 0x02,
    kStartSegmentAddress = 0x03,
    kExtendedLinearAddress = 0x04,
    kStartLinearAddress = 0x05,
};

// What readIntelHex needs to know of a record type before it acts on it; a null name marks a type
// the format does not have.
struct TypeInfo {
    const char* name;
    int dataBytes;  // what a record of the type must hold; -1: any number
};

TypeInfo typeInfo(uint8_t type) {
    switch (type) {
        case kData: return {"data record", -1};
        case kEndOfFile: return {"end-of-file record", 0};
        case kExtendedSegmentAddress: return {"extended segment address record", 2};
        case kStartSegmentAddress: return {"start segment address record", 4};
        case kExtendedLinearAddress: return {"extended linear address record", 2};
        case kStartLinearAddress: return {"start linear address record", 4};
        default: return {nullptr, -1};
    }
}

}  // namespace

Image readIntelHex(std::string_view content, const std::string& name, const ImageReadOptions& options) {
    SegmentBuilder data(name, options);
    Image image;
    image.format = ImageFormat::IntelHex;
    // Until an address record comes, data lies at its plain 16-bit offset.
    uint64_t base = 0;
    bool segmented = false;  // the base is a segment's: offsets wrap within 64 KiB
    // The line of the end-of-file record. It also serves as the flag that one was seen, as lines
    // count from 1.
    uint64_t endLine = 0;
    forEachLine(content, [&](const TextLine& line) {
        const uint64_t at = line.number;
        if (endLine) {
            data.fail(at, "a record after the end-of-file record of line " + std::to_string(endLine) +
                              ": the file may be two files in one");
        }
        // The first character can be read without a check because forEachLine passes no blank
        // line. A lone ':' gives an empty vector and is refused below as too short.
        const auto bytes = line.text[0] == ':' ? hexPairs(line.text.substr(1)) : std::nullopt;
        // With the ':' counted, an even length means an odd number of digits. This tells a record
        // with a digit lost or added from a line that is no record at all.
        if (!bytes && line.text[0] == ':' && line.text.size() % 2 == 0 &&
            std::all_of(line.text.begin() + 1, line.text.end(), isHexDigit)) {
            data.fail(at, "its hexadecimal digits do not pair up: the record is cut short or has a digit too many");
        }
        if (!bytes) data.fail(at, "not an Intel HEX record, which is ':' followed by pairs of hexadecimal digits");
        const std::vector<uint8_t>& r = *bytes;
        // One byte of count, two of address, one of type and one of checksum make 5. This must
        // come before r[0] is read, since `r` may be empty.
        if (r.size() < 5) {
            data.fail(at, "too short for an Intel HEX record, which holds at least a byte count, an address, a "
                          "type and a checksum");
        }
        const uint8_t count = r[0];
        if (r.size() != count + 5u) {
            data.fail(at, "its byte count says " + std::to_string(count) + " data bytes, but the record holds " +
                              std::to_string(r.size() - 5));
        }
        // The sum is kept to 8 bits and leaves the checksum itself out. For :00000001FF the bytes
        // add up to 0x01, and 0x100 - 0x01 is 0xFF; a sum of 0 calls for 0x00.
        uint8_t sum = 0;
        for (size_t i = 0; i + 1 < r.size(); ++i) sum = static_cast<uint8_t>(sum + r[i]);
        const auto expected = static_cast<uint8_t>(0x100 - sum);
        if (r.back() != expected) {
            data.fail(at, "its checksum is " + hex(r.back(), 2) + ", but its bytes call for " + hex(expected, 2) +
                              ": the file is damaged");
        }
        const auto offset = static_cast<uint32_t>(bigEndian(std::span(r).subspan(1, 2)));
        const uint8_t type = r[3];
        const std::span<const uint8_t> payload = std::span(r).subspan(4, count);
        const TypeInfo info = typeInfo(type);
        if (!info.name) {
            data.fail(at, "record type " + hex(type, 2) + " is none of Intel HEX's (00 to 05)");
        }
        // Checked before the switch, which then takes its 2 or 4 payload bytes without looking at
        // the length again.
        if (info.dataBytes >= 0 && count != info.dataBytes) {
            data.fail(at, std::string(info.name[0] == 'e' ? "an " : "a ") + info.name + " (type " + hex(type, 2) + ") holds " +
                              std::to_string(info.dataBytes) + " bytes, but this one holds " + std::to_string(count));
        }
        switch (type) {
            case kData:
                // With segment base 0x1000 the data base is 0x10000, so 16 bytes at offset 0xFFF8
                // are split: 8 go to 0x1FFF8 and 8 to 0x10000. A record that ends exactly at
                // 0x10000 does not wrap, and under a linear base the data simply runs on.
                if (segmented && offset + count > 0x10000) {
                    // The offset wraps to the start of the segment.
                    const uint32_t head = 0x10000 - offset;
                    data.add(base + offset, payload.first(head), at);
                    data.add(base, payload.subspan(head), at);
                } else {
                    data.add(base + offset, payload, at);
                }
                break;
            case kEndOfFile:
                endLine = at;
                break;
            case kExtendedSegmentAddress:
                // A base of 0x1234 places offset 0 at 0x12340. Each address record replaces the
                // base before it, of either kind.
                base = bigEndian(payload) << 4;
                segmented = true;
                break;
            case kExtendedLinearAddress:
                // Upper half 0x0800 gives base 0x08000000.
                base = bigEndian(payload) << 16;
                segmented = false;
                break;
            case kStartSegmentAddress:
                // The first two bytes are a segment and the last two an offset in it: 0x1000 and
                // 0x0200 give 0x10200. If a file has several start records, the last one counts.
                image.entry = (bigEndian(payload.first(2)) << 4) + bigEndian(payload.subspan(2));
                break;
            case kStartLinearAddress:
                image.entry = bigEndian(payload);
                break;
        }
        return true;
    });
    if (!endLine) data.fail(0, "it has no end-of-file record (:00000001FF): the file may be cut short");
    if (data.empty()) data.fail(0, "it holds no data records: there is nothing to flash");
    // Moved once, after the loop, so that it keeps pointing at the same code as the data, which
    // add() has already shifted.
    if (image.entry) *image.entry += options.shift;
    image.segments = data.finish();
    return image;
}

}  // namespace Tolvar::job::detail
