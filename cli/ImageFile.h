#pragma once

// An input file named on the command line (an image to flash or verify, a PD firmware file),
// taken only when it is the regular file it names, and read whole.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Tolvar::cli {

class ImageFile {
public:
    /// Checks `path`; throws a bad-input Failure when it is missing, not a regular file (a
    /// folder, a device, a pipe), or empty. `what` names it in messages ("image").
    ImageFile(std::string path, std::string what);

    const std::string& path() const { return path_; }
    uint64_t size() const { return size_; }
    /// The whole file; throws when it cannot be read or changed size since it was checked.
    std::vector<uint8_t> read() const;
    /// Its first `count` bytes (all of a shorter file).
    std::vector<uint8_t> head(size_t count) const;

private:
    std::string path_;  // UTF-8, as given
    std::string what_;
    std::filesystem::path file_;
    uint64_t size_ = 0;
};

}  // namespace Tolvar::cli
