// Motorola S-record: 'S', the record type, then pairs of hex digits — a byte count of what
// follows, the address (2, 3 or 4 bytes by type), data, and a checksum that makes the sum of the
// count, address and data bytes 0xFF. S1 to S3 carry data, S5 and S6 the number of data
// records before them, S7 to S9 end the file with the start address; S0 is a header.

#include "job/ImageParsing.h"
#include "job/Text.h"

namespace Tolvar::job::detail {

namespace {

/// The address bytes of each record type; 0 for S4, which is reserved.
constexpr int kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

}  // namespace

Image readSRecord(std::string_view content, const std::string& name, const ImageReadOptions& options) {
    SegmentBuilder data(name, options);
    Image image;
    image.format = ImageFormat::SRecord;
    uint64_t dataRecords = 0;
    uint64_t endLine = 0;
    forEachLine(content, [&](const TextLine& line) {
        const uint64_t at = line.number;
        if (endLine) {
            data.fail(at, "a record after the termination record of line " + std::to_string(endLine) +
                              ": the file may be two files in one");
        }
        const std::string_view text = line.text;
        const bool marked = text.size() >= 2 && text[0] == 'S' && text[1] >= '0' && text[1] <= '9';
        const auto bytes = marked ? hexPairs(text.substr(2)) : std::nullopt;
        if (!bytes && marked && text.size() % 2 == 1 && std::all_of(text.begin() + 2, text.end(), isHexDigit)) {
            data.fail(at, "its hexadecimal digits do not pair up: the record is cut short or has a digit too many");
        }
        if (!bytes) {
            data.fail(at, "not an S-record, which is 'S', a type digit and pairs of hexadecimal digits");
        }
        const std::vector<uint8_t>& r = *bytes;
        const int type = text[1] - '0';
        const int addressBytes = kAddressBytes[type];
        if (addressBytes == 0) data.fail(at, "record type S4 is reserved: no S-record file holds one");
        if (r.size() < static_cast<size_t>(addressBytes) + 2) {
            data.fail(at, "too short for an S" + std::to_string(type) + " record, which holds a byte count, a " +
                              std::to_string(addressBytes) + "-byte address and a checksum");
        }
        if (r[0] != r.size() - 1) {
            data.fail(at, "its byte count says " + std::to_string(r[0]) + " bytes follow, but " +
                              std::to_string(r.size() - 1) + " do");
        }
        uint8_t sum = 0;
        for (size_t i = 0; i + 1 < r.size(); ++i) sum = static_cast<uint8_t>(sum + r[i]);
        const auto expected = static_cast<uint8_t>(~sum);
        if (r.back() != expected) {
            data.fail(at, "its checksum is " + hex(r.back(), 2) + ", but its bytes call for " + hex(expected, 2) +
                              ": the file is damaged");
        }
        const uint64_t address = bigEndian(std::span(r).subspan(1, addressBytes));
        const auto payload = std::span(r).subspan(1 + addressBytes, r.size() - 2 - addressBytes);
        const std::string kind = "an S" + std::to_string(type) + " record";
        if (type >= 5 && !payload.empty()) {
            data.fail(at, kind + " holds an address and nothing more, but this one holds " +
                              std::to_string(payload.size()) + " bytes of data");
        }
        if (type >= 1 && type <= 3) {
            data.add(address, payload, at);
            ++dataRecords;
        } else if (type == 5 || type == 6) {
            if (address != dataRecords) {
                data.fail(at, "its record count says " + std::to_string(address) + " data records, but the file "
                                  "has " + std::to_string(dataRecords) + " before it: the file is incomplete");
            }
        } else if (type >= 7) {
            image.entry = address + options.shift;
            endLine = at;
        }
        return true;
    });
    if (!endLine) data.fail(0, "it has no termination record (S7, S8 or S9): the file may be cut short");
    if (data.empty()) data.fail(0, "it holds no data records (S1, S2 or S3): there is nothing to flash");
    image.segments = data.finish();
    return image;
}

}  // namespace Tolvar::job::detail
