#pragma once

// The serial NOR flash behind a chip and its three status registers, where they are kept: in
// this process's memory, or in the hub's flash file in the state folder. A flash file is
// written through: each erase, page program and status write reaches the file the moment it
// takes effect in the chip, so a host process killed at any instant leaves exactly what a real
// part would hold, and the next process finds it there. Nothing reads or writes the whole
// flash at once; a 256 MiB part costs what it holds.
//
// Flash file layout, little-endian:
//
//   offset  size  field
//   0       8     magic "TVSIMFLS"
//   8       4     revision, 1
//   12      4     flash size n
//   16      3     status registers 1, 2 and 3
//   4096    n     the flash, each byte stored as its complement
//
// Complements make the file's holes read as erased (0xFF), so a fresh flash is a sparse file
// that takes no disk space; an erase writes zeros, a program sets bits.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sim/HostFile.h"

namespace RhSim {

inline constexpr uint32_t kFlashPageSize = 256;

class FlashStore {
public:
    using Status = std::array<uint8_t, 3>;

    /// A flash of `size` bytes in memory only: erased, with status registers `status`.
    static FlashStore inMemory(uint32_t size, const Status& status);
    /// The flash file at `path`, which must hold a flash of `size` bytes. A missing file is
    /// made first (erased, `status`) with `create`; without, it reads as such a flash from
    /// memory, and an existing file is opened read only. Nullopt with `error` saying why not.
    static std::optional<FlashStore> openFile(const std::filesystem::path& path, uint32_t size,
                                              const Status& status, bool create,
                                              std::string& error);
    /// Writes a flash file holding `flash` and `status` in one step (replacing any), for a
    /// state that was kept elsewhere before.
    static bool writeFile(const std::filesystem::path& path, std::span<const uint8_t> flash,
                          const Status& status, std::string& error);

    FlashStore() = default;

    uint32_t size() const { return size_; }
    bool persistent() const { return file_.isOpen(); }

    /// Copies the flash bytes from `address` on; the range lies inside the flash.
    void read(uint32_t address, std::span<uint8_t> out) const;
    /// One page program: each byte of the page at `page` (a multiple of 256) becomes its old
    /// value AND `data`.
    void programPage(uint32_t page, std::span<const uint8_t, kFlashPageSize> data);
    /// Erases `length` bytes from `first` to 0xFF.
    void erase(uint32_t first, uint32_t length);
    uint8_t status(size_t index) const { return status_[index]; }
    void setStatus(size_t index, uint8_t value);

private:
    /// Reads and writes the stored complements; a failing file is reported once.
    void load(uint64_t offset, uint8_t* cells, size_t length) const;
    void store(uint64_t offset, const uint8_t* cells, size_t length);
    void failed(const std::string& what) const;

    uint32_t size_ = 0;
    Status status_{};
    std::unique_ptr<uint8_t, void (*)(void*)> memory_{nullptr, nullptr};  ///< complements
    HostFile file_;
    std::filesystem::path path_;
    mutable bool reported_ = false;
};

}  // namespace RhSim
