/*
 * Vets an input file when the object is constructed and reads its bytes on request. The
 * constructor refuses a path that is no readable, non-empty regular file and keeps the size it
 * found. read() and head() each open the file again and measure what they get against that size,
 * so no handle stays open in between.
 */
#include "cli/ImageFile.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "cli/Failure.h"
#include "cli/System.h"

namespace Tolvar::cli {

namespace {

std::filesystem::path fileSystemPath(const std::string& path, const std::string& what) {
    if (auto converted = sys::filePath(path)) return *converted;
    throw badInput("the path of " + what + " '" + path + "' is not valid UTF-8 text; rename the file");
}

}  // namespace

// file_ is built from path_ and what_ after the parameters were moved into them, so those two
// members must stay declared before file_.
ImageFile::ImageFile(std::string path, std::string what)
    : path_(std::move(path)), what_(std::move(what)), file_(fileSystemPath(path_, what_)) {
    // Looked at before it is opened, so that a pipe or a device named by mistake is refused
    // instead of waited on.
    std::error_code error;
    const auto status = std::filesystem::status(file_, error);
    if (error) {
        throw badInput("cannot read " + what_ + " '" + path_ + "': " + error.message() + "; check the path");
    }
    if (!std::filesystem::is_regular_file(status)) {
        throw badInput(what_ + " '" + path_ + "' is not a regular file; name the file itself");
    }
    size_ = std::filesystem::file_size(file_, error);
    if (error) throw badInput("cannot read " + what_ + " '" + path_ + "': " + error.message());
    if (size_ == 0) throw badInput(what_ + " '" + path_ + "' is empty (0 bytes); check that it was built");
    if (!std::ifstream(file_, std::ios::binary)) {
        throw badInput("cannot read " + what_ + " '" + path_ + "': it cannot be opened; check its permissions");
    }
}

std::vector<uint8_t> ImageFile::read() const {
    std::ifstream in(file_, std::ios::binary);
    std::vector<uint8_t> bytes(size_);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size_));
    // A shorter file fails the read; a longer one shows only in the peek. If 100 bytes were
    // checked and 101 are there now, the read succeeds and peek finds a byte instead of the end.
    const bool whole = in && static_cast<uint64_t>(in.gcount()) == size_ && in.peek() == std::ifstream::traits_type::eof();
    if (!whole) {
        throw badInput(what_ + " '" + path_ + "' changed while it was read; try again once it is written");
    }
    return bytes;
}

std::vector<uint8_t> ImageFile::head(size_t count) const {
    std::ifstream in(file_, std::ios::binary);
    // Capped at the checked size, so asking 64 bytes of a 10-byte file yields 10 and is no error.
    std::vector<uint8_t> bytes(std::min<uint64_t>(count, size_));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) throw badInput("cannot read " + what_ + " '" + path_ + "'; check that it is still there");
    return bytes;
}

}  // namespace Tolvar::cli
