#pragma once

// Images for the flash benchmark: pseudo-random bytes, the same for the same size and seed,
// with a given share of pages that hold nothing but 0xFF, spread over the image.

#include <cstdint>
#include <string>
#include <vector>

namespace Tolvar::bench {

inline constexpr uint64_t kPage = 256;
inline constexpr uint64_t kBank = 0x10000;

/// `size` bytes (a whole number of pages) of which `blankPercent` % of the pages, rounded
/// to the nearest page, are blank.
std::vector<uint8_t> makeImage(uint64_t size, unsigned blankPercent, uint64_t seed = 1);

/// Pages of `image` that hold some byte other than 0xFF.
uint64_t pagesWithData(const std::vector<uint8_t>& image);

/// 64 KiB banks of `image` that hold some byte other than 0xFF: those a job must erase.
uint64_t banksWithData(const std::vector<uint8_t>& image);

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readFile(const std::string& path);

}  // namespace Tolvar::bench
