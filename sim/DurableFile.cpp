// Replacing a file so that a crash at any moment leaves the old or the new contents: the new
// bytes go to a temporary file in the same folder, are flushed to the disk, and the temporary
// file is renamed over the target, which the file system does in one step. A temporary file
// that a killed process left behind is removed by the next process that holds the hub.

#include <cstdlib>
#include <random>

#include "sim/HostFile.h"
#include "sim/StateFile.h"

namespace RhSim {

namespace {

std::filesystem::path temporaryBeside(const std::filesystem::path& target) {
    std::random_device random;
    std::filesystem::path tmp = target;
    tmp += kTemporaryMark + std::to_string(random());
    return tmp;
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
    std::string why;
    std::optional<HostFile> file = HostFile::open(tmp, HostFile::Mode::CreateNew, why);
    if (!file) {
        error = "cannot create " + tmp.string() + ": " + why;
        return false;
    }
    if (crashAfterBytes >= 0) {
        // The torn-write fault: the first bytes reach the file, then the process dies, as one
        // killed in the middle of a save.
        const auto count = std::min(bytes.size(), static_cast<size_t>(crashAfterBytes));
        file->writeAt(0, bytes.data(), count, why);
        std::_Exit(86);
    }
    const bool written = file->writeAt(0, bytes.data(), bytes.size(), why) && file->flush(why);
    file->close();
    if (!written) {
        std::filesystem::remove(tmp, ec);
        error = "cannot write " + tmp.string() + ": " + why;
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

bool readSmallFile(const std::filesystem::path& path, uint64_t limit, std::vector<uint8_t>& bytes,
                   std::string& error) {
    std::optional<HostFile> file = HostFile::open(path, HostFile::Mode::Read, error);
    if (!file) return false;
    const std::optional<uint64_t> size = file->size();
    if (!size) {
        error = "cannot tell its length";
        return false;
    }
    if (*size > limit) {
        error = "it holds " + std::to_string(*size) + " bytes, more than such a file can (" +
                std::to_string(limit) + ")";
        return false;
    }
    bytes.resize(static_cast<size_t>(*size));
    return file->readAt(0, bytes.data(), bytes.size(), error);
}

void removeStaleTemporaries(const std::filesystem::path& target) {
    const std::string prefix = target.filename().string() + kTemporaryMark;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().filename().string().rfind(prefix, 0) == 0) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

}  // namespace RhSim
