#include "sim/FlashStore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "sim/SimLog.h"
#include "sim/StateFile.h"

namespace RhSim {

namespace {

constexpr char kMagic[8] = {'T', 'V', 'S', 'I', 'M', 'F', 'L', 'S'};
constexpr uint32_t kRevision = 1;
constexpr uint64_t kCellsAt = 4096;  ///< the header's page; the cells start page-aligned
constexpr size_t kStatusAt = 16;
constexpr size_t kChunk = 64 * 1024;  ///< the most moved in one read or write

void put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(const uint8_t* at) {
    return uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) | (uint32_t{at[3]} << 24);
}

std::array<uint8_t, kCellsAt> header(uint32_t size, const FlashStore::Status& status) {
    std::array<uint8_t, kCellsAt> h{};
    std::memcpy(h.data(), kMagic, sizeof kMagic);
    put32(h.data() + 8, kRevision);
    put32(h.data() + 12, size);
    std::copy(status.begin(), status.end(), h.begin() + kStatusAt);
    return h;
}

/// Checks a flash file's header against the configured flash; fills in its status registers.
bool checkHeader(HostFile& file, uint32_t size, FlashStore::Status& status, std::string& error) {
    std::array<uint8_t, 32> h{};
    const std::optional<uint64_t> length = file.size();
    if (!length || *length < h.size() || !file.readAt(0, h.data(), h.size(), error)) {
        error = "it is too short to be a flash file (the file is damaged)";
        return false;
    }
    if (std::memcmp(h.data(), kMagic, sizeof kMagic) != 0) {
        error = "it is not a flash file";
        return false;
    }
    if (get32(h.data() + 8) != kRevision) {
        error = "it was written by another revision of the simulator";
        return false;
    }
    if (const uint32_t held = get32(h.data() + 12); held != size) {
        error = "it holds a flash of " + std::to_string(held) + " bytes, the configuration one of " +
                std::to_string(size);
        return false;
    }
    if (*length != kCellsAt + size) {
        error = "its length does not match its flash (the file is damaged)";
        return false;
    }
    std::copy_n(h.begin() + kStatusAt, status.size(), status.begin());
    return true;
}

/// Makes a flash file at `path` in one step: written beside it, then renamed onto it.
bool createFile(const std::filesystem::path& path, std::span<const uint8_t> flash, uint32_t size,
                const FlashStore::Status& status, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        error = "cannot create the folder " + path.parent_path().string() + ": " + ec.message();
        return false;
    }
    std::filesystem::path tmp = path;
    tmp += kTemporaryMark + std::to_string(processId());
    std::filesystem::remove(tmp, ec);
    std::string why;
    std::optional<HostFile> file = HostFile::open(tmp, HostFile::Mode::CreateNew, why);
    bool ok = file.has_value();
    if (ok) {
        const auto h = header(size, status);
        ok = file->writeAt(0, h.data(), h.size(), why) && file->resize(kCellsAt + size, why);
        // Only what holds data is written, so an erased flash stays a hole in the file.
        std::array<uint8_t, kFlashPageSize> cells{};
        for (size_t at = 0; ok && at < flash.size(); at += kFlashPageSize) {
            const auto page = flash.subspan(at, std::min<size_t>(kFlashPageSize, flash.size() - at));
            if (std::all_of(page.begin(), page.end(), [](uint8_t b) { return b == 0xFF; })) continue;
            std::transform(page.begin(), page.end(), cells.begin(), [](uint8_t b) { return static_cast<uint8_t>(~b); });
            ok = file->writeAt(kCellsAt + at, cells.data(), page.size(), why);
        }
        ok = ok && file->flush(why);
        file->close();
    }
    if (ok) {
        std::filesystem::rename(tmp, path, ec);
        if (ec) why = ec.message();
        ok = !ec;
    }
    if (!ok) {
        std::filesystem::remove(tmp, ec);
        error = "cannot create it: " + why;
        return false;
    }
    flushFolder(path.parent_path());
    return true;
}

}  // namespace

FlashStore FlashStore::inMemory(uint32_t size, const Status& status) {
    FlashStore s;
    s.size_ = size;
    s.status_ = status;
    // Zeroed cells are an erased flash; calloc leaves untouched pages to the system.
    s.memory_ = {static_cast<uint8_t*>(std::calloc(size, 1)), &std::free};
    if (!s.memory_) throw std::bad_alloc();
    return s;
}

std::optional<FlashStore> FlashStore::openFile(const std::filesystem::path& path, uint32_t size,
                                               const Status& status, bool create,
                                               std::string& error) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        if (!create) return inMemory(size, status);  // a look at a flash nobody wrote yet
        if (!createFile(path, {}, size, status, error)) return std::nullopt;
    }
    FlashStore s;
    std::optional<HostFile> file =
        HostFile::open(path, create ? HostFile::Mode::ReadWrite : HostFile::Mode::Read, error);
    if (!file || !checkHeader(*file, size, s.status_, error)) return std::nullopt;
    s.size_ = size;
    s.file_ = std::move(*file);
    s.path_ = path;
    return s;
}

bool FlashStore::writeFile(const std::filesystem::path& path, std::span<const uint8_t> flash,
                           const Status& status, std::string& error) {
    return createFile(path, flash, static_cast<uint32_t>(flash.size()), status, error);
}

void FlashStore::read(uint32_t address, std::span<uint8_t> out) const {
    load(address, out.data(), out.size());
    for (uint8_t& b : out) b = static_cast<uint8_t>(~b);
}

void FlashStore::programPage(uint32_t page, std::span<const uint8_t, kFlashPageSize> data) {
    std::array<uint8_t, kFlashPageSize> cells;
    load(page, cells.data(), cells.size());
    bool changed = false;
    for (size_t i = 0; i < cells.size(); ++i) {
        // Programming clears bits of the flash: it sets bits of their complements.
        const auto next = static_cast<uint8_t>(cells[i] | ~data[i]);
        changed |= next != cells[i];
        cells[i] = next;
    }
    // One write of one page: a process killed now leaves the page programmed or not at all.
    if (changed) store(page, cells.data(), cells.size());
}

void FlashStore::erase(uint32_t first, uint32_t length) {
    std::vector<uint8_t> cells(std::min<size_t>(length, kChunk));
    for (uint32_t at = first; at < first + length; at += static_cast<uint32_t>(cells.size())) {
        load(at, cells.data(), cells.size());
        // A block already erased is left as it is: its hole in the file stays a hole.
        if (std::all_of(cells.begin(), cells.end(), [](uint8_t c) { return c == 0; })) continue;
        std::fill(cells.begin(), cells.end(), 0);
        store(at, cells.data(), cells.size());
    }
}

void FlashStore::setStatus(size_t index, uint8_t value) {
    status_[index] = value;
    std::string error;
    if (file_.isOpen() && !file_.writeAt(kStatusAt + index, &value, 1, error)) failed(error);
}

void FlashStore::load(uint64_t offset, uint8_t* cells, size_t length) const {
    if (!file_.isOpen()) {
        if (memory_) std::memcpy(cells, memory_.get() + offset, length);
        return;
    }
    std::string error;
    if (!file_.readAt(kCellsAt + offset, cells, length, error)) {
        failed(error);
        std::memset(cells, 0, length);
    }
}

void FlashStore::store(uint64_t offset, const uint8_t* cells, size_t length) {
    if (!file_.isOpen()) {
        if (memory_) std::memcpy(memory_.get() + offset, cells, length);
        return;
    }
    std::string error;
    if (!file_.writeAt(kCellsAt + offset, cells, length, error)) failed(error);
}

void FlashStore::failed(const std::string& what) const {
    // A full or failing disk: the flash no longer keeps what it is told, as a worn part.
    if (reported_) return;
    reported_ = true;
    reportError("flash file " + path_.string() + ": " + what + "; the flash does not keep its writes");
}

}  // namespace RhSim
