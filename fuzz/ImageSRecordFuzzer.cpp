// Motorola S-record files as firmware arrives in them, read by the library's image reader.
//
// Input: the file's bytes.
//
// Checked (ImageOracle.h): a result or a refusal, never a crash; segments in order, apart and
// inside the flash; the same segments when moved by an offset; the same when recognised by
// content; and segments written back as S3 records read as the same segments.

#include "ImageOracle.h"

namespace {

std::string hexByte(unsigned value) {
    static const char* digits = "0123456789ABCDEF";
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

std::string record(int type, uint32_t address, std::span<const uint8_t> data) {
    const unsigned count = 4 + static_cast<unsigned>(data.size()) + 1;
    unsigned sum = count;
    std::string line = "S" + std::to_string(type) + hexByte(count);
    for (int shift = 24; shift >= 0; shift -= 8) {
        line += hexByte(address >> shift);
        sum += (address >> shift) & 0xFF;
    }
    for (uint8_t b : data) {
        line += hexByte(b);
        sum += b;
    }
    return line + hexByte(~sum & 0xFF) + "\n";
}

std::string encode(const std::vector<Tolvar::job::ImageSegment>& segments) {
    std::string text = "S0030000FC\n";
    for (const auto& s : segments) {
        for (uint64_t at = 0; at < s.bytes.size(); at += 32) {
            const uint64_t count = std::min<uint64_t>(32, s.bytes.size() - at);
            text += record(3, static_cast<uint32_t>(s.address + at), std::span(s.bytes).subspan(at, count));
        }
    }
    return text + record(7, 0, {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Tolvar::fuzz::checkImageFormat(std::span(data, size), Tolvar::job::ImageFormat::SRecord, encode);
    return 0;
}
