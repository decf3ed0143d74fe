// Intel HEX files as firmware arrives in them, read by the library's image reader.
//
// Input: the file's bytes.
//
// Checked (ImageOracle.h): a result or a refusal, never a crash; segments in order, apart and
// inside the flash; the same segments when moved by an offset; the same when recognised by
// content; and segments written back as Intel HEX read as the same segments.

#include "ImageOracle.h"

namespace {

std::string hexByte(unsigned value) {
    static const char* digits = "0123456789ABCDEF";
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

std::string record(unsigned address, unsigned type, std::span<const uint8_t> data) {
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    std::string line = ":" + hexByte(static_cast<unsigned>(data.size())) + hexByte(address >> 8) + hexByte(address) +
                       hexByte(type);
    for (uint8_t b : data) {
        line += hexByte(b);
        sum += b;
    }
    return line + hexByte(0x100 - (sum & 0xFF)) + "\n";
}

/// Linear addresses; records of up to 32 bytes, none across a 64 KiB boundary.
std::string encode(const std::vector<Tolvar::job::ImageSegment>& segments) {
    std::string text;
    int64_t upper = -1;
    for (const auto& s : segments) {
        for (uint64_t at = 0; at < s.bytes.size();) {
            const uint64_t address = s.address + at;
            if (static_cast<int64_t>(address >> 16) != upper) {
                upper = static_cast<int64_t>(address >> 16);
                const uint8_t base[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
                text += record(0, 4, base);
            }
            const uint64_t count = std::min<uint64_t>({32, s.bytes.size() - at, 0x10000 - (address & 0xFFFF)});
            text += record(address & 0xFFFF, 0, std::span(s.bytes).subspan(at, count));
            at += count;
        }
    }
    return text + ":00000001FF\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Tolvar::fuzz::checkImageFormat(std::span(data, size), Tolvar::job::ImageFormat::IntelHex, encode);
    return 0;
}
