// Replacing a file so that a crash at any moment leaves the old or the new contents: the new
// bytes go to a temporary file in the same folder, are flushed to the disk, and the temporary
// file is renamed over the target, which the file system does in one step. The only
// platform-specific lines of the simulator are here: flushing a file and a folder.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "sim/StateFile.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace RhSim {

namespace {

bool flushToDisk(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
#if defined(_WIN32)
    return _commit(_fileno(file)) == 0;
#else
    return fsync(fileno(file)) == 0;
#endif
}

/// Makes the rename itself durable; Windows has no counterpart and needs none.
void flushFolder(const std::filesystem::path& folder) {
#if !defined(_WIN32)
    const int fd = ::open(folder.c_str(), O_RDONLY);
    if (fd >= 0) {
        fsync(fd);
        ::close(fd);
    }
#else
    (void)folder;
#endif
}

std::filesystem::path temporaryBeside(const std::filesystem::path& target) {
    std::random_device random;
    std::filesystem::path tmp = target;
    tmp += ".tmp-" + std::to_string(random());
    return tmp;
}

/// Writes the first `count` bytes and dies, as a process killed in the middle of a save.
[[noreturn]] void crashWhileWriting(std::FILE* file, const std::vector<uint8_t>& bytes,
                                    size_t count) {
    std::fwrite(bytes.data(), 1, std::min(count, bytes.size()), file);
    std::fflush(file);
    std::_Exit(86);
}

}  // namespace

bool replaceFileAtomically(const std::filesystem::path& target, const std::vector<uint8_t>& bytes,
                           int64_t crashAfterBytes, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) {
        error = "cannot create " + target.parent_path().string() + ": " + ec.message();
        return false;
    }
    const std::filesystem::path tmp = temporaryBeside(target);
    std::FILE* file = std::fopen(tmp.string().c_str(), "wb");
    if (!file) {
        error = "cannot create " + tmp.string();
        return false;
    }
    if (crashAfterBytes >= 0) crashWhileWriting(file, bytes, static_cast<size_t>(crashAfterBytes));
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
                         flushToDisk(file);
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        std::filesystem::remove(tmp, ec);
        error = "cannot write " + tmp.string();
        return false;
    }
    std::filesystem::rename(tmp, target, ec);
    if (ec) {
        error = "cannot rename the new state onto " + target.string() + ": " + ec.message();
        std::filesystem::remove(tmp, ec);
        return false;
    }
    flushFolder(target.parent_path());
    return true;
}

}  // namespace RhSim
