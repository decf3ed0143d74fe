/*
 * Turns a FirmwareImage into the bytes of a firmware file and back. Encoding appends the header
 * fields in file order, then the payload; decoding checks size, magic, revision, length and
 * checksum in turn and stops at the first failure with a message. Reading from disk bounds the
 * size first, then hands the bytes to the decoder. Both directions share the CRC and the byte
 * order helpers, so a change to one side needs the same change on the other.
 */
#include "sim/Firmware.h"

#include <array>
#include <cstring>
#include <fstream>

namespace RhSim {

namespace {

constexpr std::array<uint8_t, 4> kMagic{'T', 'P', 'D', 'F'};
constexpr uint16_t kRevision = 1;

constexpr std::array<uint32_t, 256> makeCrc32Table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // One step per bit of the index: a set low bit folds in the polynomial after the shift.
        // Index 128 shifts down to 1 in seven steps, and the eighth gives table[128] = 0xEDB88320.
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrc32Table = makeCrc32Table();

uint16_t get16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t get32(std::span<const uint8_t> b, size_t at) {
    return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) |
           (uint32_t{b[at + 3]} << 24);
}

void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc) {
    // Undoes the final inversion of an earlier result, so crc32(b, crc32(a)) equals the CRC of a
    // followed by b. A start of 0 becomes 0xFFFFFFFF.
    crc = ~crc;
    for (uint8_t b : bytes) crc = kCrc32Table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::vector<uint8_t> encodeFirmware(const FirmwareImage& image) {
    std::vector<uint8_t> bytes(kMagic.begin(), kMagic.end());
    put16(bytes, kRevision);
    put16(bytes, image.version);
    put32(bytes, static_cast<uint32_t>(image.payload.size()));
    put32(bytes, crc32(image.payload));
    bytes.insert(bytes.end(), image.payload.begin(), image.payload.end());
    return bytes;
}

std::optional<FirmwareImage> decodeFirmware(std::span<const uint8_t> bytes, std::string& error) {
    // Must stay first: the fixed offsets read below reach byte 15, and the length check subtracts
    // the header size without wrapping.
    if (bytes.size() < kFirmwareHeaderSize) {
        error = "shorter than the 16-byte header";
        return std::nullopt;
    }
    if (std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
        error = "not a firmware file (no TPDF magic)";
        return std::nullopt;
    }
    if (get16(bytes, 4) != kRevision) {
        error = "format revision " + std::to_string(get16(bytes, 4)) + " is not 1";
        return std::nullopt;
    }
    const uint32_t length = get32(bytes, 8);
    // Refuses cut-off files and trailing bytes alike: a 20-byte file must declare exactly 4.
    if (bytes.size() - kFirmwareHeaderSize != length) {
        error = "payload length " + std::to_string(length) + " does not match the file's " +
                std::to_string(bytes.size() - kFirmwareHeaderSize) + " bytes";
        return std::nullopt;
    }
    FirmwareImage image;
    image.version = get16(bytes, 6);
    image.payload.assign(bytes.begin() + kFirmwareHeaderSize, bytes.end());
    if (crc32(image.payload) != get32(bytes, 12)) {
        error = "payload checksum does not match";
        return std::nullopt;
    }
    return image;
}

std::optional<FirmwareImage> readFirmwareFile(const std::filesystem::path& path,
                                              std::string& error) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        error = "cannot read " + path.string() + ": " + ec.message();
        return std::nullopt;
    }
    // Bounds the allocation below; decodeFirmware itself sets no upper limit.
    if (size > kFirmwareHeaderSize + kFirmwareMaxPayload) {
        error = path.string() + " is larger than any firmware file";
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Catches a failed open as well as a file that shrank since its size was taken.
    if (!in) {
        error = "cannot read " + path.string();
        return std::nullopt;
    }
    auto image = decodeFirmware(bytes, error);
    if (!image) error = path.string() + ": " + error;
    return image;
}

}  // namespace RhSim
