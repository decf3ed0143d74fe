#pragma once

// An input file named on the command line (an image to flash or verify, a PD firmware file),
// opened only as the regular file it names and read whole.

#include <cstdint>
#include <string>
#include <vector>

namespace Tolvar::cli {

class ImageFile {
public:
    /// Opens `path` for reading; throws a bad-input Failure when it is missing, unreadable,
    /// not a regular file, or empty. `what` names the file in messages ("image", "firmware file").
    ImageFile(std::string path, std::string what);
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    const std::string& path() const { return path_; }
    uint64_t size() const { return size_; }
    /// The whole file; throws when it changed size since it was opened.
    std::vector<uint8_t> read() const;

private:
    std::string path_;
    std::string what_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

}  // namespace Tolvar::cli
