#include "cli/ImageFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/Failure.h"

namespace Tolvar::cli {

ImageFile::ImageFile(std::string path, std::string what) : path_(std::move(path)), what_(std::move(what)) {
    // Non-blocking, so that a FIFO or a device named by mistake is refused instead of waited on.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) {
        const int error = errno;
        throw badInput("cannot read " + what_ + " '" + path_ + "': " + std::strerror(error) +
                       "; check the path");
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw badInput(what_ + " '" + path_ + "' is not a regular file; name the file itself");
    }
    size_ = static_cast<uint64_t>(info.st_size);
    if (size_ == 0) {
        ::close(fd_);
        fd_ = -1;
        throw badInput(what_ + " '" + path_ + "' is empty (0 bytes); check that it was built");
    }
}

ImageFile::~ImageFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<uint8_t> ImageFile::read() const {
    std::vector<uint8_t> bytes(size_);
    uint64_t done = 0;
    while (done < size_) {
        const ssize_t n = ::pread(fd_, bytes.data() + done, size_ - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            throw badInput("cannot read " + what_ + " '" + path_ + "': " + std::strerror(error));
        }
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
    }
    char extra;
    if (done != size_ || ::pread(fd_, &extra, 1, static_cast<off_t>(size_)) > 0) {
        throw badInput(what_ + " '" + path_ + "' changed while it was read; try again once it is written");
    }
    return bytes;
}

}  // namespace Tolvar::cli
