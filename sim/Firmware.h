#pragma once

// The PD firmware file format of the simulator (sim/README.md): a 16-byte header, then the
// payload. All numbers little-endian.
//
//   offset  size  field
//   0       4     magic "TPDF"
//   4       2     format revision, 1
//   6       2     firmware version
//   8       4     payload length n
//   12      4     CRC-32 of the payload (IEEE 802.3: reflected 0xEDB88320, init and final
//                 XOR 0xFFFFFFFF)
//   16      n     payload
//
// The file is exactly 16 + n bytes long.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace RhSim {

inline constexpr size_t kFirmwareHeaderSize = 16;
inline constexpr uint32_t kFirmwareMaxPayload = 16u << 20;

struct FirmwareImage {
    uint16_t version = 0;
    std::vector<uint8_t> payload;
};

/// CRC-32 (IEEE 802.3), continued from `crc` (0 for a new computation).
uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

/// The bytes of a firmware file holding `image`.
std::vector<uint8_t> encodeFirmware(const FirmwareImage& image);

/// Checks and decodes the bytes of a firmware file; nullopt with `error` saying what is wrong.
std::optional<FirmwareImage> decodeFirmware(std::span<const uint8_t> bytes, std::string& error);

/// Reads and decodes a firmware file; nullopt with `error` saying what is wrong.
std::optional<FirmwareImage> readFirmwareFile(const std::filesystem::path& path,
                                              std::string& error);

}  // namespace RhSim
